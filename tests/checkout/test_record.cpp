// What the program does after it was killed during a task's merge touches
// only what it made itself: the real program, killed (alone, or with its
// process group) while git's merge waits in a hook, the user's own steps
// made with real git before it starts again, and then what the next start
// and the next merge do with the checkout. Its own test program, since a
// test that runs the whole program is a window test.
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using kstest::RunningProgram;
using ksjson::Json;

std::string q(const std::string& s) { return ksproc::quote(s); }

// How the program is killed: its pid alone, or its whole process group
// (git runs in groups of its own, so it goes on either way).
enum class Kill { Pid, Group };

// A repository "proj" (a.txt, t1.txt "base", u.txt) and the program with a
// fake Claude, whose task writes t1.txt.
struct Killed {
    kstest::ProgramLayout l{"<!doctype html><html><body>page</body></html>"};
    std::string proj = l.t.mkdir("proj");
    kstest::FakeClaude fake{kstest::FakeClaude::Mode::QuietEof};
    Json settings;
    std::string head, id;

    Killed() {
        kstest::adoptOrphans();
        EXPECT_EQ(kstest::sh("cd " + q(proj) +
                             " && git init -q -b main && git config user.name Tester"
                             " && git config user.email tester@example.com && echo one > a.txt && echo base > t1.txt"
                             " && echo u > u.txt && git add -A && git commit -qm first"
                             " && git checkout -q -b userb && echo theirs > t1.txt && git commit -qam userb"
                             " && git checkout -q main"),
                  0);
        settings = kstest::programSettings(proj, fake.program());
        head = git("rev-parse HEAD");
    }
    std::string git(const std::string& args) const {
        return kstest::shOut("git -C " + q(proj) + " " + args + " 2>/dev/null");
    }
    bool has(const std::string& rev) const {
        return kstest::sh("git -C " + q(proj) + " rev-parse -q --verify " + q(rev) + " >/dev/null") == 0;
    }
    // A task of p's that wrote t1.txt, finished.
    std::string finishedTask(RunningProgram& p) {
        const kstest::HttpReply made =
            p.post("/api/dispatch/create", "{\"task\":\"write t1.txt\",\"root\":\"proj\"}");
        EXPECT_EQ(made.status, 200) << made.body;
        const std::string task = Json::parse(made.body)["ids"][0].asString();
        EXPECT_TRUE(kstest::eventually([&] {
            const Json list = Json::parse(p.post("/api/dispatch/list", "").body);
            for (const Json& t : list["tasks"].asArray())
                if (t["id"].asString() == task) return t["status"].asString() == "done" && !t["live"].boolean;
            return false;
        })) << p.post("/api/dispatch/list", "").body;
        return task;
    }
    // Starts the program, merges a finished task with `hook` (git's hook of
    // that name) held until the test lets it go, and kills the program
    // there; then lets the hook go and exit with `hookExit` (or, with
    // killGit, kills git's own group in it), and waits for git to end.
    void mergeAndKill(const std::string& hook, int hookExit, Kill kill, bool killGit = false) {
        const std::string entered = l.t.at("entered"), go = l.t.at("go"), pgid = l.t.at("pgid");
        l.t.write("hook", "#!/bin/sh\nps -o pgid= $$ > " + q(pgid) + "\n: > " + q(entered) + "\nwhile [ ! -e " +
                              q(go) + " ]; do sleep 0.05; done\nexit " + std::to_string(hookExit) + "\n");
        RunningProgram p(l, settings);
        ASSERT_EQ(p.start(), "");
        id = finishedTask(p);
        ASSERT_EQ(kstest::sh("install -m 755 " + q(l.t.at("hook")) + " " + q(proj + "/.git/hooks/" + hook)), 0);
        std::thread held([&] { p.post("/api/dispatch/merge", "{\"id\":\"" + id + "\"}"); });
        const bool inHook = kstest::eventually([&] { return l.t.exists("entered"); });
        ::kill(kill == Kill::Pid ? p.pid : -p.pid, SIGKILL);
        held.join();
        ASSERT_TRUE(inHook);
        EXPECT_TRUE(kstest::eventually([&] { return p.reap(); }));
        if (killGit) {
            const int group = std::atoi(kstest::readFile(pgid).c_str());
            ASSERT_GT(group, 1);
            ::kill(-group, SIGKILL);
        }
        l.t.write("go", "");
        ASSERT_TRUE(kstest::eventually([] { return kstest::livingDescendants().empty(); }));
        ::unlink(hookFile(hook).c_str());
        ::unlink(l.sessionFile().c_str());
    }
    std::string hookFile(const std::string& hook) const { return proj + "/.git/hooks/" + hook; }
    std::string worktreeOf(const std::string& task) const {
        return l.t.at("home/.local/share/kestrova/worktrees/" + task);
    }
};

// Killed while git's merge waits in a refusing pre-merge-commit hook, git
// leaves the task's files staged. Before the program starts again the
// user stages a t1.txt of their own (after clearing the leftover or not,
// or in a merge of their own): the next start changes none of it, and says
// what was left on its error output.
TEST(RecordAfterKill, TheUndoAtStartKeepsWhatTheUserDidSince) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const struct {
        const char* name;
        Kill kill;
        const char* steps;  // the user's, in the checkout
        bool ownMerge;      // the user's own merge of userb is left in progress
    } cases[] = {
        {"stages their own t1.txt", Kill::Pid, "echo mine > t1.txt && git add t1.txt", false},
        {"clears the leftover, then stages an edit", Kill::Group,
         "git reset -q --merge && echo mine > t1.txt && git add t1.txt", false},
        {"merges a branch of their own and stages a resolution", Kill::Pid,
         "git reset -q --merge && git merge -q --no-commit --no-ff userb && echo mine > t1.txt && git add t1.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Killed k;
        ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("pre-merge-commit", 1, c.kill));
        ASSERT_EQ(k.git("diff --cached --name-only"), "t1.txt\n") << "git left nothing to undo";
        ASSERT_EQ(kstest::sh("cd " + q(k.proj) + " && " + c.steps), 0);
        const std::string userMerge = c.ownMerge ? k.git("rev-parse MERGE_HEAD") : std::string();

        RunningProgram again(k.l, k.settings);
        again.errorFile = k.l.t.at("errors");
        ASSERT_EQ(again.start(), "");
        // Settled before the program answers.
        EXPECT_EQ(k.git("rev-parse HEAD"), k.head);
        EXPECT_EQ(k.git("show :t1.txt"), "mine\n");
        EXPECT_EQ(kstest::readFile(k.proj + "/t1.txt"), "mine\n");
        if (c.ownMerge) {
            EXPECT_EQ(k.git("rev-parse MERGE_HEAD"), userMerge);
        }
        EXPECT_NE(again.errors().find("nothing was undone"), std::string::npos) << again.errors();
    }
}

// The record of a merge cut short names the repository by what it is, and
// acts only on the task's own merge: (1) the checkout moved aside and a
// fresh clone put in its place with an edit staged, which the next start
// leaves alone; (2) a record the start could not act on (git's index lock
// stood), then the user's own merge in progress with a resolution staged,
// and a task merged: the task is refused, the user's merge stays.
TEST(RecordAfterKill, ARecordNeverUndoesAnotherRepositoryOrTheUsersMerge) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    {
        SCOPED_TRACE("a fresh clone in the checkout's place");
        Killed k;
        ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("pre-merge-commit", 1, Kill::Group));
        const std::string aside = k.l.t.at("aside");
        ASSERT_EQ(kstest::sh("mv " + q(k.proj) + " " + q(aside) + " && git clone -q " + q(aside) + " " + q(k.proj) +
                             " && cd " + q(k.proj) + " && echo mine > t1.txt && git add t1.txt"),
                  0);
        RunningProgram again(k.l, k.settings);
        ASSERT_EQ(again.start(), "");
        EXPECT_EQ(k.git("rev-parse HEAD"), k.head);
        EXPECT_EQ(k.git("show :t1.txt"), "mine\n");
        EXPECT_EQ(kstest::readFile(k.proj + "/t1.txt"), "mine\n");
    }
    {
        SCOPED_TRACE("the user's own merge, then a task's");
        Killed k;
        ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("pre-merge-commit", 1, Kill::Pid));
        ASSERT_EQ(kstest::sh("touch " + q(k.proj + "/.git/index.lock")), 0);
        RunningProgram again(k.l, k.settings);
        ASSERT_EQ(again.start(), "");
        ASSERT_EQ(kstest::sh("cd " + q(k.proj) + " && rm .git/index.lock && git reset -q --merge"
                             " && git merge -q --no-commit --no-ff userb && echo mine > t1.txt && git add t1.txt"),
                  0);
        const std::string userMerge = k.git("rev-parse MERGE_HEAD");
        const std::string task = k.finishedTask(again);
        const kstest::HttpReply merged = again.post("/api/dispatch/merge", "{\"id\":\"" + task + "\"}");
        EXPECT_EQ(merged.status, 409) << merged.body;
        EXPECT_NE(merged.body.find("in the middle of a merge"), std::string::npos) << merged.body;
        EXPECT_EQ(k.git("rev-parse MERGE_HEAD"), userMerge);
        EXPECT_EQ(k.git("show :t1.txt"), "mine\n");
        EXPECT_EQ(k.git("rev-parse HEAD"), k.head);
    }
}

// Killed inside the post-merge hook, once git has made the merge commit:
// with the program's pid alone git finishes; with git's own group killed
// there too, git leaves MERGE_HEAD (and the user then stages a file of
// their own). Either way the next start finishes the merge as git's own
// `merge --quit` would (nothing "still merging", the user's staged file
// kept) and removes the task's checkout and branch.
TEST(RecordAfterKill, AMergeGitCommittedIsFinished) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const struct {
        const char* name;
        Kill kill;
        bool killGit;
    } cases[] = {
        {"the program alone", Kill::Pid, false},
        {"the program's group and git's", Kill::Group, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Killed k;
        ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("post-merge", 0, c.kill, c.killGit));
        const std::string merge = k.git("rev-parse HEAD");
        ASSERT_NE(merge, k.head) << "git made no merge commit";
        if (c.killGit) {
            ASSERT_TRUE(k.has("MERGE_HEAD")) << "git finished the merge after all";
            ASSERT_EQ(kstest::sh("cd " + q(k.proj) + " && echo mine > u.txt && git add u.txt"), 0);
        }
        const std::string branch = k.git("for-each-ref --format='%(refname:short)' refs/heads/kestrova/");
        ASSERT_FALSE(branch.empty());

        RunningProgram again(k.l, k.settings);
        ASSERT_EQ(again.start(), "");
        EXPECT_FALSE(k.has("MERGE_HEAD"));
        EXPECT_EQ(k.git("rev-parse HEAD"), merge);
        EXPECT_EQ(k.git("diff --cached --name-only"), c.killGit ? "u.txt\n" : "");
        EXPECT_EQ(k.git("show HEAD:t1.txt"), "written by the task\n");
        EXPECT_TRUE(kstest::eventually([&] {
            return k.git("for-each-ref --format='%(refname:short)' refs/heads/kestrova/").empty() &&
                   k.git("worktree list --porcelain").find("worktree ") == k.git("worktree list --porcelain").rfind("worktree ");
        })) << k.git("branch -a") << k.git("worktree list");
    }
}

}  // namespace
