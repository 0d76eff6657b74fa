// The writer every save goes through: workspace files, settings, UI state,
// memory files and project settings.
//
// A save replaces the file by a temporary written beside it, so that a
// failed write leaves the old text whole, and gives the temporary what the
// old file was: its owner, extended attributes (the ACL among them) and
// mode. Where that cannot be kept (a file with several names, an owner this
// process may not give away, an attribute it may not set), or where the
// temporary cannot be made, written or renamed into place (a folder it may
// not add names to or that has no room for a second copy, a path too long
// for the temporary's name, a file that is a mount point, a folder that
// lets no name go again), the file is written in place instead, after its
// new size has been reserved, so that running out of room still leaves the
// old text. Only a file that cannot be written itself is refused, or one
// whose file system can neither reserve room nor say how much it has.
#include "workspace.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "proc.h"
#include "util.h"

namespace ksws {

namespace {

constexpr int kMaxLinkHops = 40;
// The kernel's own limits on the list of attribute names and on one value.
constexpr std::size_t kMaxAttrList = 65536;
constexpr std::size_t kMaxAttrValue = 65536;
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The folder a path lies in; "." for a bare name.
std::string folderOf(const std::string& path) {
    if (path.find('/') == std::string::npos) return ".";
    const std::string dir = ksutil::dirName(path);
    return dir.empty() ? "/" : dir;
}

// Makes sure `size` bytes can be written to the file behind `fd` (now
// `st.st_size` bytes long) before any of it is overwritten: the process's
// file-size limit is checked, then the blocks are allocated, or where the
// file system cannot allocate ahead, its free room is checked. 0 or an
// error number; on failure the file holds its old text whole.
int reserve(int fd, const struct stat& st, std::size_t size) {
    if (size == 0) return 0;
    // The limit stops a write at an offset, not where the file grows: a
    // file already longer than the limit would take the first part of the
    // new text and keep the rest of the old.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return EFBIG;
    int rc;
    do {
        rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    const int e = errno;
    if (e != EOPNOTSUPP && e != EINVAL && e != ENOSYS) {
        // A reservation that ran out part-way may have grown the file by
        // what it did get: only those zeros are cut off again.
        struct stat now;
        if (::fstat(fd, &now) == 0 && now.st_size > st.st_size) {
            int cut = ::ftruncate(fd, st.st_size);
            (void)cut;
        }
        return e;
    }
    // A file system that counts no blocks (proc, sys, some network ones)
    // tells nothing of its room: the old text is not risked, and the cause
    // is that it cannot reserve, not that it is full.
    struct statvfs fs;
    if (::fstatvfs(fd, &fs) == 0) {
        if (fs.f_blocks == 0) return EOPNOTSUPP;
        const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512u;
        const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (size > held && size - held > free) return ENOSPC;
    }
    return 0;
}

// Writes `data` over the file itself: its inode, names, owner and
// attributes stay. Nothing is cut before the new size is reserved. With
// `create` the file is new, made here and removed again when it cannot be
// written whole.
bool writeInPlace(const std::string& target, const std::string& data, int* err, bool create = false,
                  const struct stat* unchanged = nullptr, mode_t newMode = 0644) {
    auto fail = [err](int e) {
        if (err) *err = e;
        return false;
    };
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0);
    int fd = ::open(target.c_str(), flags, newMode);
    if (fd < 0) return fail(errno);
    int e = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        e = errno;
    } else if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
    } else if (unchanged && !sameFileState(st, *unchanged)) {
        e = ESTALE;
    } else {
        e = reserve(fd, st, data.size());
        if (!e && !ksproc::writeAll(fd, data)) e = errno;
        if (!e && static_cast<off_t>(data.size()) < st.st_size &&
            ::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
            e = errno;
        if (!e && ::fsync(fd) != 0) e = errno;
    }
    if (::close(fd) != 0 && !e) e = errno;
    if (e && create) ::unlink(target.c_str());
    return e ? fail(e) : true;
}

// The names of the extended attributes of `path` (not following a link),
// each ended by a NUL. False when they cannot be listed; a file system
// without attributes has none.
bool attributeNames(const std::string& path, std::string& names) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
        if (n < 0) {
            if (errno != ENOTSUP) return false;
            names.clear();
            return true;
        }
        if (n == 0) {
            names.clear();
            return true;
        }
        if (static_cast<std::size_t>(n) > kMaxAttrList) return false;
        names.assign(static_cast<std::size_t>(n), '\0');
        n = ::llistxattr(path.c_str(), &names[0], names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
    }
    return false;
}

// Gives the file behind `fd` every extended attribute of `from`, and takes
// away an access ACL that it got from its folder while `from` has none.
// False when one of them cannot be kept.
bool copyAttributes(const std::string& from, int fd) {
    FileAttributes attrs;
    return readAttributes(from, attrs) && applyAttributes(fd, attrs);
}

// Gives the new file behind `fd` the owner, attributes and mode of the old
// one (`old`, at `target`). False when any of them cannot be kept.
bool keepWhatTheFileWas(int fd, const std::string& target, const struct stat& old) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return false;
    // Only a privileged process may give a file away: for anyone else a
    // new file would change hands.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    if (!copyAttributes(target, fd)) return false;
    // Last: a change of owner clears the set-id bits, and the mode matches
    // the ACL just copied.
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

bool readAttributes(const std::string& path, FileAttributes& out) {
    out.clear();
    std::string names;
    if (!attributeNames(path, names)) return false;
    std::string value;
    if (!names.empty()) value.assign(kMaxAttrValue, '\0');
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\0', at);
        const std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? names.size() : end + 1;
        if (name.empty()) continue;
        ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), &value[0], value.size());
        if (n < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return false;
        }
        out.emplace_back(name, value.substr(0, static_cast<std::size_t>(n)));
    }
    return true;
}

bool applyAttributes(int fd, const FileAttributes& attrs) {
    bool hadAcl = false;
    for (const auto& a : attrs) {
        if (::fsetxattr(fd, a.first.c_str(), a.second.data(), a.second.size(), 0) != 0) return false;
        if (a.first == kAccessAcl) hadAcl = true;
    }
    if (!hadAcl && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
    return true;
}

bool sameFileState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

const char* writeFailureReason(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT: return kNoRoom;
    case EFBIG: return kTooLarge;
    default: return "";
    }
}

std::string failureCause(int err) {
    const std::string reason = writeFailureReason(err);
    if (!reason.empty()) return reason;
    std::string text = ksutil::errnoText(err ? err : EIO);
    // Mid-sentence: "input/output error", not "Input/output error".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string writeFailureText(const std::string& prefix, int err, const std::string& path) {
    // Whatever the call's error, what stands there when it is no regular
    // file is the cause: a socket refuses an open as "no such device", a
    // link that loops with the system's words for too many links.
    std::string what;
    if (!path.empty() && err != ENOENT && notAFile(path, what)) return prefix + ": " + what;
    return prefix + ": " + failureCause(err);
}

void removeStaleSaveTemps(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());  // glibc opens it close-on-exec
    if (!dir) return;
    const int fd = ::dirfd(dir);
    while (struct dirent* d = ::readdir(dir)) {
        if (!ksutil::isStaleSaveTemp(d->d_name)) continue;
        struct stat st;
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(fd, d->d_name, 0);
    }
    ::closedir(dir);
}

int saveTarget(const std::string& path, std::string& target, struct stat* st, bool* exists) {
    target = path;
    struct stat own;
    struct stat& at = st ? *st : own;
    if (exists) *exists = false;
    for (int hops = 0;; ++hops) {
        if (::lstat(target.c_str(), &at) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(at.st_mode)) {
            if (exists) *exists = true;
            return 0;
        }
        if (hops >= kMaxLinkHops) return ELOOP;
        std::string link;
        if (!ksutil::readLink(target, link) || link.empty()) return EINVAL;
        target = link[0] == '/' ? link : folderOf(target) + "/" + link;
    }
}

bool writeFileAtomic(const std::string& path, const std::string& data, bool createOnly, int* err,
                     const struct stat* unchanged, mode_t newMode) {
    auto fail = [err](int e) {
        if (err) *err = e;
        return false;
    };
    if (path.empty()) return fail(ENOENT);

    // Follow links at the last segment so that the link stays a link and the
    // temporary file lies on the target's file system.
    std::string target;
    struct stat st;
    bool exists = false;
    if (int e = saveTarget(path, target, &st, &exists)) return fail(e);
    if (unchanged && (!exists || !sameFileState(st, *unchanged))) return fail(ESTALE);
    if (exists) {
        if (createOnly) return fail(EEXIST);
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        // Replacing a pipe or a device node with a plain file is never what a
        // save means.
        if (!S_ISREG(st.st_mode)) return fail(EINVAL);
        // Renaming over a file needs only the folder's permission: a file
        // its user may not write is refused, as writing it in place would be.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
        // A new file would take this name away from the others.
        if (st.st_nlink > 1) return writeInPlace(target, data, err, false, unchanged);
    }

    // Where no temporary can be used, the file itself is written: over its
    // old text, or made new (never over one that appears meanwhile).
    auto direct = [&] { return writeInPlace(target, data, err, !exists, unchanged, newMode); };
    if (ksutil::folderKeepsNames(folderOf(target))) return direct();

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = ksutil::saveTempPath(target);
        // A replacement starts private and takes the old file's mode below.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : newMode);
        // No room for a name or a second copy, no right to add a name, a
        // path too long for the temporary's name.
        if (fd < 0 && errno != EEXIST) return direct();
    }
    if (fd < 0) return direct();

    if (exists && !keepWhatTheFileWas(fd, target, st)) {
        ::close(fd);
        ::unlink(temp.c_str());
        return direct();
    }
    int e = 0;
    if (!ksproc::writeAll(fd, data)) e = errno;
    if (!e && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && !e) e = errno;
    if (e) {
        // The whole text may not fit twice; in place only what it grows by
        // has to.
        ::unlink(temp.c_str());
        return direct();
    }

    if (createOnly) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        e = errno;
        if (e == EINVAL || e == ENOSYS) {
            // File systems without RENAME_NOREPLACE: link(2) refuses an
            // existing name just the same.
            if (::link(temp.c_str(), target.c_str()) == 0) {
                ::unlink(temp.c_str());
                return true;
            }
            e = errno;
        }
        ::unlink(temp.c_str());
        return e == EEXIST ? fail(e) : direct();
    }
    // Judged once more at the last moment: what changed while the new text
    // was written is kept.
    struct stat now;
    if (unchanged && (::lstat(target.c_str(), &now) != 0 || !sameFileState(now, *unchanged))) {
        ::unlink(temp.c_str());
        return fail(ESTALE);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // A file that is a mount point (EBUSY), say.
        ::unlink(temp.c_str());
        return direct();
    }
    return true;
}

}  // namespace ksws
