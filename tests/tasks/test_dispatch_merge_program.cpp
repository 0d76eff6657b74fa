// A task's merge in the real program, killed while git's merge waits in a
// refusing pre-merge-commit hook: git goes on and ends with the task's files
// staged in the user's checkout. The next start of the program finds the
// merge it had begun and undoes what git left. Its own test program, since
// a test that runs the whole program is a window test.
#include "eventually.h"
#include "fake_claude.h"
#include "fixture.h"
#include "http_client.h"
#include "json.h"
#include "proc.h"
#include "process_tree.h"
#include "program_layout.h"
#include "running_program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using kstest::RunningProgram;
using ksjson::Json;

std::string q(const std::string& s) { return ksproc::quote(s); }

std::string git(const std::string& repo, const std::string& args) {
    return kstest::shOut("git -C " + q(repo) + " " + args + " 2>/dev/null");
}

TEST(DispatchMergeProgram, AMergeKilledInItsHookIsUndoneAtTheNextStart) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::adoptOrphans();
    kstest::ProgramLayout l("<!doctype html><html><body>page</body></html>");
    const std::string proj = l.t.mkdir("proj"), entered = l.t.at("entered"), go = l.t.at("go"),
                      ended = l.t.at("ended");
    l.t.write("hook", "#!/bin/sh\n: > " + q(entered) + "\nwhile [ ! -e " + q(go) +
                          " ]; do sleep 0.05; done\n: > " + q(ended) + "\necho 'the hook says no' >&2\nexit 1\n");
    ASSERT_EQ(kstest::sh("cd " + q(proj) +
                         " && git init -q -b main && git config user.name Tester"
                         " && git config user.email tester@example.com && printf 'one\\n' > a.txt"
                         " && printf 'u\\n' > u.txt && git add -A && git commit -qm first"),
              0);
    kstest::FakeClaude fake(kstest::FakeClaude::Mode::QuietEof);
    const Json settings = kstest::programSettings(proj, fake.program());

    RunningProgram p(l, settings);
    ASSERT_EQ(p.start(), "");
    const kstest::HttpReply made = p.post("/api/dispatch/create", "{\"task\":\"write new.txt\",\"root\":\"proj\"}");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = Json::parse(made.body)["ids"][0].asString();
    ASSERT_TRUE(kstest::eventually([&] {
        const Json list = Json::parse(p.post("/api/dispatch/list", "").body);
        for (const Json& t : list["tasks"].asArray())
            if (t["id"].asString() == id) return t["status"].asString() == "done" && !t["live"].boolean;
        return false;
    })) << p.post("/api/dispatch/list", "").body;
    ASSERT_EQ(kstest::sh("install -m 755 " + q(l.t.at("hook")) + " " + q(proj + "/.git/hooks/pre-merge-commit") +
                         " && printf 'mine\\n' >> " + q(proj + "/u.txt")),
              0);
    const std::string head = git(proj, "rev-parse HEAD");

    std::thread held([&] { p.post("/api/dispatch/merge", "{\"id\":\"" + id + "\"}"); });
    const bool inHook = kstest::eventually([&] { return l.t.exists("entered"); });
    ::kill(p.pid, SIGKILL);
    held.join();
    ASSERT_TRUE(inHook);
    EXPECT_TRUE(kstest::eventually([&] { return p.reap(); }));
    // Git outlives the program, and its hook refuses.
    l.t.write("go", "");
    ASSERT_TRUE(kstest::eventually([&] { return l.t.exists("ended"); }));
    ASSERT_TRUE(kstest::eventually([] { return kstest::livingDescendants().empty(); }));
    EXPECT_EQ(git(proj, "diff --cached --name-only"), "new.txt\n") << "git left nothing to undo";
    ::unlink(l.sessionFile().c_str());

    RunningProgram again(l, settings);
    again.errorFile = l.t.at("errors");
    ASSERT_EQ(again.start(), "");
    // Settled beside the start, and said as it is.
    EXPECT_TRUE(kstest::eventually([&] { return again.errors().find("was undone") != std::string::npos; }))
        << again.errors();
    EXPECT_EQ(git(proj, "rev-parse HEAD"), head);
    EXPECT_EQ(git(proj, "diff --cached --name-only"), "");
    EXPECT_NE(kstest::sh("git -C " + q(proj) + " rev-parse -q --verify MERGE_HEAD >/dev/null"), 0);
    EXPECT_NE(kstest::sh("test -e " + q(proj + "/new.txt")), 0);
    EXPECT_EQ(kstest::readFile(proj + "/u.txt"), "u\nmine\n");
    EXPECT_EQ(git(proj, "status --porcelain"), " M u.txt\n");
    EXPECT_EQ(kstest::shOut("git -C " + q(proj) + " ls-files -v | grep '^[a-z]' || true"), "");
}

}  // namespace
