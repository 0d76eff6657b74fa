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
#include "lsp.h"
#include "proc.h"
#include "process_tree.h"
#include "program_layout.h"
#include "running_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using kstest::RunningProgram;
using kstest::skipWithoutDisplay;

TEST(ProgramSignals, EachSignalEndsTheProgramAndEveryChild) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::adoptOrphans();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        kstest::ProgramLayout l("<!doctype html><html><body>page</body></html>");
        const std::string proj = l.t.mkdir("proj");
        kstest::FakeClaude claude(kstest::FakeClaude::Mode::IgnoreEof);
        const std::string lspChild = l.t.at("lsp-child.pid");
        ksjson::Json settings = kstest::programSettings(proj, claude.program());
        ksjson::Json servers = ksjson::Json::object();
        servers.set("fake", kstest::fakeLspCommand("fork", {lspChild}));
        settings.set("languageServers", servers);

        RunningProgram p(l, settings);
        const std::string failed = p.start();
        ASSERT_EQ(failed, "");
        EXPECT_EQ(p.post("/api/agent/start", "").status, 200);
        EXPECT_EQ(p.post("/api/lsp/start", "{\"server\":\"fake\"}").status, 200);
        const kstest::HttpReply term = p.post("/api/terminal/create", "{\"kind\":\"shell\"}");
        EXPECT_EQ(term.status, 200) << term.body;
        const std::string termId = ksjson::Json::parse(term.body)["id"].asString();
        EXPECT_EQ(p.post("/api/terminal/input", "{\"id\":\"" + termId + "\",\"data\":\"sleep 1000 &\\n\"}").status,
                  200);
        ASSERT_TRUE(kstest::eventually([&] { return claude.pid() > 0 && !kstest::readFile(lspChild).empty(); }));

        p.endBy(sig);
    }
}

// Children that ignore what they are asked to end by (twenty language
// servers and the Claude session ignore SIGTERM, a terminal has a job) each
// wait out their whole grace before SIGKILL: the program stops them side by
// side with one shared grace, so that they end in about one grace, well
// before a session manager that gives the program a few seconds kills it
// and leaves them running.
TEST(ProgramSignals, TermEndsManyStubbornChildrenSideBySide) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::adoptOrphans();
    constexpr int kServers = 20;
    kstest::ProgramLayout l("<!doctype html><html><body>page</body></html>");
    const std::string proj = l.t.mkdir("proj");
    kstest::FakeClaude claude(kstest::FakeClaude::Mode::IgnoreTerm);
    ksjson::Json settings = kstest::programSettings(proj, claude.program());
    ksjson::Json servers = ksjson::Json::object();
    std::vector<std::string> ids;
    for (int i = 0; i < kServers; ++i) {
        ids.push_back("stubborn" + std::to_string(i));
        servers.set(ids.back(), kstest::fakeLspCommand("stubborn"));
    }
    settings.set("languageServers", servers);

    RunningProgram p(l, settings);
    const std::string failed = p.start();
    ASSERT_EQ(failed, "");
    EXPECT_EQ(p.post("/api/agent/start", "").status, 200);
    const kstest::HttpReply term = p.post("/api/terminal/create", "{\"kind\":\"shell\"}");
    EXPECT_EQ(term.status, 200) << term.body;
    const std::string termId = ksjson::Json::parse(term.body)["id"].asString();
    EXPECT_EQ(p.post("/api/terminal/input", "{\"id\":\"" + termId + "\",\"data\":\"sleep 1000 &\\n\"}").status,
              200);
    std::vector<int> stubborn;
    for (const std::string& id : ids) {
        ASSERT_EQ(p.post("/api/lsp/start", "{\"server\":\"" + id + "\"}").status, 200) << id;
        // It has begun ignoring SIGTERM, and says its pid.
        std::string log;
        ASSERT_TRUE(kstest::eventually([&] {
            log = ksjson::Json::parse(
                      kstest::httpRequest(p.port, "GET", "/api/lsp/log?server=" + id, "", p.auth, kstest::kWaitMs).body)
                      ["log"]
                          .asString();
            return log.find("stubborn ") != std::string::npos;
        })) << id;
        stubborn.push_back(std::atoi(log.c_str() + log.find("stubborn ") + 9));
    }
    ASSERT_TRUE(kstest::eventually([&] { return claude.pid() > 0; }));
    stubborn.push_back(claude.pid());

    // The children end, then the program does (its own end, slow under a
    // sanitizer, is not what is measured).
    const auto began = std::chrono::steady_clock::now();
    ::kill(p.pid, SIGTERM);
    EXPECT_TRUE(kstest::eventually(
        [&] { return std::none_of(stubborn.begin(), stubborn.end(), kstest::processAlive); }, kstest::kProgramExitMs));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // One after another the servers alone would take twenty graces.
    EXPECT_LT(took, int64_t(kServers) * kslsp::kStopGraceMs / 2);
    p.expectEnded();
}

// The other children a session may have at the moment it is ended, beside
// the agent: a task agent, a one-shot Claude run still thinking, and a
// push whose hook is still running. Each of them has a child of its own.
// (A commit's hook would hold the end up to ksproc::kShutdownWriteBoundMs:
// a change to the checkout is let finish.)
TEST(ProgramSignals, TermEndsTasksOneShotRunsAndPushHooks) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::adoptOrphans();
    kstest::ProgramLayout l("<!doctype html><html><body>page</body></html>");
    const std::string proj = l.t.mkdir("proj");
    const std::string runs = l.t.at("claude-runs");
    const std::string hookRan = l.t.at("hook-ran");
    const std::string remote = l.t.at("remote.git");
    // Every start of this claude, whatever it was asked, starts a child and
    // waits for it; its input is never read.
    const std::string claude = l.t.write("fake-claude", "#!/bin/bash\nsleep 1000 &\necho \"$! $*\" >> " +
                                                            ksproc::quote(runs) + "\nwait\n");
    kstest::sh("chmod +x " + ksproc::quote(claude));
    kstest::sh("cd " + ksproc::quote(proj) +
               " && git init -q && git config user.email t@t && git config user.name t"
               " && printf 'int a;\\nint b;\\n' > a.c && git add a.c && git commit -qm one"
               " && git init -q --bare " + ksproc::quote(remote) + " && git remote add origin " + ksproc::quote(remote));
    l.t.write("proj/.git/hooks/pre-push",
              "#!/bin/sh\nsleep 1000 &\necho $! > " + ksproc::quote(hookRan) + "\nwait\n");
    kstest::sh("chmod +x " + ksproc::quote(proj + "/.git/hooks/pre-push"));

    RunningProgram p(l, kstest::programSettings(proj, claude));
    const std::string failed = p.start();
    ASSERT_EQ(failed, "");

    EXPECT_EQ(p.post("/api/agent/start", "").status, 200);
    const kstest::HttpReply task =
        p.post("/api/dispatch/create", "{\"task\":\"go\",\"root\":\"proj\",\"worktree\":false}");
    EXPECT_EQ(task.status, 200) << task.body;
    // The one-shot run and the push answer only when they end.
    kstest::HttpReply notes, push;
    std::thread notesThread([&] { notes = p.post("/api/agent/notes", "{\"path\":\"proj/a.c\"}"); });
    std::thread pushThread([&] { push = p.post("/api/git/push", "{\"repo\":\"proj\",\"setUpstream\":true}"); });
    const bool allStarted = kstest::eventually([&] {
        const std::string started = kstest::readFile(runs);
        return std::count(started.begin(), started.end(), '\n') == 3 &&
               !kstest::readFile(hookRan).empty();
    });
    ASSERT_TRUE(allStarted) << kstest::readFile(runs);
    // The children of the task agent, the one-shot run and the hook.
    std::vector<int> sleepers = {std::atoi(kstest::readFile(hookRan).c_str())};
    std::istringstream started(kstest::readFile(runs));
    for (std::string line; std::getline(started, line);) sleepers.push_back(std::atoi(line.c_str()));
    for (int sleeper : sleepers) EXPECT_TRUE(kstest::processAlive(sleeper)) << sleeper;

    p.endBy(SIGTERM);
    notesThread.join();
    pushThread.join();
    EXPECT_NE(push.status, 200) << push.body;
}

}  // namespace
