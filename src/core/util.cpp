// The parts of ksutil that need OpenSSL or the process helpers: kept out of
// util.h so that its many includers do not pull those headers in.
#include "util.h"

#include "proc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <limits>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksutil {

// Builds the suffix from kSaveTempMark on, each number zero-padded to its fixed width so that
// isSaveTempName and saveTempGlob match it. For example, pid 4242 and count 7 give
// "0000004242-0000000007-" before the sixteen hex digits.
std::string saveTempSuffix(long pid, uint64_t count, uint64_t hex) {
    static_assert(kSaveTempDigits == 10 && kSaveTempHexDigits == 16, "the format below spells the widths");
    // The count is taken modulo 10^10 so it never needs an eleventh digit. For example,
    // 12345678901 is written as 2345678901.
    constexpr uint64_t kCountWrap = 10000000000ull;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%.*s%010ld-%010llu-%016llx", int(kSaveTempMark.size()),
                  kSaveTempMark.data(), pid, static_cast<unsigned long long>(count % kCountWrap),
                  static_cast<unsigned long long>(hex));
    return suffix;
}

std::string saveTempPath(const std::string& target) {
    // The counter is atomic, so threads saving at once each get their own count. Within this
    // process, that count keeps names apart even when the clock reads the same.
    static std::atomic<uint64_t> counter{0};
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Keeps the name within NAME_MAX. The dot, 200 bytes of base and the 45-byte suffix give at
    // most 246 bytes.
    if (base.size() > kSaveTempMaxBase) base.resize(kSaveTempMaxBase);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return folder + "." + base + saveTempSuffix(static_cast<long>(::getpid()), ++counter, uint64_t(now));
}

std::string saveTempGlob() {
    const std::string digit = "[0-9]", hex = "[0-9a-f]";
    // ".?*" requires a dot and at least one byte of the target's name, just as isSaveTempName's
    // minimum length does.
    std::string glob = ".?*" + std::string(kSaveTempMark);
    for (size_t i = 0; i < kSaveTempDigits; ++i) glob += digit;
    glob += '-';
    for (size_t i = 0; i < kSaveTempDigits; ++i) glob += digit;
    glob += '-';
    for (size_t i = 0; i < kSaveTempHexDigits; ++i) glob += hex;
    return glob;
}

BoundedRead readBoundedFile(const std::string& path, size_t limit, std::string& out, bool followLinks) {
    out.clear();
    // Capping at max-1 lets limit + 1 below never overflow.
    limit = std::min(limit, std::numeric_limits<size_t>::max() - 1);
    ksproc::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW)));
    if (!fd) return BoundedRead::CannotOpen;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return BoundedRead::Failed;
    if (!S_ISREG(st.st_mode)) return BoundedRead::NotRegular;
    // Files already too large are refused from fstat's size, before any byte is read.
    if (uint64_t(st.st_size) > limit) return BoundedRead::TooLarge;
    out.reserve(size_t(st.st_size));
    // One byte past the limit tells a file that grew meanwhile.
    char buf[65536];
    while (out.size() <= limit) {
        // Asks for at most one byte past the limit. For example, with limit 100 and nothing read
        // yet, want is 101.
        const size_t want = std::min(sizeof buf, limit + 1 - out.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return BoundedRead::Failed;
        }
        if (n == 0) return BoundedRead::Read;
        out.append(buf, size_t(n));
    }
    // The loop ends only when more than limit bytes arrived, so the file grew after fstat.
    out.clear();
    return BoundedRead::TooLarge;
}

std::string homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when there is no fixed size, so 16384 bytes is used instead.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        const int e = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
        // On ERANGE the buffer is doubled, for example 16384 to 32768, while it is under 1 MiB.
        // After that the error is returned as a failure.
        if (e == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A missing entry or a relative home folder yields "" rather than a folder that depends on
        // the current directory.
        if (e != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return std::string();
        return found->pw_dir;
    }
}

bool closeOwnFolder(const std::string& path) {
    ksproc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    // A folder with no group or other bits is left untouched. Otherwise the mask 07700 keeps the
    // owner bits and the setuid, setgid and sticky bits.
    if ((st.st_mode & 077) == 0) return true;
    return ::fchmod(fd.get(), st.st_mode & 07700) == 0;
}

bool writeFileRaw(const std::string& path, const std::string& data) {
    ksproc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    if (!ksproc::writeAll(fd.get(), data)) return false;
    // The descriptor is released so UniqueFd does not close it again, and close's result is part
    // of success.
    return ::close(fd.release()) == 0;
}

bool folderKeepsNames(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // If the ioctl fails, for example on a filesystem without these flags, the folder counts as
    // not append-only.
    const bool keeps = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    ::close(fd);
    return keeps;
}

bool replaceWhole(const std::string& path, const std::string& data, mode_t mode) {
    // A bare name lives in the current folder, and dirName("/x") gives "/".
    const std::string folder = path.find('/') == std::string::npos ? std::string(".") : dirName(path);
    // A temporary made there could never be renamed over the file, nor
    // removed again.
    if (folderKeepsNames(folder)) {
        errno = EPERM;
        return false;
    }
    std::string temp;
    int fd = -1;
    // O_EXCL never opens an existing file. Each EEXIST retries with a fresh name from the counter,
    // up to 100 names, and any other error stops at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = saveTempPath(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    int e = 0;
    // Write, set the mode and fsync before renaming, so the rename never puts a partial or
    // unsynced file in place. Only the first errno is kept.
    if (!ksproc::writeAll(fd, data) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && !e) e = errno;
    if (!e && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    if (!e) e = errno;
    ::unlink(temp.c_str());
    // Restores the first failure's errno, which unlink may have overwritten.
    errno = e;
    return false;
}

void sha1(const std::string& data, unsigned char out[20]) {
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
}

std::string nameNotUtf8On(const std::string& base, const std::string& absolute) {
    const std::string replacement = Utf8Stream::kReplacement;
    // Without U+FFFD past base, no name can be shadowed and the folder is never read.
    if (absolute.size() <= base.size() || absolute.find(replacement, base.size()) == std::string::npos)
        return std::string();
    // Starts at the first segment below base. For example, base "/a" and absolute "/a/b/c" give
    // start 3, name "b".
    for (size_t start = base == "/" ? 1 : base.size() + 1; start < absolute.size();) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        const std::string name = absolute.substr(start, end - start);
        if (name.find(replacement) != std::string::npos) {
            const std::string folder = start == 1 ? "/" : absolute.substr(0, start - 1);
            DIR* dir = ::opendir(folder.c_str());  // glibc opens it close-on-exec
            // A folder that cannot be read holds nothing the path could reach.
            if (!dir) return std::string();
            bool shadowed = false;
            while (struct dirent* d = ::readdir(dir)) {
                const std::string entry = d->d_name;
                // A match is a name that is itself invalid UTF-8 but reads as the listed segment
                // once repaired.
                if (!isValidUtf8(entry) && validUtf8(entry) == name) {
                    shadowed = true;
                    break;
                }
            }
            ::closedir(dir);
            // Returns the path up to the shadowed segment, for example "/a/b" for the path above.
            if (shadowed) return absolute.substr(0, end);
        }
        start = end + 1;
    }
    return std::string();
}

}  // namespace ksutil
