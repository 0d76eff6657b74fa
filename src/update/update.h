// Self-updater: the signed manifest check, the download with its digest
// check, and the detached install script.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <sys/types.h>

#include "own_folder.h"

namespace ksupdate {

enum class State : int { Idle = 0, Checking, UpToDate, Available, Downloading, Ready, Failed };
enum class Channel : int { Stable = 0, Beta = 1 };
enum class InstallKind : int { None = 0, AppImage = 1, Deb = 2, Rpm = 3, Arch = 4 };

// The release that the last complete manifest offered.
struct Release {
    std::string version;
    std::string notes;
    std::string url;
    std::string sha256;
    uint64_t size = 0;
    std::string published;
};

// A copy of the updater's state for the interface.
struct Status {
    State state = State::Idle;
    std::string currentVersion;
    std::string version;
    std::string notes;
    std::string url;
    std::string sha256;
    uint64_t size = 0;
    std::string published;
    uint32_t progress = 0;
    std::string error;
    std::string skippedVersion;
    int64_t lastCheck = 0;
};

// Largest manifest or signature file read; a larger one fails the check.
constexpr size_t kMaxManifestBytes = 1048576;
// The largest update package downloaded; a body that goes past it (or past
// the length the server or the manifest announced) is stopped and discarded.
constexpr uint64_t kMaxDownloadBytes = uint64_t(1) << 30;  // 1 GiB

struct Updater {
    // Guards every field below except onStatus, busy, stopping and worker.
    std::mutex mutex;
    State state = State::Idle;
    std::string currentVersion;
    Release release;
    uint32_t progress = 0;
    std::string error;
    std::string skippedVersion;
    int64_t lastCheck = 0;
    std::string baseUrl;
    std::string publicKey;
    Channel channel = Channel::Stable;
    std::string downloadDir;
    // The checked way to downloadDir: from the user's cache folder, as
    // start-up sets it; configure makes it downloadDir's parent and the
    // folder itself.
    ksutil::FolderWay downloadWay;
    InstallKind installKind = InstallKind::None;
    std::string installTarget;
    std::string downloadedFile;
    // Certificate authorities trusted for the update server instead of the
    // system's; empty in the program, set by tests to their own CA.
    std::string caFile;
    // The largest package downloaded: kMaxDownloadBytes in the program;
    // tests lower it.
    uint64_t maxDownloadBytes = kMaxDownloadBytes;
    // Called after every state change, on the thread that made it. Set
    // before the first job starts and not changed while one runs.
    std::function<void(const Status&)> onStatus;
    // True once an install step has been started; it waits for the program
    // to end, so a second apply starts none.
    bool installing = false;
    // True while a check or download job runs.
    std::atomic<bool> busy{false};
    // Set by stop(): running transfers abort and no more jobs start or report.
    std::atomic<bool> stopping{false};

    Updater() = default;
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Stores where and what to update; trailing '/' of the base address go.
    void configure(const std::string& baseUrl, const std::string& publicKey,
                   const std::string& currentVersion, const std::string& downloadDir,
                   InstallKind installKind, const std::string& installTarget);
    // The way to the download folder (whose path is way.path()).
    void setDownloadWay(const ksutil::FolderWay& way);
    void setChannel(Channel channel);
    void setCaFile(const std::string& path);
    Status status();
    bool configured();
    // Sets state and error, then reports the new status through onStatus.
    void setState(State state, const std::string& error);
    // Skips the stored release's version (in memory only) and reports uptodate.
    void skipCurrentRelease();
    // Starts a check in the background when configured and no job runs.
    // report=false keeps a failed fetch quiet (state idle, not failed).
    void checkAsync(bool report);
    // Downloads the stored release in the background when it has a url and
    // no job runs; the file is kept only when its SHA-256 matches.
    void downloadAsync();
    // Starts the detached install script for a verified download; false
    // when there is none (why stays empty) or the install could not be
    // prepared or started (why says so, as the failed state does). The
    // script installs a copy made here from the bytes that were hashed here
    // (an AppImage's beside the program, so that all that is left for the
    // script is a rename), so no change to the download after this check
    // reaches the install. The download itself then goes.
    bool applyAndRestart(std::string* why = nullptr);
    // At start-up: what the last install left. When it did not install the
    // release it was started for, the state is failed and says why; the
    // update folder is cleared of what an ended download or install left
    // (a package's copy handed to the system's installer stays while it may
    // still be read). True when the last install failed.
    bool reviewLastInstall();
    // Aborts a running job and waits for its thread (repeatable). The
    // destructor calls it, so no job outlives the updater.
    void stop();

private:
    // Guards worker.
    std::mutex jobMutex;
    std::thread worker;

    // A Status of the fields; mutex held by the caller.
    Status snapshot() const;
    // Runs job on the worker thread; busy must already be taken.
    void startJob(std::function<void()> job);
    void runCheck(std::string channelUrl, std::string key, std::string asset, std::string caFile,
                  bool report);
    void runDownload(Release release, ksutil::FolderWay way, std::string caFile);
    void endCheck(bool report, const std::string& reason);
};

// Name of a state as the status JSON shows it ("idle", "checking", ...).
const char* stateName(State state);
// The manifest's asset key of an install kind ("" for none).
const char* assetKey(InstallKind kind);
// Dotted version comparison: numbers piece by piece, missing pieces 0.
bool isNewer(const std::string& candidate, const std::string& current);

// True when signatureText (Base64 of r||s, 32 bytes each) is a valid
// ECDSA P-256/SHA-256 signature of manifestBytes under publicKeyText, the
// Base64 of the 72-byte "ECS1" public-key record.
bool verifyManifestSignature(const std::string& publicKeyText, const std::string& manifestBytes,
                             const std::string& signatureText);

// The name a package url is saved under in the download folder.
std::string downloadFileName(const std::string& url);
// The install script: waits until process `pid` has ended, then installs
// `file` the way `kind` says and starts `target`. An AppImage's `file` is
// the finished copy beside `target`, renamed over it. How it ended, when it
// did not install, is written to its standard input (a note the next start
// reads); a copy of an AppImage it did not install is removed.
std::string installScript(InstallKind kind, const std::string& file, const std::string& target,
                          pid_t pid);
// SHA-256 of a file as 64 lower-case hexadecimal characters; "" when it
// cannot be read.
std::string fileSha256(const std::string& path);

}  // namespace ksupdate

// The update-signing public key the program was built with (a build setting).
extern const char* const ksBuildUpdateKey;
