// Child processes: the group sweep, the environment, spawning, one-shot runs
// and the long-lived piped child. The only place that forks, signals or
// reaps.
#include "proc.h"

#include "fdlimit.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <new>
#include <system_error>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

namespace ksproc {

// ---- process table -----------------------------------------------------

bool readProcStat(int pid, ProcStat& out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    buf[n] = '\0';
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ...": the name may hold ") ".
    const char* close = std::strrchr(buf, ')');
    ProcStat s;
    if (!close || std::sscanf(close + 1,
                              " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                              &s.state, &s.ppid, &s.pgrp, &s.session, &s.startTime) < 4)
        return false;
    out = s;
    return true;
}

bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

namespace detail {

bool groupAlive(int pgid) {
    if (::kill(-pgid, 0) != 0) return errno == EPERM;
    DIR* dir = ::opendir("/proc");
    if (!dir) return true;
    bool alive = false;
    while (!alive) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        ProcStat s;
        if (!readProcStat(std::atoi(entry->d_name), s)) continue;
        alive = s.pgrp == pgid && s.state != 'Z' && s.state != 'X';
    }
    ::closedir(dir);
    return alive;
}

bool waitGroupGone(int pgid, int64_t limitMs) {
    const int64_t start = nowMs();
    for (;;) {
        if (!groupAlive(pgid)) return true;
        if (nowMs() - start >= limitMs) return false;
        sleepMs(kCheckStepMs);
    }
}

}  // namespace detail

// ---- stopping ----------------------------------------------------------

bool stopGroup(const ExitWatch& watch, int signal, int graceMs, int killWaitMs) {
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

void sweepGroup(int pgid, int graceMs, int killWaitMs) {
    if (pgid <= 0 || !detail::groupAlive(pgid)) return;
    ::kill(-pgid, SIGTERM);
    if (detail::waitGroupGone(pgid, graceMs)) return;
    ::kill(-pgid, SIGKILL);
    detail::waitGroupGone(pgid, killWaitMs);
}

void reapInBackground(int pid, int limitMs) {
    std::thread([pid, limitMs] {
        ExitWatch watch(pid);
        if (watch.wait(limitMs)) reap(pid);
    }).detach();
}

int reapStopped(int pid, bool ended) {
    if (ended) return reap(pid);
    reapInBackground(pid, kKillGraceMs);
    return -1;
}

int stopAndReap(int pid, int signal, int graceMs, int killWaitMs) {
    ExitWatch watch(pid);
    return reapStopped(pid, stopGroup(watch, signal, graceMs, killWaitMs));
}

// ---- environment -------------------------------------------------------

std::vector<std::string> inheritedEnvironment() {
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

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (auto& entry : inheritedEnvironment()) {
        if (overrides.count(entry.substr(0, entry.find('=')))) continue;
        out.push_back(std::move(entry));
    }
    for (auto& kv : overrides) out.push_back(kv.first + "=" + kv.second);
    return out;
}

namespace {

// Under the thread sanitizer a child is started with fork, which the
// sanitizer follows; a child sharing our memory would run the sanitizer's
// own bookkeeping on it and corrupt it.
#if defined(KS_TSAN) || defined(__SANITIZE_THREAD__)
#define KS_START_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_START_BY_FORK 1
#endif
#endif

// Code that runs in a child before its exec runs on a stack of its own (see
// startChild), which the address sanitizer would take for a broken one: it
// is left uninstrumented.
#if defined(__SANITIZE_ADDRESS__)
#define KS_CHILD_CODE __attribute__((no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_CHILD_CODE __attribute__((no_sanitize_address))
#endif
#endif
#ifndef KS_CHILD_CODE
#define KS_CHILD_CODE
#endif

// Ends a child before its exec, by the bare system call: it shares our
// memory, so no exit hook of a library may run in it.
[[noreturn]] KS_CHILD_CODE void childExit(int code) {
    ::syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

// What a child tells us about its start before it runs its program or ends.
struct StartReport {
    enum Step : int { kStarted = 0, kEnterFolder, kRunShell };
    int failed = kStarted;  // the step that failed; the child then ended with 127
    int error = 0;          // its errno
    bool fellBack = false;  // the working folder could not be entered, the fallback was

    // Why the child could not start, for an error reply.
    std::string text(const std::string& folder) const {
        if (failed == kEnterFolder) return "cannot enter the working folder " + folder + ": " + ksutil::errnoText(error);
        if (error == E2BIG) return "the command line is too long";
        return "cannot run /bin/sh: " + ksutil::errnoText(error);
    }
};

// The child's side of its report. A child that shares our memory writes
// the parent's report in place, read once the start returns; a forked child
// writes it to a close-on-exec pipe, which its exec closes.
class Reporter {
public:
    Reporter(StartReport& report, int fd) : report_(report), fd_(fd) {}
    // The descriptor the child must keep open until its exec; -1 for none.
    KS_CHILD_CODE int fd() const { return fd_; }
    KS_CHILD_CODE void fellBack() { report_.fellBack = true; }
    // Sends what there is to tell, right before the exec.
    KS_CHILD_CODE void beforeExec() const {
        if (fd_ >= 0) (void)!::write(fd_, &report_, sizeof report_);
    }
    [[noreturn]] KS_CHILD_CODE void fail(int step, int error) {
        report_.failed = step;
        report_.error = error;
        beforeExec();
        childExit(127);
    }

private:
    StartReport& report_;
    int fd_;
};

// Closes every descriptor from 3 on but `keep` (-1: none). A library or
// another thread may have made one without close-on-exec just before the
// start.
KS_CHILD_CODE void closeFrom3(int keep, int fdLimit) {
    const unsigned first = 3;
    bool done;
    if (keep < 0)
        done = ::close_range(first, ~0U, 0) == 0;
    else
        done = (unsigned(keep) == first || ::close_range(first, unsigned(keep) - 1, 0) == 0) &&
               ::close_range(unsigned(keep) + 1, ~0U, 0) == 0;
    if (!done)
        for (int fd = int(first); fd < fdLimit; ++fd)
            if (fd != keep) ::close(fd);
}

// Everything a child needs is built before it starts: it shares our memory
// until it runs its program (see startChild), so it only makes system
// calls, allocates nothing and changes nothing of ours.
struct ExecPlan {
    std::vector<std::string> env;
    std::vector<char*> envp;
    std::string shell = "/bin/sh", dashC = "-c", line;
    char* argv[4] = {nullptr, nullptr, nullptr, nullptr};

    int fdLimit = 1024;  // for closing by hand where close_range is missing
    // The open-file limit the program was started with, given back to the
    // child: programs that use select() cannot take descriptors past 1024.
    rlimit childLimit{};
    bool restoreLimit = false;

    ExecPlan(const std::string& command, const std::map<std::string, std::string>& overrides)
        : env(childEnvironment(overrides)), line(command) {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
            fdLimit = int(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
        restoreLimit = childDescriptorLimit(childLimit);
        envp.reserve(env.size() + 1);
        for (auto& s : env) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        argv[0] = &shell[0];
        argv[1] = &dashC[0];
        argv[2] = &line[0];
    }
    // In the child, once 0-2 are in place: nothing else open but the report,
    // the open-file limit we were started with, every signal at its default
    // (whatever we ignore or handle, or were started ignoring: a terminal
    // must be able to end its programs with Ctrl-C and Ctrl-\, and a handler
    // of ours must never run in a child that shares our memory), no blocked
    // signal, then the shell.
    [[noreturn]] KS_CHILD_CODE void exec(Reporter& report) {
        closeFrom3(report.fd(), fdLimit);
        if (restoreLimit) ::setrlimit(RLIMIT_NOFILE, &childLimit);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        report.beforeExec();
        ::execve("/bin/sh", argv, envp.data());
        report.fail(StartReport::kRunShell, errno);
    }
};

#ifdef KS_START_BY_FORK
// Reads a forked child's report until its exec (or end) closes the pipe.
void readReport(int fd, StartReport& report) {
    char buf[4 * sizeof(StartReport)];
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += size_t(n);
        // The last whole report counts.
        if (have >= sizeof report) {
            const size_t last = have - have % sizeof report - sizeof report;
            std::memcpy(&report, buf + last, sizeof report);
            std::memmove(buf, buf + have - have % sizeof report, have % sizeof report);
            have %= sizeof report;
        }
    }
}
#endif

// Starts a child that runs `body(reporter)` (which must end in exec or in
// the reporter's fail) and returns once it has run its program or ended.
// The child shares our memory instead of copying it, as posix_spawn does:
// copying the address space of the window process costs tens of
// milliseconds per child, and every thread of ours pays for it in
// copy-on-write faults afterwards. It runs on a stack of its own with every
// signal blocked until its exec. (Under the thread sanitizer it is forked.)
// The child's pid; -1 with errno set when no process could be made, or -1
// with `report` telling why the child could not start (it has been reaped).
template <typename Body>
pid_t startChild(Body& body, StartReport& report) {
    report = StartReport();
    sigset_t all, old;
    sigfillset(&all);
#ifdef KS_START_BY_FORK
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // Above 0-2, which the child is about to fill.
    for (UniqueFd* end : {&readEnd, &writeEnd})
        if (end->get() < 3) end->reset(::fcntl(end->get(), F_DUPFD_CLOEXEC, 3));
    if (!readEnd || !writeEnd) return -1;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        Reporter reporter(report, writeEnd.get());
        body(reporter);
        childExit(127);
    }
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    writeEnd.reset();
    if (pid < 0) {
        errno = e;
        return -1;
    }
    readReport(readEnd.get(), report);
#else
    constexpr std::size_t kStackBytes = 256 * 1024;
    std::unique_ptr<char[]> stack(new (std::nothrow) char[kStackBytes]);
    if (!stack) {
        errno = ENOMEM;
        return -1;
    }
    struct Start {
        Body& body;
        StartReport& report;
    } start{body, report};
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(
        [](void* arg) KS_CHILD_CODE -> int {
            Start& s = *static_cast<Start*>(arg);
            Reporter reporter(s.report, -1);
            s.body(reporter);
            childExit(127);
        },
        stack.get() + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        errno = e;
        return -1;
    }
#endif
    if (report.failed == StartReport::kStarted) return pid;
    reap(pid);
    return -1;
}

// dup2 onto the same number keeps close-on-exec, so clear it by hand.
KS_CHILD_CODE void placeFd(int fd, int target) {
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

}  // namespace

bool spawnPiped(const std::string& command, const std::string& cwd,
                const std::map<std::string, std::string>& overrides, bool withStdin, Child& child,
                std::string& error) {
    child.failedInChild = false;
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
    ExecPlan plan(command, overrides);
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();

    auto body = [&](Reporter& report) KS_CHILD_CODE {
        ::setpgid(0, 0);
        if (in[0] >= 0) {
            placeFd(in[0], 0);
        } else {
            int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (nul >= 0) placeFd(nul, 0);
        }
        placeFd(out[1], 1);
        placeFd(err[1], 2);
        if (dir && ::chdir(dir) != 0) report.fail(StartReport::kEnterFolder, errno);
        plan.exec(report);
    };
    StartReport report;
    pid_t pid = startChild(body, report);
    if (pid < 0) {
        const int e = errno;
        closeAll();
        child.failedInChild = report.failed != StartReport::kStarted;
        error = child.failedInChild ? report.text(cwd) : "fork failed: " + ksutil::errnoText(e);
        return false;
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

bool spawnDetached(const std::string& command) {
    ExecPlan plan(command, {});
    auto body = [&](Reporter& report) KS_CHILD_CODE {
        ::setsid();
        plan.exec(report);
    };
    StartReport report;
    return startChild(body, report) >= 0;
}

int spawnInPty(const std::string& command, const std::string& cwd, const std::string& fallbackCwd,
               const std::map<std::string, std::string>& overrides, int slaveFd, bool& fellBack,
               std::string& error) {
    ExecPlan plan(command, overrides);
    auto body = [&](Reporter& report) KS_CHILD_CODE {
        ::setsid();
        ::ioctl(slaveFd, TIOCSCTTY, 0);
        for (int target = 0; target <= 2; ++target) placeFd(slaveFd, target);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            const int e = errno;
            if (fallbackCwd.empty() || ::chdir(fallbackCwd.c_str()) != 0) report.fail(StartReport::kEnterFolder, e);
            report.fellBack();
        }
        plan.exec(report);
    };
    StartReport report;
    const pid_t pid = startChild(body, report);
    fellBack = report.fellBack;
    if (pid < 0) error = report.failed != StartReport::kStarted ? report.text(cwd) : ksutil::errnoText(errno);
    return pid;
}

// ---- one-shot runs -----------------------------------------------------

void terminateAll() {
    auto& s = detail::stopper();
    s.wakeFd();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopping.exchange(true)) return;
    if (s.wakeWrite >= 0) (void)!::write(s.wakeWrite, "x", 1);
}

void resumeRuns() {
    auto& s = detail::stopper();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = false;
    if (s.wakeRead >= 0) {
        char buf[64];
        while (::read(s.wakeRead, buf, sizeof buf) > 0) {
        }
    }
}

Result run(const std::string& command, const Options& options) {
    Result res;
    auto& stop = detail::stopper();
    if (stop.stopping && !options.cleanup) {
        res.err = kShuttingDownError;
        return res;
    }
    std::mutex mutex;  // guards what the handlers fill in
    std::condition_variable changed;
    int openOutputs = 2;
    bool exited = false;
    bool overCap = false;  // an output passed a Stop cap
    bool readerDone = false;  // Options::onOut wants no more
    int code = -1;
    auto collect = [&](std::string& into, const OutputCap& cap, bool& cut, const auto& sink) {
        return [&](const char* data, size_t size) {
            std::lock_guard<std::mutex> lock(mutex);
            if (size > 0 && sink) {
                // Passed on, never kept: only the count is the cap's.
                if (readerDone || overCap) return;
                const size_t room = cap.bytes == 0 ? size : cap.bytes - std::min(cap.bytes, res.outBytes);
                const size_t take = std::min(size, room);
                res.outBytes += take;
                if (take > 0 && !sink(data, take)) {
                    readerDone = true;
                    changed.notify_all();
                }
                if (take < size) {
                    cut = true;
                    if (cap.over == OverCap::Stop) {
                        overCap = true;
                        changed.notify_all();
                    }
                }
                return;
            }
            if (size > 0) {
                detail::keep(into, data, size, cap, cut);
                if (cut && cap.over == OverCap::Stop && !overCap) {
                    overCap = true;
                    changed.notify_all();
                }
                return;
            }
            --openOutputs;
            changed.notify_all();
        };
    };
    std::string out, err;
    PipedChild::Handlers handlers;
    const std::function<bool(const char*, size_t)> noSink;
    handlers.onOut = collect(out, options.out, res.outCut, options.onOut);
    handlers.onErr = collect(err, options.err, res.errCut, noSink);
    handlers.onExit = [&](int exitCode) {
        std::lock_guard<std::mutex> lock(mutex);
        code = exitCode;
        exited = true;
        changed.notify_all();
    };
    PipedChild child;
    std::string error;
    const StopPeriods periods{0, kTermGraceMs, kKillGraceMs};
    if (!child.start(command, options.cwd, options.env, !options.input.empty(), periods, std::move(handlers), error)) {
        // A child that could not enter its folder or run the shell did
        // start, and ended as the shell would have: 127, with nothing said.
        if (child.failedInChild()) {
            res.ok = true;
            res.exitCode = 127;
        } else {
            res.err = error;
        }
        return res;
    }
    res.ok = true;
    // The writer gives up when the run is over (a grandchild may keep the
    // pipe open without reading).
    std::thread writer;
    if (!options.input.empty()) writer = std::thread([&] {
            child.write(options.input);
            child.closeInput();
        });

    const int64_t deadline = detail::nowMs() + int64_t(options.timeoutMs);
    int64_t drainUntil = -1;  // set once the child has exited
    bool killNow = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (openOutputs > 0 || !exited) {
            const int64_t now = detail::nowMs();
            if (exited) {
                // The child's own exit decides; its group is gone, so what it
                // wrote is in the pipes, and stop() below takes it.
                if (drainUntil < 0) drainUntil = now + kExitDrainMs;
                if (now >= drainUntil) break;
            } else if (overCap) {
                killNow = res.stoppedAtCap = true;
                break;
            } else if (readerDone) {
                killNow = res.stoppedByReader = true;
                break;
            } else if (stop.stopping && !options.cleanup) {
                killNow = res.interrupted = true;
                break;
            } else if (deadline - now < 1) {
                killNow = res.timedOut = true;
                break;
            }
            const int64_t until = exited ? drainUntil : deadline;
            const int64_t left = until - now;
            // Short waits: the stop switch is looked at in each.
            changed.wait_for(lock, std::chrono::milliseconds(left < kStopCheckMs ? (left < 1 ? 1 : left) : kStopCheckMs));
        }
    }
    child.stop(periods);
    if (writer.joinable()) writer.join();
    res.out = std::move(out);
    res.err = std::move(err);
    detail::keepTailOnly(res.out, options.out, res.outCut);
    if (!options.onOut) res.outBytes = res.out.size();
    detail::keepTailOnly(res.err, options.err, res.errCut);
    res.exitCode = killNow ? 1 : code;
    return res;
}

// ---- pieces of a long-lived child --------------------------------------

bool Wake::open() {
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return bool(fd_);
}

void Wake::signal() const {
    if (!fd_) return;
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

PipeSignalGuard::PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

PipeSignalGuard::~PipeSignalGuard() {
    if (!wasPending_) {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool writeUnlessWoken(int fd, int wake, const char* data, size_t size) {
    PipeSignalGuard guard;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, wake >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return false;
            if (wake >= 0 && (fds[1].revents & POLLIN)) return false;
            continue;
        }
        return false;
    }
    return true;
}

// ---- PipedChild --------------------------------------------------------

bool PipedChild::start(const std::string& command, const std::string& cwd,
                       const std::map<std::string, std::string>& env, bool withStdin, const StopPeriods& periods,
                       Handlers handlers, std::string& error) {
    stop();
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (!readerWake_.open() || !writerWake_.open()) {
        error = "pipe failed: " + ksutil::errnoText(errno);
        return false;
    }
    Child child;
    failedInChild_ = false;
    if (!spawnPiped(command, cwd, env, withStdin, child, error)) {
        failedInChild_ = child.failedInChild;
        return false;
    }
    watch_.open(child.pid);  // before the waiter can reap it
    {
        std::lock_guard<std::mutex> lock(reapMutex_);
        reaped_ = false;
    }
    pid_ = child.pid;
    if (child.stdinFd) {
        // Writes wait for room themselves, so that a stop can cut them short.
        ::fcntl(child.stdinFd.get(), F_SETFL, ::fcntl(child.stdinFd.get(), F_GETFL) | O_NONBLOCK);
        std::lock_guard<std::mutex> lock(writeMutex_);
        in_ = std::move(child.stdinFd);
        input_.open(in_.get());
    }
    out_ = std::move(child.stdoutFd);
    err_ = std::move(child.stderrFd);
    periods_ = periods;
    sweepGraceMs_ = periods.termGraceMs;
    handlers_ = std::move(handlers);
    started_ = true;
    try {
        waiter_ = std::thread([this] { waitLoop(); });
        outReader_ = std::thread([this] { pump(out_.get(), kPipeOutChunk, handlers_.onOut); });
        errReader_ = std::thread([this] { pump(err_.get(), kPipeErrChunk, handlers_.onErr); });
    } catch (const std::system_error& e) {
        error = e.what();
        handlers_.onExit = nullptr;
        stopLocked(StopPeriods{0, 0, kKillGraceMs});
        return false;
    }
    return true;
}

bool PipedChild::write(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!in_) return false;
    return writeUnlessWoken(in_.get(), writerWake_.fd(), data, size);
}

void PipedChild::closeInput() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    input_.stop();
    in_.reset();
}

bool PipedChild::pipesOpen() const { return out_ || err_; }

void PipedChild::signalGroup(int signal) {
    // Never after the reap: the id may then belong to someone else.
    std::lock_guard<std::mutex> lock(reapMutex_);
    if (!reaped_ && watch_.pid() > 0) ::kill(-watch_.pid(), signal);
}

void PipedChild::pump(int fd, size_t chunk, const DataHandler& handler) {
    // Once woken, what is already in the pipe is still taken (a bounded
    // number of reads, in case something keeps writing), then the loop ends
    // without waiting for end of file.
    constexpr int kDrainReads = 64;
    std::vector<char> buf(chunk);
    int drainLeft = -1;  // reads left once woken; -1 before
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {readerWake_.fd(), POLLIN, 0}};
        if (drainLeft < 0) {
            int r = ::poll(p, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents & POLLIN) {
                drainLeft = kDrainReads;
                continue;
            }
        } else if (drainLeft-- == 0 || ::poll(p, 1, 0) <= 0) {
            break;
        }
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            if (handler) handler(buf.data(), size_t(n));
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            break;
        }
    }
    if (handler) handler(nullptr, 0);
}

void PipedChild::waitLoop() {
    const int pid = watch_.pid();
    watch_.wait(-1);
    // The leader is a zombie: its id, and so the group's, is still ours.
    sweepGroup(pid, sweepGraceMs_.load(), periods_.killWaitMs);
    int code;
    {
        std::lock_guard<std::mutex> lock(reapMutex_);
        code = reap(pid);
        reaped_ = true;
        pid_ = -1;
    }
    if (handlers_.onExit) handlers_.onExit(code);
}

void PipedChild::stop() { stop(periods_); }

void PipedChild::stop(const StopPeriods& periods) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    stopLocked(periods);
}

void PipedChild::stopLocked(const StopPeriods& periods) {
    if (!started_) return;
    sweepGraceMs_ = periods.termGraceMs;
    // No more input: a write waiting for room gives up, then the input closes.
    writerWake_.signal();
    closeInput();
    if (!watch_.wait(periods.inputGraceMs)) {
        signalGroup(SIGTERM);
        if (!watch_.wait(periods.termGraceMs)) {
            signalGroup(SIGKILL);
            watch_.wait(periods.killWaitMs);
        }
    }
    if (waiter_.joinable()) {
        waiter_.join();
    } else {
        // No waiter thread could be made: end and reap here.
        watch_.wait(periods.killWaitMs);
        sweepGroup(watch_.pid(), 0, periods.killWaitMs);
        std::lock_guard<std::mutex> lock(reapMutex_);
        if (!reaped_) reap(watch_.pid());
        reaped_ = true;
        pid_ = -1;
    }
    // Everything of the group has ended, so what it wrote is in the pipes;
    // the readers take it and end even if an escaped process holds a pipe.
    readerWake_.signal();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        input_.stop();
        in_.reset();
        writerWake_.reset();
    }
    out_.reset();
    err_.reset();
    readerWake_.reset();
    watch_.reset();
    started_ = false;
}

}  // namespace ksproc

namespace ksproc {

// ---- sessions ----------------------------------------------------------

std::map<int, std::vector<int>> sessionMembers(const std::set<int>& sessions) {
    std::map<int, std::vector<int>> out;
    for (int s : sessions) out[s];
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end) continue;
        ProcStat s;
        if (readProcStat(int(pid), s) && s.session > 0 && sessions.count(s.session) && s.state != 'Z' &&
            s.state != 'X')
            out[s.session].push_back(int(pid));
    }
    ::closedir(dir);
    return out;
}

std::vector<int> sessionMembers(int session) {
    if (session <= 0) return {};
    return sessionMembers(std::set<int>{session})[session];
}

std::set<int> endSessions(const std::vector<SessionToEnd>& sessions, int hangUpWaitMs) {
    constexpr int kKillRounds = 3;
    std::set<int> ids;
    for (const auto& s : sessions) ids.insert(s.session);
    auto anyLeft = [](const std::map<int, std::vector<int>>& m) {
        for (auto& entry : m)
            if (!entry.second.empty()) return true;
        return false;
    };
    // One look at the process table per step, whatever the number of sessions.
    std::map<int, std::vector<int>> members = sessionMembers(ids);
    for (const auto& s : sessions) {
        if (s.leader > 0) ::kill(-s.leader, SIGHUP);
        for (int member : members[s.session]) ::kill(member, SIGHUP);
    }
    const int64_t deadline = detail::nowMs() + hangUpWaitMs;
    for (const auto& s : sessions) {
        const int64_t left = deadline - detail::nowMs();
        if (s.watch) s.watch->wait(left > 0 ? int(left) : 0);
    }
    members = sessionMembers(ids);
    while (anyLeft(members) && detail::nowMs() < deadline) {
        detail::sleepMs(kCheckStepMs);
        members = sessionMembers(ids);
    }
    for (int round = 0; round < kKillRounds && anyLeft(members); ++round) {
        for (auto& entry : members)
            for (int member : entry.second) ::kill(member, SIGKILL);
        detail::sleepMs(kCheckStepMs);
        members = sessionMembers(ids);
    }
    std::set<int> empty;
    for (auto& entry : members)
        if (entry.second.empty()) empty.insert(entry.first);
    return empty;
}

}  // namespace ksproc
