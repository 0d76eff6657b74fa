// Child processes: one shell command line run by /bin/sh in a process group of
// its own, with the inherited environment (cleaned of AppImage launcher
// variables) plus overrides.
//
//   spawnPiped  starts a child with pipes and hands everything to the caller
//               (long-lived children: the Claude session, language servers).
//   run         runs a command to completion under a time limit and collects
//               both outputs (git, gh, one-shot Claude runs, ...).
//   quote       makes one argument safe inside such a command line.
//
// Shutdown: children of `run` are ended when the program stops, so nothing
// waits for a long git push or Claude run. `terminateAll()` ends every child
// that `run` is waiting for right now (SIGTERM, then SIGKILL, to its whole
// process group) and makes every later `run` fail at once with
// kShuttingDownError, until `resumeRuns()`. The server's stop calls it before
// it waits for the running handlers. Children of `spawnPiped` are not covered:
// their owners stop them.
#pragma once

#include "util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace ksproc {

// Owns one descriptor and closes it once. Movable, not copyable.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the owned descriptor (if any) and takes fd.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The request of `run`.
struct Options {
    std::string cwd;                         // working folder; empty = ours
    std::string input;                       // standard input; empty = /dev/null
    uint32_t timeoutMs = 30000;              // time limit
    std::map<std::string, std::string> env;  // added to / replacing the inherited ones
    // Most bytes kept of each output (0: all of it). The rest is still read,
    // so the child never stalls on a full pipe, and dropped as it arrives:
    // memory stays bounded however long the child talks.
    size_t outputCap = 0;
    bool keepTail = false;  // with outputCap: keep the last bytes, not the first
};

// The answer of `run`. A run succeeded when `ok` and `exitCode == 0`.
struct Result {
    bool ok = false;      // the child was started
    int exitCode = -1;    // exit status, 128 + signal, -1 unknown, 1 after a kill
    std::string out;      // all of standard output
    std::string err;      // all of standard error, or the start error text
    bool timedOut = false;  // the time limit ended the child (exitCode is then 1)
    bool outCut = false;    // outputCap dropped bytes of standard output
    bool errCut = false;    // ... of standard error
};

// A child started by `spawnPiped`: the descriptors are owned here, the pid
// is the caller's to stop and reap.
struct Child {
    int pid = -1;
    UniqueFd stdinFd;   // write end of the child's standard input; empty when none
    UniqueFd stdoutFd;  // read end
    UniqueFd stderrFd;  // read end
};

// The start error of `run` while the program is shutting down.
constexpr const char* kShuttingDownError = "the program is shutting down";

constexpr size_t kReadChunk = 16384;
constexpr int kMaxPollMs = 1000;
constexpr int kTermGraceMs = 200;
constexpr int kKillGraceMs = 2000;
constexpr int kCheckStepMs = 10;
constexpr int kStopCheckMs = 100;  // how often a waiting run looks at the stop switch

namespace detail {

inline void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

inline int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline void sleepMs(int ms) {
    timespec req{ms / 1000, long(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Process-wide stop switch for `run`. The wake pipe turns readable when
// stopping begins, so every waiting `run` notices within one poll.
struct Stopper {
    std::mutex mutex;
    std::atomic<bool> stopping{false};
    int wakeRead = -1;
    int wakeWrite = -1;

    // The read end of the wake pipe, made on first use; -1 when it cannot be made.
    int wakeFd() {
        std::lock_guard<std::mutex> lock(mutex);
        if (wakeRead < 0) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
                wakeRead = fds[0];
                wakeWrite = fds[1];
                if (stopping) (void)!::write(wakeWrite, "x", 1);
            }
        }
        return wakeRead;
    }
};

inline Stopper& stopper() {
    static Stopper s;  // never destroyed before the runs that use it: lives to exit
    return s;
}

// The status of a reaped child: its exit code, or 128 + the signal.
inline int statusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Adds what a run read to one of its outputs, keeping at most cap bytes
// (0: no bound). Keeping the tail lets the text grow to twice the cap before
// cutting, so each byte is moved only a few times.
inline void keep(std::string& into, const char* data, size_t size, size_t cap, bool tail, bool& cut) {
    if (cap == 0) {
        into.append(data, size);
    } else if (!tail) {
        const size_t room = into.size() < cap ? cap - into.size() : 0;
        into.append(data, size < room ? size : room);
        if (size > room) cut = true;
    } else {
        into.append(data, size);
        if (into.size() > 2 * cap) {
            into.erase(0, into.size() - cap);
            cut = true;
        }
    }
}

// The final cut of a run that keeps the tail: at most outputCap bytes remain.
inline void keepTailOnly(std::string& text, const Options& options, bool& cut) {
    if (options.outputCap == 0 || !options.keepTail || text.size() <= options.outputCap) return;
    text.erase(0, text.size() - options.outputCap);
    cut = true;
}

}  // namespace detail

// Writes every byte, retrying after EINTR and short writes; on a
// non-blocking descriptor it waits for room. False when the descriptor fails
// (EPIPE included: callers block SIGPIPE or ignore it process-wide).
inline bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
        } else {
            return false;
        }
    }
    return true;
}
inline bool writeAll(int fd, const std::string& text) { return writeAll(fd, text.data(), text.size()); }

// Splits a byte stream into lines ("\n", with a "\r" before it removed).
// feed() hands over every complete line; finish() hands over the last,
// unterminated one at end of file.
class LineSplitter {
public:
    template <typename F>
    void feed(const char* data, size_t size, F&& onLine) {
        pending_.append(data, size);
        size_t start = 0;
        // Bytes before scanned_ hold no line end: a long line fed in many
        // small chunks is searched once, not once per chunk.
        for (size_t nl; (nl = pending_.find('\n', scanned_)) != std::string::npos;) {
            size_t end = nl;
            if (end > start && pending_[end - 1] == '\r') --end;
            onLine(pending_.substr(start, end - start));
            start = scanned_ = nl + 1;
        }
        pending_.erase(0, start);
        scanned_ = pending_.size();
    }
    // The unterminated rest as a last line; its trailing CR is dropped
    // unless keepCr.
    template <typename F>
    void finish(F&& onLine, bool keepCr = false) {
        scanned_ = 0;
        if (pending_.empty()) return;
        std::string last;
        last.swap(pending_);
        if (!keepCr && last.back() == '\r') last.pop_back();
        onLine(std::move(last));
    }
    size_t pendingSize() const { return pending_.size(); }

private:
    std::string pending_;
    size_t scanned_ = 0;
};

// Reads fd to end of file (or a read error) and hands over each line, the
// last unterminated one included. Blocking: meant for a reader thread.
inline void readLines(int fd, const std::function<void(std::string)>& onLine) {
    LineSplitter lines;
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            lines.feed(buf, size_t(n), onLine);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    lines.finish(onLine);
}

// Watches one child of ours for its end without reaping it, so a waiter
// thread may reap it while another thread waits for the end with a bound.
// Uses a pidfd where the kernel has one (5.3 and later); elsewhere it checks
// with waitid(WNOWAIT) in short steps. Open it before the child can be
// reaped: a pid is only ours until then.
class ExitWatch {
public:
    ExitWatch() = default;
    explicit ExitWatch(int pid) { open(pid); }

    void open(int pid) {
        pid_ = pid;
        pidfd_.reset();
        // Not (or no longer) our child: nothing to wait for.
        siginfo_t info{};
        while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            pid_ = -1;
            return;
        }
#ifdef SYS_pidfd_open
        // A pidfd is always close-on-exec.
        pidfd_.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    }
    // Stops watching.
    void reset() {
        pid_ = -1;
        pidfd_.reset();
    }
    // The child's pid; -1 when it was not ours to watch.
    int pid() const { return pid_; }

    // True once the child has ended (a zombie, or already reaped).
    bool ended() const { return wait(0); }

    // Waits up to timeoutMs (negative: no bound) for the child to end.
    bool wait(int timeoutMs) const {
        if (pid_ <= 0) return true;
        const int64_t start = detail::nowMs();
        for (;;) {
            int left = -1;
            if (timeoutMs >= 0) {
                int64_t l = int64_t(timeoutMs) - (detail::nowMs() - start);
                left = l < 0 ? 0 : int(l);
            }
            if (pidfd_) {
                pollfd pfd{pidfd_.get(), POLLIN, 0};
                int r = ::poll(&pfd, 1, left);
                if (r > 0) return true;
                if (r == 0) return false;
                if (errno == EINTR) continue;
                // poll itself failed (no memory): ask the kernel directly below.
            }
            siginfo_t info{};
            int r = ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || info.si_pid == pid_) return true;  // ECHILD: reaped already
            if (left == 0) return false;
            detail::sleepMs(left < 0 || left > kCheckStepMs ? kCheckStepMs : left);
        }
    }

private:
    int pid_ = -1;
    UniqueFd pidfd_;
};

// Reaps the child, waiting for it without a bound; its exit code or 128 +
// signal, -1 when it is not (or no longer) our child.
inline int reap(int pid) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return detail::statusCode(status);
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

namespace detail {

// True while a process of group pgid is alive. Zombies do not count: the
// group's leader stays one until its owner reaps it, and an orphan may stay
// one for ever where process 1 does not reap (as in some containers).
inline bool groupAlive(int pgid) {
    if (::kill(-pgid, 0) != 0) return errno == EPERM;
    DIR* dir = ::opendir("/proc");
    if (!dir) return true;
    bool alive = false;
    while (!alive) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        char buf[512];
        ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold ") ".
        const char* close = std::strrchr(buf, ')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (!close || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        alive = pgrp == pgid && state != 'Z' && state != 'X';
    }
    ::closedir(dir);
    return alive;
}

// Waits up to limitMs for group pgid to have no live process.
inline bool waitGroupGone(int pgid, int64_t limitMs) {
    const int64_t start = nowMs();
    for (;;) {
        if (!groupAlive(pgid)) return true;
        if (nowMs() - start >= limitMs) return false;
        sleepMs(kCheckStepMs);
    }
}

}  // namespace detail

// Ends a child's process group: `signal` to the group (none when 0), up to
// graceMs for the child and the rest of its group to end, then SIGKILL to
// the group and up to killWaitMs more. A group member that outlives the
// child (a grandchild that ignores the signal) is ended too. Does not reap:
// the caller (or its waiter thread) does. True when the child has ended.
inline bool stopGroup(const ExitWatch& watch, int signal, int graceMs, int killWaitMs = kKillGraceMs) {
    const int pid = watch.pid();
    if (pid <= 0) return true;
    if (signal > 0) ::kill(-pid, signal);
    const int64_t start = detail::nowMs();
    bool ended = watch.wait(graceMs);
    // The leader is gone; stragglers in its group get the grace that is left.
    if (ended && detail::waitGroupGone(pid, graceMs - (detail::nowMs() - start))) return true;
    ::kill(-pid, SIGKILL);
    const int64_t killed = detail::nowMs();
    ended = ended || watch.wait(killWaitMs);
    detail::waitGroupGone(pid, killWaitMs - (detail::nowMs() - killed));
    return ended;
}

// Reaps a child on a short detached thread once it ends (a fire-and-forget
// child such as a desktop opener); one still running after limitMs is left.
inline void reapInBackground(int pid, int limitMs) {
    std::thread([pid, limitMs] {
        ExitWatch watch(pid);
        if (watch.wait(limitMs)) reap(pid);
    }).detach();
}

// Reaps a child after stopGroup: its exit code when `ended`; otherwise -1,
// and a background reaper takes it (a child stuck in the kernel must not
// hold its owner, nor stay a zombie once it ends).
inline int reapStopped(int pid, bool ended) {
    if (ended) return reap(pid);
    reapInBackground(pid, kKillGraceMs);
    return -1;
}

// stopGroup, then reapStopped: for children without a waiter thread.
inline int stopAndReap(int pid, int signal, int graceMs, int killWaitMs = kKillGraceMs) {
    ExitWatch watch(pid);
    return reapStopped(pid, stopGroup(watch, signal, graceMs, killWaitMs));
}

// One argument made safe for a /bin/sh command line.
inline std::string quote(const std::string& text) {
    static const char* const kSafe =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%";
    bool safe = !text.empty();
    for (char c : text) {
        if (c == '\0' || !std::strchr(kSafe, c)) {
            safe = false;
            break;
        }
    }
    if (safe) return text;
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

// The process environment as name=value entries, in order; under an AppImage
// (APPDIR set) the launcher's variables and its folders in path lists are removed.
inline std::vector<std::string> inheritedEnvironment() {
    const char* appdirC = ::getenv("APPDIR");
    const std::string appdir = appdirC ? appdirC : "";
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        if (appdir.empty()) {
            out.push_back(std::move(entry));
            continue;
        }
        const std::string name = entry.substr(0, eq);
        if (name == "APPDIR" || name == "APPIMAGE" || name == "ARGV0" || name == "OWD" ||
            name.compare(0, 9, "APPIMAGE_") == 0)
            continue;
        const std::string value = entry.substr(eq + 1);
        if (value.find(appdir) == std::string::npos) {
            out.push_back(std::move(entry));
            continue;
        }
        std::string kept;
        bool any = false;
        size_t start = 0;
        for (;;) {
            size_t colon = value.find(':', start);
            std::string item = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!item.empty() && item.compare(0, appdir.size(), appdir) != 0) {
                if (any) kept += ':';
                kept += item;
                any = true;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (any) out.push_back(name + "=" + kept);
    }
    return out;
}

// Starts `/bin/sh -c command` with pipes, in a new process group whose id is
// the child's pid. False with `error` set when a pipe or the fork fails. A
// working folder that cannot be entered ends the child with status 127.
inline bool spawnPiped(const std::string& command, const std::string& cwd,
                       const std::map<std::string, std::string>& overrides, bool withStdin,
                       Child& child, std::string& error) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {in, out, err}) {
            detail::closeFd(p[0]);
            detail::closeFd(p[1]);
        }
    };
    if ((withStdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        // A failed pipe2 leaves its array untouched, i.e. -1.
        closeAll();
        error = "pipe failed: " + ksutil::errnoText(e);
        return false;
    }

    // Everything the child needs is built here: after fork it may only call
    // async-signal-safe functions (another thread may hold the malloc lock).
    std::vector<std::string> envStrings;
    for (auto& entry : inheritedEnvironment()) {
        size_t eq = entry.find('=');
        std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
        if (overrides.count(name)) continue;
        envStrings.push_back(std::move(entry));
    }
    for (auto& kv : overrides) envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", dashC = "-c", cmd = command;
    char* argv[] = {&shell[0], &dashC[0], &cmd[0], nullptr};
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();

    pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        closeAll();
        error = "fork failed: " + ksutil::errnoText(e);
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // dup2 onto the same number keeps close-on-exec, so clear it by hand.
        auto place = [](int fd, int target) {
            if (fd == target)
                ::fcntl(fd, F_SETFD, 0);
            else
                ::dup2(fd, target);
        };
        if (in[0] >= 0) {
            place(in[0], 0);
        } else {
            int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (nul >= 0) place(nul, 0);
        }
        place(out[1], 1);
        place(err[1], 2);
        if (dir && ::chdir(dir) != 0) ::_exit(127);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &sa, nullptr);
        ::execve("/bin/sh", argv, envp.data());
        ::_exit(127);
    }
    detail::closeFd(in[0]);
    detail::closeFd(out[1]);
    detail::closeFd(err[1]);
    child.pid = pid;
    child.stdinFd.reset(in[1]);
    child.stdoutFd.reset(out[0]);
    child.stderrFd.reset(err[0]);
    return true;
}

// Waits for a child and reaps it: limitMs 0 waits until it ends; otherwise
// gives -1 with `exited` false when the limit passes first. A reaped child
// gives its exit status or 128 + signal; no such child gives -1, exited.
inline int waitFor(int pid, uint32_t limitMs, bool& exited) {
    exited = limitMs == 0 || ExitWatch(pid).wait(int(limitMs));
    return exited ? reap(pid) : -1;
}

// Ends every child that `run` currently waits for (its whole process group)
// and makes later runs fail at once with `ok` false and err
// kShuttingDownError. Returns without waiting; each run returns after its kill
// sequence (at most about 2.2 s). Repeatable.
inline void terminateAll() {
    auto& s = detail::stopper();
    s.wakeFd();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopping.exchange(true)) return;
    if (s.wakeWrite >= 0) (void)!::write(s.wakeWrite, "x", 1);
}

// Lets `run` start children again after `terminateAll` (a fresh start in the
// same process, as tests do).
inline void resumeRuns() {
    auto& s = detail::stopper();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = false;
    if (s.wakeRead >= 0) {
        char buf[64];
        while (::read(s.wakeRead, buf, sizeof buf) > 0) {
        }
    }
}

// True between `terminateAll` and `resumeRuns`.
inline bool terminating() { return detail::stopper().stopping.load(); }

// Runs one command line to completion under the time limit and collects its
// outputs. A time-out (or terminateAll) ends the child's whole process group
// and gives exitCode 1; `timedOut` tells a time-out from a real exit 1.
inline Result run(const std::string& command, const Options& options = Options()) {
    Result res;
    auto& stop = detail::stopper();
    const int wakeFd = stop.wakeFd();
    if (stop.stopping) {
        res.err = kShuttingDownError;
        return res;
    }
    Child child;
    std::string error;
    if (!spawnPiped(command, options.cwd, options.env, !options.input.empty(), child, error)) {
        res.err = error;
        return res;
    }
    res.ok = true;

    // The writer must never block for ever (a grandchild may keep the pipe
    // open without reading), so it writes without blocking and watches `done`.
    std::atomic<bool> done{false};
    std::thread writer;
    if (child.stdinFd) {
        ::fcntl(child.stdinFd.get(), F_SETFL, ::fcntl(child.stdinFd.get(), F_GETFL) | O_NONBLOCK);
        writer = std::thread([fd = std::move(child.stdinFd), &options, &done]() mutable {
            // A closed pipe then gives EPIPE here instead of a process-wide SIGPIPE.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            // Not writeAll: this loop gives up as soon as the run is over.
            const char* p = options.input.data();
            size_t left = options.input.size();
            while (left > 0 && !done) {
                ssize_t n = ::write(fd.get(), p, left);
                if (n > 0) {
                    p += n;
                    left -= size_t(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && errno == EAGAIN) {
                    pollfd pfd{fd.get(), POLLOUT, 0};
                    ::poll(&pfd, 1, 100);
                } else {
                    break;
                }
            }
            fd.reset();
        });
    }

    const int64_t deadline = detail::nowMs() + int64_t(options.timeoutMs);
    bool killNow = false;
    std::vector<char> buf(kReadChunk);
    while (child.stdoutFd || child.stderrFd) {
        if (stop.stopping) {
            killNow = true;
            break;
        }
        const int64_t left = deadline - detail::nowMs();
        if (left < 1) {
            killNow = true;
            res.timedOut = true;
            break;
        }
        pollfd pfds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1;
        if (child.stdoutFd) {
            outIdx = n;
            pfds[n++] = {child.stdoutFd.get(), POLLIN, 0};
        }
        if (child.stderrFd) {
            errIdx = n;
            pfds[n++] = {child.stderrFd.get(), POLLIN, 0};
        }
        if (wakeFd >= 0) pfds[n++] = {wakeFd, POLLIN, 0};
        int pr = ::poll(pfds, nfds_t(n), int(left < kMaxPollMs ? left : kMaxPollMs));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, UniqueFd& fd, std::string& into, bool& cut) {
            if (idx < 0 || !fd || !(pfds[idx].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return;
            ssize_t r = ::read(fd.get(), buf.data(), buf.size());
            if (r > 0)
                detail::keep(into, buf.data(), size_t(r), options.outputCap, options.keepTail, cut);
            else if (r == 0 || errno != EINTR)
                fd.reset();
        };
        drain(outIdx, child.stdoutFd, res.out, res.outCut);
        drain(errIdx, child.stderrFd, res.err, res.errCut);
    }
    detail::keepTailOnly(res.out, options, res.outCut);
    detail::keepTailOnly(res.err, options, res.errCut);
    child.stdoutFd.reset();
    child.stderrFd.reset();

    ExitWatch watch(child.pid);
    if (!killNow) {
        // Outputs are closed; the child may still run (it closed them itself).
        for (;;) {
            const int64_t left = deadline - detail::nowMs();
            if (watch.wait(int(left < 1 ? 0 : left < kStopCheckMs ? left : kStopCheckMs))) {
                res.exitCode = reap(child.pid);
                break;
            }
            if (stop.stopping || detail::nowMs() >= deadline) {
                killNow = true;
                res.timedOut = !stop.stopping;
                break;
            }
        }
    }
    if (killNow) {
        reapStopped(child.pid, stopGroup(watch, SIGTERM, kTermGraceMs));
        res.exitCode = 1;
    }
    done = true;
    if (writer.joinable()) writer.join();
    return res;
}

}  // namespace ksproc
