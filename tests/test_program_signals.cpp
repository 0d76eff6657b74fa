// The real program ended by a signal, as a desktop log-out or a service
// manager does: SIGTERM (and SIGINT, SIGHUP) take the orderly way out, so
// the Claude agent, a language server and its own child, and a terminal
// with a job all end with it.
#include "eventually.h"
#include "fake_claude.h"
#include "fake_lsp.h"
#include "fixture.h"
#include "http_client.h"
#include "json.h"
#include "proc.h"
#include "process_tree.h"
#include "program_layout.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The result of gtk_init_check is kept in a static, so GTK is tried at most once per process; -1
// means not yet tried.
bool haveDisplay() {
    static int state = -1;
    if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return state == 1;
}

TEST(ProgramSignals, EachSignalEndsTheProgramAndEveryChild) {
    // With no display the test fails when CI is "true" and is skipped anywhere else.
    if (!haveDisplay()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "no display under CI";
        GTEST_SKIP() << "no display";
    }
    kstest::adoptOrphans();
    // Each signal gets a fresh layout, fake agent and fake server, so one run's children cannot
    // satisfy the next run's checks.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        kstest::ProgramLayout l("<!doctype html><html><body>page</body></html>");
        const std::string proj = l.t.mkdir("proj");
        kstest::FakeClaude claude(kstest::FakeClaude::Mode::IgnoreEof);
        const std::string lspChild = l.t.at("lsp-child.pid");
        ksjson::Json settings = ksjson::Json::object();
        settings.set("claudeCommand", claude.program());
        ksjson::Json servers = ksjson::Json::object();
        // The fake server is started in "fork" mode with the path lspChild; that file turning
        // non-empty, awaited below, is the sign its own child is up.
        servers.set("fake", kstest::fakeLspCommand("fork", {lspChild}));
        settings.set("languageServers", servers);
        ksjson::Json root = ksjson::Json::object();
        root.set("name", "proj");
        root.set("path", proj);
        ksjson::Json roots = ksjson::Json::array();
        roots.push(root);
        settings.set("roots", roots);
        l.t.mkdir("config/kestrova");
        // The settings name the fake agent, the fake server and the single root "proj"; the
        // program reads them from config/kestrova/kestrova.json in the layout.
        l.t.write("config/kestrova/kestrova.json", settings.dump());

        ksproc::Child child;
        std::string err;
        // exec makes the shell become the program, so pid is the program itself and the signal
        // sent later reaches it directly.
        ASSERT_TRUE(ksproc::spawnPiped("exec " + ksproc::quote(l.program) + " >/dev/null 2>&1", l.t.path(), l.env,
                                       false, child, err))
            << err;
        const int pid = child.pid;
        int status = 0;
        bool reaped = false;
        // reaped latches on the first successful WNOHANG wait, which keeps that status; a later
        // waitpid on the same pid would find no child.
        auto reap = [&] {
            if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
            return reaped;
        };
        // Waits up to 60 s for the session file but stops as soon as the program exits, so a crash
        // at start is reported with its status instead of as a timeout.
        ASSERT_TRUE(kstest::eventually([&] { return !kstest::readFile(l.sessionFile()).empty() || reap(); }, 60000));
        ASSERT_FALSE(reaped) << "the program ended early with status " << status;
        int port = 0;
        char token[64] = {0};
        // %48s caps the token at 48 characters, which fits the zeroed 64-byte buffer with its
        // terminator.
        ASSERT_EQ(std::sscanf(kstest::readFile(l.sessionFile()).c_str(), "http://127.0.0.1:%d/?token=%48s", &port,
                              token),
                  2);
        const std::map<std::string, std::string> auth = {{"x-kestrova-token", token}};
        auto post = [&](const std::string& path, const std::string& body) {
            return kstest::httpRequest(port, "POST", path, body, auth);
        };

        // The agent, the language server and a shell terminal are all started before the signal,
        // so every kind of child must be ended by it.
        EXPECT_EQ(post("/api/agent/start", "").status, 200);
        EXPECT_EQ(post("/api/lsp/start", "{\"server\":\"fake\"}").status, 200);
        const kstest::HttpReply term = post("/api/terminal/create", "{\"kind\":\"shell\"}");
        EXPECT_EQ(term.status, 200) << term.body;
        const std::string termId = ksjson::Json::parse(term.body)["id"].asString();
        EXPECT_EQ(post("/api/terminal/input", "{\"id\":\"" + termId + "\",\"data\":\"sleep 1000 &\\n\"}").status, 200);
        // Waits until the agent has a pid and the server's child has written its pid.
        ASSERT_TRUE(kstest::eventually([&] { return claude.pid() > 0 && !kstest::readFile(lspChild).empty(); }));

        // Bounds for a busy machine; the time it takes is measured in bench/.
        ::kill(pid, sig);
        // The program must exit within 20 s, then every descendant must be gone within another 20
        // s; on failure the children of this test process are listed.
        EXPECT_TRUE(kstest::eventually(reap, 20000)) << "still running 20 s after the signal";
        const bool allGone = kstest::eventually([] { return kstest::livingDescendants().empty(); }, 20000);
        EXPECT_TRUE(allGone) << kstest::shOut("ps -o pid,pgid,args --ppid " + std::to_string(::getpid()));
        // A program still running gets SIGKILL sent to its whole group and is waited for; one that
        // ended must have exited with status 0, not been killed by the signal.
        if (!reaped) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        kstest::killChildren();
    }
}

}  // namespace
