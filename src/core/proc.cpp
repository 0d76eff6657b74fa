// Child processes: the group sweep, one-shot runs and the long-lived piped
// child. With proc_spawn.cpp (the environment and the starting of children),
// the only place that forks, signals or reaps.
#include "proc.h"

#include "piped_child.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <cstdio>
#include <cstdlib>
#include <sys/eventfd.h>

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

uint64_t groupProgress(int pgid) {
    uint64_t sum = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) return sum;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const int pid = std::atoi(entry->d_name);
        if (::getpgid(pid) != pgid) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        if (FILE* f = std::fopen(path, "re")) {
            char buf[1024];
            const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[n] = '\0';
            // utime stime cutime cstime: fields 14 to 17, after the name.
            unsigned long long t[4] = {0, 0, 0, 0};
            if (const char* close = std::strrchr(buf, ')'))
                if (std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu", &t[0],
                                &t[1], &t[2], &t[3]) == 4)
                    sum += t[0] + t[1] + t[2] + t[3];
        }
        std::snprintf(path, sizeof path, "/proc/%d/io", pid);
        if (FILE* f = std::fopen(path, "re")) {
            char line[128];
            unsigned long long bytes = 0;
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "rchar: %llu", &bytes) == 1 || std::sscanf(line, "wchar: %llu", &bytes) == 1)
                    sum += bytes;
            std::fclose(f);
        }
    }
    ::closedir(dir);
    return sum;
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
        const int pid = std::atoi(entry->d_name);
        // Asked of every process on the machine after each run: the group
        // is one call away, and only its members' state is read.
        if (::getpgid(pid) != pgid) continue;
        ProcStat s;
        if (!readProcStat(pid, s)) continue;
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

void sideBySide(const std::vector<std::function<void()>>& jobs) {
    std::vector<std::thread> threads;
    for (const auto& job : jobs) {
        try {
            threads.emplace_back(job);
        } catch (const std::system_error&) {
            job();
        }
    }
    for (std::thread& t : threads) t.join();
}

Beside::Beside(const std::function<void()>& job) {
    try {
        thread_ = std::thread(job);
    } catch (const std::system_error&) {
        job();
    }
}

// ---- one-shot runs -----------------------------------------------------

namespace {

std::atomic<int> g_shutdownWriteBoundMs{0};  // 0: kShutdownWriteBoundMs

}  // namespace

int shutdownWriteBoundMs() {
    const int set = g_shutdownWriteBoundMs.load();
    return set ? set : kShutdownWriteBoundMs;
}

void setShutdownWriteBoundMs(int ms) { g_shutdownWriteBoundMs = ms; }

void terminateAll() {
    auto& s = detail::stopper();
    s.wakeFd();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopping) return;
    // First the time, then the switch: a run that sees the switch reads the time.
    s.stoppingSinceMs = detail::nowMs();
    s.stopping = true;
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

std::string signalEnding(const std::string& command, const Result& r) {
    if (!r.ok || r.timedOut || r.stoppedAtCap || r.interrupted || r.stoppedByReader || r.exitCode <= 128 ||
        r.exitCode > 128 + 64)
        return std::string();
    const int sig = r.exitCode - 128;
    const char* abbrev = ::sigabbrev_np(sig);
    return command + " was ended by signal " + std::to_string(sig) +
           (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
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
    if (!child.start(command, options.cwd, options.env, !options.input.empty(), periods, std::move(handlers), error,
                     options.unset)) {
        // A child that could not enter its folder or run the shell did
        // start, and ended as the shell would have: 127, with nothing said.
        if (child.failedInChild()) {
            res.ok = true;
            res.exitCode = 127;
            res.failedStart = std::move(error);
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

    int64_t deadline = detail::nowMs() + int64_t(options.timeoutMs);
    // Only idle time counts: the group's progress is read now and then, and
    // each change starts the limit again.
    const int groupId = child.pid();
    const int64_t sampleEveryMs = std::max<int64_t>(kStopCheckMs, std::min<int64_t>(1000, options.timeoutMs / 4));
    int64_t nextSample = detail::nowMs() + sampleEveryMs;
    uint64_t progress = 0;  // the first reading, at the first sample, is progress itself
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
            } else if (options.cancel && options.cancel->load()) {
                killNow = res.cancelled = true;
                break;
            } else if (stop.stopping && !options.cleanup &&
                       !(options.finishAtShutdown && now - stop.stoppingSinceMs.load() < shutdownWriteBoundMs())) {
                killNow = res.interrupted = true;
                break;
            } else if (options.limitCountsIdleOnly && groupId > 0 && now >= nextSample) {
                lock.unlock();
                const uint64_t reading = groupProgress(groupId);
                lock.lock();
                nextSample = detail::nowMs() + sampleEveryMs;
                if (reading != progress) {
                    progress = reading;
                    deadline = detail::nowMs() + int64_t(options.timeoutMs);
                }
                continue;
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
                       Handlers handlers, std::string& error, const std::set<std::string>& unset) {
    stop();
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (!readerWake_.open() || !writerWake_.open()) {
        error = "pipe failed: " + ksutil::errnoText(errno);
        return false;
    }
    Child child;
    failedInChild_ = false;
    if (!spawnPiped(command, cwd, env, withStdin, child, error, unset)) {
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
            if (handlers_.room && !handlers_.room->wait(readerWake_.fd())) {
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
    // The input's grace, SIGTERM and its grace, SIGKILL and a bounded wait.
    // Once the program shuts down (before this stop or during one of its
    // waits), what is left is the shutdown's: SIGTERM at once and at most
    // kShutdownGraceMs, so no stop holds the shutdown for its own periods.
    enum class Phase { Input, Term, Kill } phase = Phase::Input;
    int64_t until = detail::nowMs() + periods.inputGraceMs;
    bool shutdownSeen = false;
    const int shutdownWake = detail::stopper().wakeFd();
    for (;;) {
        const int64_t now = detail::nowMs();
        if (!shutdownSeen && terminating()) {
            shutdownSeen = true;
            sweepGraceMs_ = std::min(sweepGraceMs_.load(), kShutdownGraceMs);
            if (phase == Phase::Input) {
                signalGroup(SIGTERM);
                phase = Phase::Term;
                until = now + std::min(periods.termGraceMs, kShutdownGraceMs);
            } else if (phase == Phase::Term) {
                until = std::min(until, now + kShutdownGraceMs);
            }
        }
        const int64_t left = until - now;
        bool woken = false;
        if (watch_.wait(left > 0 ? int(left) : 0, shutdownSeen ? -1 : shutdownWake, &woken)) break;
        if (woken) continue;
        if (phase == Phase::Input) {
            signalGroup(SIGTERM);
            phase = Phase::Term;
            until = detail::nowMs() + periods.termGraceMs;
        } else if (phase == Phase::Term) {
            signalGroup(SIGKILL);
            phase = Phase::Kill;
            until = detail::nowMs() + periods.killWaitMs;
        } else {
            break;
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
