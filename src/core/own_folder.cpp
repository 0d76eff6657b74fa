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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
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

// Links followed on one way at most, as the system allows.
constexpr int kMaxLinks = 40;

// A name that stays inside its folder.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Why a folder passed through on the way may not be: "" when it is root's or
// the user's and no one else may write to it unless it is sticky (then no
// one else may rename what is ours in it).
std::string wayRefusal(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errnoText(errno);
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "it belongs to another account";
    if ((st.st_mode & S_ISVTX) == 0 && othersMayWrite(fd, st)) return "others may write to it";
    return std::string();
}

// Whether `path` has a ".." segment, which only the system's own walk
// resolves as the system does.
bool goesUp(const std::string& path) {
    for (const std::string& name : split(path, '/'))
        if (name == "..") return true;
    return false;
}

// Where the link `text`, standing in the real folder `folder`, leads, said
// as the system takes it: a ".." after a name of the link's may follow
// another link, so only leading ones are taken away.
std::string shownTarget(const std::string& folder, const std::string& text) {
    const std::string leadsTo = text[0] == '/' ? text : pathJoin(folder, text);
    bool named = false, upAfterName = false;
    for (const std::string& n : split(text, '/')) {
        upAfterName = upAfterName || (named && n == "..");
        named = named || (!n.empty() && n != "." && n != "..");
    }
    return upAfterName ? leadsTo : canonical(leadsTo);
}

}  // namespace

std::string FolderWay::path() const { return joinNames(joinNames(base, user), own); }

bool OwnFolder::refused() const { return !fd_ && refused_; }

std::string OwnFolder::refusalOf(int fd, Kind kind, bool& refused) {
    refused = false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return errnoText(errno);
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    refused = true;
    if (kind == Kind::Way) {
        const std::string why = wayRefusal(fd);
        refused = !why.empty();
        return why;
    }
    if (st.st_uid != ::geteuid()) return "it belongs to another account";
    const bool othersWrite = othersMayWrite(fd, st);
    // Ours, and it stays ours: an earlier version may have left it open. One
    // that cannot be closed (an immutable folder) still serves while no one
    // else may change it. The user's own folders are never changed, only not
    // used.
    const bool closed = kind == Kind::Own && ((st.st_mode & 077) == 0 || ::fchmod(fd, st.st_mode & 07700) == 0);
    if (!closed && othersWrite) return "others may write to it";
    refused = false;
    return std::string();
}

namespace {

// Opens the folder `name` of `parentFd` without following a link, making it
// (0700) when it is missing and `create` says so. -1 with errno set; a link
// there fails with ELOOP (O_PATH may hand out the link itself instead).
int openFolderAt(int parentFd, const std::string& name, int flags, bool create) {
    flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parentFd, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        fd = ::openat(parentFd, name.c_str(), flags);
    }
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    if (fd < 0 && errno == ENOTDIR && ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        errno = ELOOP;
    return fd;
}

// Whether `name` in `parentFd` is a link, and its owner and text when so.
bool readLinkAt(int parentFd, const std::string& name, uid_t& owner, std::string& text) {
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(parentFd, name.c_str(), buf.data(), buf.size());
    if (n <= 0 || size_t(n) >= buf.size()) return false;
    owner = st.st_uid;
    text.assign(buf.data(), size_t(n));
    return true;
}

}  // namespace

OwnFolder OwnFolder::opened(ksproc::UniqueFd fd, const std::string& path, const std::string& real) {
    OwnFolder f;
    f.fd_ = std::move(fd);
    f.path_ = path;
    f.real_ = real;
    return f;
}

OwnFolder OwnFolder::walk(const std::string& realPath, const std::string& path, Kind kind, bool create) {
    // The folders passed through, from "/", each checked as it is entered. A
    // ".." in a link goes back to the folder it came from, as the system
    // resolves it.
    struct Level {
        ksproc::UniqueFd fd;
        std::string path;
    };
    std::vector<Level> way;
    std::deque<std::string> names;
    for (std::string& name : split(realPath, '/')) names.push_back(std::move(name));
    // The last link followed, named in what fails after it.
    std::string link, target;
    auto fail = [&](const std::string& at, const std::string& why, bool refused) {
        OwnFolder f = failed(at + ": " + why + (link.empty() ? "" : " (" + link + " is a link to " + target + ")"));
        f.refused_ = refused;
        return f;
    };
    auto enter = [&](ksproc::UniqueFd fd, const std::string& at) {
        const std::string why = wayRefusal(fd.get());
        way.push_back({std::move(fd), at});
        return why;
    };
    auto fromRoot = [&] {
        way.clear();
        ksproc::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return root ? enter(std::move(root), "/") : errnoText(errno);
    };
    std::string why = fromRoot();
    if (!why.empty()) return fail("/", why, true);
    for (int links = 0;;) {
        while (!names.empty() && (names.front().empty() || names.front() == "." || names.front() == "..")) {
            if (names.front() == ".." && way.size() > 1) way.pop_back();
            names.pop_front();
        }
        const Level& at = way.back();
        bool refused = false;
        if (names.empty()) {
            // The way ends at a folder passed through already ("/", or one a
            // link leads back to): it is checked as the last one too.
            ksproc::UniqueFd fd(
                ::openat(at.fd.get(), ".", (kind == Kind::Own ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
            if (!fd) return fail(at.path, errnoText(errno), false);
            why = refusalOf(fd.get(), kind, refused);
            return why.empty() ? opened(std::move(fd), path, at.path) : fail(at.path, why, refused);
        }
        const std::string name = names.front();
        names.pop_front();
        const std::string here = pathJoin(at.path, name);
        const bool last =
            std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.empty() || n == "."; });
        // A folder the way leaves again at once is not made: the system
        // would find nothing there to go up from.
        const auto next = std::find_if(names.begin(), names.end(), [](const std::string& n) { return !n.empty() && n != "."; });
        const bool leftAgain = next != names.end() && *next == "..";
        // The program's folders are opened to be read and closed; the others
        // only to be passed through.
        ksproc::UniqueFd fd(
            openFolderAt(at.fd.get(), name, last && kind == Kind::Own ? O_RDONLY : O_PATH, create && !leftAgain));
        if (fd && last) {
            why = refusalOf(fd.get(), kind, refused);
            return why.empty() ? opened(std::move(fd), path, here) : fail(here, why, refused);
        }
        if (fd) {
            why = enter(std::move(fd), here);
            if (!why.empty()) return fail(here, why, true);
            continue;
        }
        const int e = errno;
        uid_t owner = 0;
        std::string text;
        if (e != ELOOP || !readLinkAt(at.fd.get(), name, owner, text))
            return fail(here, e == ENOTDIR || e == ELOOP ? std::string("it is not a folder") : errnoText(e), false);
        const std::vector<std::string> more = split(text, '/');
        const std::string leadsTo = shownTarget(at.path, text);
        // It stands in a folder no one else may change; one of another
        // account's leads wherever that account chooses.
        if (owner != 0 && owner != ::geteuid())
            return fail(here, "it is another account's link to " + leadsTo, true);
        if (++links > kMaxLinks) return fail(here, errnoText(ELOOP), false);
        link = here;
        target = leadsTo;
        names.insert(names.begin(), more.begin(), more.end());
        if (text[0] == '/') {
            why = fromRoot();
            if (!why.empty()) return fail("/", why, true);
        }
    }
}

OwnFolder OwnFolder::step(const OwnFolder& parent, const std::string& name, Kind kind, bool create) {
    const std::string path = pathJoin(parent.path_, name);
    if (!plainName(name)) return failed(path + ": not a plain name");
    // The program's folders are opened to be read and closed; the user's
    // only to be passed through.
    ksproc::UniqueFd fd(openFolderAt(parent.fd(), name, kind == Kind::Own ? O_RDONLY : O_PATH, create));
    if (!fd && errno == ELOOP) {
        // A link: the way to where it leads is checked from "/", through the
        // folder it stands in.
        return walk(pathJoin(parent.real_, name), path, kind, create);
    }
    if (!fd) return failed(path + ": " + (errno == ENOTDIR ? std::string("it is not a folder") : errnoText(errno)));
    bool refused = false;
    const std::string why = refusalOf(fd.get(), kind, refused);
    if (why.empty()) return opened(std::move(fd), path, pathJoin(parent.real_, name));
    OwnFolder f = failed(path + ": " + why);
    f.refused_ = refused;
    return f;
}

OwnFolder OwnFolder::sub(const std::string& name, bool create) const {
    if (!fd_) return failed(error_);
    return step(*this, name, Kind::Own, create);
}

OwnFolder openOwnFolder(const FolderWay& way, bool create) {
    if (way.base.empty() || way.base[0] != '/') return OwnFolder::failed(way.base + ": not an absolute path");
    // The way is walked as the system would take it: a ".." after a link
    // goes up from where the link led, not back to the folder the link
    // stands in. The name it is called by keeps such a ".." as it is.
    const std::string base = goesUp(way.base) ? way.base : canonical(way.base);
    OwnFolder at = OwnFolder::walk(way.base, base, OwnFolder::Kind::User, create);
    for (const std::string& name : way.user) {
        if (!at) return at;
        at = OwnFolder::step(at, name, OwnFolder::Kind::User, create);
    }
    for (const std::string& name : way.own) {
        if (!at) return at;
        at = at.sub(name, create);
    }
    return at;
}

OwnFile ownFile(const OwnFolder& folder, const std::string& name, bool create) {
    OwnFile out;
    if (!folder) {
        out.error = folder.error();
        out.refused = folder.refused();
        return out;
    }
    if (!plainName(name)) {
        out.error = pathJoin(folder.path(), name) + ": not a plain name";
        return out;
    }
    out.at = pathJoin(folder.real_, name);
    // The folder the file stands in, and the name there; a link at it moves
    // both to where it leads.
    int dirFd = folder.fd();
    std::string dirReal = folder.real_;
    std::string at = name;
    OwnFolder held;
    // The first link is named as the user knows it, later ones where they are.
    std::string link, target;
    auto fail = [&](const std::string& where, const std::string& why, bool refused) {
        out.error = where + ": " + why + (link.empty() ? "" : " (" + link + " is a link to " + target + ")");
        out.refused = refused;
        return out;
    };
    for (int links = 0;;) {
        const std::string here = links == 0 ? pathJoin(folder.path(), at) : pathJoin(dirReal, at);
        uid_t owner = 0;
        std::string text;
        if (!readLinkAt(dirFd, at, owner, text)) {
            struct stat st;
            if (links > 0 && ::fstatat(dirFd, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // What a link led to is root's or the user's, and no one else
                // may change it.
                if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail(here, "it belongs to another account", true);
                ksproc::UniqueFd fd(::openat(dirFd, at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (!fd) return fail(here, errnoText(errno), false);
                if (othersMayWrite(fd.get(), st)) return fail(here, "others may write to it", true);
            }
            out.path = pathJoin(dirReal, at);
            return out;
        }
        const std::string leadsTo = shownTarget(dirReal, text);
        // It stands in a folder no one else may change; one of another
        // account's leads wherever that account chooses.
        if (owner != 0 && owner != ::geteuid()) return fail(here, "it is another account's link to " + leadsTo, true);
        if (++links > kMaxLinks) return fail(here, errnoText(ELOOP), false);
        if (link.empty()) {
            link = here;
            target = leadsTo;
        }
        // Where it leads: a folder, reached from "/" and checked as a way's
        // folders are, and a name in it.
        std::string up = text;
        while (up.size() > 1 && up.back() == '/') up.pop_back();
        const size_t slash = up.rfind('/');
        const std::string last = slash == std::string::npos ? up : up.substr(slash + 1);
        if (!plainName(last) || up.size() != text.size()) return fail(here, "it is a link to a folder", false);
        std::string way = slash == std::string::npos ? "" : up.substr(0, slash + 1);
        way = !way.empty() && way[0] == '/' ? way : pathJoin(dirReal, way);
        held = OwnFolder::walk(way, way, OwnFolder::Kind::Way, create);
        if (!held) {
            out.error = held.error() + " (" + link + " is a link to " + target + ")";
            out.refused = held.refused();
            return out;
        }
        dirFd = held.fd();
        dirReal = held.real_;
        at = last;
    }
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

OwnFolder openWayFolder(const std::string& path) {
    if (path.empty() || path[0] != '/') return OwnFolder::failed(path + ": not an absolute path");
    return OwnFolder::walk(path, goesUp(path) ? path : canonical(path), OwnFolder::Kind::Way, false);
}

OwnFolder ownFolder(Place place, const std::vector<std::string>& parts, bool create) {
    FolderWay way = placeWay(place);
    if (way.base.empty()) {
        return OwnFolder::failed(place == Place::Runtime ? std::string("XDG_RUNTIME_DIR names no folder")
                                                         : std::string("neither ") + variableOf(place) +
                                                               " nor HOME names a folder");
    }
    way.own = {"kestrova"};
    way.own.insert(way.own.end(), parts.begin(), parts.end());
    return openOwnFolder(way, create);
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
