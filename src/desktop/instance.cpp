// Single instance: the per-user lock, the hand-over of a second start's
// paths, and the running copy's listener on the per-user socket.
#include "instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "json.h"
#include "own_folder.h"
#include "proc.h"
#include "util.h"
#include "window.h"

namespace kswin {

namespace {

constexpr int kForwardAttempts = 30;
constexpr int kAnswerWaitMs = 3000;
constexpr int kRetryPauseMs = 100;
constexpr int kReadWaitMs = 2000;
constexpr size_t kMaxMessage = 1048576;
constexpr int kBacklog = 8;

// A folder only this user can enter: a folder itself (not a link to one),
// ours, with no access for the group or others. The lock and the socket go
// only there, so no other account can plant them, hold them or listen on them.
bool isPrivateFolder(const std::string& path) {
    struct stat st;
    // The way to it too: an account that may rename a folder above it
    // could put its own in its place.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0 && ksutil::openOwnFolder(ksutil::FolderWay{path, {}, {}}, false);
}

// Makes `path` owner-only when it is missing; true when it is a private
// folder now. One that was there already is used only when it passes the
// same check, whoever made it.
bool makePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isPrivateFolder(path);
}

// Whether a running copy holds the lock `name` + ".lock" in `folder` (this
// process's own lock counts: a second open description of it is refused).
bool lockIsHeld(const ksutil::OwnFolder& folder, const std::string& name) {
    ksproc::UniqueFd fd(
        ::openat(folder.fd(), (name + ".lock").c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

// The folder of the lock and socket, "" when there is none to trust:
// XDG_RUNTIME_DIR when it is private; else /tmp/kestrova-<uid>, made
// owner-only; when another account holds that name (or it is open to
// others), the same name in the user's cache folder, made with the folders
// on its way when they are missing (a new account has no ~/.cache yet), so
// that single instance still works. A running copy that had to go to the
// cache folder stays there when the shared name is free again (its holder
// removed it): every start looks there first, so all of them agree on the
// place.
std::string instanceFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && isPrivateFolder(runtime)) return runtime;
    const std::string name = "kestrova-" + std::to_string(::getuid());
    ksutil::FolderWay way = ksutil::placeWay(ksutil::Place::Cache);
    way.own = {name};
    if (!way.base.empty()) {
        const ksutil::OwnFolder cache = ksutil::openOwnFolder(way, false);
        if (cache && lockIsHeld(cache, name)) return cache.path();
    }
    const std::string shared = "/tmp/" + name;
    if (makePrivateFolder(shared)) return shared;
    if (way.base.empty()) return std::string();
    const ksutil::OwnFolder cache = ksutil::openOwnFolder(way);
    return cache ? cache.path() : std::string();
}

std::string instanceBase() {
    std::string folder = instanceFolder();
    if (folder.empty()) return folder;
    return folder + "/kestrova-" + std::to_string(::getuid());
}

// Fills a Unix-domain address; false when the path does not fit, since a cut
// path would name another file than the one both halves agree on.
bool socketAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

// Not ksproc::writeAll: MSG_NOSIGNAL keeps a peer that went away from
// raising SIGPIPE in a caller that does not ignore it.
bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// One attempt to hand the message over; true when "ok" came back.
enum class Attempt { Ok, Failed, NoSocket };

Attempt sendOnce(const sockaddr_un& addr, const std::string& message) {
    ksproc::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!owned) return Attempt::NoSocket;
    const int fd = owned.get();
    Attempt result = Attempt::Failed;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        peerIsSameUser(fd)) {
        bool sent = sendAll(fd, message);
        ::shutdown(fd, SHUT_WR);
        if (sent && waitReadable(fd, kAnswerWaitMs)) {
            char answer[2];
            ssize_t n;
            do n = ::recv(fd, answer, sizeof answer, 0);
            while (n < 0 && errno == EINTR);
            if (n == 2 && answer[0] == 'o' && answer[1] == 'k') result = Attempt::Ok;
        }
    }
    return result;
}

// Reads one message: to the end of the stream, after 2000 ms of silence, on
// an error, or once more than 1 MiB has come.
std::string readMessage(int fd) {
    std::string text;
    char buf[4096];
    do {
        if (!waitReadable(fd, kReadWaitMs)) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    } while (text.size() <= kMaxMessage);
    return text;
}

// The paths of a message; false when it is not one valid JSON value. A
// value without a "paths" Array gives no paths; an element that is not a
// String gives an empty path.
bool pathsOf(const std::string& text, std::vector<std::string>& paths) {
    bool ok = false;
    ksjson::Json message = ksjson::Json::parse(text, &ok);
    if (!ok) return false;
    for (const ksjson::Json& item : message["paths"].asArray()) paths.push_back(item.asString());
    return true;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void instanceListener(Host* host) {
    while (!host->closing) {
        ksproc::UniqueFd fd(::accept4(host->listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || host->closing) continue;
            // A passing failure (EMFILE, ENOBUFS, ...) must not end the
            // listener; only the host's closing does.
            pause(kRetryPauseMs);
            continue;
        }
        if (!peerIsSameUser(fd.get())) continue;  // another user: not read, not answered
        std::string text = readMessage(fd.get());
        ::send(fd.get(), "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
        fd.reset();
        std::vector<std::string> paths;
        if (!pathsOf(text, paths)) continue;
        host->postToHost([paths](Host& h) { h.handleOpenPaths(paths); });
    }
}

}  // namespace

std::string instanceSocketPath() {
    std::string base = instanceBase();
    return base.empty() ? base : base + ".sock";
}

bool forwardToExistingInstance(const std::vector<std::string>& paths) {
    std::string base = instanceBase();
    if (base.empty()) {
        std::fputs("Kestrova: no folder of this user's alone holds the single-instance lock; this copy runs on its own\n",
                   stderr);
        return false;
    }
    std::string lockPath = base + ".lock";
    // Never through a link, never a file that is not ours.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lockFd < 0) return false;
    struct stat st;
    if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(lockFd);
        return false;
    }
    // Granted: this process is the running copy. The descriptor stays open,
    // so the lock lasts until the process ends.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) return false;
    ::close(lockFd);

    std::string cwd;
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) cwd = buf;
    ksjson::Json list = ksjson::Json::array();
    for (const std::string& p : paths) {
        if (p.empty() || p[0] == '/')
            list.push(p);
        else
            list.push(ksutil::canonical(cwd + "/" + p));
    }
    ksjson::Json message = ksjson::Json::object();
    message.set("paths", std::move(list));
    std::string text = message.dump();

    sockaddr_un addr;
    if (!socketAddress(base + ".sock", addr)) return false;
    for (int attempt = 0; attempt < kForwardAttempts; ++attempt) {
        Attempt r = sendOnce(addr, text);
        if (r == Attempt::Ok) return true;
        if (r == Attempt::NoSocket) return false;
        pause(kRetryPauseMs);
    }
    return false;
}

void Host::listenForInstances() {
    socketPath = instanceSocketPath();
    ::unlink(socketPath.c_str());
    sockaddr_un addr;
    if (!socketAddress(socketPath, addr)) return;
    ksproc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    // The socket file is made owner-only before anyone can connect: connects
    // fail until listen(), and the umask, shared by every thread, is left
    // alone.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    if (::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd.get(), kBacklog) != 0) {
        ::unlink(socketPath.c_str());
        return;
    }
    listenFd = fd.release();
    try {
        listener = std::thread(instanceListener, this);
    } catch (const std::system_error&) {
        // No thread to serve it: later starts must not find a socket that
        // nobody answers.
        ::unlink(socketPath.c_str());
        ::close(listenFd);
        listenFd = -1;
    }
}

}  // namespace kswin
