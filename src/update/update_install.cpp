// The download of an offered release and the detached install script.
#include "update.h"
#include "proc.h"

#include "update_internal.h"
#include "util.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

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
    // Private to the user until installed; never through a planted link.
    if (folder) ::unlinkat(folder.fd(), part.c_str(), 0);
    int fd = folder ? ::openat(folder.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)
                    : -1;
    if (fd < 0) {
        setState(State::Failed, "could not write to " + dir);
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
            error = "the disk write failed";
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
    bool closed = ::close(fd) == 0;
    if (!fetched || !closed) {
        ::unlinkat(folder.fd(), part.c_str(), 0);
        std::string why = fetched ? "the disk write failed" : error.empty() ? "the download failed" : error;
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
    std::string script = "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.2; done; ";
    if (kind == InstallKind::AppImage) {
        const std::string n = shellQuote(target + ".new");
        return script + "cp -f " + f + " " + n + " && chmod 755 " + n + " && mv -f " + n + " " + t +
               "; exec " + t;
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
    return script + "if command -v pkexec >/dev/null 2>&1 && pkexec sh -c " + shellQuote(package) +
           "; then exec " + t + "; else exec xdg-open " + f + "; fi";
}

namespace {

// The folder of the copy that the install script reads, beside the
// downloads; no download is named so (their names never begin with ".").
constexpr const char* kInstallFolder = ".install";

// Copies the file open at `in` to the new file `name` of `dirFd`, hashing
// the bytes as they are written: the SHA-256 of what the copy holds, "" when
// it could not be made whole (no copy is left then).
std::string copyHashed(int in, int dirFd, const std::string& name) {
    ksproc::UniqueFd out(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    MdCtx ctx = newSha256();
    bool ok = out && ctx;
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buf, size_t(n)) == 1 && writeChunk(out.get(), buf, size_t(n));
    }
    ok = ok && ::fsync(out.get()) == 0;
    if (out) ok = ::close(out.release()) == 0 && ok;
    const std::string digest = ok ? finishHex(ctx.get()) : "";
    if (digest.empty()) ::unlinkat(dirFd, name.c_str(), 0);
    return digest;
}

}  // namespace

bool Updater::applyAndRestart() {
    std::string file, target, digest;
    ksutil::FolderWay way;
    InstallKind kind;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state != State::Ready) return false;
        file = downloadedFile;
        target = installTarget;
        kind = installKind;
        digest = release.sha256;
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
    // The package tools run it as root: what they read is a copy made here,
    // in a folder of ours, from the very bytes whose digest is checked, so a
    // change to the download after the check never reaches the install.
    // What an earlier start left there goes first.
    ksutil::removeFolderOfFilesAt(folder.fd(), kInstallFolder);
    const ksutil::OwnFolder installing = folder.sub(kInstallFolder);
    const std::string copied = installing ? copyHashed(in.get(), installing.fd(), name) : "";
    if (copied.empty()) {
        setState(State::Failed, "could not write to " + ksutil::pathJoin(folder.path(), kInstallFolder));
        return false;
    }
    if (copied != digest) {
        ksutil::removeFolderOfFilesAt(folder.fd(), kInstallFolder);
        setState(State::Failed, "the downloaded update no longer matches the published checksum");
        return false;
    }
    const std::string script = installScript(kind, ksutil::pathJoin(installing.path(), name), target, ::getpid());
    return ksproc::spawnDetached(script);
}

}  // namespace ksupdate
