// Self-updater state and the manifest signature check.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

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

struct Updater {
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
    InstallKind installKind = InstallKind::None;
    std::string installTarget;
    std::string downloadedFile;
    std::function<void(const Status&)> onStatus;
    std::atomic<bool> busy{false};

    Updater() = default;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Stores where and what to update; trailing '/' of the base address go.
    void configure(const std::string& baseUrl, const std::string& publicKey,
                   const std::string& currentVersion, const std::string& downloadDir,
                   InstallKind installKind, const std::string& installTarget);
    void setChannel(Channel channel);
    // Starts a background check when configured and idle. The fetch itself
    // is not part of this build yet, so a configured updater only records
    // that nothing runs.
    void checkAsync(bool report);
    Status status();
    bool configured();
};

// Name of a state as the status JSON shows it ("idle", "checking", ...).
const char* stateName(State state);

// True when signatureText (Base64 of r||s, 32 bytes each) is a valid
// ECDSA P-256/SHA-256 signature of manifestBytes under publicKeyText, the
// Base64 of the 72-byte "ECS1" public-key record.
bool verifyManifestSignature(const std::string& publicKeyText, const std::string& manifestBytes,
                             const std::string& signatureText);

}  // namespace ksupdate

// The update-signing public key the program was built with (a build setting).
extern const char* const ksBuildUpdateKey;
