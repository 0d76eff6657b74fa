// Pseudo-terminals and shell integration: real children under a real pty,
// output as valid UTF-8 chunks, exit codes, the environment, the window size,
// and how terminals end (no process of their sessions left behind).
#include "terminal.h"

#include <gtest/gtest.h>

#include <future>

#include "eventually.h"
#include "fixture.h"
#include "temp_home.h"
#include "util.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <thread>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using kstest::eventually;
using kstest::TempDir;

namespace {

// Everything the callbacks of one manager saw, per terminal id.
struct Seen {
    std::mutex mutex;  // guards the members below
    std::map<std::string, std::vector<std::string>> chunks;
    std::map<std::string, std::vector<int>> exits;

    std::string output(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (auto& c : chunks[id]) all += c;
        return all;
    }
    std::vector<std::string> pieces(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        return chunks[id];
    }
    std::vector<int> exitCodes(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        return exits[id];
    }
    bool has(const std::string& id, const std::string& text) { return output(id).find(text) != std::string::npos; }
};

// A script as one command line (the terminal runs "exec " + the line).
std::string script(const std::string& text) { return "sh -c " + ksproc::quote(text); }

std::string start(ksterm::Manager& m, Seen& seen, const std::string& command, ksterm::SpawnOptions o = {}) {
    o.command = command;
    std::string error;
    m.onOutput = [&seen](const std::string& id, const std::string& chunk) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.chunks[id].push_back(chunk);
    };
    m.onExit = [&seen](const std::string& id, int code) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.exits[id].push_back(code);
    };
    std::string id = m.create(o, error);
    EXPECT_FALSE(id.empty()) << error;
    return id;
}

// Every live (not zombie) process below ours, children of children included.
std::set<int> descendants() {
    std::map<int, std::vector<int>> kids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return {};
    while (dirent* e = ::readdir(dir)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = kstest::readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + paren + 2, "%c %d", &state, &ppid) == 2 && state != 'Z')
            kids[ppid].push_back(pid);
    }
    ::closedir(dir);
    std::set<int> out;
    std::vector<int> todo = {int(::getpid())};
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        for (int k : kids[p])
            if (out.insert(k).second) todo.push_back(k);
    }
    return out;
}

bool noDescendants() { return descendants().empty(); }

}  // namespace

TEST(Terminal, OutputExitCodesAndEnvironment) {
    kstest::EnvGuard env;
    env.set("TERM", "dumb");
    env.set("COLORTERM", "no");
    env.set("KS_TEST_OVERRIDE", "inherited");
    ksterm::Manager m;
    Seen seen;

    ksterm::SpawnOptions o;
    o.env = {{"KS_TEST_OVERRIDE", "given"}};
    std::string id = start(m, seen, script("env; exit 3"), o);
    EXPECT_EQ(id, "term1");
    ASSERT_TRUE(eventually([&] { return !seen.exitCodes(id).empty(); }));
    EXPECT_EQ(seen.exitCodes(id), std::vector<int>{3});
    const std::string out = seen.output(id);
    for (const char* line : {"TERM=xterm-256color\r\n", "COLORTERM=truecolor\r\n", "TERM_PROGRAM=Kestrova\r\n",
                             "KS_TEST_OVERRIDE=given\r\n"}) {
        SCOPED_TRACE(line);
        size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "given twice";
    }
    EXPECT_EQ(out.find("TERM=dumb"), std::string::npos);
    EXPECT_EQ(out.find("=inherited"), std::string::npos);

    // Exit codes: normal, killed by a signal, a command that is not found.
    struct Case {
        const char* command;
        int code;
    };
    for (const Case& c : {Case{"kill -KILL $$", 137}, Case{"kill -HUP $$", 129}, Case{"no-such-program-here", 127}}) {
        SCOPED_TRACE(c.command);
        std::string tid = start(m, seen, c.command);
        ASSERT_TRUE(eventually([&] { return !seen.exitCodes(tid).empty(); }));
        EXPECT_EQ(seen.exitCodes(tid), std::vector<int>{c.code});
    }
    EXPECT_EQ(m.list().size(), 4u);  // exited terminals stay until killed
    EXPECT_TRUE(m.kill(id));
    EXPECT_FALSE(m.kill(id));
    EXPECT_EQ(seen.exitCodes(id).size(), 1u) << "an exited terminal reports no second exit";
    m.killAll();
    m.killAll();
    EXPECT_TRUE(m.list().empty());
    EXPECT_EQ(start(m, seen, "true"), "term5") << "ids are never reused";
    m.killAll();
}

TEST(Terminal, WorkingFolderAndWindowSize) {
    TempDir dir;
    kstest::EnvGuard env;
    env.set("HOME", dir.path().c_str());
    ksterm::Manager m;
    Seen seen;
    struct Case {
        std::string cwd;
        int cols, rows;
        std::string expected;  // pwd, then stty size
    };
    const std::vector<Case> cases = {
        {dir.mkdir("work"), 80, 24, dir.at("work") + "\r\n24 80\r\n"},
        {dir.at("missing"), 1, -5, dir.path() + "\r\n2 2\r\n"},  // home instead, sides at least 2
        {"", 100000, 0, std::string() + "\r\n2 65535\r\n"},      // "": our folder
    };
    char here[4096];
    ASSERT_TRUE(::getcwd(here, sizeof here));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cwd);
        ksterm::SpawnOptions o;
        o.cwd = c.cwd;
        o.cols = c.cols;
        o.rows = c.rows;
        std::string id = start(m, seen, script("pwd; stty size"), o);
        ASSERT_TRUE(eventually([&] { return !seen.exitCodes(id).empty(); }));
        std::string expected = c.cwd.empty() ? std::string(here) + c.expected : c.expected;
        EXPECT_EQ(seen.output(id), expected);
    }

    // Resizing a running terminal, with the same lower bound.
    std::string id = start(m, seen, script("stty -echo; read x; stty size; read x; stty size"));
    EXPECT_TRUE(m.resize(id, 91, 33));
    EXPECT_TRUE(m.write(id, "\n"));
    ASSERT_TRUE(eventually([&] { return seen.has(id, "33 91\r\n"); }));
    EXPECT_TRUE(m.resize(id, 0, 1));
    EXPECT_TRUE(m.write(id, "\n"));
    ASSERT_TRUE(eventually([&] { return seen.has(id, "2 2\r\n"); }));
    EXPECT_FALSE(m.resize("term999", 80, 24));
    EXPECT_FALSE(m.write("term999", "x"));
    m.killAll();
}

// A terminal that cannot start says why, and takes no id away from others
// beyond its own.
TEST(Terminal, StartFailuresNameTheReason) {
    TempDir dir;
    kstest::EnvGuard env;
    env.set("HOME", dir.at("no-home"));
    ksterm::Manager m;
    struct Case {
        std::string cwd;
        std::string command;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "true " + std::string(200000, 'x'), "could not create a terminal: the command line is too long"},
        {dir.at("missing"), "true",
         "could not create a terminal: cannot enter the working folder " + dir.at("missing") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ksterm::SpawnOptions o;
        o.command = c.command;
        o.cwd = c.cwd;
        std::string error;
        EXPECT_EQ(m.create(o, error), "");
        EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(m.list().empty());
    EXPECT_TRUE(noDescendants());
}

TEST(Terminal, OutputIsValidUtf8AndNeverSplitsACharacter) {
    ksterm::Manager m;
    Seen seen;
    // The first two bytes of U+20AC, then (after our input) the third.
    std::string id = start(m, seen, script("stty -echo; printf 'A\\342\\202'; read x; printf '\\254B|'; read x"));
    ASSERT_TRUE(eventually([&] { return seen.output(id) == "A"; }));
    m.write(id, "\n");
    ASSERT_TRUE(eventually([&] { return seen.has(id, "|"); }));
    EXPECT_EQ(seen.output(id), "A\xE2\x82\xAC" "B|");
    for (const std::string& piece : seen.pieces(id)) EXPECT_TRUE(ksutil::isValidUtf8(piece)) << piece;

    // Bytes that are not UTF-8 (a binary file) and a character cut off by the end.
    std::string bin = start(m, seen, script("printf 'x\\377\\376y\\n'; printf 'z\\342\\202'"));
    ASSERT_TRUE(eventually([&] { return !seen.exitCodes(bin).empty(); }));
    EXPECT_EQ(seen.output(bin), "x\xEF\xBF\xBD\xEF\xBF\xBDy\r\nz\xEF\xBF\xBD");
    m.killAll();
}

TEST(Terminal, KillEndsTheWholeSession) {
    ksterm::Manager m;
    Seen seen;
    // A leader and a job in a process group of its own, both deaf to SIGHUP.
    std::string id = start(m, seen,
                           "bash -c 'set -m; (trap \"\" HUP; exec sleep 300) & trap \"\" HUP; echo started; "
                           "exec sleep 301'");
    ASSERT_TRUE(eventually([&] { return seen.has(id, "started"); }));
    const int session = m.get(id)->pid.load();
    ASSERT_TRUE(eventually([&] { return ksterm::sessionMembers(session).size() == 2; }));

    EXPECT_TRUE(m.kill(id));
    // The exit has been reported when kill returns.
    EXPECT_EQ(seen.exitCodes(id), std::vector<int>{137});
    EXPECT_TRUE(ksterm::sessionMembers(session).empty());
    EXPECT_TRUE(noDescendants());

    // A shell that ended while its background process still runs: the exit is
    // reported; killing the terminal ends the process left behind.
    std::string left = start(m, seen, script("trap '' HUP; sleep 302 & echo \"bye $$.\""));
    ASSERT_TRUE(eventually([&] { return !seen.exitCodes(left).empty(); }));
    const std::string said = seen.output(left);
    ASSERT_NE(said.find("bye "), std::string::npos) << said;
    const int leftSession = std::atoi(said.c_str() + said.find("bye ") + 4);  // the shell led the session
    EXPECT_EQ(seen.exitCodes(left), std::vector<int>{0});
    EXPECT_EQ(ksterm::sessionMembers(leftSession).size(), 1u);  // no longer our child, still our session
    EXPECT_TRUE(m.kill(left));
    EXPECT_TRUE(ksterm::sessionMembers(leftSession).empty());
    EXPECT_TRUE(noDescendants());
}

TEST(Terminal, KillAllHangsUpEveryTerminalAtOnce) {
    ksterm::Manager m;
    Seen seen;
    constexpr int kCount = 5;
    std::vector<std::string> ids;
    for (int i = 0; i < kCount; ++i)
        ids.push_back(start(m, seen, script("trap '' HUP; echo ready; while :; do sleep 1; done")));
    for (auto& id : ids) ASSERT_TRUE(eventually([&] { return seen.has(id, "ready"); }));

    // Each ignores SIGHUP, so each needs the full wait before SIGKILL; done
    // one after the other that would be kCount waits.
    const auto t0 = std::chrono::steady_clock::now();
    m.killAll();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 3 * ksterm::kHangUpWaitMs);
    for (auto& id : ids) EXPECT_EQ(seen.exitCodes(id), std::vector<int>{137});
    EXPECT_TRUE(noDescendants());

    // Destroying the manager ends what is left, without telling anyone.
    Seen quiet;
    std::string last;
    {
        ksterm::Manager other;
        last = start(other, quiet, script("echo ready; exec sleep 303"));
        ASSERT_TRUE(eventually([&] { return quiet.has(last, "ready"); }));
    }
    EXPECT_TRUE(quiet.exitCodes(last).empty());
    EXPECT_TRUE(noDescendants());
}

TEST(Terminal, InputReachesTheChildAndAPasteItDoesNotReadWaitsInTheQueue) {
    ksterm::Manager m;
    Seen seen;
    std::string id = start(m, seen, script("stty -echo; read a; echo \"got:$a\"; exec sleep 304"));
    ASSERT_TRUE(m.write(id, "hello \xE2\x82\xAC\n"));
    ASSERT_TRUE(eventually([&] { return seen.has(id, "got:hello \xE2\x82\xAC\r\n"); }));

    // The child reads nothing more: a large paste fills the pty, and the
    // rest waits in the terminal's queue without holding the caller.
    std::shared_ptr<ksterm::Terminal> t = m.get(id);
    auto pasted = std::async(std::launch::async, [&] { return t->write(std::string(1 << 20, 'x')); });
    ASSERT_EQ(pasted.wait_for(std::chrono::milliseconds(kstest::kWaitMs)), std::future_status::ready);
    EXPECT_EQ(pasted.get(), ksproc::InputResult::Queued);
    EXPECT_TRUE(m.kill(id));  // the test still holds a reference: the child ends, the queue with the terminal
    t.reset();  // the last reference: threads joined, master closed
    EXPECT_EQ(seen.exitCodes(id), std::vector<int>{129});
    EXPECT_TRUE(noDescendants());
}

// ---- shell integration ---------------------------------------------------

namespace {

// HOME and XDG_CACHE_HOME in a temporary folder for one test.
struct ShellHome {
    TempDir dir;
    kstest::EnvGuard env;
    ShellHome() {
        env.set("HOME", dir.path().c_str());
        env.set("XDG_CACHE_HOME", dir.at("cache").c_str());
        env.unset("ZDOTDIR");
    }
    std::string folder() const { return dir.at("cache/kestrova/shell"); }
};

int modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

}  // namespace

TEST(ShellIntegration, CommandLinesAndFiles) {
    ShellHome home;
    const std::string folder = home.folder();
    struct Case {
        const char* setting;
        std::string command;
        std::map<std::string, std::string> env;
    };
    const std::vector<Case> cases = {
        {" /bin/bash \t", "/bin/bash --init-file " + ksproc::quote(folder + "/bashrc") + " -i", {}},
        {"bash --login", "bash --login", {}},
        {"/usr/bin/fish", "/usr/bin/fish", {}},
        {"zsh-5.9", "zsh-5.9", {}},
        {"/bin/bash5", "/bin/bash5", {}},
        {"/usr/bin/zsh", "/usr/bin/zsh", {{"ZDOTDIR", folder + "/zsh"}, {"__ks_user_zdotdir", home.dir.path()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ksterm::ShellLaunch launch = ksterm::shellLaunch(c.setting);
        EXPECT_EQ(launch.command, c.command);
        EXPECT_EQ(launch.env, c.env);
    }
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(folder + "/zsh"), 0700);
    EXPECT_EQ(modeOf(folder + "/bashrc"), 0600);
    EXPECT_EQ(kstest::readFile(folder + "/bashrc"),
              "# Written by Kestrova for its terminals; rewritten on every start.\n"
              "if [ -z \"$__ks_loaded\" ]; then\n"
              "  __ks_loaded=1\n"
              "  [ -r /etc/bash.bashrc ] && . /etc/bash.bashrc\n"
              "  [ -r ~/.bashrc ] && . ~/.bashrc\n"
              "  __ks_status() { __ks_code=$?; }\n"
              "  PROMPT_COMMAND=\"__ks_status${PROMPT_COMMAND:+; $PROMPT_COMMAND}\"\n"
              "  PS1='\\[\\e]633;D;${__ks_code}\\a\\e]633;A\\a\\]'\"$PS1\"'\\[\\e]633;B\\a\\]'\n"
              "fi\n");
    EXPECT_EQ(kstest::readFile(folder + "/zsh/.zprofile"),
              "__ks_z=$ZDOTDIR; ZDOTDIR=$__ks_user_zdotdir; [ -r \"$ZDOTDIR/.zprofile\" ] && . "
              "\"$ZDOTDIR/.zprofile\"; ZDOTDIR=$__ks_z\n");
    EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(folder + "/zsh")), ".zlogin\n.zprofile\n.zshenv\n.zshrc\n")
        << "no temporary file is left";

    // ZDOTDIR names the user's folder when set.
    home.env.set("ZDOTDIR", home.dir.mkdir("zdot").c_str());
    EXPECT_EQ(ksterm::shellLaunch("zsh").env.at("__ks_user_zdotdir"), home.dir.at("zdot"));
}

TEST(ShellIntegration, FolderIsPrivateAndNeverShared) {
    ShellHome home;
    // A relative XDG_CACHE_HOME is ignored: the home folder's .cache is used.
    home.env.set("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(ksterm::integrationFolder(), home.dir.at(".cache/kestrova/shell"));

    // A folder others may write is made private; one owned by someone else is
    // not used, and the shell then runs without our files.
    home.env.set("XDG_CACHE_HOME", home.dir.at("cache").c_str());
    home.dir.mkdir("cache/kestrova/shell/zsh");
    ASSERT_EQ(::chmod(home.folder().c_str(), 0777), 0);
    EXPECT_EQ(ksterm::integrationFolder(), home.folder());
    EXPECT_EQ(modeOf(home.folder()) & 022, 0);
    ASSERT_EQ(::chown(home.folder().c_str(), 65534, 65534), 0);
    EXPECT_EQ(ksterm::integrationFolder(), "");
    EXPECT_EQ(ksterm::shellLaunch("/bin/bash").command, "/bin/bash");

    // Without HOME the folder is still one of the user's own, never a shared
    // one (without XDG_CACHE_HOME too: the account's home, which a test
    // does not write).
    home.env.unset("HOME");
    home.env.set("XDG_CACHE_HOME", home.dir.at("cache2").c_str());
    EXPECT_EQ(ksterm::integrationFolder(), home.dir.at("cache2/kestrova/shell"));
    EXPECT_EQ(modeOf(home.dir.at("cache2")), 0700);
}

TEST(ShellIntegration, ChoosingTheShell) {
    TempDir dir;
    kstest::EnvGuard env;
    EXPECT_EQ(ksterm::chooseShell(" my shell "), " my shell ") << "the setting is taken as it is";
    env.set("SHELL", "/usr/bin/zsh");
    EXPECT_EQ(ksterm::chooseShell(""), "/usr/bin/zsh");
    // Not executable: the login shell of the password database, else /bin/bash.
    std::string plain = dir.write("not-a-shell", "echo\n");
    env.set("SHELL", plain.c_str());
    std::string chosen = ksterm::chooseShell("");
    EXPECT_NE(chosen, plain);
    EXPECT_EQ(::access(chosen.c_str(), X_OK), 0) << chosen;
    env.unset("SHELL");
    EXPECT_EQ(ksterm::chooseShell(""), chosen);
}
