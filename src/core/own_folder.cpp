#include "own_folder.h"

#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace ksutil {

namespace {

std::string joinNames(std::string path, const std::vector<std::string>& names) {
    for (const std::string& name : names) path = pathJoin(path, name);
    return path;
}

const char* variableOf(Place place) {
    switch (place) {
        case Place::Config: return "XDG_CONFIG_HOME";
        case Place::Data: return "XDG_DATA_HOME";
        case Place::Cache: return "XDG_CACHE_HOME";
        case Place::Runtime: return "XDG_RUNTIME_DIR";
    }
    return "";
}

// Whether the group `gid` is the user's alone: the user is its one member,
// as the primary group or listed (a user private group, in which systems
// with umask 002 make every folder group-writable), in every entry the
// accounts list for that id. A group with no member, or that cannot be
// looked up, is not. Asked afresh each time: a group may gain a member
// while the program runs.
bool groupIsUsersAlone(gid_t gid) {
    // The accounts walks share the C library's state.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<char> buf(16384);
    struct passwd me, *meFound = nullptr;
    if (::getpwuid_r(::geteuid(), &me, buf.data(), buf.size(), &meFound) != 0 || !meFound) return false;
    const std::string myName = me.pw_name;
    int members = 0;
    bool others = false;
    ::setgrent();
    for (;;) {
        struct group group, *next = nullptr;
        const int e = ::getgrent_r(&group, buf.data(), buf.size(), &next);
        if (e == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (e == ERANGE) others = true;  // an entry too large to read is not known to be ours
        if (e != 0 || !next) break;
        if (group.gr_gid != gid) continue;
        for (char** name = group.gr_mem; *name; ++name) {
            if (myName == *name) ++members;
            else others = true;
        }
    }
    ::endgrent();
    ::setpwent();
    while (!others) {
        struct passwd entry, *next = nullptr;
        const int e = ::getpwent_r(&entry, buf.data(), buf.size(), &next);
        if (e == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (e == ERANGE) others = true;
        if (e != 0 || !next) break;
        if (entry.pw_gid != gid) continue;
        if (entry.pw_uid == ::geteuid()) ++members;
        else others = true;
    }
    ::endpwent();
    return members > 0 && !others;
}

// Whether the folder's access list lets anyone but the user (or root, who
// may write anywhere) write to it: a named user's or group's entry, or the
// owning group's, that grants writing. Only asked when the mask (shown as
// the group's bits) grants it, as no entry can grant more. One that cannot
// be read counts as letting others write.
bool accessListLetsOthersWrite(int fd, gid_t owningGroup) {
    static const char kName[] = "system.posix_acl_access";
    std::vector<char> buf(65536);
    ssize_t n = ::fgetxattr(fd, kName, buf.data(), buf.size());
    // A folder held only to pass through (O_PATH) is read by its name in /proc.
    if (n < 0 && errno == EBADF)
        n = ::getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), kName, buf.data(), buf.size());
    if (n < 0) return !(errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
    auto word = [&](size_t at, size_t bytes) {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= uint32_t(static_cast<unsigned char>(buf[at + i])) << (8 * i);
        return v;
    };
    const size_t size = static_cast<size_t>(n);
    if (size < 4 || (size - 4) % 8 != 0 || word(0, 4) != 2) return true;
    enum : uint32_t { kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kWrite = 0x02 };
    for (size_t at = 4; at < size; at += 8) {
        const uint32_t tag = word(at, 2), perm = word(at + 2, 2), id = word(at + 4, 4);
        if ((perm & kWrite) == 0) continue;
        if (tag == kUser && id != ::geteuid() && id != 0) return true;
        if (tag == kGroup && !groupIsUsersAlone(static_cast<gid_t>(id))) return true;
        if (tag == kGroupObj && !groupIsUsersAlone(owningGroup)) return true;
    }
    return false;
}

// Whether anyone but the user may write to the folder open at `fd`.
bool othersMayWrite(int fd, const struct stat& st) {
    if ((st.st_mode & 002) != 0) return true;
    if ((st.st_mode & 020) == 0) return false;
    return !groupIsUsersAlone(st.st_gid) || accessListLetsOthersWrite(fd, st.st_gid);
}

// A name that stays inside its folder.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string FolderWay::path() const { return joinNames(joinNames(base, user), own); }

bool OwnFolder::refused() const {
    if (fd_) return false;
    for (const std::string reason : {": others may write to it", ": it belongs to another account", ": it is a link"})
        if (error_.size() >= reason.size() && error_.compare(error_.size() - reason.size(), reason.size(), reason) == 0)
            return true;
    return false;
}

OwnFolder OwnFolder::checked(ksproc::UniqueFd fd, const std::string& path, Kind kind) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failed(path + ": " + errnoText(errno));
    if (S_ISLNK(st.st_mode)) return failed(path + ": it is a link");
    if (!S_ISDIR(st.st_mode)) return failed(path + ": it is not a folder");
    if (st.st_uid != ::geteuid()) return failed(path + ": it belongs to another account");
    const bool othersWrite = othersMayWrite(fd.get(), st);
    // Ours, and it stays ours: an earlier version may have left it open. One
    // that cannot be closed (an immutable folder) still serves while no one
    // else may change it. The user's own folders are never changed, only not
    // used.
    const bool closed = kind == Kind::Own && ((st.st_mode & 077) == 0 || ::fchmod(fd.get(), st.st_mode & 07700) == 0);
    if (!closed && othersWrite) return failed(path + ": others may write to it");
    OwnFolder f;
    f.fd_ = std::move(fd);
    f.path_ = path;
    return f;
}

OwnFolder OwnFolder::step(int parentFd, const std::string& path, const std::string& name, Kind kind, bool create) {
    if (!plainName(name)) return failed(path + ": not a plain name");
    // The program's folders are opened to be read and closed; the user's
    // only to be passed through.
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (kind == Kind::Own ? O_RDONLY : O_PATH);
    ksproc::UniqueFd fd(::openat(parentFd, name.c_str(), flags));
    if (!fd && errno == ENOENT && create) {
        if (::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) return failed(path + ": " + errnoText(errno));
        fd.reset(::openat(parentFd, name.c_str(), flags));
    }
    struct stat st;
    // O_PATH may hand out the link itself rather than refuse it.
    const bool isLink = fd && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode);
    if (fd && !isLink) return checked(std::move(fd), path, kind);
    const int e = fd ? ELOOP : errno;
    if ((e != ELOOP && e != ENOTDIR) || ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(path + ": " + errnoText(e));
    if (!S_ISLNK(st.st_mode)) return failed(path + ": it is not a folder");
    // Only the home folder may be a link, and only one that no other account
    // made (the system's or the user's own).
    if (kind != Kind::HomeBase || (st.st_uid != ::geteuid() && st.st_uid != 0)) return failed(path + ": it is a link");
    fd.reset(::openat(parentFd, name.c_str(), flags & ~O_NOFOLLOW));
    if (!fd) return failed(path + ": " + errnoText(errno));
    return checked(std::move(fd), path, kind);
}

OwnFolder OwnFolder::sub(const std::string& name, bool create) const {
    if (!fd_) return failed(error_);
    return step(fd_.get(), pathJoin(path_, name), name, Kind::Own, create);
}

OwnFolder OwnFolder::reach(const std::string& base, Kind kind, bool create) {
    // Each folder from "/" down is the root's or the user's, and no one else
    // may write to it unless it is sticky (then no one else may rename what
    // is ours in it). A link on the way is followed only when it is the
    // root's or the user's: where it stands no one else may then change it.
    std::string real = base;
    for (int links = 0;; ++links) {
        if (links > 40) return failed(base + ": " + errnoText(ELOOP));
        const std::vector<std::string> names = [&] {
            std::vector<std::string> out;
            for (std::string& name : split(real, '/'))
                if (!name.empty()) out.push_back(std::move(name));
            return out;
        }();
        ksproc::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at) return failed("/: " + errnoText(errno));
        if (names.empty()) return checked(std::move(at), base, kind);
        std::string atPath = "/";
        std::string linkTo;  // the way continues there
        for (size_t i = 0; i + 1 <= names.size() && linkTo.empty(); ++i) {
            struct stat st;
            if (::fstat(at.get(), &st) != 0) return failed(atPath + ": " + errnoText(errno));
            if (st.st_uid != 0 && st.st_uid != ::geteuid()) return failed(atPath + ": it belongs to another account");
            if ((st.st_mode & S_ISVTX) == 0 && othersMayWrite(at.get(), st))
                return failed(atPath + ": others may write to it");
            const std::string& name = names[i];
            const std::string path = pathJoin(atPath, name);
            const bool last = i + 1 == names.size();
            struct stat link;
            const bool isLink = ::fstatat(at.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            // The base itself may be a link only when it is the home folder.
            if (isLink && (!last || kind == Kind::HomeBase) && (link.st_uid == 0 || link.st_uid == ::geteuid())) {
                std::vector<char> text(PATH_MAX + 1);
                const ssize_t n = ::readlinkat(at.get(), name.c_str(), text.data(), text.size());
                if (n <= 0 || size_t(n) >= text.size()) return failed(path + ": " + errnoText(n < 0 ? errno : ENAMETOOLONG));
                linkTo = std::string(text.data(), size_t(n));
                if (linkTo[0] != '/') linkTo = pathJoin(atPath, linkTo);
                for (size_t rest = i + 1; rest < names.size(); ++rest) linkTo = pathJoin(linkTo, names[rest]);
                break;
            }
            if (last) {
                OwnFolder f = step(at.get(), path, name, kind, create);
                if (f) f.path_ = base;
                return f;
            }
            if (isLink) return failed(path + ": it is a link");
            ksproc::UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next && errno == ENOENT && create) {
                if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return failed(path + ": " + errnoText(errno));
                next.reset(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next) return failed(path + ": " + (errno == ENOTDIR || errno == ELOOP ? std::string("it is not a folder") : errnoText(errno)));
            at = std::move(next);
            atPath = path;
        }
        real = canonical(linkTo);
    }
}

OwnFolder openOwnFolder(const FolderWay& way, bool create) {
    if (way.base.empty() || way.base[0] != '/') return OwnFolder::failed(way.base + ": not an absolute path");
    const std::string base = canonical(way.base);
    OwnFolder at = OwnFolder::reach(base, way.baseIsHome ? OwnFolder::Kind::HomeBase : OwnFolder::Kind::Base, create);
    for (const std::string& name : way.user) {
        if (!at) return at;
        at = OwnFolder::step(at.fd(), pathJoin(at.path(), name), name, OwnFolder::Kind::User, create);
    }
    for (const std::string& name : way.own) {
        if (!at) return at;
        at = at.sub(name, create);
    }
    return at;
}

FolderWay placeWay(Place place) {
    FolderWay way;
    const char* value = std::getenv(variableOf(place));
    // A relative value is ignored, as the XDG base directory rules say.
    if (value && value[0] == '/') {
        way.base = value;
        return way;
    }
    if (place == Place::Runtime) return way;
    const std::string home = homeDir();
    if (home.empty() || home[0] != '/') return way;
    way.base = home;
    way.baseIsHome = true;
    if (place == Place::Config) way.user = {".config"};
    if (place == Place::Data) way.user = {".local", "share"};
    if (place == Place::Cache) way.user = {".cache"};
    return way;
}

void dropRelativeXdgValues() {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        if (value && value[0] != '/') ::unsetenv(name);
    }
}

OwnFolder ownFolder(Place place, const std::vector<std::string>& parts) {
    FolderWay way = placeWay(place);
    if (way.base.empty()) {
        return OwnFolder::failed(place == Place::Runtime ? std::string("XDG_RUNTIME_DIR names no folder")
                                                         : std::string("neither ") + variableOf(place) +
                                                               " nor HOME names a folder");
    }
    way.own = {"kestrova"};
    way.own.insert(way.own.end(), parts.begin(), parts.end());
    return openOwnFolder(way);
}

std::string ownFolderPath(Place place, const std::vector<std::string>& parts) {
    FolderWay way = placeWay(place);
    if (way.base.empty()) return std::string();
    way.own = {"kestrova"};
    way.own.insert(way.own.end(), parts.begin(), parts.end());
    return way.path();
}

bool replaceFileAt(int dirFd, const std::string& name, const std::string& data, mode_t mode) {
    // An append-only folder would keep the temporary: it can be neither
    // renamed over the file nor removed.
    int flags = 0;
    if (::ioctl(dirFd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0) {
        errno = EPERM;
        return false;
    }
    std::string temp;
    ksproc::UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        const std::string token = randomToken(6);
        if (token.empty()) return false;
        temp = "." + name + ".tmp-" + token;
        fd.reset(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return false;
    }
    if (!fd) return false;
    int e = 0;
    if (!ksproc::writeAll(fd.get(), data) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) e = errno;
    if (::close(fd.release()) != 0 && !e) e = errno;
    if (!e && ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0) return true;
    if (!e) e = errno;
    ::unlinkat(dirFd, temp.c_str(), 0);
    errno = e;
    return false;
}

std::string makeUniqueFolderAt(int dirFd, const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string token = randomToken(3);
        if (token.empty()) return std::string();
        const std::string name = prefix + token;
        if (::mkdirat(dirFd, name.c_str(), 0700) == 0) return name;
        if (errno != EEXIST) return std::string();
    }
    errno = EEXIST;
    return std::string();
}

namespace {

// Opens the folder name below dirFd without following a link and lists
// it. Anything else in its place is settled here: false, with done saying
// whether it is gone (a link or a file goes itself; what it names stays).
bool openToRemove(int dirFd, const std::string& name, ksproc::UniqueFd& fd, std::vector<std::string>& names,
                  bool& done) {
    done = false;
    if (!plainName(name)) return false;
    fd.reset(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) done = true;
        else if (errno == ELOOP || errno == ENOTDIR) done = ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
        return false;
    }
    if (DIR* d = ::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0))) {
        while (const dirent* e = ::readdir(d)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != "..") names.push_back(entry);
        }
        ::closedir(d);
    }
    return true;
}

}  // namespace

bool removeFolderOfFilesAt(int dirFd, const std::string& name) {
    ksproc::UniqueFd fd;
    std::vector<std::string> names;
    bool done = false;
    if (!openToRemove(dirFd, name, fd, names, done)) return done;
    for (const std::string& entry : names) ::unlinkat(fd.get(), entry.c_str(), 0);
    return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

namespace {

// Which mount a folder open at fd is on: its device, and its mount where the
// kernel tells it (a bind mount of a folder of the same file system has the
// same device).
struct MountOf {
    dev_t dev = 0;
    uint64_t mount = 0;
    bool operator==(const MountOf& o) const { return dev == o.dev && mount == o.mount; }
};

MountOf mountOf(int fd) {
    MountOf m;
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0) {
        m.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if (sx.stx_mask & STATX_MNT_ID) m.mount = sx.stx_mnt_id;
        return m;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0) m.dev = st.st_dev;
    return m;
}

bool removeTreeOnMount(int dirFd, const std::string& name, const std::function<bool()>& stopped, const MountOf* top) {
    ksproc::UniqueFd fd;
    std::vector<std::string> names;
    bool done = false;
    if (!openToRemove(dirFd, name, fd, names, done)) return done;
    const MountOf here = mountOf(fd.get());
    // Another file system mounted here stays, with all it holds.
    if (top && !(here == *top)) return false;
    if (!top) top = &here;
    bool opened = false;  // a folder of ours closed to us (a checkout's 0500 folder) is opened once
    for (const std::string& entry : names) {
        if (stopped()) return false;
        if (::unlinkat(fd.get(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno == EISDIR) {
            removeTreeOnMount(fd.get(), entry, stopped, top);
        } else if ((errno == EACCES || errno == EPERM) && !opened) {
            opened = true;
            ::fchmod(fd.get(), 0700);
            if (::unlinkat(fd.get(), entry.c_str(), 0) != 0 && errno == EISDIR)
                removeTreeOnMount(fd.get(), entry, stopped, top);
        }
    }
    return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool removeTreeAt(int dirFd, const std::string& name, const std::function<bool()>& stopped) {
    return removeTreeOnMount(dirFd, name, stopped, nullptr);
}

}  // namespace ksutil
