// Reading and changing single workspace items.
#include "workspace.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_lock.h"
#include "filetype.h"
#include "proc.h"
#include "util.h"

namespace ksws {

namespace {

constexpr std::size_t kReadChunk = 65536;

const char* const kNotFound = "file not found";
const char* const kCannotRead = "could not read the file";

// Opens a regular file for reading. O_NONBLOCK keeps a path that turned
// into a named pipe since it was examined from blocking the caller; the
// fstat afterwards refuses it.
ksproc::UniqueFd openRegular(const std::string& absolute) {
    ksproc::UniqueFd fd(::open(absolute.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

// One read of at most `max` bytes from the start of the file.
bool readPrefix(const std::string& absolutePath, std::size_t max, std::string& out) {
    ksproc::UniqueFd fd = openRegular(absolutePath);
    if (!fd) return false;
    std::string buf(max, '\0');
    ssize_t n;
    do {
        n = ::read(fd.get(), &buf[0], max);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    buf.resize(static_cast<std::size_t>(n));
    out.swap(buf);
    return true;
}

enum class ReadResult { Ok, NotFound, Failed };

// The whole file, read past its reported size (files under /proc report 0),
// or its first `limit` bytes.
ReadResult readWhole(const std::string& absolute, std::string& out, std::size_t limit = SIZE_MAX) {
    ksproc::UniqueFd fd = openRegular(absolute);
    if (!fd) return errno == ENOENT ? ReadResult::NotFound : ReadResult::Failed;
    try {
        struct stat st;
        std::size_t cap = kReadChunk;
        if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) cap = static_cast<std::size_t>(st.st_size);
        cap = std::min(cap, limit);
        std::string buf;
        buf.resize(cap);
        std::size_t used = 0;
        for (;;) {
            if (used == limit) break;
            if (used == buf.size()) buf.resize(std::min(buf.size() + kReadChunk, limit));
            ssize_t n = ::read(fd.get(), &buf[used], buf.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                return ReadResult::Failed;
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        buf.resize(used);
        out.swap(buf);
        return ReadResult::Ok;
    } catch (const std::bad_alloc&) {
        // A file larger than memory allows is refused, not fatal.
        errno = ENOMEM;
        return ReadResult::Failed;
    }
}

bool readChecked(const Workspace& ws, const std::string& path, std::string& bytes,
                 std::string& error, std::size_t limit = SIZE_MAX) {
    std::string abs;
    if (!ws.resolveInside(path, abs, error)) return false;
    struct stat st;
    if (::stat(abs.c_str(), &st) != 0) {
        // Nothing there, or a name below a file; a link that loops is named.
        error = errno == ENOENT || errno == ENOTDIR ? kNotFound : writeFailureText(kCannotRead, errno, abs);
        return false;
    }
    // Only regular files are read: a pipe would block, a device never end.
    // What stands there instead is named.
    if (!S_ISREG(st.st_mode)) {
        error = writeFailureText(kCannotRead, EINVAL, abs);
        return false;
    }
    switch (readWhole(abs, bytes, limit)) {
        case ReadResult::Ok: return true;
        case ReadResult::NotFound: error = kNotFound; return false;
        case ReadResult::Failed: error = writeFailureText(kCannotRead, errno, abs); return false;
    }
    return false;
}

// Where to cut UTF-8 text to at most `size` bytes without splitting a character.
std::size_t characterCut(const std::string& text, std::size_t size) {
    if (size >= text.size()) return text.size();
    std::size_t cut = size;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? size : cut;
}

// Whether the file at `absolute` is taken as Windows-1252 (converts). 0, or
// the errno value of a read that failed: no judgement then. Nothing there,
// or no regular file, is judged UTF-8: the save makes or refuses it.
int judgeFile(const std::string& absolute, bool& converts) {
    converts = false;
    // Neither is what is no regular file (a socket, a link that loops): the
    // save refuses it, saying what it is.
    std::string what;
    if (notAFile(absolute, what)) return 0;
    std::string bytes;
    switch (readWhole(absolute, bytes, ksutil::kEncodingJudgeBytes + 1)) {
        case ReadResult::Ok: converts = ksutil::judgedWindows1252(bytes); return 0;
        case ReadResult::NotFound: return 0;
        case ReadResult::Failed: return errno ? errno : EIO;
    }
    return EIO;
}

// The error of a folder that could not be made: a name on its way taken by
// something that is no folder reads as such, not as "file exists".
int folderFailure(int err) { return err == EEXIST ? ENOTDIR : err; }

// The root that the workspace path `path` lies in, its folder canonical;
// an empty path when the path names no root.
ksindex::Root rootOf(const Config& config, const std::string& path) {
    const std::string name = path.substr(0, path.find('/'));
    for (const ksindex::Root& r : config.roots) {
        if (r.name != name) continue;
        ksindex::Root root = r;
        root.path = ksutil::canonical(r.path);
        return root;
    }
    return ksindex::Root();
}

// The refusal of a write under a root whose folder is gone (removed, or the
// mount point of a drive taken away with it), or is not the one opened: a
// drive unmounted from it leaves its mount point, a folder of the disk
// below, and what was meant for the drive must not land there. Judged by
// the device alone: a folder removed and made again on the same disk (a
// fresh clone) is the root's. "" while it stands.
std::string rootFolderRefusal(const ksindex::Root& root, const std::string& prefix) {
    struct stat st;
    if (root.path.empty()) return std::string();
    if (::stat(root.path.c_str(), &st) != 0) {
        const int e = errno;
        return e == ENOENT ? prefix + ": the folder " + root.path + " is missing"
                           : writeFailureText(prefix, e, root.path);
    }
    if (!S_ISDIR(st.st_mode)) return writeFailureText(prefix, ENOTDIR, root.path);
    if (root.deviceKnown && static_cast<std::uint64_t>(st.st_dev) != root.device)
        return prefix + ": the folder " + root.path +
               " is on another drive than when it was opened: its drive was unmounted, or another mounted over it";
    return std::string();
}

// Makes `folder` and its missing parents, none at or above `top`, which
// must stand: a root's folder that is gone is never made again, wherever
// its path now leads (the disk below an unmounted drive). False with errno
// set when a folder could not be made, EEXIST when a name on the way is
// taken by something that is no folder.
bool makeFoldersBelow(const std::string& top, const std::string& folder) {
    const std::string start = top == "/" ? top : top + "/";
    if (folder != top && !ksutil::startsWith(folder, start)) {
        errno = EINVAL;
        return false;
    }
    if (!ksutil::dirExists(top)) {
        errno = ENOENT;
        return false;
    }
    std::string at = top == "/" ? std::string() : top;
    for (const std::string& segment : ksutil::split(folder.substr(std::min(folder.size(), start.size())), '/')) {
        if (segment.empty()) continue;
        at += "/" + segment;
        if (::mkdir(at.c_str(), 0755) == 0) continue;
        if (errno != EEXIST) return false;
        if (!ksutil::dirExists(at)) {
            errno = EEXIST;
            return false;
        }
    }
    return true;
}

bool isRootFolder(const Config& config, const std::string& absolute) {
    for (const ksindex::Root& r : config.roots)
        if (ksutil::canonical(r.path) == absolute) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

FileInfo Workspace::inspect(const std::string& path) const {
    FileInfo info;
    std::string abs;
    if (!resolveInside(path, abs)) return info;
    struct stat st;
    if (::stat(abs.c_str(), &st) != 0) return info;
    if (S_ISDIR(st.st_mode)) {
        info.exists = true;
        info.directory = true;
        info.kind = "directory";
        return info;
    }
    // Pipes, sockets and devices count as missing: nothing may read them.
    if (!S_ISREG(st.st_mode)) return info;
    info.exists = true;
    info.size = static_cast<uint64_t>(st.st_size);
    info.modified = st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0;

    std::string ext = kstype::extensionOf(ksutil::baseName(abs));

    auto hasNul = [&abs]() {
        std::string prefix;
        if (!readPrefix(abs, kSniffBytes, prefix)) return false;
        return prefix.find('\0') != std::string::npos;
    };
    auto markBinary = [&info]() {
        info.kind = "binary";
        info.mime = "application/octet-stream";
        info.language = "";
        info.binary = true;
    };

    if (!ext.empty()) {
        for (const auto& rule : kstype::kRules) {
            if (ext != rule.ext) continue;
            info.kind = rule.kind;
            info.mime = rule.mime;
            info.language = rule.language;
            info.binary = info.kind != "text";
            if (!info.binary && hasNul()) markBinary();
            return info;
        }
    }
    if (hasNul()) {
        markBinary();
    } else {
        info.kind = "text";
        info.mime = "text/plain; charset=utf-8";
        info.language = "plaintext";
        info.binary = false;
    }
    return info;
}

std::string Workspace::readRefusal(const std::string& path) const {
    std::string abs;
    if (!resolveInside(path, abs)) return kNotFound;
    std::string what;
    if (notAFile(abs, what)) return std::string(kCannotRead) + ": " + what;
    return kNotFound;
}

bool Workspace::readRawFile(const std::string& path, std::string& out, std::string& error) const {
    std::string bytes;
    if (!readChecked(*this, path, bytes, error)) return false;
    out.swap(bytes);
    return true;
}

bool Workspace::openRawFile(const std::string& path, int& fd, std::uint64_t& size, std::string& error) const {
    std::string abs;
    if (!resolveInside(path, abs, error)) return false;
    ksproc::UniqueFd file = openRegular(abs);
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0) {
        error = errno == ENOENT || errno == ENOTDIR ? kNotFound : writeFailureText(kCannotRead, errno, abs);
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    fd = file.release();
    return true;
}

bool Workspace::readTextFile(const std::string& path, std::string& out, std::string& error) const {
    std::string bytes;
    if (!readChecked(*this, path, bytes, error)) return false;
    try {
        std::string text = ksutil::toUtf8Lenient(bytes);
        out.swap(text);
    } catch (const std::bad_alloc&) {
        error = writeFailureText(kCannotRead, ENOMEM);
        return false;
    }
    return true;
}

bool Workspace::readTextFile(const std::string& path, std::size_t limit, std::string& out, bool& cut,
                             std::string& error, bool* converted) const {
    // One byte past the limit tells whether the file goes on, and the
    // encoding is judged on as much as search and replace judge it on;
    // nothing more is read, however large the file.
    std::string bytes;
    if (!readChecked(*this, path, bytes, error, std::max(limit, ksutil::kEncodingJudgeBytes) + 1)) return false;
    cut = bytes.size() > limit;
    try {
        const bool windows1252 = ksutil::judgedWindows1252(bytes);
        if (converted) *converted = windows1252;
        // A character split by the read is left out.
        if (cut) bytes.resize(windows1252 ? limit : characterCut(bytes, limit));
        std::string text = windows1252 ? ksutil::fromWindows1252(bytes) : std::move(bytes);
        if (text.size() > limit) {
            text.resize(characterCut(text, limit));
            cut = true;
        }
        out.swap(text);
    } catch (const std::bad_alloc&) {
        error = writeFailureText(kCannotRead, ENOMEM);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Changing

int windows1252ForSave(const std::string& absolute, const std::string& text, std::string& bytes, bool& reverse) {
    reverse = false;
    // ASCII text is the same either way (each other character is one byte
    // shorter reversed), and needs no look at the file.
    if (!ksutil::toWindows1252Exact(text, bytes) || bytes.size() == text.size()) return 0;
    return judgeFile(absolute, reverse);
}

std::string encodingRefusal(int err) {
    return "could not read the file to tell its encoding: " + failureCause(err);
}

std::string Workspace::rootRefusal(const std::string& path, const std::string& prefix) const {
    return rootFolderRefusal(rootOf(config, path), prefix);
}

bool Workspace::writeTextFile(const std::string& path, const std::string& contents,
                              std::string& error) const {
    std::string abs;
    if (!resolveInside(path, abs, error)) return false;
    const FileLock lock(abs);
    const std::string prefix = "could not write the file";
    // A save that makes the file must not make it on the disk below a drive
    // unmounted from the root; one of a file that stands goes where it is.
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0 && errno == ENOENT) {
        error = rootFolderRefusal(rootOf(config, path), prefix);
        if (!error.empty()) return false;
    }
    std::string bytes;
    bool reverse = false;
    // Written as UTF-8 on a guess, a Windows-1252 file would change whole.
    if (const int e = windows1252ForSave(abs, contents, bytes, reverse)) {
        error = encodingRefusal(e);
        return false;
    }
    int e = 0;
    if (!writeFileAtomic(abs, reverse ? bytes : contents, false, &e)) {
        if (e == ENOENT) error = rootFolderRefusal(rootOf(config, path), prefix);
        if (error.empty()) error = writeFailureText(prefix, e, abs);
        return false;
    }
    return true;
}

bool Workspace::createFile(const std::string& path, const std::string& contents,
                           std::string& error) const {
    std::string abs;
    if (!resolveInside(path, abs, error)) return false;
    const FileLock lock(abs);
    const ksindex::Root root = rootOf(config, path);
    error = rootFolderRefusal(root, "could not create the file");
    if (!error.empty()) return false;
    struct stat st;
    if (::stat(abs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        error = "a file with that name already exists";
        return false;
    }
    // Refused before anything is made: a file cut at the limit could be
    // left behind where its folder lets no name go again.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        contents.size() > limit.rlim_cur) {
        error = std::string("could not create the file: ") + kTooLarge;
        return false;
    }
    std::string parent = ksutil::dirName(abs);
    if (abs != root.path && !parent.empty() && !makeFoldersBelow(root.path, parent)) {
        const int e = errno;
        error = rootFolderRefusal(root, "could not create the file");
        if (error.empty()) error = writeFailureText("could not create the containing folder", folderFailure(e));
        return false;
    }
    int e = 0;
    if (!writeFileAtomic(abs, contents, true, &e)) {
        // Something that appeared meanwhile is kept, never truncated; a
        // folder there is named as what stands in the way.
        bool isFolder = ::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        error = (e == EEXIST && !isFolder) ? "a file with that name already exists"
                                           : writeFailureText("could not create the file", e, abs);
        return false;
    }
    return true;
}

bool Workspace::createDirectory(const std::string& path, std::string& error) const {
    std::string abs;
    if (!resolveInside(path, abs, error)) return false;
    const ksindex::Root root = rootOf(config, path);
    error = rootFolderRefusal(root, "could not create the folder");
    if (!error.empty()) return false;
    if (!makeFoldersBelow(root.path, abs)) {
        const int e = errno;
        struct stat st;
        error = rootFolderRefusal(root, "could not create the folder");
        if (error.empty())
            error = ::lstat(abs.c_str(), &st) == 0 ? "a file with that name already exists"
                                                    : writeFailureText("could not create the folder", folderFailure(e));
        return false;
    }
    return true;
}

bool Workspace::renamePath(const std::string& from, const std::string& to,
                           std::string& error) const {
    std::string src, dst;
    if (!resolveInside(from, src, error) || !resolveInside(to, dst, error)) return false;
    // The settings would keep naming a folder that is gone.
    if (isRootFolder(config, src)) {
        error = "refusing to move a workspace root";
        return false;
    }
    // Both names: the item itself moves, not what a link at either points to.
    const FileLock lock({src, dst}, false);
    struct stat st;
    if (::stat(dst.c_str(), &st) == 0) {
        error = "the destination already exists";
        return false;
    }
    // An item that appears at the destination after the test above (or a
    // dangling link there, which stat cannot see) is never replaced.
    int rc = ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without RENAME_NOREPLACE.
        rc = ::rename(src.c_str(), dst.c_str());
    }
    if (rc != 0) {
        if (errno == EEXIST) {
            error = "the destination already exists";
            return false;
        }
        error = "rename failed: " + ksutil::errnoText(errno);
        return false;
    }
    return true;
}

bool Workspace::deletePath(const std::string& path, std::string& error) const {
    std::string abs;
    if (!resolveInside(path, abs, error)) return false;
    if (isRootFolder(config, abs)) {
        error = "refusing to delete a workspace root";
        return false;
    }
    const FileLock lock(abs, false);
    return moveToTrash(abs, error);
}

}  // namespace ksws
