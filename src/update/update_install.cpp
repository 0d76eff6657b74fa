// The download of an offered release and the detached install script.
#include "update.h"
#include "proc.h"

#include "update_internal.h"
#include "util.h"
#include "workspace.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace ksupdate {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A fresh SHA-256 context, or null when OpenSSL cannot make one.
MdCtx newSha256() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

// The finished digest in lower-case hexadecimal; "" when it cannot be had.
std::string finishHex(EVP_MD_CTX* ctx) {
    if (!ctx) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1 || len != 32) return "";
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

bool writeChunk(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// One word for /bin/sh: every text in single quotes, a quote as '\''.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The refusal of a folder the checks of its way refused, `dir` first, then
// the reason the checks gave (which names the folder on the way that failed).
std::string folderRefusal(const std::string& dir, const std::string& checks) {
    const std::string start = "could not write to " + dir;
    if (checks.empty()) return start;
    return ksutil::startsWith(checks, dir + ": ") ? "could not write to " + checks : start + ": " + checks;
}

// The folder of the copy that a package install reads, beside the
// downloads; no download is named so (their names never begin with ".").
constexpr const char* kInstallFolder = ".install";
// What a started install left for the next start: the version it installs
// on its first line, then how it ended when it did not install it.
constexpr const char* kInstallNote = ".install-note";

// Removes everything in the folder open at `dirFd` but `keep`: files and
// links themselves, folders of files with what they hold.
void clearFolder(int dirFd, const std::string& keep) {
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0) ::close(copy);
        return;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != keep) names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names)
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno == EISDIR) ksutil::removeFolderOfFilesAt(dirFd, name);
}

// The folder a program file lies in, held open; no descriptor when it
// cannot be opened (errno says why).
ksproc::UniqueFd openFolderOf(const std::string& file) {
    return ksproc::UniqueFd(::open(ksutil::dirName(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::string downloadFileName(const std::string& url) {
    size_t slash = url.rfind('/');
    std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
    last = last.substr(0, last.find_first_of("?#"));
    std::string name;
    for (char c : last) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
        if (keep) name += c;
    }
    if (name.empty() || name[0] == '.') name = "Kestrova-update" + name;
    return name;
}

std::string fileSha256(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    MdCtx ctx = newSha256();
    char buf[65536];
    bool ok = ctx != nullptr;
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buf, size_t(n)) == 1;
    }
    ::close(fd);
    return ok ? finishHex(ctx.get()) : "";
}

void Updater::downloadAsync() {
    Release r;
    ksutil::FolderWay way;
    std::string ca;
    {
        std::lock_guard<std::mutex> lock(mutex);
        r = release;
        way = downloadWay;
        ca = caFile;
    }
    if (r.url.empty()) return;
    {
        // The folder holds the copy an install waits for.
        std::lock_guard<std::mutex> lock(mutex);
        if (installing) return;
    }
    if (busy.exchange(true)) return;
    startJob([this, r, way, ca] { runDownload(r, way, ca); });
}

void Updater::runDownload(Release r, ksutil::FolderWay way, std::string ca) {
    setState(State::Downloading, "");
    const std::string dir = way.path();
    // Made and checked on the way from the user's own folder: no other
    // account can swap the package, nor the folder it lies in.
    const ksutil::OwnFolder folder = ksutil::openOwnFolder(way);
    const std::string name = downloadFileName(r.url);
    const std::string part = name + ".part";
    // The folder keeps only this download: what an earlier download or
    // install left (a cut download's part, older packages) goes.
    if (folder) clearFolder(folder.fd(), "");
    // Private to the user until installed; never through a planted link.
    int fd = folder ? ::openat(folder.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)
                    : -1;
    if (fd < 0) {
        setState(State::Failed, folder ? ksws::writeFailureText("could not write to " + dir, errno)
                                       : folderRefusal(dir, folder.error()));
        busy.store(false);
        return;
    }
    uint64_t cap = kMaxDownloadBytes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        cap = maxDownloadBytes;
    }
    MdCtx sha = newSha256();
    std::string error;
    uint64_t received = 0;
    int64_t lastPercent = -1;  // no percent takes it, so the first chunk reports
    auto onChunk = [&](const char* data, size_t size, uint64_t total) {
        // Checked before anything is written: an endless body never fills the disk.
        // Without an announced length the total is what came so far, this
        // chunk included; any other total is the announced length, which
        // holds also once it has been reached.
        const uint64_t limit = total == received + size ? cap : total;
        if (received + size > limit || received + size > cap) {
            error = received + size > cap
                        ? "the download was stopped: it is larger than " + std::to_string(cap >> 20) + " MiB"
                        : "the download was stopped: the server sent more than the announced " +
                              std::to_string(limit) + " bytes";
            return false;
        }
        if (!writeChunk(fd, data, size)) {
            error = ksws::writeFailureText("could not write to " + dir, errno);
            return false;
        }
        if (sha) EVP_DigestUpdate(sha.get(), data, size);
        received += size;
        uint32_t percent = total == 0 ? 0 : static_cast<uint32_t>(received * 100 / total);
        if (int64_t(percent) != lastPercent) {
            lastPercent = percent;
            {
                std::lock_guard<std::mutex> lock(mutex);
                progress = percent;
            }
            setState(State::Downloading, "");
        }
        return true;
    };
    bool fetched = detail::httpGet(r.url, onChunk, error, ca, &stopping);
    // A full disk may only show when the data is written out.
    int writeError = fetched && ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && writeError == 0) writeError = errno;
    if (!fetched || writeError != 0) {
        ::unlinkat(folder.fd(), part.c_str(), 0);
        std::string why = fetched          ? ksws::writeFailureText("could not write to " + dir, writeError)
                          : error.empty() ? "the download failed"
                                          : error;
        setState(State::Failed, why);
        busy.store(false);
        return;
    }
    if (finishHex(sha.get()) != r.sha256) {
        ::unlinkat(folder.fd(), part.c_str(), 0);
        setState(State::Failed, "the download did not match the published checksum and was discarded");
        busy.store(false);
        return;
    }
    if (::renameat(folder.fd(), part.c_str(), folder.fd(), name.c_str()) != 0) {
        ::unlinkat(folder.fd(), part.c_str(), 0);
        setState(State::Failed, "could not finish writing the update");
        busy.store(false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        downloadedFile = ksutil::pathJoin(folder.path(), name);
        progress = 100;
    }
    setState(State::Ready, "");
    busy.store(false);
}

std::string installScript(InstallKind kind, const std::string& file, const std::string& target, pid_t pid) {
    const std::string f = shellQuote(file);
    const std::string t = shellQuote(target);
    // A line for the next start, on the note the program handed over as
    // standard input; the new program gets none of it.
    const auto note = [](const std::string& text) { return "echo " + text + " >&0 2>/dev/null"; };
    const std::string stopped = note(shellQuote("the install step was stopped before it finished")) + "; exit 1";
    const std::string wait = "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.2; done; ";
    if (kind == InstallKind::AppImage) {
        // The copy is whole and checked already: only the rename is left,
        // and a copy not renamed into place goes.
        return "trap " + shellQuote("rm -f " + f + "; " + stopped) + " HUP INT TERM; " + wait + "if why=$(mv -f " + f +
               " " + t + " 2>&1); then exec " + t + " </dev/null; fi; rm -f " + f + "; " +
               note("\"could not replace the program: $why\"");
    }
    std::string package;
    if (kind == InstallKind::Deb) {
        package = "apt-get install -y --allow-downgrades " + f;
    } else if (kind == InstallKind::Rpm) {
        package = "if command -v dnf >/dev/null 2>&1; then dnf install -y " + f +
                  "; else zypper --non-interactive install --allow-unsigned-rpm " + f + "; fi";
    } else {
        package = "pacman -U --noconfirm " + f;
    }
    return "trap " + shellQuote(stopped) + " HUP INT TERM; " + wait +
           "if command -v pkexec >/dev/null 2>&1 && pkexec sh -c " + shellQuote(package) + "; then exec " + t +
           " </dev/null; else " +
           note(shellQuote("the package tools did not install it; it was opened with the desktop's default handler")) +
           "; exec xdg-open " + f + " </dev/null; fi";
}

namespace {

// Copies the file open at `in` to the new file `name` of `dirFd` (reached
// by `dirPath`), hashing the bytes as they are written, and keeps it, with
// `mode`, only when their SHA-256 is `digest`. "" or why no copy is left.
std::string copyVerified(int in, int dirFd, const std::string& dirPath, const std::string& name,
                         const std::string& digest, mode_t mode) {
    ksproc::UniqueFd out(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return ksws::writeFailureText("could not write to " + dirPath, errno);
    MdCtx ctx = newSha256();
    int writeError = ctx ? 0 : ENOMEM, readError = 0;
    char buf[65536];
    while (writeError == 0) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = errno;
        if (n <= 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf, size_t(n)) != 1) writeError = ENOMEM;
        else if (!writeChunk(out.get(), buf, size_t(n))) writeError = errno;
    }
    if (writeError == 0 && readError == 0 && ::fsync(out.get()) != 0) writeError = errno;
    const bool matches = writeError == 0 && readError == 0 && finishHex(ctx.get()) == digest;
    if (matches && ::fchmod(out.get(), mode) != 0) writeError = errno;
    if (::close(out.release()) != 0 && writeError == 0) writeError = errno;
    std::string why;
    if (readError != 0) why = ksws::writeFailureText("could not read the download", readError);
    else if (writeError != 0) why = ksws::writeFailureText("could not write to " + dirPath, writeError);
    else if (!matches) why = "the downloaded update no longer matches the published checksum";
    if (!why.empty()) ::unlinkat(dirFd, name.c_str(), 0);
    return why;
}

// The note a started install left in the update folder; false when there is none.
bool readInstallNote(int dirFd, std::string& text) {
    ksproc::UniqueFd fd(::openat(dirFd, kInstallNote, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > 65536) break;
        text.append(buf, size_t(n));
    }
    return true;
}

}  // namespace

bool Updater::applyAndRestart(std::string* why) {
    std::string file, target, digest, version;
    ksutil::FolderWay way;
    InstallKind kind;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state != State::Ready) return false;
        if (installing) return true;
        file = downloadedFile;
        target = installTarget;
        kind = installKind;
        digest = release.sha256;
        version = release.version;
        way = downloadWay;
    }
    if (file.empty() || target.empty()) return false;
    // The download, reached through its checked folder, never through a link.
    const ksutil::OwnFolder folder = ksutil::openOwnFolder(way, false);
    const std::string name = ksutil::baseName(file);
    if (!folder || ksutil::pathJoin(folder.path(), name) != ksutil::canonical(file)) return false;
    ksproc::UniqueFd in(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    // What the install step installs is a copy made here from the very
    // bytes whose digest is checked, so a change to the download after the
    // check never reaches the install. An AppImage's copy is made beside
    // the program, whole, so that the step only renames it once the program
    // has ended: it reads nothing by a path another account could swap in
    // that wait. The package tools run as root: they read a copy in a
    // folder of ours. What an earlier start left there goes first.
    std::string failure, copy;
    ksproc::UniqueFd programFolder;
    const std::string newName = ksutil::baseName(target) + ".new";
    if (kind == InstallKind::AppImage) {
        const std::string dir = ksutil::dirName(target);
        programFolder = openFolderOf(target);
        if (!programFolder) {
            failure = ksws::writeFailureText("could not write to " + dir, errno);
        } else {
            ::unlinkat(programFolder.get(), newName.c_str(), 0);
            failure = copyVerified(in.get(), programFolder.get(), dir, newName, digest, 0755);
        }
        copy = ksutil::pathJoin(dir, newName);
    } else {
        ksutil::removeFolderOfFilesAt(folder.fd(), kInstallFolder);
        const ksutil::OwnFolder copyFolder = folder.sub(kInstallFolder);
        const std::string dir = ksutil::pathJoin(folder.path(), kInstallFolder);
        if (!copyFolder)
            failure = folderRefusal(dir, copyFolder.error());
        else
            failure = copyVerified(in.get(), copyFolder.fd(), dir, name, digest, 0600);
        copy = ksutil::pathJoin(copyFolder.path(), name);
    }
    in.reset();
    // How the step ends, when it does not install, is written to this note
    // through the descriptor it is handed, never by a path.
    ksproc::UniqueFd note;
    if (failure.empty()) {
        ::unlinkat(folder.fd(), kInstallNote, 0);
        note.reset(::openat(folder.fd(), kInstallNote, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
        if (!note || !ksproc::writeAll(note.get(), version + "\n"))
            failure = ksws::writeFailureText("could not write to " + folder.path(), errno);
    }
    if (failure.empty() && !ksproc::spawnDetached(installScript(kind, copy, target, ::getpid()), note.get()))
        failure = "could not start the install step";
    if (!failure.empty()) {
        // Nothing of this attempt stays: no copy beside the program, no
        // download that can no longer be installed.
        if (programFolder) ::unlinkat(programFolder.get(), newName.c_str(), 0);
        clearFolder(folder.fd(), "");
        setState(State::Failed, failure);
        if (why) *why = failure;
        return false;
    }
    // The copy being installed is all that is kept.
    ::unlinkat(folder.fd(), name.c_str(), 0);
    std::lock_guard<std::mutex> lock(mutex);
    installing = true;
    return true;
}

bool Updater::reviewLastInstall() {
    ksutil::FolderWay way;
    InstallKind kind;
    std::string target, current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        way = downloadWay;
        kind = installKind;
        target = installTarget;
        current = currentVersion;
    }
    const ksutil::OwnFolder folder = ksutil::openOwnFolder(way, false);
    if (!folder) return false;
    std::string note, why;
    if (readInstallNote(folder.fd(), note)) {
        const std::vector<std::string> lines = ksutil::split(note, '\n');
        const std::string version = ksutil::trim(lines.front());
        std::string reason;
        for (size_t i = 1; i < lines.size(); ++i)
            if (!ksutil::trim(lines[i]).empty()) reason = ksutil::trim(lines[i]);
        if (isNewer(version, current))
            why = "the update to " + version + " was not installed: " +
                  (reason.empty() ? "the install step ended before it finished" : reason);
        // A step that was killed outright left its copy beside the program.
        ksproc::UniqueFd programFolder;
        if (kind == InstallKind::AppImage && !target.empty()) programFolder = openFolderOf(target);
        if (programFolder) ::unlinkat(programFolder.get(), (ksutil::baseName(target) + ".new").c_str(), 0);
    }
    // A package handed to the desktop's installer may still be read there.
    clearFolder(folder.fd(), !why.empty() && kind != InstallKind::AppImage ? kInstallFolder : "");
    if (why.empty()) return false;
    setState(State::Failed, why);
    return true;
}

}  // namespace ksupdate
