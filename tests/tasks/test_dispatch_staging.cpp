// Staging a task's work, for its diff and for its merge: a stage that fails
// is never read as "the task changed nothing", and files outside a sparse
// checkout's cone are the task's work too. Real server, real git, a fake
// Claude.
#include "app.h"
#include "dispatch.h"
#include "dispatch_git.h"
#include "startup.h"
#include "util.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <fake_claude.h>
#include <git_app.h>

#include <atomic>
#include <string>
#include <thread>

using kstest::AppFixture;
using kstest::FakeClaude;
using ksjson::Json;

namespace {

class DispatchStaging : public kstest::DispatchFixture {
protected:
    std::string line(const std::string& command) { return ksdispatch::firstLine(kstest::shOut(command)); }
};

}  // namespace

// The task leaves work that git refuses to stage: the merge refuses with
// git's reason and keeps everything (the worktree, its files, the branch,
// the task), and the diff answers an error instead of an empty change. Once
// the cause is gone, the same task shows its work and merges it whole.
TEST_F(DispatchStaging, AStageThatFailsKeepsTheWorkAndSaysWhy) {
    struct Case {
        const char* name;
        const char* task;     // what the agent is asked
        std::string reason;   // git's line in the replies
    } cases[] = {
        // The user's ~/.gitconfig refuses a CRLF file that git would store with LF.
        {"safecrlf", "commit", "fatal: CRLF would be replaced by LF in win.bat"},
        // The object store cannot take the new file's text (a file where its folder must go).
        {"object store", "write new.txt", "error: unable to create temporary file: Not a directory"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        const bool crlf = std::string(c.name) == "safecrlf";
        if (crlf) home_.write(".gitconfig", "[core]\n\tautocrlf = input\n\tsafecrlf = true\n");
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = finishedTask(fx, c.task);
        const std::string tree = worktreeOf(id), branch = taskOf(fx, id)["branch"].asString();
        // Left uncommitted by the agent.
        ASSERT_EQ(kstest::sh("cd " + q(tree) + " && printf 'y\\n' > y.txt"), 0);
        std::string blocked;
        if (crlf) {
            ASSERT_EQ(kstest::sh("printf 'x\\r\\ny\\r\\n' > " + q(tree + "/win.bat")), 0);
        } else {
            // A text for y.txt whose object folder is not there yet, nor new.txt's.
            const std::string taken = line("printf 'written by the task\\n' | git hash-object --stdin").substr(0, 2);
            for (int n = 0; blocked.empty() && n < 1000; ++n) {
                const std::string text = "y " + std::to_string(n) + "\n";
                const std::string id2 = line("printf " + q(text) + " | git hash-object --stdin").substr(0, 2);
                if (id2 == taken || kstest::sh("test -e " + q(repo + "/.git/objects/" + id2)) == 0) continue;
                ASSERT_EQ(kstest::sh("printf " + q(text) + " > " + q(tree + "/y.txt")), 0);
                blocked = repo + "/.git/objects/" + id2;
            }
            ASSERT_FALSE(blocked.empty());
            ASSERT_EQ(kstest::sh(": > " + q(blocked)), 0);
        }
        const std::string files = "cd " + q(tree) + " && find . -path ./.git -prune -o -type f -print | sort | xargs md5sum";
        const std::string before = kstest::shOut(files), head = gitOut(repo, "rev-parse HEAD");

        kstest::HttpReply r = fx.get("/api/dispatch/diff?id=" + id);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(Json::parse(r.body)["error"].asString(), "could not read the task's changes: " + c.reason);

        r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(Json::parse(r.body)["error"].asString(), "nothing was merged: the task's changes in " + tree +
                                                               " could not be staged: " + c.reason +
                                                               ". Fix that there, then try again.");
        EXPECT_EQ(kstest::shOut(files), before);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
        EXPECT_NE(gitOut(repo, "branch --list " + q(branch)), "");
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");

        // The cause gone, the work shows and merges, all of it.
        if (crlf)
            ASSERT_EQ(kstest::sh("printf 'x\\ny\\n' > " + q(tree + "/win.bat")), 0);
        else
            ASSERT_EQ(::unlink(blocked.c_str()), 0);
        r = fx.get("/api/dispatch/diff?id=" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string listed = Json::parse(r.body)["files"].dump();
        EXPECT_NE(listed.find("\"path\":\"y.txt\""), std::string::npos) << listed;
        EXPECT_EQ(post(fx, "merge", body({{"id", id}})).body, "{\"ok\":true}");
        EXPECT_EQ(kstest::sh("test -f " + q(repo + "/y.txt")), 0);
        EXPECT_EQ(gitOut(repo, "ls-tree --name-only HEAD"),
                  crlf ? "a.txt\nagent.txt\nwin.bat\ny.txt\n" : "a.txt\nnew.txt\ny.txt\n");
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
        ::unlink(home_.at(".gitconfig").c_str());
    }
}

// The user's checkout is sparse (cone "s"), and the task's worktree takes
// its cone. What the agent changes outside the cone, edited or new, is in
// the task's diff and in what the merge lands; none of it is dropped.
TEST_F(DispatchStaging, WorkOutsideASparseConeIsShownAndMerged) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && mkdir s t && printf 'ok\\n' > s/ok.txt && printf 'y\\n' > t/y.txt"
                         " && git add -A && git commit -qm tree && git sparse-checkout set --cone s"),
              0);
    ASSERT_NE(kstest::sh("test -e " + q(repo + "/t")), 0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    const std::string tree = worktreeOf(id);
    ASSERT_NE(kstest::sh("test -e " + q(tree + "/t")), 0) << "the worktree took the cone";
    ASSERT_EQ(kstest::sh("cd " + q(tree) +
                         " && printf 'ok2\\n' > s/ok.txt && mkdir t && printf 'edited\\n' > t/y.txt"
                         " && printf 'n\\n' > t/new.txt"),
              0);

    const kstest::HttpReply r = fx.get("/api/dispatch/diff?id=" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string paths;
    const Json diff = Json::parse(r.body);
    for (const Json& f : diff["files"].asArray()) paths += f["path"].asString() + " ";
    EXPECT_EQ(paths, "new.txt s/ok.txt t/new.txt t/y.txt ");

    EXPECT_EQ(post(fx, "merge", body({{"id", id}})).body, "{\"ok\":true}");
    EXPECT_EQ(gitOut(repo, "show HEAD:t/y.txt"), "edited\n");
    EXPECT_EQ(gitOut(repo, "show HEAD:t/new.txt"), "n\n");
    EXPECT_EQ(gitOut(repo, "show HEAD:s/ok.txt"), "ok2\n");
    EXPECT_EQ(kstest::readFile(repo + "/s/ok.txt"), "ok2\n");
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "merged");
}

// The merge's own git steps over the task's files are bounded by how long
// git gets no further, not by how long it works: a step that works past the
// limit (a clean filter while staging, a pre-commit hook) goes through, and
// one that hangs is still ended with a reason. Here the limit is one second
// and the working steps take several.
TEST_F(DispatchStaging, AGitStepThatKeepsWorkingIsNeverRefusedForItsTime) {
    struct Case {
        const char* name;
        bool commitHook;     // else a clean filter while staging
        bool hangs;          // waits without working, instead of working
        std::string error;   // the merge's reply; "" when it merges
    } cases[] = {
        {"staging works", false, false, ""},
        {"commit hook works", true, false, ""},
        {"staging hangs", false, true, "could not be staged: git add got no further for 1 s, so it was stopped"},
        {"commit hook hangs", true, true,
         "could not commit the task's changes: git commit got no further for 1 s, so it was stopped"},
    };
    ksdispatch::setGitIdleLimitMs(1000);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        // Works (a busy loop) or waits (sleep) for about four seconds, in the
        // task's worktree only.
        const std::string step = c.hangs ? "sleep 4" : "end=$(($(date +%s) + 4)); while [ $(date +%s) -lt $end ]; do :; done";
        const std::string slow = "case \"$PWD\" in */worktrees/*) " + step + ";; esac";
        if (c.commitHook) {
            ASSERT_EQ(kstest::sh("printf '#!/bin/sh\\n%s\\n' " + q(slow) + " > " + q(repo + "/.git/hooks/pre-commit") +
                                 " && chmod 755 " + q(repo + "/.git/hooks/pre-commit")),
                      0);
        } else {
            ASSERT_EQ(kstest::sh("git -C " + q(repo) + " config filter.slow.clean " + q(slow + "; cat") +
                                 " && printf '*.slow filter=slow\\n' > " + q(repo + "/.gitattributes") + " && git -C " +
                                 q(repo) + " add .gitattributes && git -C " + q(repo) + " commit -qm attributes"),
                      0);
        }
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "new.txt");
        ASSERT_EQ(kstest::sh("printf 'work\\n' > " + q(worktreeOf(id) + "/w.slow")), 0);

        const kstest::HttpReply r = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
        if (c.error.empty()) {
            EXPECT_EQ(r.body, "{\"ok\":true}");
            EXPECT_EQ(gitOut(repo, "show HEAD:w.slow"), "work\n");
        } else {
            EXPECT_EQ(r.status, 409);
            EXPECT_NE(Json::parse(r.body)["error"].asString().find(c.error), std::string::npos) << r.body;
            EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
        }
    }
    ksdispatch::setGitIdleLimitMs(0);
}

// A task's staging that keeps the processor busy (a clean filter that
// spins) never ends on its own: meanwhile the user's stage in the main
// checkout is answered at once, since the task's own steps hold nothing of
// the user's repository, and stopping the task ends the merge's step, with
// the task's work, worktree and branch kept.
TEST_F(DispatchStaging, ATasksOwnStepsNeverHoldTheUsersRepository) {
    const std::string repo = makeRepo();
    const std::string entered = work_.at("entered"), go = work_.at("go");
    const std::string spin = "case \"$PWD\" in */worktrees/*) : > " + q(entered) + "; end=$(($(date +%s) + " +
                             std::to_string(2 * kstest::kWaitMs / 1000) + ")); while [ ! -e " + q(go) +
                             " ] && [ $(date +%s) -lt $end ]; do :; done;; esac";
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " config filter.spin.clean " + q(spin + "; cat") + " && printf '*.spin " +
                         "filter=spin\\n' > " + q(repo + "/.gitattributes") + " && git -C " + q(repo) +
                         " add .gitattributes && git -C " + q(repo) + " commit -qm attributes"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    ASSERT_EQ(kstest::sh("printf 'work\\n' > " + q(worktreeOf(id) + "/w.spin") + " && printf 'u\\n' > " +
                         q(repo + "/u.txt")),
              0);
    const std::string head = gitOut(repo, "rev-parse HEAD");

    std::atomic<bool> mergeDone{false};
    kstest::HttpReply merged;
    std::thread merge([&] {
        merged = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
        mergeDone = true;
    });
    const bool spinning = kstest::eventually([&] { return mergeDone || ksutil::fileExists(entered); });
    std::atomic<bool> stageDone{false};
    kstest::HttpReply staged;
    std::thread stage([&] {
        staged = fx.post("/api/git/stage", kstest::pathsBody("u.txt").dump());
        stageDone = true;
    });
    const bool stagedWhileSpinning = kstest::eventually([&] { return stageDone.load(); }) && !mergeDone;
    const kstest::HttpReply stopped = post(fx, "stop", body({{"id", id}}));
    EXPECT_TRUE(kstest::eventually([&] { return mergeDone.load(); }));
    work_.write("go", "");
    stage.join();
    merge.join();
    ASSERT_TRUE(spinning) << merged.body;
    EXPECT_TRUE(stagedWhileSpinning) << staged.status << " " << staged.body;
    EXPECT_EQ(staged.status, 200) << staged.body;
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(merged.status, 409) << merged.body;
    EXPECT_NE(merged.body.find("the task was stopped while git worked in its checkout"), std::string::npos)
        << merged.body;
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(repo, "diff --cached --name-only"), "u.txt\n");
    EXPECT_EQ(kstest::readFile(worktreeOf(id) + "/w.spin"), "work\n");
    EXPECT_NE(gitOut(repo, "branch --list " + q(taskOf(fx, id)["branch"].asString())), "");
}

// A second merge of a task whose merge runs (a double click, two windows)
// is refused at once and leaves the first alone; a stop then ends the merge
// that runs (held in its staging by a clean filter that spins), and nothing
// of the task is merged, then or later.
TEST_F(DispatchStaging, ASecondMergeOfATaskIsRefusedAndAStopEndsTheOneThatRuns) {
    const std::string repo = makeRepo();
    const std::string entered = work_.at("entered"), go = work_.at("go");
    const std::string spin = "case \"$PWD\" in */worktrees/*) : > " + q(entered) + "; end=$(($(date +%s) + " +
                             std::to_string(2 * kstest::kWaitMs / 1000) + ")); while [ ! -e " + q(go) +
                             " ] && [ $(date +%s) -lt $end ]; do sleep 0.01; done;; esac";
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " config filter.spin.clean " + q(spin + "; cat") + " && printf '*.spin " +
                         "filter=spin\\n' > " + q(repo + "/.gitattributes") + " && git -C " + q(repo) +
                         " add .gitattributes && git -C " + q(repo) + " commit -qm attributes"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    ASSERT_EQ(kstest::sh("printf 'work\\n' > " + q(worktreeOf(id) + "/w.spin")), 0);
    const std::string head = gitOut(repo, "rev-parse HEAD");

    std::atomic<bool> firstDone{false}, secondDone{false};
    kstest::HttpReply first, second;
    std::thread one([&] {
        first = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
        firstDone = true;
    });
    ASSERT_TRUE(kstest::eventually([&] { return firstDone || ksutil::fileExists(entered); })) << first.body;
    std::thread two([&] {
        second = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
        secondDone = true;
    });
    EXPECT_TRUE(kstest::eventually([&] { return firstDone || secondDone; }));
    const bool secondFirst = secondDone && !firstDone;
    const kstest::HttpReply stopped = post(fx, "stop", body({{"id", id}}));
    EXPECT_TRUE(kstest::eventually([&] { return firstDone.load(); }));
    work_.write("go", "");
    one.join();
    two.join();

    EXPECT_TRUE(secondFirst) << "the second merge ran beside the first";
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(Json::parse(second.body)["error"].asString(), "this task is already being merged");
    EXPECT_EQ(stopped.body, "{\"ok\":true}");
    EXPECT_EQ(first.status, 409) << first.body;
    EXPECT_EQ(Json::parse(first.body)["error"].asString(),
              "nothing was merged: the task was stopped while git worked in its checkout");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_EQ(kstest::readFile(worktreeOf(id) + "/w.spin"), "work\n");
    EXPECT_NE(gitOut(repo, "branch --list " + q(taskOf(fx, id)["branch"].asString())), "");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
}
