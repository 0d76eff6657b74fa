// Child processes: one shell command line run by /bin/sh in a process group of
// its own, with the inherited environment (cleaned of AppImage launcher
// variables) less the names a caller removes, plus overrides.
//
//   spawnPiped  starts a child with pipes and hands everything to the caller
//               (long-lived children: the Claude session, language servers,
//               which piped_child.h keeps).
//   run         runs a command to completion under a time limit and collects
//               both outputs (git, gh, one-shot Claude runs, ...).
//   quote       makes one argument safe inside such a command line.
//
// Shutdown: children of `run` are ended when the program stops, so nothing
// waits for a long git push or Claude run. `terminateAll()` ends every child
// that `run` is waiting for right now (SIGTERM, then SIGKILL, to its whole
// process group) and makes every later `run` fail at once with
// kShuttingDownError, until `resumeRuns()`. The close hook calls it first.
// A run that writes what a cut would leave half done (git switching the
// checkout) is exempt, within kShutdownWriteBoundMs: Options::finishAtShutdown.
// Children of `spawnPiped` are stopped by their owners, but from then on each
// PipedChild stop takes the shutdown's shared grace (kShutdownGraceMs).
#pragma once

#include "input_queue.h"
#include "util.h"

#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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

// What a run does with output beyond its cap.
enum class OverCap {
    KeepHead,  // keep the first bytes; the rest is read and dropped, the child runs on
    KeepTail,  // keep the last bytes (an error text: its reason comes last); the child runs on
    Stop,      // keep the first bytes and stop the child at once: the rest is of no use
};

// The most bytes a run keeps of one output, and what happens beyond them.
struct OutputCap {
    size_t bytes = 0;  // 0: no cap (only for tests of this layer)
    OverCap over = OverCap::KeepHead;
};

// Every run is bounded unless its caller chooses its own caps: what it
// prints as data up to kRunOutputCap, as an error text the last
// kRunErrorTail bytes.
constexpr size_t kRunOutputCap = size_t(64) << 20;
constexpr size_t kRunErrorTail = size_t(64) << 10;

// The request of `run`.
struct Options {
    std::string cwd;                         // working folder; empty = ours
    std::string input;                       // standard input; empty = /dev/null
    uint32_t timeoutMs = 30000;              // time limit
    std::map<std::string, std::string> env;  // added to / replacing the inherited ones
    std::set<std::string> unset;             // inherited ones the child does not get
    // Caps of standard output and standard error, applied as the bytes
    // arrive, so memory stays bounded however long the child talks.
    OutputCap out{kRunOutputCap, OverCap::Stop};
    OutputCap err{kRunErrorTail, OverCap::KeepTail};
    // When set, standard output is handed here as it arrives (on a reader
    // thread) instead of being kept in Result::out, so a long listing is read
    // without being held: `out.bytes` still bounds what is passed on. The
    // answer false ends the child at once, as a Stop cap does: the caller
    // has all it needs (Result::stoppedByReader).
    std::function<bool(const char* data, size_t size)> onOut;
    // A short clean-up that must finish even while the program shuts down
    // (putting a repository back as it was): terminateAll neither refuses
    // nor ends it. Its time limit bounds it.
    bool cleanup = false;
    // A change that must not be cut in half (git writing the user's
    // checkout, index or refs): one already running when terminateAll
    // comes runs on to its end, for at most kShutdownWriteBoundMs from
    // then (past it, it is ended as any other run). One not yet started is
    // refused as usual, so nothing new begins once shutdown has.
    bool finishAtShutdown = false;
    // The time limit counts only time in which the child's process group
    // gets no further: no processor time used, no byte read or written. A
    // long git step on a busy machine is still working and runs on; a hung
    // one (a hook waiting for input, a stalled file system) is still ended.
    bool limitCountsIdleOnly = false;
    // A switch another thread may turn on to end the run (the user ending a
    // long step); looked at as the stop switch is.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

// The answer of `run`. A run succeeded when `ok` and `exitCode == 0`.
struct Result {
    bool ok = false;      // the child was started
    int exitCode = -1;    // exit status, 128 + signal, -1 unknown, 1 after a kill
    std::string out;      // standard output, within its cap
    std::string err;      // standard error within its cap, or the start error text
    bool timedOut = false;      // the time limit ended the child (exitCode is then 1)
    bool stoppedAtCap = false;  // an output passed a Stop cap, which ended the child (exitCode 1)
    bool interrupted = false;   // terminateAll ended the child (exitCode 1)
    bool stoppedByReader = false;  // Options::onOut asked for no more, which ended the child (exitCode 1)
    bool cancelled = false;     // Options::cancel ended the child (exitCode 1)
    size_t outBytes = 0;        // bytes of standard output kept, or handed to Options::onOut
    bool outCut = false;        // the cap dropped bytes of standard output
    bool errCut = false;        // ... of standard error
    // Why a child that was made could not run the command (it could not
    // enter its working folder or run the shell; exitCode is then 127, as
    // from the shell): the text a start error gives; "" otherwise.
    std::string failedStart;
};

// A child started by `spawnPiped`: the descriptors are owned here, the pid
// is the caller's to stop and reap.
struct Child {
    int pid = -1;
    UniqueFd stdinFd;   // write end of the child's standard input; empty when none
    UniqueFd stdoutFd;  // read end
    UniqueFd stderrFd;  // read end
    // After a failed start: a process was made, but it could not enter its
    // working folder or run the shell (it ended with 127 and was reaped).
    bool failedInChild = false;
};

// The start error of `run` while the program is shutting down.
constexpr const char* kShuttingDownError = "the program is shutting down";

constexpr size_t kReadChunk = 16384;
constexpr int kMaxPollMs = 1000;
constexpr int kTermGraceMs = 200;
constexpr int kKillGraceMs = 2000;
constexpr int kCheckStepMs = 10;
constexpr int kStopCheckMs = 100;  // how often a waiting run looks at the stop switch
// Once a run's child has exited, how long its outputs may stay open: a
// process that left the child's group (setsid, a job of its own) may hold
// them for ever, and must not hold the answer.
constexpr int kExitDrainMs = 200;
// Once the program is shutting down (terminateAll), every long-lived child
// that is stopped gets its polite signal at once and at most this grace
// before SIGKILL, whatever its own periods: the owners stop their children
// side by side, so all of them share this one grace and closing stays
// within a session manager's patience however many children there are.
constexpr int kShutdownGraceMs = 1000;
// How long a run marked finishAtShutdown may go on once the program shuts
// down: the slowest switch of a large checkout on a slow disk, well within
// what a session manager waits for at log-out (the route handler waiting
// for it holds the server's stop, and so the program's end, until then).
constexpr int kShutdownWriteBoundMs = 60000;
// That bound in use: kShutdownWriteBoundMs, unless tests have set another
// (0 restores it).
int shutdownWriteBoundMs();
void setShutdownWriteBoundMs(int ms);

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
    std::atomic<int64_t> stoppingSinceMs{0};  // when stopping last began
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

// Adds what a run read to one of its outputs, keeping at most cap.bytes
// (0: no bound). Keeping the tail lets the text grow to twice the cap before
// cutting, so each byte is moved only a few times.
inline void keep(std::string& into, const char* data, size_t size, const OutputCap& cap, bool& cut) {
    if (cap.bytes == 0) {
        into.append(data, size);
    } else if (cap.over != OverCap::KeepTail) {
        const size_t room = into.size() < cap.bytes ? cap.bytes - into.size() : 0;
        into.append(data, size < room ? size : room);
        if (size > room) cut = true;
    } else {
        into.append(data, size);
        if (into.size() > 2 * cap.bytes) {
            into.erase(0, into.size() - cap.bytes);
            cut = true;
        }
    }
}

// The final cut of an output that keeps its tail: at most cap.bytes remain.
inline void keepTailOnly(std::string& text, const OutputCap& cap, bool& cut) {
    if (cap.bytes == 0 || cap.over != OverCap::KeepTail || text.size() <= cap.bytes) return;
    text.erase(0, text.size() - cap.bytes);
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
// unterminated one at end of file. With a limit, a line longer than it is
// not kept: onOverlong() is called as soon as it is known to be too long and
// the rest of its bytes are dropped as they arrive, so memory stays bounded
// however long a line is.
class LineSplitter {
public:
    explicit LineSplitter(size_t maxLine = 0) : max_(maxLine) {}

    template <typename F>
    void feed(const char* data, size_t size, F&& onLine) {
        feed(data, size, onLine, [] {});
    }
    template <typename F, typename G>
    void feed(const char* data, size_t size, F&& onLine, G&& onOverlong) {
        if (skipping_) {
            const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
            if (!nl) return;
            skipping_ = false;
            size -= size_t(nl - data) + 1;
            data = nl + 1;
        }
        pending_.append(data, size);
        size_t start = 0;
        // Bytes before scanned_ hold no line end: a long line fed in many
        // small chunks is searched once, not once per chunk.
        for (size_t nl; (nl = pending_.find('\n', scanned_)) != std::string::npos;) {
            size_t end = nl;
            if (end > start && pending_[end - 1] == '\r') --end;
            if (max_ > 0 && end - start > max_) {
                onOverlong();
            } else if (start == 0 && pending_.size() - (nl + 1) < (end - start) / 8) {
                // A big line at the front with little after it: handed over
                // without a copy.
                std::string rest = pending_.substr(nl + 1);
                pending_.resize(end);
                onLine(std::move(pending_));
                pending_ = std::move(rest);
                start = scanned_ = 0;
                continue;
            } else {
                onLine(pending_.substr(start, end - start));
            }
            start = scanned_ = nl + 1;
        }
        pending_.erase(0, start);
        scanned_ = pending_.size();
        if (max_ > 0 && pending_.size() > max_) {
            onOverlong();
            skipping_ = true;
            std::string().swap(pending_);
            scanned_ = 0;
        }
    }
    // The unterminated rest as a last line; its trailing CR is dropped
    // unless keepCr.
    template <typename F>
    void finish(F&& onLine, bool keepCr = false) {
        scanned_ = 0;
        skipping_ = false;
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
    size_t max_ = 0;      // 0: no limit
    bool skipping_ = false;  // the line now arriving is over the limit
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
    bool wait(int timeoutMs) const { return wait(timeoutMs, -1, nullptr); }
    // The same, but also ends early (false, with *woken set) once wakeFd
    // (when not -1) turns readable.
    bool wait(int timeoutMs, int wakeFd, bool* woken) const {
        if (woken) *woken = false;
        if (pid_ <= 0) return true;
        const int64_t start = detail::nowMs();
        auto wakeReady = [wakeFd](int ms) {
            pollfd pfd{wakeFd, POLLIN, 0};
            return wakeFd >= 0 && ::poll(&pfd, 1, ms) > 0 && (pfd.revents & POLLIN);
        };
        for (;;) {
            int left = -1;
            if (timeoutMs >= 0) {
                int64_t l = int64_t(timeoutMs) - (detail::nowMs() - start);
                left = l < 0 ? 0 : int(l);
            }
            if (pidfd_) {
                pollfd pfds[2] = {{pidfd_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
                int r = ::poll(pfds, wakeFd >= 0 ? 2 : 1, left);
                if (r > 0 && pfds[0].revents) return true;
                if (r > 0 && woken) *woken = true;
                if (r >= 0) return false;
                if (errno == EINTR) continue;
                // poll itself failed (no memory): ask the kernel directly below.
            }
            siginfo_t info{};
            int r = ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || info.si_pid == pid_) return true;  // ECHILD: reaped already
            if (wakeReady(0)) {
                if (woken) *woken = true;
                return false;
            }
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
bool groupAlive(int pgid);
// Waits up to limitMs for group pgid to have no live process.
bool waitGroupGone(int pgid, int64_t limitMs);

}  // namespace detail

// The fields of /proc/<pid>/stat that we use.
struct ProcStat {
    char state = 0;  // 'R', 'S', 'Z', ...
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
    unsigned long long startTime = 0;  // clock ticks after boot
};
// Reads /proc/<pid>/stat; false when there is no such process.
bool readProcStat(int pid, ProcStat& out);
// How far the process group has got: the processor time of its members
// (with their children that ended) and the bytes they read and wrote. Any
// change between two readings is work done.
uint64_t groupProgress(int pgid);
// True while a process with that id exists (ours or not, zombie or not).
bool processExists(int pid);

// Ends a child's process group: `signal` to the group (none when 0), up to
// graceMs for the child and the rest of its group to end, then SIGKILL to
// the group and up to killWaitMs more. A group member that outlives the
// child (a grandchild that ignores the signal) is ended too. Does not reap:
// the caller (or its waiter thread) does. True when the child has ended.
bool stopGroup(const ExitWatch& watch, int signal, int graceMs, int killWaitMs = kKillGraceMs);

// Ends what is left of a group whose leader has ended but is not reaped yet
// (so the id cannot have been given to anyone else): SIGTERM, up to graceMs,
// then SIGKILL and up to killWaitMs. Returns at once when nothing is left.
void sweepGroup(int pgid, int graceMs, int killWaitMs);

// Reaps a child on a short detached thread once it ends (a fire-and-forget
// child such as a desktop opener); one still running after limitMs is left.
void reapInBackground(int pid, int limitMs);

// Reaps a child after stopGroup: its exit code when `ended`; otherwise -1,
// and a background reaper takes it (a child stuck in the kernel must not
// hold its owner, nor stay a zombie once it ends).
int reapStopped(int pid, bool ended);

// stopGroup, then reapStopped: for children without a waiter thread.
int stopAndReap(int pid, int signal, int graceMs, int killWaitMs = kKillGraceMs);

// Runs every job on a thread of its own and waits for them all, so that
// stops with grace periods take the longest of them rather than their sum.
// A job whose thread cannot be made runs on the calling thread.
void sideBySide(const std::vector<std::function<void()>>& jobs);

// A job run on a thread of its own beside what the caller does meanwhile:
// join() waits for it, and so does the end of the scope, however it ends.
// Where no thread can be made, the job runs at once, on the calling thread.
class Beside {
public:
    explicit Beside(const std::function<void()>& job);
    ~Beside() { join(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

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
std::vector<std::string> inheritedEnvironment();
// The environment of every child we start: the inherited one without the
// names in `unset`, with the names of `overrides` replaced by (or added
// with) their values.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides,
                                          const std::set<std::string>& unset = {});

// Whether the shell would take `line` as git's words and nothing more:
// words of letters, digits and _-./=:,+@%^{} and single-quoted text (what
// quote() makes), the first being git; `words` gets them. Such a line is
// started without the shell, which would run it the same way.
bool plainGitLine(const std::string& line, std::vector<std::string>& words);

// Starts `/bin/sh -c command` with pipes, in a new process group whose id is
// the child's pid (a plain git line: git itself, see plainGitLine). False with `error` set when a pipe or the fork fails, or
// when the child cannot enter its working folder or run the shell (the
// command line too long, for one): the child then says why, and
// `child.failedInChild` is set. Its environment: see childEnvironment.
bool spawnPiped(const std::string& command, const std::string& cwd,
                const std::map<std::string, std::string>& overrides, bool withStdin, Child& child,
                std::string& error, const std::set<std::string>& unset = {});

// Starts `/bin/sh -c command` in a session of its own, detached from us:
// no descriptor of ours stays open in it and nobody reaps it (it is meant to
// outlive the program, as an installer that restarts it). `input`, when not
// -1, becomes its standard input (a note it may also write how it ended
// to). False when the fork fails or the shell cannot be run.
bool spawnDetached(const std::string& command, int input = -1);

// Starts `/bin/sh -c command` as the leader of a new session whose
// controlling terminal is the pty slave `slaveFd` (standard input, output
// and error). A working folder that cannot be entered falls back to
// `fallbackCwd` (none when empty), and `fellBack` tells whether it did. The
// child's pid, or -1 with `error` set: the system's text when no process
// could be made, else why the child could not start (neither folder could
// be entered, or the shell could not be run).
int spawnInPty(const std::string& command, const std::string& cwd, const std::string& fallbackCwd,
               const std::map<std::string, std::string>& overrides, int slaveFd, bool& fellBack,
               std::string& error);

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
// sequence (at most about 2.2 s). Runs marked cleanup, and for a bounded
// time those marked finishAtShutdown, are not ended. Repeatable.
void terminateAll();
// Lets `run` start children again after `terminateAll` (a fresh start in the
// same process, as tests do).
void resumeRuns();
// True between `terminateAll` and `resumeRuns`.
inline bool terminating() { return detail::stopper().stopping.load(); }

// Runs one command line to completion under the time limit and collects its
// outputs within their caps. A time-out, a Stop cap or terminateAll ends the
// child's whole process group and gives exitCode 1; `timedOut`,
// `stoppedAtCap` and `interrupted` tell these from a real exit 1. The answer
// comes from the child's own exit: once it has exited, what is already in
// its pipes is taken (kExitDrainMs at most) and a process that escaped its
// group and still holds a pipe is no longer waited for.
Result run(const std::string& command, const Options& options = Options());

// "<command> was ended by signal 9 (SIGKILL)" for a run that a signal ended
// of itself (its status is 128 + the signal, from the program or from the
// shell that ran it, whose own words for it, "Killed", are no reason; the
// programs run this way use small codes of their own); "" otherwise, and
// for a run that `run` ended (time limit, cap, shutdown, its reader).
std::string signalEnding(const std::string& command, const Result& r);

// ---- sessions (terminals) ---------------------------------------------

// Process ids of the live (not zombie) processes of a session, and of
// several sessions in one look at the process table.
std::vector<int> sessionMembers(int session);
std::map<int, std::vector<int>> sessionMembers(const std::set<int>& sessions);

// A session to end: its id, its leader's pid while not reaped (else -1) and
// a watch on the leader (may be null).
struct SessionToEnd {
    int session;
    int leader;
    const ExitWatch* watch;
};
// Ends whole sessions, jobs in other process groups and processes that
// outlived the leader included: SIGHUP to every process in them, up to
// hangUpWaitMs (one shared wait) for them to end, then SIGKILL to what is
// left. The ids of the sessions found empty at the end.
std::set<int> endSessions(const std::vector<SessionToEnd>& sessions, int hangUpWaitMs);

}  // namespace ksproc
