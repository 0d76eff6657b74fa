// The diff of a background task in the real program, killed in the middle of
// one: what the diff had made is gone once the program starts again. Its own
// test program, since a test that runs the whole program is a window test,
// left out of the race check.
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
#include <vector>
#include <unistd.h>

namespace {

using kstest::RunningProgram;
using ksjson::Json;

std::string q(const std::string& s) { return ksproc::quote(s); }

// Every file and folder below `folder`, one per line, sorted; without git's
// object store (staging stores the files' contents there, as any add does),
// GTK's settings and the instance socket, which the window makes when it
// pleases.
std::string tree(const std::string& folder) {
    return kstest::shOut("cd " + q(folder) +
                         " && find . -path ./.git/objects -prune -o -path ./dconf -prune -o ! -name '*.sock' -print"
                         " | sort");
}

TEST(DispatchDiffProgram, AProgramKilledMidDiffLeavesNothingOnceStartedAgain) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::adoptOrphans();
    kstest::ProgramLayout l("<!doctype html><html><body>page</body></html>");
    const std::string proj = l.t.mkdir("proj"), hold = l.t.at("hold"), entered = l.t.at("entered");
    // A clean filter that, while `hold` exists, says so and waits: a diff
    // that stages the agent's files stops there, its index copy made.
    const std::string filter = l.t.write("filter", "#!/bin/sh\nif [ -e " + q(hold) + " ]; then : > " + q(entered) +
                                                       "; sleep 1000; fi\nexec cat\n");
    ASSERT_EQ(kstest::sh("chmod +x " + q(filter) + " && cd " + q(proj) +
                         " && git init -q -b main && git config user.name Tester"
                         " && git config user.email tester@example.com && git config core.splitIndex true"
                         " && git config filter.hold.clean " + q(filter) +
                         " && echo '* filter=hold' > .git/info/attributes"
                         " && printf 'one\\ntwo\\n' > a.txt && git add a.txt && git commit -qm first"),
              0);
    kstest::FakeClaude fake(kstest::FakeClaude::Mode::QuietEof);
    const Json settings = kstest::programSettings(proj, fake.program());

    RunningProgram p(l, settings);
    ASSERT_EQ(p.start(), "");
    const kstest::HttpReply made = p.post("/api/dispatch/create", "{\"task\":\"write new.txt\",\"root\":\"proj\"}");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = Json::parse(made.body)["ids"][0].asString();
    const std::string work = l.t.at("data/kestrova/worktrees/" + id);
    ASSERT_TRUE(kstest::eventually([&] {
        const Json list = Json::parse(p.post("/api/dispatch/list", "").body);
        for (const Json& t : list["tasks"].asArray())
            if (t["id"].asString() == id) return t["status"].asString() == "done" && !t["live"].boolean;
        return false;
    })) << p.post("/api/dispatch/list", "").body;
    const std::string repoBefore = tree(proj), workBefore = tree(work), runtimeBefore = tree(l.t.at("runtime"));
    for (int i = 0; i < 5; ++i) {
        const kstest::HttpReply d = p.post("/api/dispatch/diff?id=" + id, "");
        ASSERT_EQ(d.status, 200) << d.body;
        EXPECT_EQ(Json::parse(d.body)["files"].dump(), "[{\"added\":1,\"path\":\"new.txt\",\"removed\":0}]");
    }
    EXPECT_EQ(tree(proj), repoBefore);

    l.t.write("hold", "");
    std::thread held([&] { p.post("/api/dispatch/diff?id=" + id, ""); });
    const bool staging = kstest::eventually([&] { return l.t.exists("entered"); });
    // Everything at once, as when the session is torn down; again for a
    // child forked while the first ones were being killed (the filter's
    // sleep), which would otherwise outlive the test.
    kstest::eventually([] {
        const std::vector<int> living = kstest::livingDescendants();
        for (int pid : living) ::kill(pid, SIGKILL);
        return living.empty();
    });
    held.join();
    ASSERT_TRUE(staging);
    EXPECT_TRUE(kstest::eventually([&] { return p.reap(); }));
    EXPECT_TRUE(kstest::noChildrenLeft());
    EXPECT_NE(tree(l.t.at("runtime")), runtimeBefore) << "the diff killed left no copy of the index";
    ::unlink(hold.c_str());
    ::unlink(l.sessionFile().c_str());

    RunningProgram again(l, settings);
    ASSERT_EQ(again.start(), "");
    EXPECT_EQ(tree(proj), repoBefore);
    EXPECT_EQ(tree(work), workBefore);
    EXPECT_EQ(tree(l.t.at("runtime")), runtimeBefore);
}

}  // namespace
