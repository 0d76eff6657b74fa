// Child processes: quoting, environment cleaning, spawning and run.
#include "proc.h"
#include "piped_child.h"

#include <gtest/gtest.h>

#include <eventually.h>
#include <fixture.h>
#include <temp_home.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <climits>
#include <dirent.h>
#include <pthread.h>
#include <map>
#include <set>

#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// True while `pid` exists and is not a zombie.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits for `pid` to be gone (its reaper may be slow under load).
bool goneSoon(int pid) {
    return kstest::eventually([&] { return !alive(pid); });
}

// The live (not zombie) processes whose process group is pgid.
std::set<int> liveGroupMembers(int pgid) {
    std::set<int> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = readdir(dir)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
            state != 'Z' && state != 'X')
            pids.insert(pid);
    }
    closedir(dir);
    return pids;
}

// Reads the child's output up to the first line end.
std::string firstLine(int fd) {
    std::string out;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int readPid(const std::string& path) {
    std::ifstream f(path);
    int pid = -1;
    f >> pid;
    return pid;
}

}  // namespace

// ---------------------------------------------------------------- quote

TEST(ProcQuote, Table) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"abc-1.2/x=y", "abc-1.2/x=y"},
        {"A_z09:,+@%", "A_z09:,+@%"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"$HOME", "'$HOME'"},
        {"-n", "-n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ksproc::quote(c.in), c.out);
    }
}

// Every quoted text reaches the program as exactly one unchanged argument
// through /bin/sh (dash here).
TEST(ProcQuote, RoundTripThroughShell) {
    const std::vector<std::string> texts = {
        "",
        "plain",
        "two words",
        "it's",
        "''''",
        "\"double\" and \\backslash\\",
        "$(touch /tmp/ks-quote-pwned) `id` ${HOME} $1 $$",
        "a;b|c&d>e<f",
        "*?[a-z]{x,y}~",
        "line1\nline2\ttab",
        "-e -n --flag",
        "caf\xc3\xa9 \x80\xff",
        "!history #comment",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        auto r = ksproc::run("printf '%s|' " + ksproc::quote(t) + " " + ksproc::quote(t));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, t + "|" + t + "|");
    }
    EXPECT_NE(access("/tmp/ks-quote-pwned", F_OK), 0);
}

// A git line is started without the shell only where the shell would just
// split it into words.
TEST(ProcQuote, APlainGitLineIsSplitAsTheShellSplitsIt) {
    struct Case {
        std::string line;
        bool plain;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"git status", true, {"git", "status"}},
        {"git  rev-parse   HEAD^{tree} ", true, {"git", "rev-parse", "HEAD^{tree}"}},
        {"git -c a.b=c log --format=%H@x,y+z:w", true, {"git", "-c", "a.b=c", "log", "--format=%H@x,y+z:w"}},
        {"git commit -m 'two words'", true, {"git", "commit", "-m", "two words"}},
        {"git add -- 'it'\\''s' '' x''y", true, {"git", "add", "--", "it's", "", "xy"}},
        {"git add " + ksproc::quote("$(id) `id` *?[a] ~ ; | & > < # \" \\ \n\t!"), true,
         {"git", "add", "$(id) `id` *?[a] ~ ; | & > < # \" \\ \n\t!"}},
        {"gitk status", false, {}},
        {"GIT_DIR=x git status", false, {}},
        {"git status > out", false, {}},
        {"git status; true", false, {}},
        {"git status | cat", false, {}},
        {"git log $HOME", false, {}},
        {"git log *", false, {}},
        {"git log ~", false, {}},
        {"git log #x", false, {}},
        {"git log \"x\"", false, {}},
        {"git log a\\ b", false, {}},
        {"git log\tx", false, {}},
        {"git log 'open", false, {}},
        {"git log caf\xc3\xa9", false, {}},
        {std::string("git log a\0b", 11), false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        EXPECT_EQ(ksproc::plainGitLine(c.line, words), c.plain);
        if (c.plain) {
            EXPECT_EQ(words, c.words);
        }
    }
}

// A git line started without the shell gives git what the shell would:
// the same words, the same program found on PATH (past folders where it is
// missing or may not run, a script without "#!" run by the shell), PWD as
// the shell sets it, only the variables the shell passes on, and the same
// exit when git is nowhere or ends by a signal. "command git ..." always
// goes through the shell.
TEST(ProcRun, AGitLineWithoutTheShellRunsAsThroughIt) {
    kstest::TempDir dir;
    const std::string report =
        "printf '[%s]' \"$0\" \"$@\"; echo; echo \"PWD=$PWD\"; tr '\\0' '\\n' </proc/$$/environ | grep -c '^A-B=' ; "
        "[ \"$1\" = die ] && kill -9 $$; exit 3\n";
    const std::string missing = dir.mkdir("missing"), locked = dir.mkdir("locked"), bare = dir.mkdir("bare"),
                      found = dir.mkdir("found");
    dir.write("locked/git", "#!/bin/sh\necho locked\n");  // not executable
    dir.write("bare/git", report);                        // no "#!": the shell runs it
    ::chmod((bare + "/git").c_str(), 0755);
    dir.write("found/git", "#!/bin/sh\n" + report);
    ::chmod((found + "/git").c_str(), 0755);
    const std::string work = dir.mkdir("work");
    const std::string link = dir.at("link");
    ASSERT_EQ(::symlink(work.c_str(), link.c_str()), 0);

    struct Case {
        std::string name, path, cwd, pwd;
        std::string args;
    };
    const std::string system = ":/usr/bin:/bin";
    const std::vector<Case> cases = {
        {"found", missing + ":" + locked + ":" + found + system, work, "", "status 'two words' ''"},
        {"as a script", missing + ":" + bare + ":" + found + system, work, "", "log " + ksproc::quote("it's")},
        {"through a link", found + system, link, "", "x"},
        {"PWD given and right", found + system, link, link, "x"},
        {"PWD given and wrong", found + system, link, found, "x"},
        {"in our own folder", found + system, "", "", "x"},
        {"nowhere", missing + ":" + locked, work, "", "x"},
        {"ended by a signal", found + system, work, "", "die"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksproc::Options o;
        o.cwd = c.cwd;
        o.env["PATH"] = c.path;
        o.env["A-B"] = "not a name the shell keeps";
        if (!c.pwd.empty()) o.env["PWD"] = c.pwd;
        const ksproc::Result direct = ksproc::run("git " + c.args, o);
        const ksproc::Result shell = ksproc::run("command git " + c.args, o);
        ASSERT_TRUE(direct.ok);
        ASSERT_TRUE(shell.ok);
        EXPECT_EQ(direct.exitCode, shell.exitCode);
        EXPECT_EQ(direct.out, shell.out);
        if (c.name != "nowhere") {
            EXPECT_NE(direct.out.find("PWD="), std::string::npos) << direct.out;
        }
    }
}

// ---------------------------------------------------------------- environment

TEST(ProcEnvironment, UnchangedWithoutAppDir) {
    kstest::EnvGuard env;
    env.unset("APPDIR");
    env.set("KS_TEST_PLAIN", "x:y");
    env.set("OWD", "/somewhere");
    auto list = ksproc::inheritedEnvironment();
    size_t count = 0;
    for (char** e = environ; *e; ++e)
        if (std::strchr(*e, '=')) ++count;
    EXPECT_EQ(list.size(), count);
    EXPECT_NE(std::find(list.begin(), list.end(), "KS_TEST_PLAIN=x:y"), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), "OWD=/somewhere"), list.end());
}

TEST(ProcEnvironment, AppImageVariablesCleaned) {
    const std::string dir = "/tmp/.mount_ksXYZ";
    kstest::EnvGuard env;
    env.set("APPDIR", dir);
    env.set("APPIMAGE", "/home/u/Kestrova.AppImage");
    env.set("ARGV0", "Kestrova.AppImage");
    env.set("OWD", "/home/u");
    env.set("APPIMAGE_EXTRACT_AND_RUN", "1");
    env.set("PATH", dir + "/usr/bin:/usr/local/bin:/usr/bin");
    env.set("KS_ONLY_APP", dir + "/usr/lib:" + dir + "/lib");
    env.set("KS_EMPTY_ITEMS", "::/usr/share::" + dir + "/usr/share:");
    env.set("KS_UNTOUCHED", "a::b");
    env.set("APPIMAGEX", "kept");  // not the APPIMAGE_ prefix

    struct Case {
        std::string name;
        bool present;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"APPDIR", false, ""},
        {"APPIMAGE", false, ""},
        {"ARGV0", false, ""},
        {"OWD", false, ""},
        {"APPIMAGE_EXTRACT_AND_RUN", false, ""},
        {"PATH", true, "/usr/local/bin:/usr/bin"},
        {"KS_ONLY_APP", false, ""},
        {"KS_EMPTY_ITEMS", true, "/usr/share"},
        {"KS_UNTOUCHED", true, "a::b"},
        {"APPIMAGEX", true, "kept"},
    };
    auto list = ksproc::inheritedEnvironment();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const std::string& e) { return e.compare(0, c.name.size() + 1, c.name + "=") == 0; });
        ASSERT_EQ(it != list.end(), c.present);
        if (c.present) {
            EXPECT_EQ(it->substr(c.name.size() + 1), c.value);
        }
    }

    // The child sees the same cleaned environment. PATH is set explicitly: the
    // cleaned one still finds the shell's tools.
    auto r = ksproc::run("echo \"${APPDIR-unset} ${OWD-unset} $PATH $KS_EMPTY_ITEMS\"");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, "unset unset /usr/local/bin:/usr/bin /usr/share\n");
}

TEST(ProcEnvironment, OverridesAddAndReplace) {
    kstest::EnvGuard env;
    env.set("KS_TEST_REPLACED", "old");
    ksproc::Options o;
    o.env = {{"KS_TEST_REPLACED", "new"}, {"KS_TEST_ADDED", "a b"}, {"PATH", "/nonexistent-ks"}};
    auto r = ksproc::run("echo \"$KS_TEST_REPLACED|$KS_TEST_ADDED|$PATH\"; env | grep -c '^KS_TEST_REPLACED='", o);
    ASSERT_TRUE(r.ok);
    // grep is not on the replaced PATH: the second command fails with 127.
    EXPECT_EQ(r.out, "new|a b|/nonexistent-ks\n");
    EXPECT_EQ(r.exitCode, 127);
    o.env.erase("PATH");
    r = ksproc::run("env | grep -c '^KS_TEST_REPLACED='", o);
    EXPECT_EQ(r.out, "1\n");
}

// A name to leave out is left out of what the child inherits, and an
// override of the same name still reaches it.
TEST(ProcEnvironment, NamesCanBeLeftOut) {
    kstest::EnvGuard env;
    env.set("KS_TEST_GONE", "x");
    env.set("KS_TEST_KEPT", "k");
    env.set("KS_TEST_REPLACED", "old");
    ksproc::Options o;
    o.unset = {"KS_TEST_GONE", "KS_TEST_REPLACED", "KS_TEST_NEVER_SET"};
    o.env = {{"KS_TEST_REPLACED", "new"}};
    auto r = ksproc::run("echo \"${KS_TEST_GONE-unset}|$KS_TEST_KEPT|$KS_TEST_REPLACED\"", o);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, "unset|k|new\n");
}

// ---------------------------------------------------------------- run

TEST(ProcRun, ExitCodes) {
    struct Case {
        std::string command;
        int code;
    };
    const std::vector<Case> cases = {
        {"true", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -9 $$", 137},
        {"kill -TERM $$", 143},
        {"no-such-program-ks 2>/dev/null", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = ksproc::run(c.command);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_FALSE(r.timedOut);
    }
}

TEST(ProcRun, WorkingFolder) {
    kstest::TempDir dir;
    ksproc::Options o;
    o.cwd = dir.path();
    auto r = ksproc::run("pwd -P", o);
    EXPECT_EQ(r.exitCode, 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(r.out, std::string(real) + "\n");

}

// Both outputs far larger than a pipe buffer, written in an order that
// deadlocks a reader that drains one pipe at a time.
TEST(ProcRun, LargeOutputsOnBothPipes) {
    const size_t big = 3 * 1024 * 1024;
    ksproc::Options o;
    o.out = o.err = {16u << 20, ksproc::OverCap::KeepHead};
    auto r = ksproc::run("head -c " + std::to_string(big) + " /dev/zero | tr '\\0' e >&2; head -c " +
                         std::to_string(big) + " /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' E >&2", o);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string(big, 'o'));
    EXPECT_EQ(r.err, std::string(big, 'e') + std::string(100000, 'E'));
}

// Large input and output at the same time: the writer runs on its own thread.
TEST(ProcRun, LargeInputEchoed) {
    std::string input;
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    ksproc::Options o;
    o.input = input;
    auto r = ksproc::run("cat; cat >&2 </dev/null; echo done >&2", o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(r.out == input);
    EXPECT_EQ(r.err, "done\n");
}

TEST(ProcRun, InputIgnoredByChild) {
    ksproc::Options o;
    o.input = std::string(8 * 1024 * 1024, 'x');
    auto start = Clock::now();
    auto r = ksproc::run("exit 4", o);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_LT(secondsSince(start), 20.0);
}

TEST(ProcRun, NoInputMeansDevNull) {
    auto r = ksproc::run("cat; echo end");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "end\n");
}

TEST(ProcRun, OwnProcessGroup) {
    auto r = ksproc::run("cut -d' ' -f5 /proc/$$/stat; echo $$");
    ASSERT_EQ(r.exitCode, 0);
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.out.substr(0, nl + 1), r.out.substr(nl + 1));
    EXPECT_NE(r.out.substr(0, nl), std::to_string(getpgrp()));
}

// Opens a pty for a terminal child: the master, and the slave's name.
bool openPty(ksproc::UniqueFd& master, ksproc::UniqueFd& slave) {
    master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), name, sizeof name) != 0)
        return false;
    slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    return bool(slave);
}

// Whatever the program ignores, handles or blocks (it may itself have been
// started with signals ignored, as `cmd &` does), every kind of child starts
// with every signal at its default and none blocked.
TEST(ProcSpawn, ChildrenStartWithEverySignalAtItsDefault) {
    const std::vector<int> ignored = {SIGPIPE, SIGXFSZ, SIGQUIT, SIGINT, SIGHUP, SIGTERM, SIGTSTP, SIGTTOU, SIGUSR1};
    std::map<int, struct sigaction> saved;
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    for (int sig : ignored) ASSERT_EQ(::sigaction(sig, &ign, &saved[sig]), 0);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    kstest::TempDir dir;
    const std::string probe = "sed -n 's/^\\(SigIgn\\|SigBlk\\):[[:space:]]*/\\1 /p' /proc/self/status";
    struct Case {
        const char* name;
        std::function<std::string()> masks;  // what the probe printed
    };
    ksproc::UniqueFd master, slave;
    // A child that writes the probe's answer to a file of its own name.
    auto intoFile = [&](const char* name) {
        return "{ " + probe + "; } > " + ksproc::quote(dir.at(name) + ".part") + " && mv " +
               ksproc::quote(dir.at(name) + ".part") + " " + ksproc::quote(dir.at(name));
    };
    auto fileOf = [&](const char* name, int pid) {
        kstest::eventually([&] { return dir.exists(name); });
        if (pid > 0) waitpid(pid, nullptr, 0);
        return dir.read(name);
    };
    const std::vector<Case> cases = {
        {"run", [&] { return ksproc::run(probe).out; }},
        {"piped", [&] {
             ksproc::Child c;
             std::string error;
             if (!ksproc::spawnPiped(probe, "", {}, false, c, error)) return error;
             std::string out;
             char buf[256];
             ssize_t n;
             while ((n = ::read(c.stdoutFd.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
             bool exited = false;
             ksproc::waitFor(c.pid, 0, exited);
             return out;
         }},
        {"terminal", [&] {
             if (!openPty(master, slave)) return std::string("no pty");
             std::string error;
             bool fellBack = false;
             const int pid = ksproc::spawnInPty(intoFile("terminal"), "", "", {}, slave.get(), fellBack, error);
             return pid > 0 ? fileOf("terminal", pid) : error;
         }},
        {"detached", [&] { return ksproc::spawnDetached(intoFile("detached")) ? fileOf("detached", 0) : "no start"; }},
    };
    std::map<std::string, std::string> seen;
    for (const auto& c : cases) seen[c.name] = c.masks();
    for (int sig : ignored) ::sigaction(sig, &saved[sig], nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    for (const auto& c : cases)
        EXPECT_EQ(seen[c.name], "SigBlk 0000000000000000\nSigIgn 0000000000000000\n") << c.name;
}

// A child that cannot enter its working folder or run its command line says
// why, and it is reported as the start's failure; a run keeps its answer of
// an exit with 127.
TEST(ProcSpawn, AFolderOrCommandLineThatCannotBeUsedIsAStartFailureWithTheReason) {
    kstest::TempDir dir;
    const std::string file = dir.write("plain-file", "x");
    const std::string tooLong = "echo " + std::string(200000, 'x');
    struct Case {
        std::string cwd;
        std::string command;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.at("missing"), "echo ran", "cannot enter the working folder " + dir.at("missing") + ": No such file or directory"},
        {file, "echo ran", "cannot enter the working folder " + file + ": Not a directory"},
        {"", tooLong, "the command line is too long"},
        {dir.path(), tooLong, "the command line is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cwd + " " + c.command.substr(0, 20));
        ksproc::Child child;
        std::string error;
        EXPECT_FALSE(ksproc::spawnPiped(c.command, c.cwd, {}, true, child, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(child.pid, -1);
        EXPECT_FALSE(child.stdinFd || child.stdoutFd || child.stderrFd);

        ksproc::Options o;
        o.cwd = c.cwd;
        const ksproc::Result r = ksproc::run(c.command, o);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.exitCode, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");

        ksproc::UniqueFd master, slave;
        ASSERT_TRUE(openPty(master, slave));
        bool fellBack = true;
        EXPECT_EQ(ksproc::spawnInPty(c.command, c.cwd, dir.at("no-fallback"), {}, slave.get(), fellBack, error), -1);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(ksproc::spawnDetached(tooLong));
}

// A terminal child that cannot enter its folder starts in the fallback, and
// says so.
TEST(ProcSpawn, ATerminalChildFallsBackToItsSecondFolder) {
    kstest::TempDir dir;
    const std::string fallback = dir.mkdir("fallback");
    struct Case {
        std::string cwd;
        bool fellBack;
        std::string pwd;
    };
    for (const Case& c : {Case{dir.path(), false, dir.path()}, Case{dir.at("missing"), true, fallback}}) {
        SCOPED_TRACE(c.cwd);
        ksproc::UniqueFd master, slave;
        ASSERT_TRUE(openPty(master, slave));
        std::string error;
        bool fellBack = !c.fellBack;
        const int pid = ksproc::spawnInPty("pwd > " + ksproc::quote(dir.at("pwd")), c.cwd, fallback, {}, slave.get(),
                                           fellBack, error);
        ASSERT_GT(pid, 0) << error;
        EXPECT_EQ(fellBack, c.fellBack);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(dir.read("pwd"), c.pwd + "\n");
    }
}

// The child inherits none of our pipes, even from runs on other threads, nor
// any the test runner handed us: it sees its own three.
TEST(ProcRun, DescriptorsNotInherited) {
    const size_t expected = 3;
    std::vector<std::thread> threads;
    std::vector<ksproc::Result> results(6);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            ksproc::Options o;
            o.input = "x";
            results[i] = ksproc::run("sleep 0.2; ls -l /proc/self/fd | grep 'pipe:'", o);
        });
    for (auto& t : threads) t.join();
    // ls's own standard output is the pipe to grep, which is one of its three.
    for (const auto& r : results) {
        size_t lines = 0;
        for (char c : r.out) lines += c == '\n';
        EXPECT_EQ(lines, expected) << r.out << r.err << " exit " << r.exitCode;
    }
}

// A library (or the sanitizer runtime) may open a descriptor without
// close-on-exec at any moment; no kind of child may inherit it, even one
// numbered past 1024.
TEST(ProcSpawn, DescriptorsWithoutCloseOnExecStayBehind) {
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);  // deliberately without O_CLOEXEC
    std::vector<int> numbers{leaked[0], leaked[1]};
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= 2100) {
        lim.rlim_cur = 2100;
        if (setrlimit(RLIMIT_NOFILE, &lim) == 0 && dup2(leaked[0], 2000) == 2000) numbers.push_back(2000);
    }
    std::string probe;
    for (int n : numbers) probe += "[ -e /proc/$$/fd/" + std::to_string(n) + " ] && echo open " + std::to_string(n) + "; ";
    probe += "echo done";

    kstest::TempDir dir;
    struct Case {
        const char* name;
        std::function<int(const std::string& command)> start;  // the child's pid, or -1
    };
    ksproc::UniqueFd master;  // the terminal child lives while its master is open
    const std::vector<Case> cases = {
        {"piped", [](const std::string& command) {
             ksproc::Child c;
             std::string error;
             return ksproc::spawnPiped(command, "", {}, false, c, error) ? c.pid : -1;
         }},
        {"terminal", [&](const std::string& command) {
             ksproc::UniqueFd slave;
             if (!openPty(master, slave)) return -1;
             bool fellBack = false;
             std::string error;
             return ksproc::spawnInPty(command, "", "", {}, slave.get(), fellBack, error);
         }},
        {"detached", [](const std::string& command) { return ksproc::spawnDetached(command) ? 0 : -1; }},
    };
    for (const auto& c : cases) {
        const std::string file = dir.path() + "/" + c.name;
        const int pid = c.start("{ " + probe + "; } > " + ksproc::quote(file) + ".part && mv " +
                                ksproc::quote(file + ".part") + " " + ksproc::quote(file));
        ASSERT_GE(pid, 0) << c.name;
        EXPECT_TRUE(kstest::eventually([&] { return access(file.c_str(), F_OK) == 0; })) << c.name;
        if (pid > 0) waitpid(pid, nullptr, 0);
        EXPECT_EQ(dir.read(c.name), "done\n") << c.name;
    }
    for (int n : numbers) close(n);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ProcRun, ConcurrentRuns) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                std::string tag = std::to_string(t) + "-" + std::to_string(i);
                auto r = ksproc::run("echo " + tag + "; echo " + tag + " >&2; exit " + std::to_string(i));
                if (!r.ok || r.exitCode != i || r.out != tag + "\n" || r.err != tag + "\n") ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------- time limits

TEST(ProcTimeout, SleepIsKilled) {
    ksproc::Options o;
    o.timeoutMs = 500;
    auto start = Clock::now();
    auto r = ksproc::run("echo before; sleep 60", o);
    const double took = secondsSince(start);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.out, "before\n");
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 20.0);
}

TEST(ProcTimeout, ZeroKillsAtOnce) {
    ksproc::Options o;
    o.timeoutMs = 0;
    auto r = ksproc::run("sleep 60", o);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.timedOut);
}

// A limit that counts idle time only: a child that keeps working runs on
// past it, one that waits without working is ended by it.
TEST(ProcTimeout, AnIdleOnlyLimitEndsOnlyAChildThatGetsNoFurther) {
    struct Case {
        const char* name;
        const char* command;
        bool timedOut;
    } cases[] = {
        {"working", "end=$(($(date +%s) + 3)); while [ $(date +%s) -lt $end ]; do :; done; echo done", false},
        {"waiting", "echo before; sleep 60", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ksproc::Options o;
        o.timeoutMs = 1000;
        o.limitCountsIdleOnly = true;
        const auto start = Clock::now();
        const auto r = ksproc::run(c.command, o);
        const double took = secondsSince(start);
        EXPECT_EQ(r.timedOut, c.timedOut);
        if (c.timedOut) {
            EXPECT_EQ(r.out, "before\n");
            EXPECT_LT(took, 20.0);
        } else {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, "done\n");
            EXPECT_GE(took, 2.0);
        }
    }
}

// A real exit 1 is told apart from a time-out.
TEST(ProcTimeout, ExitOneIsNotATimeout) {
    auto r = ksproc::run("exit 1");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.timedOut);
}

// A grandchild that holds the pipes, and one that ignores SIGTERM, are both
// ended with the group.
TEST(ProcTimeout, KillsGrandchildren) {
    kstest::TempDir dir;
    ksproc::Options o;
    // Room for the shell to start both and write their pids under load.
    o.timeoutMs = 2000;
    o.cwd = dir.path();
    auto start = Clock::now();
    auto r = ksproc::run(
        "sleep 600 & echo $! > holder.pid; "
        "sh -c \"trap '' TERM; exec sleep 601\" & echo $! > stubborn.pid; "
        "wait",
        o);
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.timedOut);
    for (const char* name : {"holder.pid", "stubborn.pid"}) {
        SCOPED_TRACE(name);
        int pid = readPid(dir.at(name));
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(goneSoon(pid));
    }
}

// A child that closes its outputs but keeps running is waited for, then killed.
TEST(ProcTimeout, ClosedOutputsStillLimited) {
    ksproc::Options o;
    o.timeoutMs = 500;
    auto start = Clock::now();
    auto r = ksproc::run("echo out; exec >&- 2>&-; sleep 60", o);
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.timedOut);
}

// ---------------------------------------------------------------- output cap

TEST(ProcRun, OutputCapKeepsTheHeadOrTheTail) {
    const std::string all = kstest::shOut("seq 1 20000");
    ASSERT_GT(all.size(), 100000u);
    struct Case {
        const char* name;
        size_t cap;
        bool tail;
        std::string expected;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"no cap", 0, false, all, false},
        {"head", 10, false, all.substr(0, 10), true},
        {"tail", 10, true, all.substr(all.size() - 10), true},
        {"large tail", 50000, true, all.substr(all.size() - 50000), true},
        {"cap of exactly the size", all.size(), false, all, false},
        {"tail cap of exactly the size", all.size(), true, all, false},
        {"cap beyond the size", all.size() + 1, true, all, false},
    };
    for (const auto& c : cases) {
        for (bool onErr : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (onErr ? " (stderr)" : " (stdout)"));
            ksproc::Options o;
            o.out = o.err = {c.cap, c.tail ? ksproc::OverCap::KeepTail : ksproc::OverCap::KeepHead};
            auto r = ksproc::run(onErr ? "seq 1 20000 >&2" : "seq 1 20000", o);
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(onErr ? r.err : r.out, c.expected);
            EXPECT_EQ(onErr ? r.errCut : r.outCut, c.cut);
            EXPECT_FALSE(onErr ? r.outCut : r.errCut);
        }
    }
}

TEST(ProcRun, OutputCapStillDrainsTheChild) {
    // 8 MB is far beyond a pipe's buffer: a child whose output is no longer
    // read would block for ever and meet the time limit.
    ksproc::Options o;
    o.out = {16, ksproc::OverCap::KeepHead};
    o.timeoutMs = 60000;
    auto r = ksproc::run("head -c 8000000 /dev/zero | tr '\\0' a; echo done >&2", o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, std::string(16, 'a'));
    EXPECT_TRUE(r.outCut);
    EXPECT_EQ(r.err, "done\n");
}

// Without caps of its own, a run keeps its data up to kRunOutputCap and the
// last kRunErrorTail bytes of its error text.
TEST(ProcRun, EveryRunIsBoundedByDefault) {
    ksproc::Options o;
    o.timeoutMs = 60000;
    const size_t tail = ksproc::kRunErrorTail;
    auto r = ksproc::run("head -c " + std::to_string(3 * tail) + " /dev/zero | tr '\\0' a >&2; printf end >&2", o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.size(), tail);
    EXPECT_EQ(r.err.substr(tail - 4), "aend");
    EXPECT_TRUE(r.errCut);
    EXPECT_EQ(o.out.bytes, ksproc::kRunOutputCap);
    EXPECT_EQ(o.out.over, ksproc::OverCap::Stop);
}

// Past a Stop cap the child is ended at once, not at its time limit and
// not after it has printed everything: an endless writer ends the run.
TEST(ProcRun, StopCapEndsTheChild) {
    struct Case {
        const char* name;
        const char* command;
        bool onErr;
    } cases[] = {
        {"endless output", "yes", false},
        {"endless error output", "yes >&2", true},
        {"a child that ignores SIGTERM", "trap '' TERM; yes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ksproc::Options o;
        o.timeoutMs = 600000;
        o.out = o.err = {1000, ksproc::OverCap::Stop};
        auto r = ksproc::run(c.command, o);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.stoppedAtCap);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1);
        const std::string& kept = c.onErr ? r.err : r.out;
        EXPECT_EQ(kept.size(), 1000u);
        EXPECT_EQ(kept.substr(0, 4), "y\ny\n");
        EXPECT_TRUE(c.onErr ? r.errCut : r.outCut);
    }
    // Exactly the cap is not past it.
    ksproc::Options o;
    o.out = {4, ksproc::OverCap::Stop};
    auto r = ksproc::run("printf abcd", o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.stoppedAtCap);
    EXPECT_EQ(r.out, "abcd");
}

// The answer comes from the child's own exit: a process that left the
// child's group and keeps its outputs open holds neither the answer nor
// its exit code, and is no time-out.
#define WAIT_FOR_PID "while [ ! -s bg.pid ]; do sleep 0.01; done; "
TEST(ProcRun, AnEscapedProcessHoldingThePipeDoesNotHoldTheAnswer) {
    kstest::TempDir dir;
    struct Case {
        const char* name;
        const char* command;
        int exitCode;
    } cases[] = {
        // Each waits until the process has left its group (it writes its
        // pid only then), so that the leader's exit is not the race.
        {"setsid", "setsid sh -c 'echo $$ > bg.pid; exec sleep 120' & " WAIT_FOR_PID "echo hi; echo warn >&2", 0},
        {"a job of its own", "bash -c '(set -m; sleep 120 & echo $! > bg.pid)'; echo hi; echo warn >&2; exit 3", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ksproc::Options o;
        o.cwd = dir.path();
        o.timeoutMs = 60000;
        auto r = ksproc::run(c.command, o);
        const int bg = readPid(dir.at("bg.pid"));
        EXPECT_GT(bg, 0);
        EXPECT_TRUE(alive(bg)) << "the escaped process is not ours to end";
        if (bg > 0) ::kill(bg, SIGKILL);
        ::unlink(dir.at("bg.pid").c_str());
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, "hi\n");
        EXPECT_EQ(r.err, "warn\n");
    }
}

// ---------------------------------------------------------------- shutdown

TEST(ProcShutdown, TerminateAllEndsRunningAndRefusesNew) {
    struct Resume {
        ~Resume() { ksproc::resumeRuns(); }
    } resumeOnExit;
    kstest::TempDir dir;
    ksproc::Result running;
    std::thread t([&] {
        ksproc::Options o;
        o.cwd = dir.path();
        o.timeoutMs = 120000;
        running = ksproc::run("sleep 600 & echo $! > child.pid; wait", o);
    });
    kstest::eventually([&] { return readPid(dir.at("child.pid")) > 0; });
    const int grandchild = readPid(dir.at("child.pid"));
    ASSERT_GT(grandchild, 0);

    auto start = Clock::now();
    ksproc::terminateAll();
    ksproc::terminateAll();  // repeatable
    t.join();
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_TRUE(running.ok);
    EXPECT_EQ(running.exitCode, 1);
    EXPECT_FALSE(running.timedOut);
    EXPECT_TRUE(goneSoon(grandchild));

    EXPECT_TRUE(running.interrupted);
    EXPECT_TRUE(ksproc::terminating());
    auto refused = ksproc::run("echo no");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.err, ksproc::kShuttingDownError);
    EXPECT_EQ(refused.out, "");
    // A clean-up still runs, and is not ended by the stop.
    ksproc::Options cleanup;
    cleanup.cleanup = true;
    auto tidy = ksproc::run("sleep 0.3; echo tidied", cleanup);
    EXPECT_TRUE(tidy.ok);
    EXPECT_EQ(tidy.exitCode, 0);
    EXPECT_EQ(tidy.out, "tidied\n");

    ksproc::resumeRuns();
    EXPECT_FALSE(ksproc::terminating());
    auto again = ksproc::run("echo yes");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.out, "yes\n");
    // The wake-up from the earlier stop does not cut later runs short.
    ksproc::Options o;
    o.timeoutMs = 10000;
    again = ksproc::run("sleep 0.3; echo slept", o);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "slept\n");
}

// A change that a cut would leave half done runs on when shutdown begins
// while it runs, up to the bound, then is ended as any other; one that has
// not started yet is refused, so nothing new begins.
TEST(ProcShutdown, AChangeRunningAtShutdownFinishesWithinTheBound) {
    struct Restore {
        ~Restore() {
            ksproc::resumeRuns();
            ksproc::setShutdownWriteBoundMs(0);
        }
    } restore;
    EXPECT_EQ(ksproc::shutdownWriteBoundMs(), ksproc::kShutdownWriteBoundMs);
    kstest::TempDir dir;
    const std::string started = dir.at("started"), go = dir.at("go");
    // Runs until told, then writes; the plain run beside it is ended.
    const std::string change = "echo > " + ksproc::quote(started) + "; while ! test -e " + ksproc::quote(go) +
                               "; do sleep 0.01; done; echo written";
    ksproc::Options marked;
    marked.finishAtShutdown = true;
    ksproc::Result finished, plain;
    std::atomic<bool> changeDone{false};
    std::thread runs([&] {
        finished = ksproc::run(change, marked);
        changeDone = true;
    });
    std::thread other([&] { plain = ksproc::run("sleep 30"); });
    ASSERT_TRUE(kstest::eventually([&] { return kstest::sh("test -e " + ksproc::quote(started)) == 0; }));
    ksproc::terminateAll();
    other.join();
    EXPECT_TRUE(plain.interrupted);
    // The change is still running, well after the plain run was ended.
    EXPECT_TRUE(kstest::staysFalse([&] { return changeDone.load(); }));
    kstest::sh("touch " + ksproc::quote(go));
    runs.join();
    EXPECT_FALSE(finished.interrupted);
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_EQ(finished.out, "written\n");
    // Not started before the shutdown: refused.
    const ksproc::Result late = ksproc::run("echo no", marked);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.err, ksproc::kShuttingDownError);

    // Past its bound, a change is ended as any run is.
    ksproc::resumeRuns();
    ksproc::setShutdownWriteBoundMs(300);
    ::unlink(started.c_str());
    ::unlink(go.c_str());
    runs = std::thread([&] { finished = ksproc::run(change, marked); });
    ASSERT_TRUE(kstest::eventually([&] { return kstest::sh("test -e " + ksproc::quote(started)) == 0; }));
    const auto start = Clock::now();
    ksproc::terminateAll();
    runs.join();
    EXPECT_TRUE(finished.interrupted);
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_GE(secondsSince(start), 0.3);
    EXPECT_LT(secondsSince(start), 20.0);
}

// A long-lived child that ignores the end of its input and SIGTERM, with
// long periods of its own: once the program shuts down, the rest of its stop
// is the shutdown's one shared grace, whether the stop was already under way
// (in its input's grace) or begins during the shutdown.
TEST(ProcShutdown, StopsTakeTheSharedGraceOnceShuttingDown) {
    struct Resume {
        ~Resume() { ksproc::resumeRuns(); }
    } resumeOnExit;
    const ksproc::StopPeriods ownPeriods{10000, 10000, 2000};
    for (bool underWay : {true, false}) {
        SCOPED_TRACE(underWay ? "a stop under way" : "a stop during the shutdown");
        ksproc::resumeRuns();
        kstest::TempDir dir;
        ksproc::PipedChild child;
        std::string error;
        ASSERT_TRUE(child.start("trap '' TERM; echo ready > ready; cat > /dev/null; echo eof > eof; "
                                "while :; do sleep 1; done",
                                dir.path(), {}, true, ownPeriods, {}, error))
            << error;
        ASSERT_TRUE(kstest::eventually([&] { return !kstest::readFile(dir.at("ready")).empty(); }));
        const int pid = child.pid();
        const auto start = Clock::now();
        std::thread stop;
        if (underWay) {
            stop = std::thread([&] { child.stop(); });
            // Its input is closed: the stop waits in the input's grace.
            ASSERT_TRUE(kstest::eventually([&] { return !kstest::readFile(dir.at("eof")).empty(); }));
        }
        ksproc::terminateAll();
        if (underWay)
            stop.join();
        else
            child.stop();
        // Its own periods alone are 20 s.
        EXPECT_LT(secondsSince(start), 10.0);
        EXPECT_FALSE(ksproc::processExists(pid));
    }
}

// ---------------------------------------------------------------- spawnPiped and waitFor

TEST(ProcSpawn, DescriptorsAndNoStdin) {
    ksproc::Child c;
    std::string error;
    ASSERT_TRUE(ksproc::spawnPiped("cat; echo $KS_SPAWN", "", {{"KS_SPAWN", "v"}}, false, c, error)) << error;
    EXPECT_GT(c.pid, 0);
    EXPECT_FALSE(c.stdinFd);
    for (int fd : {c.stdoutFd.get(), c.stderrFd.get()}) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(c.stdoutFd.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    EXPECT_EQ(out, "v\n");
    bool exited = false;
    EXPECT_EQ(ksproc::waitFor(c.pid, 0, exited), 0);
    EXPECT_TRUE(exited);
}

TEST(ProcSpawn, StdinPipeAndGroupSignal) {
    ksproc::Child c;
    std::string error;
    ASSERT_TRUE(ksproc::spawnPiped("read line; echo got $line; sleep 600", "", {}, true, c, error)) << error;
    ASSERT_TRUE(c.stdinFd);
    EXPECT_TRUE(fcntl(c.stdinFd.get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(c.stdinFd.get(), "hello\n", 6), 6);
    char buf[64] = {};
    std::string out;
    while (out.find('\n') == std::string::npos) {
        ssize_t n = read(c.stdoutFd.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        out.append(buf, size_t(n));
    }
    EXPECT_EQ(out, "got hello\n");

    bool exited = true;
    EXPECT_EQ(ksproc::waitFor(c.pid, 100, exited), -1);
    EXPECT_FALSE(exited);
    // The caller stops it through its process group, whose id is its pid.
    ASSERT_EQ(kill(-c.pid, SIGKILL), 0);
    EXPECT_EQ(ksproc::waitFor(c.pid, kstest::kWaitMs, exited), 128 + SIGKILL);
    EXPECT_TRUE(exited);
}

TEST(ProcSpawn, WaitForNonChild) {
    bool exited = false;
    EXPECT_EQ(ksproc::waitFor(1, 100, exited), -1);
    EXPECT_TRUE(exited);
    exited = false;
    EXPECT_EQ(ksproc::waitFor(1, 0, exited), -1);
    EXPECT_TRUE(exited);
}

// ---------------------------------------------------------------- descriptors and lines

TEST(ProcUniqueFd, OwnsMovesAndResets) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int r = fds[0], w = fds[1];
    {
        ksproc::UniqueFd a(r);
        ksproc::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), r);

        ksproc::UniqueFd c(w);
        c = std::move(b);  // closes the write end c held
        EXPECT_FALSE(isOpen(w));
        EXPECT_EQ(c.get(), r);
        auto& self = c;
        c = std::move(self);  // moving onto itself keeps it
        EXPECT_EQ(c.get(), r);
        EXPECT_TRUE(isOpen(r));

        c.reset(r);  // the same number again: still owned, not closed
        EXPECT_TRUE(isOpen(r));
        const int kept = c.release();
        EXPECT_EQ(kept, r);
        EXPECT_FALSE(c);
        c.reset(kept);
    }
    EXPECT_FALSE(isOpen(r));  // the destructor closed it
}

TEST(ProcWriteAll, FullNonBlockingPipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ksproc::UniqueFd r(fds[0]), w(fds[1]);
    // Fill the pipe so that the first write already meets EAGAIN.
    std::string filler(4096, 'f');
    size_t queued = 0;
    for (ssize_t n; (n = write(w.get(), filler.data(), filler.size())) > 0;) queued += size_t(n);
    ASSERT_EQ(errno, EAGAIN);

    std::string text;
    for (int i = 0; text.size() < 1000000; ++i) text += std::to_string(i) + ",";
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        for (;;) {
            ssize_t n = read(r.get(), buf, sizeof buf);
            if (n > 0) {
                got.append(buf, size_t(n));
            } else if (n == 0) {
                break;
            } else {
                pollfd pfd{r.get(), POLLIN, 0};
                poll(&pfd, 1, 1000);
            }
        }
    });
    EXPECT_TRUE(ksproc::writeAll(w.get(), text));
    w.reset();
    reader.join();
    ASSERT_EQ(got.size(), queued + text.size());
    EXPECT_EQ(got.substr(queued), text);
}

TEST(ProcWriteAll, ClosedReaderFails) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ksproc::UniqueFd w(fds[1]);
    close(fds[0]);
    bool ok = true;
    // SIGPIPE blocked on this thread only, as the callers do; a pending one
    // ends with the thread.
    std::thread([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        ok = ksproc::writeAll(w.get(), std::string(100000, 'x'));
    }).join();
    EXPECT_FALSE(ok);
}

// Every way of cutting the input into two or three chunks gives the same
// lines: CRLF split between chunks, empty lines, a last line without an end.
TEST(ProcLineSplitter, ChunkBoundaries) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"plain", "one\ntwo\n", {"one", "two"}},
        {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
        {"empty lines", "\n\r\n\nx\n", {"", "", "", "x"}},
        {"unterminated last", "one\ntwo", {"one", "two"}},
        {"unterminated last with cr", "one\r\ntwo\r", {"one", "two"}},
        {"lone cr inside", "a\rb\n", {"a\rb"}},
        {"only an unterminated line", "abc", {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.input.size();
        for (size_t i = 0; i <= n; ++i) {
            for (size_t j = i; j <= n; ++j) {
                ksproc::LineSplitter splitter;
                std::vector<std::string> got;
                auto onLine = [&](std::string line) { got.push_back(std::move(line)); };
                splitter.feed(c.input.data(), i, onLine);
                splitter.feed(c.input.data() + i, j - i, onLine);
                splitter.feed(c.input.data() + j, n - j, onLine);
                splitter.finish(onLine);
                EXPECT_EQ(got, c.lines) << "cut at " << i << " and " << j;
                EXPECT_EQ(splitter.pendingSize(), 0u);
            }
        }
    }
}

TEST(ProcLineSplitter, LongLineInSmallChunks) {
    std::string line(200000, 'x');
    std::string input = line + "\r\n" + line;
    ksproc::LineSplitter splitter;
    std::vector<std::string> got;
    auto onLine = [&](std::string l) { got.push_back(std::move(l)); };
    for (size_t i = 0; i < input.size(); i += 7) splitter.feed(input.data() + i, std::min<size_t>(7, input.size() - i), onLine);
    EXPECT_EQ(got.size(), 1u);
    splitter.finish(onLine);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], line);
    EXPECT_EQ(got[1], line);
}

TEST(ProcReadLines, HandsOverTheLastLineAtEof) {
    ksproc::Child c;
    std::string error;
    ASSERT_TRUE(ksproc::spawnPiped("printf 'one\\r\\ntwo\\n\\nthree'", "", {}, false, c, error)) << error;
    std::vector<std::string> got;
    ksproc::readLines(c.stdoutFd.get(), [&](std::string line) { got.push_back(std::move(line)); });
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(ksproc::reap(c.pid), 0);
}

// ---------------------------------------------------------------- exit watches and group stops

TEST(ProcExitWatch, ChildReapedByAnotherThread) {
    ksproc::Child c;
    std::string error;
    ASSERT_TRUE(ksproc::spawnPiped("echo up; exec sleep 600", "", {}, false, c, error)) << error;
    ASSERT_EQ(firstLine(c.stdoutFd.get()), "up");
    ksproc::ExitWatch watch(c.pid);
    EXPECT_EQ(watch.pid(), c.pid);
    EXPECT_FALSE(watch.ended());
    EXPECT_FALSE(watch.wait(50));

    int code = 0;
    std::thread waiter([&] { code = ksproc::reap(c.pid); });
    ASSERT_EQ(kill(c.pid, SIGKILL), 0);
    EXPECT_TRUE(watch.wait(kstest::kWaitMs));
    waiter.join();
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_TRUE(watch.ended());  // still ended once the pid is gone

    // Opened after the reap, or on a process that is not our child: nothing to watch.
    ksproc::ExitWatch late(c.pid);
    EXPECT_EQ(late.pid(), -1);
    EXPECT_TRUE(late.ended());
    ksproc::ExitWatch notOurs(1);
    EXPECT_EQ(notOurs.pid(), -1);
    EXPECT_EQ(ksproc::reap(c.pid), -1);
}

// The leader stays a zombie until its owner reaps it: that is not a live
// member, so a stop does not wait for it.
TEST(ProcStopGroup, ZombieLeaderIsNotALiveMember) {
    ksproc::Child c;
    std::string error;
    ASSERT_TRUE(ksproc::spawnPiped("exit 3", "", {}, false, c, error)) << error;
    ksproc::ExitWatch watch(c.pid);
    ASSERT_TRUE(watch.wait(kstest::kWaitMs));
    EXPECT_TRUE(kill(-c.pid, 0) == 0);  // the zombie keeps the group
    EXPECT_FALSE(ksproc::detail::groupAlive(c.pid));
    EXPECT_TRUE(ksproc::stopGroup(watch, SIGTERM, 60000));
    EXPECT_EQ(ksproc::reap(c.pid), 3);
}

TEST(ProcStopGroup, ChildIgnoringTerm) {
    ksproc::Child c;
    std::string error;
    ASSERT_TRUE(ksproc::spawnPiped("trap '' TERM; echo up; while :; do sleep 1; done", "", {}, false, c, error))
        << error;
    ASSERT_EQ(firstLine(c.stdoutFd.get()), "up");
    ksproc::ExitWatch watch(c.pid);
    EXPECT_TRUE(ksproc::stopGroup(watch, SIGTERM, 200, 10000));
    EXPECT_TRUE(liveGroupMembers(c.pid).empty());
    EXPECT_EQ(ksproc::reap(c.pid), 128 + SIGKILL);
}

// The leader ends on SIGTERM at once; a grandchild in its group ignores it
// and would outlive it without the SIGKILL to the group.
TEST(ProcStopGroup, GrandchildOutlivingItsParent) {
    ksproc::Child c;
    std::string error;
    ASSERT_TRUE(ksproc::spawnPiped("(trap '' TERM; while :; do sleep 1; done) & echo $!; wait", "", {}, false, c,
                                   error))
        << error;
    const int grandchild = atoi(firstLine(c.stdoutFd.get()).c_str());
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(liveGroupMembers(c.pid).count(grandchild));

    ksproc::ExitWatch watch(c.pid);
    EXPECT_TRUE(ksproc::stopGroup(watch, SIGTERM, 300, 10000));
    EXPECT_TRUE(liveGroupMembers(c.pid).empty());
    EXPECT_FALSE(alive(grandchild));
    EXPECT_EQ(ksproc::reap(c.pid), 128 + SIGTERM);
}

TEST(ProcStopGroup, StopAndReapGivesTheExitCode) {
    ksproc::Child c;
    std::string error;
    ASSERT_TRUE(ksproc::spawnPiped("trap 'exit 7' TERM; echo up; while :; do sleep 1; done", "", {}, false, c, error))
        << error;
    ASSERT_EQ(firstLine(c.stdoutFd.get()), "up");
    EXPECT_EQ(ksproc::stopAndReap(c.pid, SIGTERM, 10000), 7);
    EXPECT_TRUE(liveGroupMembers(c.pid).empty());
}
