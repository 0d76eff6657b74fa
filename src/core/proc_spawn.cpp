// Starting children: the environment they get, and the start itself, in
// which a child that shares our memory (or, under the thread sanitizer, a
// forked one) does only system calls before its exec and reports back why
// it could not start.
#include "proc.h"

#include "fdlimit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksproc {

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

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides,
                                          const std::set<std::string>& unset) {
    std::vector<std::string> out;
    for (auto& entry : inheritedEnvironment()) {
        const std::string name = entry.substr(0, entry.find('='));
        if (overrides.count(name) || unset.count(name)) continue;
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

}  // namespace

bool plainGitLine(const std::string& line, std::vector<std::string>& words) {
    // git is what the program runs most, often many times for one reply; a
    // shell in front of each run costs about as much as a short git run.
    // Only what quote() makes, and words that need no quoting, are taken:
    // anything the shell could expand, redirect or join stays the shell's.
    words.clear();
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) return false;
            word.append(line, i + 1, end - i - 1);
            inWord = true;
            i = end;
        } else if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] != '\'') return false;
            word += '\'';
            inWord = true;
            ++i;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   (c != '\0' && std::strchr("_-./=:,+@%^{}", c))) {
            word += c;
            inWord = true;
        } else {
            return false;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return !words.empty() && words[0] == "git";
}

namespace {

// Everything a child needs is built before it starts: it shares our memory
// until it runs its program (see startChild), so it only makes system
// calls, allocates nothing and changes nothing of ours.
struct ExecPlan {
    std::vector<std::string> env;
    std::vector<char*> envp;
    std::string shell = "/bin/sh", dashC = "-c", line;
    char* argv[4] = {nullptr, nullptr, nullptr, nullptr};
    // A line the shell would only split into words (see plainGitLine) runs
    // its program without the shell: the places PATH names for it, in
    // order, the words, and the environment the shell would have passed on.
    std::vector<std::string> directPaths, directWords, directEnv;
    std::vector<const char*> directPlaces;
    std::vector<char*> directArgv, directEnvp;
    // What the child reads of them: plain pointers, no library call.
    const char* const* placeList = nullptr;
    size_t placeCount = 0;
    char* const* directArgs = nullptr;
    char* const* directVars = nullptr;

    int fdLimit = 1024;  // for closing by hand where close_range is missing
    // The open-file limit the program was started with, given back to the
    // child: programs that use select() cannot take descriptors past 1024.
    rlimit childLimit{};
    bool restoreLimit = false;

    ExecPlan(const std::string& command, const std::map<std::string, std::string>& overrides,
             const std::set<std::string>& unset = {})
        : env(childEnvironment(overrides, unset)), line(command) {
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
    // The same, and where the line is a plain git line and the child will
    // work in `cwd` ("": ours), what starts git without the shell.
    ExecPlan(const std::string& command, const std::map<std::string, std::string>& overrides,
             const std::set<std::string>& unset, const std::string& cwd)
        : ExecPlan(command, overrides, unset) {
        planDirect(cwd);
    }

    void planDirect(const std::string& cwd) {
        std::vector<std::string> words;
        if (!plainGitLine(line, words)) return;
        std::string path;
        bool pathSet = false;
        for (const std::string& e : env)
            if (e.compare(0, 5, "PATH=") == 0) {
                path = e.substr(5);
                pathSet = true;
            }
        // The shell's own search where PATH is unset, or names a folder
        // relative to where the child works.
        if (!pathSet) return;
        std::vector<std::string> places;
        for (const std::string& dir : ksutil::split(path, ':')) {
            if (dir.empty() || dir[0] != '/') return;
            places.push_back(dir + "/" + words[0]);
        }
        if (places.empty()) return;
        // The shell passes PWD on as the folder the child works in: the one
        // it was given when that is this very folder, else the folder's
        // real path.
        std::string here = cwd;
        if (here.empty()) {
            char* own = ::getcwd(nullptr, 0);
            if (!own) return;
            here = own;
            std::free(own);
        }
        struct stat hereStat, pwdStat;
        if (here.empty() || ::stat(here.c_str(), &hereStat) != 0) return;
        std::string pwd;
        for (const std::string& e : env)
            if (e.compare(0, 4, "PWD=") == 0) pwd = e.substr(4);
        if (pwd.empty() || pwd[0] != '/' || ::stat(pwd.c_str(), &pwdStat) != 0 || pwdStat.st_dev != hereStat.st_dev ||
            pwdStat.st_ino != hereStat.st_ino) {
            char* real = ::realpath(here.c_str(), nullptr);
            if (!real) return;
            pwd = real;
            std::free(real);
        }
        directPaths = std::move(places);
        directWords = std::move(words);
        // And, as the shell, only the variables whose names it can hold.
        auto shellName = [](const std::string& e) {
            const size_t eq = e.find('=');
            if (eq == 0 || eq == std::string::npos || (e[0] >= '0' && e[0] <= '9')) return false;
            for (size_t i = 0; i < eq; ++i) {
                const char c = e[i];
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                    return false;
            }
            return true;
        };
        for (const std::string& e : env)
            if (e.compare(0, 4, "PWD=") != 0 && shellName(e)) directEnv.push_back(e);
        directEnv.push_back("PWD=" + pwd);
        for (auto& w : directWords) directArgv.push_back(&w[0]);
        directArgv.push_back(nullptr);
        for (auto& e : directEnv) directEnvp.push_back(&e[0]);
        directEnvp.push_back(nullptr);
        for (const auto& place : directPaths) directPlaces.push_back(place.c_str());
        placeList = directPlaces.data();
        placeCount = directPlaces.size();
        directArgs = directArgv.data();
        directVars = directEnvp.data();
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
        // Where git cannot be started this way (found nowhere, not a
        // program the system runs by itself), the shell does what it does.
        for (size_t i = 0; i < placeCount; ++i) {
            ::execve(placeList[i], directArgs, directVars);
            if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
        }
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
                std::string& error, const std::set<std::string>& unset) {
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
    ExecPlan plan(command, overrides, unset, cwd);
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

bool spawnDetached(const std::string& command, int input) {
    ExecPlan plan(command, {});
    auto body = [&](Reporter& report) KS_CHILD_CODE {
        ::setsid();
        if (input >= 0) placeFd(input, 0);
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

}  // namespace ksproc
