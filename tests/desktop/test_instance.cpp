// Single instance: the lock, the hand-over of paths from a second start, and
// the running copy's listener, exercised in-process, with forked senders,
// with a peer of another user, with the real program when it can start.
#include "test_window_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>

#include <csignal>

#include "eventually.h"
#include "http_client.h"
#include "other_account.h"
#include "program_layout.h"
#include "proc.h"
#include "running_program.h"
#include "temp_home.h"
#include "util.h"
#include "ws_client.h"

using kstest::pumpUntil;

namespace {

constexpr uid_t kNobody = 65534;

std::string lockPath() {
    std::string sock = kswin::instanceSocketPath();
    return sock.substr(0, sock.size() - 5) + ".lock";
}

// Makes sure the per-user lock is held, as by a running copy: takes it
// unless it is held already (by this process, after an earlier start).
struct HeldLock {
    int fd = -1;
    bool held = false;
    HeldLock() {
        fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        held = true;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            held = errno == EWOULDBLOCK;
            ::close(fd);
            fd = -1;
        }
    }
    ~HeldLock() {
        if (fd >= 0) ::close(fd);
    }
};

// A listening host without a window: the listener posts the paths to the
// main loop, where handleOpenPaths hands them on.
struct Listening {
    kswin::Host host;
    std::vector<std::vector<std::string>> opened;
    Listening() {
        host.onOpenPaths = [this](const std::vector<std::string>& p) { opened.push_back(p); };
        host.listenForInstances();
    }
};

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (or nothing comes for kWaitMs).
std::string readAll(int fd) {
    std::string out;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, kstest::kWaitMs) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Sends a raw message as a client and returns the answer.
std::string exchange(const std::string& message, bool shutDown = true) {
    int fd = connectTo(kswin::instanceSocketPath());
    if (fd < 0) return "<no connection>";
    if (!message.empty()) ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (shutDown) ::shutdown(fd, SHUT_WR);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

int waitChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::string kUid = std::to_string(::getuid());

// Runs `body` on a thread of its own that sees `fresh` as /tmp: open to all
// with the sticky bit and root's (or ours), as /tmp is; one of another
// account's would fail the checks of every way through it.
// The folders of `keep` that lie under /tmp, and the display's socket and
// authority file, stay visible. The rest of the process, and every other
// test, keeps the machine's /tmp: nothing planted here reaches them, and no
// running copy elsewhere on the machine takes part. False when the thread
// could not get a /tmp of its own.
bool inPrivateTmp(const std::string& fresh, std::vector<std::string> keep, const std::function<void()>& body) {
    if (::chmod(fresh.c_str(), 01777) != 0) return false;
    keep.push_back("/tmp/.X11-unix");
    // The sources and the build stay too: a checkout under /tmp holds the
    // sanitizers' suppression files, which the program reads as it ends.
    keep.push_back(KS_SOURCE_DIR);
    keep.push_back(ksutil::dirName(KS_PROGRAM));
    if (const char* auth = std::getenv("XAUTHORITY")) keep.push_back(ksutil::dirName(auth));
    bool ready = false;
    std::thread thread([&] {
        // Only this thread, and the children it starts, leave the machine's
        // mounts; the mounts made here are seen nowhere else.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        for (const std::string& path : keep) {
            if (!ksutil::startsWith(path, "/tmp/") || !ksutil::dirExists(path)) continue;
            const std::string inside = fresh + path.substr(4);
            if (kstest::sh("mkdir -p " + ksproc::quote(inside)) != 0 ||
                ::mount(path.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return;
        }
        if (::mount(fresh.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) return;
        ready = true;
        body();
    });
    thread.join();
    return ready;
}

// What another account plants, kept by a child running as that account: a
// folder (mode `folderMode`, 0 for none), a lock file open to all that it
// holds or a link where the lock goes, and a socket open to all that it
// listens on and that counts the connections it gets.
struct Planted {
    pid_t pid = -1;
    int control = -1;  // closed to end the child
    int reports = -1;  // a byte per connection, after the first byte "r" (ready)
    int connections = 0;
    bool ready = false;

    Planted(const std::string& folder, mode_t folderMode, const std::string& lock, const std::string& linkTo,
            const std::string& sock) {
        int ctl[2], rep[2];
        if (::pipe2(ctl, O_CLOEXEC) != 0) return;
        if (::pipe2(rep, O_CLOEXEC) != 0) {
            ::close(ctl[0]);
            ::close(ctl[1]);
            return;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        pid = ::fork();
        if (pid == 0) {
            // System calls only from here: the test may run threads.
            ::close(ctl[1]);
            ::close(rep[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kstest::kOtherGid) != 0 || ::setuid(kstest::kOtherUid) != 0)
                _exit(2);
            if (folderMode && (::mkdir(folder.c_str(), folderMode) != 0 || ::chmod(folder.c_str(), folderMode) != 0))
                _exit(3);
            if (!linkTo.empty()) {
                if (::symlink(linkTo.c_str(), lock.c_str()) != 0) _exit(4);
            } else {
                int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::flock(fd, LOCK_EX) != 0) _exit(5);
            }
            int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::chmod(sock.c_str(), 0777) != 0 || ::listen(listener, 64) != 0)
                _exit(6);
            if (::write(rep[1], "r", 1) != 1) _exit(7);
            pollfd p[2] = {{listener, POLLIN, 0}, {ctl[0], POLLIN, 0}};
            for (;;) {
                if (::poll(p, 2, -1) < 0) continue;
                if (p[1].revents) _exit(0);
                int c = ::accept(listener, nullptr, nullptr);
                if (c >= 0) {
                    (void)!::write(rep[1], "c", 1);
                    ::close(c);
                }
            }
        }
        ::close(ctl[0]);
        ::close(rep[1]);
        control = ctl[1];
        reports = rep[0];
        char r = 0;
        pollfd p{reports, POLLIN, 0};
        ready = pid > 0 && ::poll(&p, 1, kstest::kWaitMs) == 1 && ::read(reports, &r, 1) == 1 && r == 'r';
    }
    // The connections the planted socket got so far.
    int count() {
        char buf[256];
        pollfd p{reports, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            ssize_t n = ::read(reports, buf, sizeof buf);
            if (n <= 0) break;
            connections += static_cast<int>(n);
        }
        return connections;
    }
    ~Planted() {
        if (control >= 0) ::close(control);
        if (pid > 0) waitChild(pid);
        if (reports >= 0) ::close(reports);
    }
};

// A folder's mode bits and owner, or "missing".
std::string modeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[64];
    std::snprintf(text, sizeof text, "%s %o uid %u", S_ISDIR(st.st_mode) ? "folder" : S_ISREG(st.st_mode) ? "file" : "other",
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
    return text;
}

}  // namespace

TEST(SingleInstance, TheFirstStartTakesTheLock) {
    kstest::windowEnv();
    EXPECT_FALSE(kswin::forwardToExistingInstance({"a.txt"}));
    struct stat st;
    ASSERT_EQ(::stat(lockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Held for the life of this process: another holder is refused.
    HeldLock other;
    EXPECT_TRUE(other.held);
    EXPECT_EQ(other.fd, -1);
    EXPECT_EQ(kswin::instanceSocketPath(),
              kstest::windowEnv().at("runtime") + "/kestrova-" + std::to_string(::getuid()) + ".sock");
}

TEST(SingleInstance, ASecondStartHandsOverAbsolutePaths) {
    kstest::windowEnv();
    mode_t old = ::umask(0);  // the socket is owner-only whatever the umask
    Listening l;
    ::umask(old);
    ASSERT_GE(l.host.listenFd, 0);
    struct stat st;
    ASSERT_EQ(::stat(kswin::instanceSocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    HeldLock lock;
    ASSERT_TRUE(lock.held);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_TRUE(kswin::forwardToExistingInstance({"a.txt", "/x/b.txt", "sub/../c.txt", ""}));
    ASSERT_TRUE(pumpUntil([&] { return l.opened.size() == 1; }));
    EXPECT_EQ(l.opened[0], (std::vector<std::string>{ksutil::canonical(std::string(cwd) + "/a.txt"),
                                                     "/x/b.txt",
                                                     ksutil::canonical(std::string(cwd) + "/c.txt"), ""}));

    // Without paths the running copy is only raised.
    EXPECT_TRUE(kswin::forwardToExistingInstance({}));

    // A sender in another process, from another folder. The listener hands
    // messages on in order, so once these paths are opened the pathless
    // message has been handled too.
    kstest::TempDir elsewhere;
    const std::vector<std::string> fromElsewhere{elsewhere.path() + "/notes.md"};
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(elsewhere.path().c_str()) != 0) _exit(3);
        _exit(kswin::forwardToExistingInstance({"notes.md"}) ? 0 : 1);
    }
    ASSERT_TRUE(pumpUntil([&] { return !l.opened.empty() && l.opened.back() == fromElsewhere; }));
    EXPECT_EQ(l.opened.size(), 2u);  // the pathless message opened nothing
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(l.opened[1], fromElsewhere);
}

TEST(SingleInstance, MessagesOfEveryShapeAreAnsweredAndOnlyPathListsOpen) {
    kstest::windowEnv();
    Listening l;
    ASSERT_GE(l.host.listenFd, 0);
    struct Case {
        std::string message;
        std::vector<std::string> opens;  // empty: nothing opened
    } cases[] = {
        {R"({"paths":["/a",1,"/b"]})", {"/a", "", "/b"}},
        {"\xEF\xBB\xBF{\"paths\":[\"/bom\"]} \r\n\t", {"/bom"}},
        {R"({"paths":"/a"})", {}},
        {R"(["/a"])", {}},
        {R"({"paths":[]})", {}},
        {R"({"paths":["/a"]} trailing)", {}},
        {"not json", {}},
        {"", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        size_t before = l.opened.size();
        EXPECT_EQ(exchange(c.message), "ok");
        // A marker message shows the listener has handed on everything before it.
        std::string marker = "/marker" + std::to_string(++n);
        EXPECT_EQ(exchange("{\"paths\":[\"" + marker + "\"]}"), "ok");
        ASSERT_TRUE(pumpUntil([&] {
            return !l.opened.empty() && l.opened.back() == std::vector<std::string>{marker};
        }));
        std::vector<std::vector<std::string>> want;
        if (!c.opens.empty()) want.push_back(c.opens);
        want.push_back({marker});
        EXPECT_EQ(std::vector<std::vector<std::string>>(l.opened.begin() + before, l.opened.end()), want);
    }
}

TEST(SingleInstance, OversizedAndSilentSendersAreAnsweredAndDropped) {
    kstest::windowEnv();
    Listening l;
    ASSERT_GE(l.host.listenFd, 0);

    // 2 MiB of a valid-looking list: reading stops above 1 MiB, the cut
    // text is not JSON.
    {
        int fd = connectTo(kswin::instanceSocketPath());
        ASSERT_GE(fd, 0);
        std::string big = "{\"paths\":[\"/" + std::string(2 * 1024 * 1024, 'x') + "\"]}";
        std::thread sender([&] {
            size_t sent = 0;
            while (sent < big.size()) {
                ssize_t n = ::send(fd, big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        });
        EXPECT_EQ(readAll(fd), "ok");
        ::shutdown(fd, SHUT_RDWR);
        sender.join();
        ::close(fd);
    }
    // Nothing at all, connection kept open: answered after the silence.
    EXPECT_EQ(exchange("", false), "ok");
    // A whole message without shutting down: answered and opened.
    EXPECT_EQ(exchange(R"({"paths":["/kept-open"]})", false), "ok");
    // A marker message shows the listener has handed on everything before it.
    EXPECT_EQ(exchange(R"({"paths":["/marker"]})"), "ok");
    ASSERT_TRUE(pumpUntil([&] { return !l.opened.empty() && l.opened.back() == std::vector<std::string>{"/marker"}; }));
    EXPECT_EQ(l.opened, (std::vector<std::vector<std::string>>{{"/kept-open"}, {"/marker"}}));
}

TEST(SingleInstance, AListenerOfAnotherUserIsNotUsed) {
    kstest::windowEnv();
    std::string sock = kswin::instanceSocketPath();

    int ready[2], seen[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(seen, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // A listener at this user's socket path whose peer credentials are
        // another user's (they are taken when it starts listening), as if
        // the private folder had been bypassed; it answers "ok".
        ::close(seen[0]);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        ::chmod(sock.c_str(), 0777);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
        if (::listen(fd, 8) != 0) _exit(3);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) _exit(4);
            std::string got = "[" + readAll(c) + "]";
            ::send(c, "ok", 2, MSG_NOSIGNAL);
            ::close(c);
            (void)!::write(seen[1], got.data(), got.size());
        }
    }
    ::close(ready[1]);
    ::close(seen[1]);
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);

    HeldLock lock;
    ASSERT_TRUE(lock.held);
    EXPECT_FALSE(kswin::forwardToExistingInstance({"/secret/path"}));
    ::kill(pid, SIGKILL);
    waitChild(pid);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(seen[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(seen[0]);
    EXPECT_NE(got, "");  // it was reached, and given nothing
    EXPECT_EQ(got.find_first_not_of("[]"), std::string::npos) << got;
    ::unlink(sock.c_str());
}

TEST(SingleInstance, TheListenerTakesNothingFromAnotherUser) {
    kstest::TempDir& env = kstest::windowEnv();
    Listening l;
    ASSERT_GE(l.host.listenFd, 0);
    std::string sock = kswin::instanceSocketPath();
    // As if the modes of the folders and the socket had been widened.
    ::chmod(env.path().c_str(), 0755);
    ::chmod(env.at("runtime").c_str(), 0755);
    ::chmod(sock.c_str(), 0777);

    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
        int fd = connectTo(sock);
        if (fd < 0) _exit(3);
        std::string message = R"({"paths":["/from/another/user"]})";
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        _exit(readAll(fd) == "" ? 0 : 1);  // closed without an answer
    }
    EXPECT_EQ(waitChild(pid), 0);
    ::chmod(env.at("runtime").c_str(), 0700);
    ::chmod(env.path().c_str(), 0700);
    // The listener goes on serving this user.
    EXPECT_EQ(exchange(R"({"paths":["/mine"]})"), "ok");
    // A marker message shows the listener has handed on everything before it.
    EXPECT_EQ(exchange(R"({"paths":["/marker"]})"), "ok");
    ASSERT_TRUE(pumpUntil([&] { return !l.opened.empty() && l.opened.back() == std::vector<std::string>{"/marker"}; }));
    EXPECT_EQ(l.opened, (std::vector<std::vector<std::string>>{{"/mine"}, {"/marker"}}));
}

TEST(SingleInstance, TheListenerOutlivesRunningOutOfDescriptors) {
    kstest::windowEnv();
    Listening l;
    ASSERT_GE(l.host.listenFd, 0);
    // A blocked accept has its descriptor number already, so the listener is
    // first kept busy reading a silent client (A) while the limit drops below
    // every free number; after A it must accept again, and that fails.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kswin::instanceSocketPath().c_str());
    auto openFds = [] {
        int n = 0;
        if (GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr)) {
            while (g_dir_read_name(dir)) ++n;
            g_dir_close(dir);
        }
        return n;
    };
    int a = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int b = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int before = openFds();
    ASSERT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The listener's end of A appears once it has been accepted.
    kstest::eventually([&] { return openFds() > before; });
    ASSERT_GT(openFds(), before);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 3;  // no new descriptor for anyone
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(::connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string message = R"({"paths":["/after-emfile"]})";
    ::send(b, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(b, SHUT_WR);
    ::send(a, "x", 1, MSG_NOSIGNAL);  // not JSON: answered, nothing posted
    ::shutdown(a, SHUT_WR);
    std::string answerA = readAll(a);
    // The behaviour under test, not a wait for a fact: the listener meets a
    // stretch of failing accepts (it retries every 100 ms) and must outlive it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(answerA, "ok");
    EXPECT_EQ(readAll(b), "ok");
    ::close(a);
    ::close(b);
    ASSERT_TRUE(pumpUntil([&] { return !l.opened.empty(); }));
    EXPECT_EQ(l.opened, (std::vector<std::vector<std::string>>{{"/after-emfile"}}));
}

TEST(SingleInstance, ClosingTheHostEndsTheListenerAndRemovesTheSocket) {
    kstest::windowEnv();
    std::string sock = kswin::instanceSocketPath();
    EXPECT_EQ(connectTo(sock), -1);  // nothing there yet
    // A file left by a copy that crashed is replaced.
    {
        std::string text = "stale";
        int fd = ::open(sock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    auto start = std::chrono::steady_clock::now();
    {
        Listening l;
        ASSERT_GE(l.host.listenFd, 0);
        EXPECT_EQ(exchange(R"({"paths":[]})"), "ok");
    }
    // The destructor does not wait for a silent read or a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    struct stat st;
    EXPECT_NE(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(connectTo(sock), -1);
}

TEST(SingleInstance, ATooLongSocketPathIsRefusedOnBothSides) {
    kstest::windowEnv();
    kstest::TempDir dir;
    std::string deep = dir.mkdir(std::string(60, 'd') + "/" + std::string(60, 'e'));
    ::chmod(deep.c_str(), 0700);
    std::string saved = std::getenv("XDG_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    ASSERT_GT(kswin::instanceSocketPath().size(), 107u);
    {
        kswin::Host host;
        host.listenForInstances();
        EXPECT_EQ(host.listenFd, -1);
    }
    EXPECT_FALSE(kswin::forwardToExistingInstance({}));  // takes the lock
    pid_t pid = ::fork();
    if (pid == 0) _exit(kswin::forwardToExistingInstance({"/a"}) ? 1 : 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitChild(pid), 0);
    // No attempts to make: it becomes a full copy at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SingleInstance, ASecondProgramHandsItsPathsToTheRunningOne) {
    KS_REQUIRE_DISPLAY();
    kstest::ProgramLayout l("<!doctype html><title>fixture</title>");
    l.t.write("proj/notes.md", "# notes\n");
    l.t.write("other/b.txt", "b\n");

    ksproc::Child first;
    std::string err;
    ASSERT_TRUE(ksproc::spawnPiped("exec " + ksproc::quote(l.program) + " >/dev/null 2>&1", l.t.path(),
                                   l.env, false, first, err))
        << err;
    first.stdoutFd.reset();
    first.stderrFd.reset();
    int status = 0;
    bool reaped = false;
    auto reap = [&] {
        if (!reaped && ::waitpid(first.pid, &status, WNOHANG) == first.pid) reaped = true;
        return reaped;
    };
    std::string sessionFile = l.t.at("runtime/kestrova/session-url.txt");
    // The listener starts with the window, after the session file is written.
    ASSERT_TRUE(kstest::eventually([&] { return ksutil::fileExists(l.socket()) || reap(); },
                                            kstest::kProgramStartMs));
    ASSERT_FALSE(reaped) << "the first copy ended with status " << status;
    std::string url = kstest::readFile(sessionFile);
    int port = 0;
    char token[64] = {0};
    ASSERT_EQ(std::sscanf(url.c_str(), "http://127.0.0.1:%d/?token=%48s", &port, token), 2) << url;

    kstest::WsClient ws;
    ASSERT_TRUE(ws.connect(port, token));

    // The second start, in another folder, with a relative and an absolute path.
    std::string cmd = "cd " + ksproc::quote(l.t.at("proj")) + " && " + l.envPrefix(l.t.at("proj")) +
                      ksproc::quote(l.program) + " notes.md " + ksproc::quote(l.t.at("other/b.txt")) +
                      " >/dev/null 2>&1";
    EXPECT_EQ(kstest::sh(cmd), 0);

    std::string event;
    bool got = false;
    for (int i = 0; i < 50 && !got; ++i) {
        std::string text;
        if (!ws.readText(text)) break;
        if (ksjson::Json::parse(text)["type"].asString() == "open.request") {
            event = text;
            got = true;
        }
    }
    ASSERT_TRUE(got);
    EXPECT_NE(event.find("notes.md"), std::string::npos) << event;
    EXPECT_NE(event.find("b.txt"), std::string::npos) << event;
    EXPECT_FALSE(reap()) << "the first copy must keep running";

    kstest::HttpReply r = kstest::httpRequest(port, "POST", "/api/shutdown", "", {{"x-kestrova-token", token}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(kstest::eventually(reap, kstest::kProgramExitMs));
    if (!reaped) {
        ::kill(-first.pid, SIGKILL);
        ::waitpid(first.pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(ksutil::fileExists(l.socket()));
}

TEST(SingleInstance, TheLockAndSocketGoOnlyWhereNoOtherAccountCanReach) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    const std::string own = "kestrova-" + kUid;
    const std::string shared = "/tmp/" + own;
    enum Where { Runtime, Tmp, Cache, HomeCache, Nowhere };
    struct Case {
        const char* name;
        std::function<void(kstest::TempDir&)> setUp;  // runs with the private /tmp in place
        Where where;
    };
    auto other = [](std::vector<std::string> argv) {
        ASSERT_EQ(kstest::runAsOtherAccount(argv).status, 0) << argv.back();
    };
    const Case cases[] = {
        {"a private runtime folder", [](kstest::TempDir&) {}, Runtime},
        {"a runtime folder others may enter", [](kstest::TempDir& t) { ::chmod(t.at("runtime").c_str(), 0755); },
         Tmp},
        {"a runtime folder open to all", [](kstest::TempDir& t) { ::chmod(t.at("runtime").c_str(), 01777); }, Tmp},
        {"a runtime folder of another account",
         [](kstest::TempDir& t) { ASSERT_EQ(::chown(t.at("runtime").c_str(), kstest::kOtherUid, kstest::kOtherGid), 0); },
         Tmp},
        {"a runtime folder that is a link",
         [](kstest::TempDir& t) {
             ::rename(t.at("runtime").c_str(), t.at("real-runtime").c_str());
             ASSERT_EQ(::symlink(t.at("real-runtime").c_str(), t.at("runtime").c_str()), 0);
         },
         Tmp},
        {"a private runtime folder in a folder of another account",
         [](kstest::TempDir& t) {
             ::chmod(t.mkdir("theirs/runtime").c_str(), 0700);
             ASSERT_EQ(::chown(t.at("theirs").c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
             ::setenv("XDG_RUNTIME_DIR", t.at("theirs/runtime").c_str(), 1);
         },
         Tmp},
        {"no runtime folder", [](kstest::TempDir&) { ::unsetenv("XDG_RUNTIME_DIR"); }, Tmp},
        {"a runtime folder that is missing", [](kstest::TempDir& t) { ::rmdir(t.at("runtime").c_str()); }, Tmp},
        {"the shared name taken by another account, owner-only",
         [&](kstest::TempDir&) {
             ::unsetenv("XDG_RUNTIME_DIR");
             other({"mkdir", "-m", "0700", shared});
         },
         Cache},
        {"the shared name taken by another account, open to all",
         [&](kstest::TempDir&) {
             ::unsetenv("XDG_RUNTIME_DIR");
             other({"mkdir", "-m", "0777", shared});
         },
         Cache},
        {"the shared name ours but open to others",
         [&](kstest::TempDir&) {
             ::unsetenv("XDG_RUNTIME_DIR");
             ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
             ::chmod(shared.c_str(), 0755);
         },
         Cache},
        {"the shared name a link of another account's to a private folder of ours",
         [&](kstest::TempDir& t) {
             ::unsetenv("XDG_RUNTIME_DIR");
             other({"ln", "-s", t.at("runtime"), shared});
         },
         Cache},
        {"the shared name a file of another account's",
         [&](kstest::TempDir&) {
             ::unsetenv("XDG_RUNTIME_DIR");
             other({"touch", shared});
         },
         Cache},
        {"the shared name taken and no cache folder yet (a new account)",
         [&](kstest::TempDir&) {
             ::unsetenv("XDG_RUNTIME_DIR");
             ::unsetenv("XDG_CACHE_HOME");
             other({"mkdir", "-m", "0777", shared});
         },
         HomeCache},
        {"the shared name taken and a cache folder others may write",
         [&](kstest::TempDir& t) {
             ::unsetenv("XDG_RUNTIME_DIR");
             other({"mkdir", "-m", "0777", shared});
             ::chmod(t.at("cache").c_str(), 0777);
         },
         Nowhere},
        {"the shared name taken and a cache folder of another account",
         [&](kstest::TempDir& t) {
             ::unsetenv("XDG_RUNTIME_DIR");
             other({"mkdir", "-m", "0777", shared});
             ASSERT_EQ(::chown(t.at("cache").c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
         },
         Nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        t.mkdir("runtime");
        t.mkdir("cache");
        ::chmod(t.at("runtime").c_str(), 0700);
        ::chmod(t.at("cache").c_str(), 0700);
        t.mkdir("home");
        kstest::EnvGuard env;
        env.set("XDG_RUNTIME_DIR", t.at("runtime"));
        env.set("XDG_CACHE_HOME", t.at("cache"));
        env.set("HOME", t.at("home"));
        const bool ran = inPrivateTmp(t.mkdir("tmp"), {t.path()}, [&] {
            c.setUp(t);
            if (::testing::Test::HasFatalFailure()) return;
            const std::string before = kstest::shOut("ls -A /tmp");
            const std::string sock = kswin::instanceSocketPath();
            std::string folder;
            if (c.where == Runtime) folder = t.at("runtime");
            if (c.where == Tmp) folder = shared;
            if (c.where == Cache) folder = t.at("cache/" + own);
            if (c.where == HomeCache) {
                folder = t.at("home/.cache/" + own);
                EXPECT_EQ(modeOf(t.at("home/.cache")), "folder 700 uid " + std::to_string(::geteuid()));
            }
            if (c.where == Nowhere) {
                EXPECT_EQ(sock, "");
                // No lock is taken and nothing is tried: a full copy at once.
                EXPECT_FALSE(kswin::forwardToExistingInstance({"/a"}));
                kswin::Host host;
                host.listenForInstances();
                EXPECT_EQ(host.listenFd, -1);
                EXPECT_FALSE(ksutil::fileExists(t.at("cache/" + own)));
            } else {
                EXPECT_EQ(sock, folder + "/" + own + ".sock");
                EXPECT_EQ(modeOf(folder), "folder 700 uid " + std::to_string(::geteuid()));
            }
            // Nothing else is made in /tmp.
            if (c.where != Tmp) {
                EXPECT_EQ(kstest::shOut("ls -A /tmp"), before);
            }
        });
        if (!ran) GTEST_SKIP() << "no /tmp of the test's own could be mounted (needs CAP_SYS_ADMIN)";
    }
}

TEST(SingleInstance, WhatAnotherAccountPlantsIsNeverUsedNorFollowed) {
    KS_REQUIRE_DISPLAY();
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    const std::string own = "kestrova-" + kUid;
    struct Case {
        const char* name;
        std::string folder;  // made by the other account, with folderMode
        mode_t folderMode;
        std::string base;    // of the planted lock and socket
        std::string linkTo;  // the lock is a link to it; else a lock the other account holds
        bool inCache;        // the running copy's lock lies in the cache folder, not in /tmp
        bool freshHome = false;  // no XDG_CACHE_HOME and no ~/.cache yet, as for a new account
        bool vanishes = false;   // the other account removes its folder before the second start
    } cases[] = {
        {"a held lock and a listening socket where they used to be", "", 0, "/tmp/" + own, "", false},
        {"a link where the lock used to be", "", 0, "/tmp/" + own, "/tmp/made-through-the-link", false},
        {"the folder, open to all, with a held lock and a listening socket", "/tmp/" + own, 0777,
         "/tmp/" + own + "/" + own, "", true},
        {"the folder, owner-only, with a held lock and a listening socket", "/tmp/" + own, 0700,
         "/tmp/" + own + "/" + own, "", true},
        {"the folder taken, and a new account without a cache folder", "/tmp/" + own, 0777,
         "/tmp/" + own + "/" + own, "", true, true},
        {"the folder taken, then removed before the second start", "/tmp/" + own, 0700, "/tmp/" + own + "/" + own,
         "", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::ProgramLayout l("<!doctype html><title>fixture</title>");
        l.env.erase("XDG_RUNTIME_DIR");
        l.t.write("proj/notes.md", "# notes\n");
        if (c.freshHome) {
            l.env.erase("XDG_CACHE_HOME");
            l.t.mkdir("home");
        } else {
            l.t.mkdir("cache");
            ::chmod(l.t.at("cache").c_str(), 0700);
        }
        kstest::RunningProgram p(l, ksjson::Json::object());
        const bool ran = inPrivateTmp(l.t.mkdir("tmp"), {l.t.path()}, [&] {
            auto planted =
                std::make_unique<Planted>(c.folder, c.folderMode, c.base + ".lock", c.linkTo, c.base + ".sock");
            ASSERT_TRUE(planted->ready);
            const std::string unset = c.freshHome ? "unset XDG_RUNTIME_DIR XDG_CACHE_HOME; " : "unset XDG_RUNTIME_DIR; ";
            ASSERT_EQ(p.start(unset), "");
            const std::string session = kstest::readFile(l.sessionFile());

            // The lock the running copy holds is in a folder of its own.
            const std::string folder = !c.inCache ? "/tmp/" + own : l.t.at((c.freshHome ? "home/.cache/" : "cache/") + own);
            EXPECT_EQ(modeOf(folder), "folder 700 uid " + std::to_string(::geteuid()));
            EXPECT_EQ(modeOf(folder + "/" + own + ".lock"), "file 600 uid " + std::to_string(::geteuid()));
            {
                int fd = ::open((folder + "/" + own + ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
                EXPECT_GE(fd, 0);
                if (fd >= 0) {
                    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the running copy does not hold its lock";
                    ::close(fd);
                }
            }

            // A second start hands its path over and ends; no second window
            // takes the session. The listener starts with the window, after
            // the session file is written.
            EXPECT_TRUE(kstest::eventually([&] { return ksutil::fileExists(folder + "/" + own + ".sock") || p.reap(); },
                                           kstest::kProgramStartMs));
            if (c.vanishes) {
                // The second start may make the shared name its own now.
                EXPECT_EQ(planted->count(), 0);
                planted.reset();
                ASSERT_EQ(kstest::runAsOtherAccount({"rm", "-rf", "/tmp/" + own}).status, 0);
            }
            kstest::WsClient ws;
            int port = 0;
            char token[64] = {0};
            ASSERT_EQ(std::sscanf(session.c_str(), "http://127.0.0.1:%d/?token=%48s", &port, token), 2) << session;
            ASSERT_TRUE(ws.connect(port, token));
            const int limit = kstest::kProgramStartMs / 1000;
            std::string cmd = unset + "cd " + ksproc::quote(l.t.at("proj")) + " && " + l.envPrefix(l.t.at("proj")) +
                              "timeout -s KILL " + std::to_string(limit) + " " + ksproc::quote(l.program) +
                              " notes.md >/dev/null 2>&1";
            EXPECT_EQ(kstest::sh(cmd), 0) << "the second start did not hand over";
            bool opened = false;
            for (int i = 0; i < 50 && !opened; ++i) {
                std::string text;
                if (!ws.readText(text)) break;
                ksjson::Json event = ksjson::Json::parse(text);
                opened = event["type"].asString() == "open.request" && text.find("notes.md") != std::string::npos;
            }
            EXPECT_TRUE(opened);
            EXPECT_EQ(kstest::readFile(l.sessionFile()), session);

            // Nothing planted was used: the socket never got a connection, the
            // link was never followed.
            if (planted) {
                EXPECT_EQ(planted->count(), 0);
            }
            if (!c.linkTo.empty()) {
                EXPECT_EQ(modeOf(c.linkTo), "missing");
            }

            planted.reset();  // the planter is no process of the program's
            kstest::HttpReply r = p.post("/api/shutdown", "");
            EXPECT_EQ(r.status, 200);
            p.expectEnded();
        });
        if (!ran) GTEST_SKIP() << "no /tmp of the test's own could be mounted (needs CAP_SYS_ADMIN)";
    }
}
