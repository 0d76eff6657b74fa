// A task's merge against the rest of what changes the main checkout: the
// user's own stage while it runs, a second merge at the same time, and the
// branch the task started from. Real server, real git, a fake Claude.
#include "app.h"
#include "dispatch.h"
#include "door.h"
#include "repo_lock.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <http_client.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::eventually;
using ksjson::Json;

namespace {

class DispatchMerge : public kstest::DispatchFixture {
protected:
    bool hasMergeHead(const std::string& repo) {
        return kstest::sh("git -C " + q(repo) + " rev-parse -q --verify MERGE_HEAD >/dev/null") == 0;
    }
    // The next merge that runs the hook `name` in repo waits there until the
    // test writes hook-go; hook-started says that it waits. Later merges
    // pass through.
    void holdOnceInHook(const std::string& repo, const std::string& name) {
        const std::string armed = work_.at("hook-armed"), started = work_.at("hook-started"), go = work_.at("hook-go");
        work_.write("hook-armed", "");
        work_.write("hook", "#!/bin/sh\n[ -e " + q(armed) + " ] || exit 0\nrm -f " + q(armed) + "\necho started > " +
                                q(started) + "\ni=0\nwhile [ ! -e " + q(go) + " ] && [ $i -lt " +
                                std::to_string(kstest::kGateRounds) + " ]; do sleep 0.01; i=$((i+1)); done\nexit 0\n");
        ASSERT_EQ(kstest::sh("install -m 755 " + q(work_.at("hook")) + " " + q(repo + "/.git/hooks/" + name)), 0);
    }
    bool hookStarted() { return kstest::readFile(work_.at("hook-started")) == "started\n"; }
    std::string errorOf(const kstest::HttpReply& r) { return Json::parse(r.body)["error"].asString(); }
};

}  // namespace

// The user stages an edit while a task's merge runs (held in its
// pre-merge-commit hook, which then refuses). The stage waits for the merge,
// whose clean-up undoes only what the merge wrote: the edit survives, staged.
TEST_F(DispatchMerge, AStageSentDuringATaskMergeWaitsAndTheEditSurvives) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'u\\n' > u.txt && git add u.txt && git commit -qm u"), 0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");

    const std::string started = work_.at("hook-started"), go = work_.at("hook-go");
    work_.write("hook", "#!/bin/sh\necho started > " + q(started) + "\nfor i in $(seq " +
                            std::to_string(kstest::kGateRounds) + "); do test -e " + q(go) +
                            " && exit 1; sleep 0.01; done\nexit 1\n");
    ASSERT_EQ(kstest::sh("install -m 755 " + q(work_.at("hook")) + " " + q(repo + "/.git/hooks/pre-merge-commit")), 0);
    ASSERT_EQ(kstest::sh("printf 'edited\\n' > " + q(repo + "/u.txt")), 0);
    const std::string head = gitOut(repo, "rev-parse HEAD");

    kstest::HttpReply merged, staged;
    std::atomic<bool> stageDone{false};
    std::thread merge([&] { merged = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump()); });
    ASSERT_TRUE(eventually([&] { return kstest::readFile(started) == "started\n"; }));
    std::thread stage([&] {
        staged = slowPost(fx, "/api/git/stage", "{\"repo\":\"proj\",\"paths\":[\"u.txt\"]}");
        stageDone = true;
    });
    // The stage has come in: it waits behind the merge.
    ASSERT_TRUE(eventually([&] { return stageDone || ksgit::RepoWriteLock::waiting(repo) > 0; }));
    EXPECT_FALSE(stageDone) << "the stage ran while the merge held the checkout";
    work_.write("hook-go", "");
    merge.join();
    stage.join();

    EXPECT_EQ(merged.status, 409) << merged.body;
    EXPECT_EQ(Json::parse(merged.body)["error"].asString().rfind("the merge did not go through, and nothing was changed: ", 0),
              0u)
        << merged.body;
    EXPECT_EQ(staged.status, 200) << staged.body;
    EXPECT_EQ(kstest::readFile(repo + "/u.txt"), "edited\n");
    EXPECT_EQ(gitOut(repo, "diff --cached --name-only"), "u.txt\n");
    EXPECT_EQ(gitOut(repo, "show :u.txt"), "edited\n");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_FALSE(hasMergeHead(repo));
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/new.txt")), 0);
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
}

// A change staged from outside the program while the merge runs (here by
// the hook itself, after git wrote the merged files) is no change of the
// merge's: the clean-up leaves the checkout as it is and says what is left.
TEST_F(DispatchMerge, TheCleanUpNeverUndoesAChangeTheMergeDidNotMake) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'u\\n' > u.txt && git add u.txt && git commit -qm u"), 0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    // GIT_INDEX_FILE is the merge's own index while its hook runs.
    work_.write("hook", "#!/bin/sh\nprintf 'edited\\n' > u.txt && git add u.txt\nexit 1\n");
    ASSERT_EQ(kstest::sh("install -m 755 " + q(work_.at("hook")) + " " + q(repo + "/.git/hooks/pre-merge-commit")), 0);

    const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.status, 409);
    const std::string error = Json::parse(r.body)["error"].asString();
    EXPECT_NE(error.find("was left as it is, since it holds staged changes that the merge did not make (u.txt)"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("Commit or stash"), std::string::npos) << error;
    EXPECT_EQ(kstest::readFile(repo + "/u.txt"), "edited\n");
    EXPECT_EQ(gitOut(repo, "show :u.txt"), "edited\n");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
    EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(id))), 0);
}

// A discard of a task whose merge went through, sent while git's
// post-merge hook runs (the merge committed, the discard waits for it) or
// after the merge answered, does not discard: it says the task was merged
// already, and the list keeps saying "merged".
TEST_F(DispatchMerge, ADiscardOfAMergedTaskSaysItWasMergedAlready) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    holdOnceInHook(repo, "post-merge");

    kstest::HttpReply merged, discarded;
    std::atomic<bool> discardDone{false};
    std::thread merge([&] { merged = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump()); });
    ASSERT_TRUE(eventually([&] { return hookStarted(); }));
    std::thread discard([&] {
        discarded = slowPost(fx, "/api/dispatch/discard", body({{"id", id}}).dump());
        discardDone = true;
    });
    // The discard has come in: it waits behind the merge.
    EXPECT_TRUE(eventually([&] { return discardDone || ksgit::RepoWriteLock::waiting(repo) > 0; }));
    work_.write("hook-go", "");
    merge.join();
    discard.join();

    const std::string already = "nothing was discarded: the task was already merged";
    EXPECT_EQ(merged.body, "{\"ok\":true}");
    EXPECT_EQ(discarded.status, 400) << discarded.body;
    EXPECT_EQ(errorOf(discarded), already);
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "merged");
    EXPECT_EQ(gitOut(repo, "show HEAD:new.txt"), "written by the task\n");
    // Asked again once the merge has answered.
    const kstest::HttpReply again = post(fx, "discard", body({{"id", id}}));
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(errorOf(again), already);
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "merged");
}

// A stop of a task whose merge waits for the repository (another task's
// merge holds it) ends that merge before it writes anything, and the task
// can be merged later. A stop of the merge that is writing the checkout
// (here in its post-merge hook) says that it cannot stop it, and why.
TEST_F(DispatchMerge, AStopEndsAMergeThatWaitsAndSaysWhyNotWhileItWrites) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string writing = doneTask(fx, "x.txt");
    const std::string waiting = doneTask(fx, "y.txt");
    const std::string branch = taskOf(fx, waiting)["branch"].asString();
    holdOnceInHook(repo, "post-merge");

    kstest::HttpReply first, second;
    std::atomic<bool> secondDone{false};
    std::thread one([&] { first = slowPost(fx, "/api/dispatch/merge", body({{"id", writing}}).dump()); });
    ASSERT_TRUE(eventually([&] { return hookStarted(); }));
    std::thread two([&] {
        second = slowPost(fx, "/api/dispatch/merge", body({{"id", waiting}}).dump());
        secondDone = true;
    });
    ASSERT_TRUE(eventually([&] { return secondDone || ksgit::RepoWriteLock::waiting(repo) > 0; }));
    EXPECT_FALSE(secondDone) << second.body;
    const kstest::HttpReply notStopped = post(fx, "stop", body({{"id", writing}}));
    const kstest::HttpReply stopped = post(fx, "stop", body({{"id", waiting}}));
    work_.write("hook-go", "");
    one.join();
    two.join();

    EXPECT_EQ(notStopped.status, 400) << notStopped.body;
    EXPECT_EQ(errorOf(notStopped), "not stopped: the task's merge is writing the checkout now");
    EXPECT_EQ(first.body, "{\"ok\":true}");
    EXPECT_EQ(taskOf(fx, writing)["status"].asString(), "merged");
    EXPECT_EQ(stopped.body, "{\"ok\":true}");
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(errorOf(second), "nothing was merged: the task was stopped before its merge wrote anything");
    EXPECT_EQ(gitOut(repo, "ls-tree --name-only HEAD"), "a.txt\nx.txt\n");
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_EQ(taskOf(fx, waiting)["status"].asString(), "done");
    EXPECT_NE(gitOut(repo, "branch --list " + q(branch)), "");
    // Nothing of the stopped merge is left in the way of the next.
    EXPECT_EQ(post(fx, "merge", body({{"id", waiting}})).body, "{\"ok\":true}");
    EXPECT_EQ(gitOut(repo, "show HEAD:y.txt"), "written by the task\n");
}

// A message to a task sent while its merge runs (held in git's post-merge
// hook) is refused: it would start the task's agent again in the checkout
// the merge commits and removes. The merge goes through as it was.
TEST_F(DispatchMerge, AMessageToATaskBeingMergedIsRefused) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "x.txt");
    holdOnceInHook(repo, "post-merge");
    kstest::HttpReply merged;
    std::thread merge([&] { merged = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump()); });
    ASSERT_TRUE(eventually([&] { return hookStarted(); }));
    const kstest::HttpReply sent = post(fx, "send", body({{"id", id}, {"text", "write more"}}));
    work_.write("hook-go", "");
    merge.join();

    EXPECT_EQ(sent.status, 400) << sent.body;
    EXPECT_EQ(errorOf(sent), "not sent: the task is being merged");
    EXPECT_EQ(merged.body, "{\"ok\":true}");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "merged");
    EXPECT_FALSE(taskOf(fx, id)["live"].boolean);
    EXPECT_NE(kstest::sh("test -e " + q(worktreeOf(id))), 0);
}

// A discard sent while the merge checks the task's worktree (a git in
// front of the real one holds the check for repositories of the agent's
// own) ends the merge, which answers that the task was discarded; the
// discard goes through, and the list says "discarded".
TEST_F(DispatchMerge, ADiscardDuringAMergesChecksIsWhatTheMergeAnswers) {
    const std::string gate = work_.mkdir("gate");
    gitInFront([&](const std::string& realGit) {
        return "#!/bin/sh\ncase \" $* \" in *\" ls-files -z --others \"*)\n  case \"$PWD\" in */worktrees/*)\n"
               "    if [ -e " + q(gate + "/armed") + " ]; then\n      rm -f " + q(gate + "/armed") + "\n      : > " +
               q(gate + "/at-check") + "\n      i=0\n      while [ ! -e " + q(gate + "/go") + " ] && [ $i -lt " +
               std::to_string(kstest::kGateRounds) + " ]; do sleep 0.01; i=$((i+1)); done\n    fi;;\n  esac;;\n"
               "esac\nexec " + q(realGit) + " \"$@\"\n";
    });
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    const std::string branch = taskOf(fx, id)["branch"].asString();
    const std::string head = gitOut(repo, "rev-parse HEAD");

    work_.write("gate/armed", "");
    kstest::HttpReply merged;
    std::thread merge([&] { merged = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump()); });
    ASSERT_TRUE(eventually([&] { return kstest::sh("test -e " + q(gate + "/at-check")) == 0; }));
    const kstest::HttpReply discarded = slowPost(fx, "/api/dispatch/discard", body({{"id", id}}).dump());
    work_.write("gate/go", "");
    merge.join();

    EXPECT_EQ(discarded.body, "{\"ok\":true}");
    EXPECT_EQ(merged.status, 409) << merged.body;
    EXPECT_EQ(errorOf(merged), "nothing was merged: the task was discarded");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "discarded");
    EXPECT_NE(kstest::sh("test -e " + q(worktreeOf(id))), 0);
    EXPECT_EQ(gitOut(repo, "branch --list " + q(branch)), "");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
}

// Two merges of two tasks at once: one after the other, each whole. The
// checkout ends with both tasks' files committed and nothing staged.
TEST_F(DispatchMerge, TwoTaskMergesAtOnceEndConsistent) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string repo = makeRepo("repo" + std::to_string(round));
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string first = doneTask(fx, "t_0.txt");
        const std::string second = doneTask(fx, "t_1.txt");

        kstest::HttpReply a, b;
        std::thread one([&] { a = slowPost(fx, "/api/dispatch/merge", body({{"id", first}}).dump()); });
        std::thread two([&] { b = slowPost(fx, "/api/dispatch/merge", body({{"id", second}}).dump()); });
        one.join();
        two.join();

        EXPECT_EQ(a.body, "{\"ok\":true}");
        EXPECT_EQ(b.body, "{\"ok\":true}");
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
        EXPECT_FALSE(hasMergeHead(repo));
        EXPECT_EQ(gitOut(repo, "ls-tree --name-only HEAD"), "a.txt\nt_0.txt\nt_1.txt\n");
        EXPECT_EQ(taskOf(fx, first)["status"].asString(), "merged");
        EXPECT_EQ(taskOf(fx, second)["status"].asString(), "merged");
    }
}

// A task made while the checkout was on main merges only onto main: on
// another branch it is refused, and the task, its worktree and its branch
// stay; back on main it merges.
TEST_F(DispatchMerge, ATaskMergesOnlyOntoTheBranchItStartedFrom) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    const std::string branch = taskOf(fx, id)["branch"].asString();
    // main moves on after the task started; release is older.
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && git branch release && printf 'm\\n' > m.txt && git add m.txt && git commit -qm m"
                         " && git checkout -q release"),
              0);
    const std::string head = gitOut(repo, "rev-parse HEAD");

    kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"the task was started from main; switch to main to merge it\"}");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
    EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(id))), 0);
    EXPECT_NE(gitOut(repo, "branch --list " + q(branch)), "");

    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " checkout -q main"), 0);
    EXPECT_EQ(post(fx, "merge", body({{"id", id}})).body, "{\"ok\":true}");
    EXPECT_EQ(kstest::readFile(repo + "/new.txt"), "written by the task\n");
    EXPECT_EQ(gitOut(repo, "rev-parse release"), head);
}

// Git's reason decides the hint: "Commit or stash your own changes" only
// when the user's own changes are in the way.
TEST_F(DispatchMerge, TheHintToCommitOrStashOnlyForLocalChanges) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "a.txt");
    const std::string tail = ". Commit or stash your own changes, then try again.";

    // The user's unstaged edit of the file the task wrote.
    ASSERT_EQ(kstest::sh("printf 'mine\\n' > " + q(repo + "/a.txt")), 0);
    kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.status, 409);
    std::string error = Json::parse(r.body)["error"].asString();
    ASSERT_GE(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    // Git's list of the files follows its line: the reply names them too.
    EXPECT_EQ(error, "the merge did not go through, and nothing was changed: error: Your local changes to the "
                     "following files would be overwritten by merge: a.txt" + tail);
    EXPECT_EQ(kstest::readFile(repo + "/a.txt"), "mine\n");

    // The same edit committed: a conflict, named by git's CONFLICT line.
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git commit -qam mine"), 0);
    r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.status, 409);
    error = Json::parse(r.body)["error"].asString();
    EXPECT_EQ(error, "the merge did not go through, and nothing was changed: CONFLICT (content): Merge conflict in "
                     "a.txt.");
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_FALSE(hasMergeHead(repo));
}

// Files the user has that git does not track or ignores (a local .env, a
// build folder) are never written over by a task's merge, nor removed by the
// clean-up of one that fails: the merge refuses before it starts, naming
// them, and the checkout is left exactly as it was. Out of the way, the
// task merges.
TEST_F(DispatchMerge, AMergeNeverWritesOverFilesGitDoesNotTrack) {
    std::string many, manyNames;
    for (int i = 0; i < 25; ++i) {
        const std::string name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".log";
        many += " && printf 'x\\n' > " + name;
        if (i < 20) manyNames += (i ? ", " : "") + name;
    }
    manyNames += " and 5 more";
    struct Case {
        const char* name;
        std::string user;  // run in the checkout once the task is done
        std::string task;  // run in the task's worktree; what it adds is committed by the merge
        std::string names;
        bool mergesOnceMoved;
    } cases[] = {
        {"an ignored file", "printf 'mine\\n' > .env", "printf 'theirs\\n' > .env", ".env", true},
        // A conflict elsewhere: the clean-up must not remove the .env either.
        {"an ignored file and a conflict", "printf 'mine\\n' > .env && printf 'mine\\n' > a.txt && git commit -qam mine",
         "printf 'theirs\\n' > .env && printf 'theirs\\n' > a.txt", ".env", false},
        // build/gen.txt lands beside the user's ignored build output: nothing of
        // theirs is touched there, so only the other three are named.
        {"untracked files and folders in the way",
         "printf 'n\\n' > notes.txt && printf 'f\\n' > lib && mkdir -p build/deep tmp && printf 'o\\n' > build/out.txt"
         " && printf 'd\\n' > build/deep/d.txt && printf 't\\n' > tmp/t.txt",
         "printf 'n2\\n' > notes.txt && mkdir lib build tmp && printf 'x\\n' > lib/x.txt"
         " && printf 'g\\n' > build/gen.txt && printf 't2\\n' > tmp/t.txt",
         "lib, notes.txt, tmp/t.txt", true},
        {"more than twenty", "true" + many, "true" + many, manyNames, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) +
                             " && printf '.env\\nbuild/\\n*.log\\n' > .gitignore && git add .gitignore && git commit -qm ignore"),
                  0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "new.txt");
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && : > .gitignore && " + c.task), 0);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.user), 0);
        const std::string files = "cd " + q(repo) + " && find . -path ./.git -prune -o -type f -print | sort | xargs md5sum";
        const std::string before = kstest::shOut(files), head = gitOut(repo, "rev-parse HEAD");
        const std::string status = gitOut(repo, "status --porcelain --ignored");

        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(Json::parse(r.body)["error"].asString(),
                  "nothing was merged: the task would write over files in " + repo +
                      " that git does not track or ignores: " + c.names + ". Move them aside, then try again.");
        EXPECT_EQ(kstest::shOut(files), before);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_EQ(gitOut(repo, "status --porcelain --ignored"), status);
        EXPECT_FALSE(hasMergeHead(repo));
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
        EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(id))), 0);

        if (!c.mergesOnceMoved) continue;
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git clean -qfdx"), 0);
        EXPECT_EQ(post(fx, "merge", body({{"id", id}})).body, "{\"ok\":true}");
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
        EXPECT_EQ(kstest::readFile(repo + "/new.txt"), "written by the task\n");
    }
}

// A task started on a detached HEAD has no branch to go back to: it merges
// onto the current branch only when its start commit is already part of it,
// so the merge never brings in another branch's history.
TEST_F(DispatchMerge, ATaskStartedOnADetachedHeadMergesOnlyWhereItsStartIs) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && git checkout -qb release && printf 'r\\n' > rel.txt && git add rel.txt"
                         " && git commit -qm rel && git checkout -q --detach release"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string onRelease = doneTask(fx, "new.txt");
    const std::string start = ksdispatch::firstLine(gitOut(repo, "rev-parse HEAD"));
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " checkout -q --detach main"), 0);
    const std::string onMain = doneTask(fx, "other.txt");
    // main moves on after the second task started.
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && git checkout -q main && printf 'm\\n' > m.txt && git add m.txt && git commit -qm m"),
              0);
    const std::string head = gitOut(repo, "rev-parse HEAD");

    kstest::HttpReply r = post(fx, "merge", body({{"id", onRelease}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(Json::parse(r.body)["error"].asString(),
              "the task was started on a detached HEAD at " + start.substr(0, 12) +
                  ", which main does not contain; switch to a branch that does to merge it");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/rel.txt")), 0);
    EXPECT_EQ(taskOf(fx, onRelease)["status"].asString(), "done");
    EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(onRelease))), 0);

    // Started where main already was: it merges onto main.
    EXPECT_EQ(post(fx, "merge", body({{"id", onMain}})).body, "{\"ok\":true}");
    EXPECT_EQ(kstest::readFile(repo + "/other.txt"), "written by the task\n");
    // And the first onto release, which holds its start.
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " checkout -q release"), 0);
    EXPECT_EQ(post(fx, "merge", body({{"id", onRelease}})).body, "{\"ok\":true}");
    EXPECT_EQ(kstest::readFile(repo + "/new.txt"), "written by the task\n");
}

// The check of the user's files looks where git writes: from the
// repository's top, whatever folder the task was made for, and at what a
// merge removes as well as what it writes over. A file added beside the
// user's own in a folder of theirs takes nothing from them and merges.
TEST_F(DispatchMerge, TheMergeCheckLooksWhereGitWritesAndRemoves) {
    struct Case {
        const char* name;
        std::string repo;  // run in the repository before its last commit is made
        const char* root;  // the folder the task is made for, below the repository
        std::string user;  // run in the checkout once the task is done
        std::string task;  // run in the task's worktree
        std::string names; // "" when the merge goes through
        std::string kept;  // a file of the user's that is still there, unchanged, either way
    } cases[] = {
        {"a root below the repository's top", "mkdir sub && printf 's\\n' > sub/s.txt", "sub",
         "printf 'mine\\n' > .env", ": > .gitignore && printf 'theirs\\n' > .env", ".env", ".env"},
        {"a folder the task turns into a file", "mkdir cfg && printf 'a\\n' > cfg/a.txt", "",
         "printf 'mine\\n' > cfg/.env", "git rm -rq cfg && printf 'file\\n' > cfg", "cfg/.env", "cfg/.env"},
        {"an untracked folder the task turns into a file", "true", "",
         "mkdir -p data/deep && printf 'x\\n' > data/deep/x.txt", "printf 'file\\n' > data", "data/",
         "data/deep/x.txt"},
        {"an untracked link where the task makes a folder", "true", "", "ln -s elsewhere out",
         "mkdir out && printf 'o\\n' > out/o.txt", "out", ""},
        {"a file added beside the user's own", "true", "", "mkdir logs && printf 'old\\n' > logs/old.txt",
         "mkdir logs && printf 'new\\n' > logs/new.txt", "", "logs/old.txt"},
        {"a file added in the user's ignored folder", "true", "",
         "mkdir -p build && printf 'o\\n' > build/out.o", "mkdir build && printf 'g\\n' > build/gen.txt", "",
         "build/out.o"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.repo +
                             " && printf '.env\\nbuild/\\n' > .gitignore && git add -A && git commit -qm ignore"),
                  0);
        const std::string root = *c.root ? repo + "/" + c.root : repo;
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, root);
        const std::string id = doneTask(fx, "new.txt");
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && " + c.task), 0);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.user), 0);
        const std::string files = "cd " + q(repo) + " && find . -path ./.git -prune -o \\( -type f -o -type l \\) -print | sort";
        const std::string before = kstest::shOut(files), head = gitOut(repo, "rev-parse HEAD");
        const std::string kept = c.kept.empty() ? std::string() : kstest::readFile(repo + "/" + c.kept);

        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        if (!c.kept.empty()) {
            EXPECT_EQ(kstest::readFile(repo + "/" + c.kept), kept);
        }
        if (c.names.empty()) {
            EXPECT_EQ(r.body, "{\"ok\":true}");
            EXPECT_EQ(gitOut(repo, "status --porcelain --untracked-files=no"), "");
            EXPECT_EQ(kstest::readFile(repo + "/new.txt"), "written by the task\n");
            EXPECT_EQ(taskOf(fx, id)["status"].asString(), "merged");
            continue;
        }
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(Json::parse(r.body)["error"].asString(),
                  "nothing was merged: the task would write over files in " + repo +
                      " that git does not track or ignores: " + c.names + ". Move them aside, then try again.");
        EXPECT_EQ(kstest::shOut(files), before);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_FALSE(hasMergeHead(repo));
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
    }
}

// A save of a file the task also adds (the user's ignored .env), sent
// before the merge, while it writes, or at the same time as it: a save
// answered 200 is never written over by the merge. One that lands before
// the check makes the merge refuse; one that comes in between the check
// and git's write waits for the write and lands after it. A git in front
// of the real one holds the merge's write, when asked to, until the save
// has come in.
TEST_F(DispatchMerge, ASaveAnsweredIsNeverWrittenOverByAMerge) {
    const std::string gate = work_.mkdir("gate");
    gitInFront([&](const std::string& realGit) {
        return "#!/bin/sh\ncase \" $* \" in *\" merge --no-ff \"*)\n  if [ -e " + q(gate + "/armed") + " ]; then\n    : > " +
               q(gate + "/at-merge") + "\n    i=0\n    while [ ! -e " + q(gate + "/go") +
               " ] && [ $i -lt " + std::to_string(kstest::kGateRounds) +
               " ]; do sleep 0.01; i=$((i+1)); done\n  fi;;\nesac\nexec " + q(realGit) + " \"$@\"\n";
    });

    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf '.env\\n' > .gitignore && git add .gitignore && git commit -qm ignore"),
              0);
    const std::string base = ksdispatch::firstLine(gitOut(repo, "rev-parse HEAD"));
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    // A finished task that adds .env and stops ignoring it.
    auto envTask = [&] {
        const std::string id = doneTask(fx, "new.txt");
        EXPECT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && : > .gitignore && printf 'task\\n' > .env"), 0);
        return id;
    };
    auto save = [&](const std::string& text) {
        return slowPost(fx, "/api/file/write", body({{"path", "proj/.env"}, {"contents", text}}).dump());
    };

    // Every third round is aimed at the window between the check and git's
    // write; the wrapper makes each of those a hit. Five of each kind: the
    // first two kinds go the same way every time.
    constexpr int kRounds = 15;
    int lost = 0, refused = 0, merged = 0;
    std::string id = envTask();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "saved " + std::to_string(round) + "\n";
        const int mode = round % 3;  // 0 save first, 1 save while git writes, 2 both at once
        for (const char* f : {"armed", "at-merge", "go"}) ::unlink((gate + "/" + f).c_str());
        if (mode == 1) work_.write("gate/armed", "");
        kstest::HttpReply m, s;
        if (mode == 0) {
            s = save(text);
            m = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
        } else {
            std::atomic<bool> saved{false};
            std::thread merge([&] { m = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump()); });
            if (mode == 1) {
                EXPECT_TRUE(eventually([&] { return kstest::sh("test -e " + q(gate + "/at-merge")) == 0; }));
            }
            std::thread saver([&] {
                s = save(text);
                saved = true;
            });
            if (mode == 1) {
                // The save has either landed or come in and waits.
                EXPECT_TRUE(eventually([&] { return saved || kscheckout::DoorPass::waiting(repo) > 0; }));
            }
            work_.write("gate/go", "");
            merge.join();
            saver.join();
        }
        const std::string onDisk = kstest::readFile(repo + "/.env");
        EXPECT_EQ(s.status, 200) << s.body;
        if (s.status == 200 && onDisk != text) {
            ++lost;
            ADD_FAILURE() << "the save answered 200 was written over: " << onDisk;
        }
        if (m.status == 409) {
            ++refused;
            EXPECT_NE(m.body.find("that git does not track or ignores: .env."), std::string::npos) << m.body;
            ASSERT_EQ(::unlink((repo + "/.env").c_str()), 0);
            continue;
        }
        ASSERT_EQ(m.body, "{\"ok\":true}");
        ++merged;
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git reset -q --hard " + base + " && rm -f .env"), 0);
        id = envTask();
    }
    EXPECT_EQ(lost, 0) << refused << " refused, " << merged << " merged";
    EXPECT_GT(merged, 0);
    EXPECT_GT(refused, 0);
}

// Files the user told git to overlook (assume-unchanged, skip-worktree) and
// changed: git would write the task's version over them without a word, so
// the merge refuses before git runs, naming them, and the user's text
// stays. A marked file the user did not change merges as any other.
TEST_F(DispatchMerge, AChangeToAFileGitWasToldToOverlookIsNeverWrittenOver) {
    struct Case {
        const char* name;
        const char* mark;
        bool edited;
    } cases[] = {
        {"assume-unchanged", "--assume-unchanged", true},
        {"skip-worktree", "--skip-worktree", true},
        {"assume-unchanged, not edited", "--assume-unchanged", false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'base\\n' > cfg.txt && git add cfg.txt && git commit -qm cfg"),
                  0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "cfg.txt");
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git update-index " + c.mark + " cfg.txt" +
                             (c.edited ? " && printf 'mine\\n' > cfg.txt" : "")),
                  0);
        const std::string head = gitOut(repo, "rev-parse HEAD");

        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        if (!c.edited) {
            EXPECT_EQ(r.body, "{\"ok\":true}");
            EXPECT_EQ(kstest::readFile(repo + "/cfg.txt"), "written by the task\n");
            continue;
        }
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(Json::parse(r.body)["error"].asString(),
                  "nothing was merged: the task would write over changes in " + repo +
                      " that git was told to overlook (assume-unchanged or skip-worktree): cfg.txt. Clear that mark"
                      " and commit or stash your changes, then try again.");
        EXPECT_EQ(kstest::readFile(repo + "/cfg.txt"), "mine\n");
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_FALSE(hasMergeHead(repo));
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
        EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(id))), 0);
    }
}

// The disk fills while git writes the merge (a git in front of the real one
// limits the size of the files the merge may write, as a full disk would):
// git has written some of the task's files, cut others short and written no
// index. Every path the merge writes is put back as its file was: the new
// files and their folders are gone, a changed file has its text again, a
// removed one is back; the user's own files are untouched. Only then does
// the reply say that nothing was changed, with git's reason as a whole
// line although git printed far more than is kept of it.
TEST_F(DispatchMerge, AMergeThatFailsWhileWritingIsPutBackByItsFiles) {
    const std::string armed = work_.at("armed");
    const std::string full = work_.at("full");  // the put-back's writes fail too
    gitInFront([&](const std::string& realGit) {
        // With `full`, the put-back cannot read the blob `full` names
        // (big.txt's) back from git: git's batch gives it as missing.
        return "#!/bin/bash\nif [ -s " + q(full) + " ] && [[ \" $* \" == *\" cat-file --batch\"* ]]; then\n  sed \"s/^$(cat " +
               q(full) + ")\\$/0000000000000000000000000000000000000000/\" | " + q(realGit) + " \"$@\"\n  exit $?\nfi\n"
               "if [ -e " + q(armed) + " ] && [[ \" $* \" == *\" merge --no-ff \"* ]]; then\n  trap '' XFSZ\n  ulimit -f 4\n"
               "fi\nexec " + q(realGit) + " \"$@\"\n";
    });

    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && seq 1 12000 > big.txt && printf 'gone\\n' > gone.txt && printf 'c\\n' > c.txt"
                         " && git add -A && git commit -qm files"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    // 2,000 new files of 8 KiB, each past the limit, a changed file past it
    // too, and a removed one.
    ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) +
                         " && seq 2 12001 > big.txt && git rm -q gone.txt"
                         " && x=$(head -c 8192 /dev/zero | tr '\\0' x) && for d in $(seq -w 0 19); do mkdir -p gen/d$d"
                         " && for f in $(seq -w 0 99); do printf '%s\\n' \"$x$d$f\" > gen/d$d/f$f.txt; done; done"),
              0);
    // The user's own: an untracked file and an edit not staged.
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'u\\n' > u.txt && printf 'mine\\n' >> c.txt"), 0);
    const std::string listing = "cd " + q(repo) + " && find . -path ./.git -prune -o -print | sort"
                                " && find . -path ./.git -prune -o -type f -print | sort | xargs md5sum";
    const std::string before = kstest::shOut(listing), head = gitOut(repo, "rev-parse HEAD");
    const std::string status = gitOut(repo, "status --porcelain");
    const std::string branch = taskOf(fx, id)["branch"].asString();

    work_.write("armed", "");
    kstest::HttpReply r = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
    EXPECT_EQ(r.status, 409);
    const std::string error = Json::parse(r.body)["error"].asString();
    const std::string start = "the merge did not go through, and nothing was changed: error: unable to write file ";
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    // The file git named, whole.
    if (error.rfind(start, 0) == 0 && error.size() > start.size() + 1) {
        const std::string named = error.substr(start.size(), error.size() - start.size() - 1);
        EXPECT_TRUE(named == "big.txt" || (named.size() == 15 && named.rfind("gen/d", 0) == 0 &&
                                           named.compare(7, 2, "/f") == 0 && named.compare(11, 4, ".txt") == 0))
            << error;
        EXPECT_EQ(error.back(), '.');
    }
    EXPECT_EQ(kstest::shOut(listing), before);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), status);
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_FALSE(hasMergeHead(repo));
    EXPECT_EQ(kstest::readFile(repo + "/c.txt"), "c\nmine\n");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
    EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(id))), 0);
    EXPECT_NE(gitOut(repo, "branch --list " + q(branch)), "");

    // The disk still full while the merge is put back: what could not be
    // put back is named with the command that gives its bytes back, and the
    // reply never says that nothing was changed.
    work_.write("full", ksdispatch::firstLine(gitOut(repo, "rev-parse HEAD:big.txt")));
    r = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
    EXPECT_EQ(r.status, 409);
    const std::string partly = Json::parse(r.body)["error"].asString();
    EXPECT_EQ(partly.find("nothing was changed"), std::string::npos) << partly;
    const std::string named = "), and these files in " + repo + " could not be put back as they were: big.txt. Their "
                              "bytes from before the merge are kept in git's stash there (stash@{0}): git restore "
                              "--source=" + gitOut(repo, "rev-parse -q --verify stash@{0}").substr(0, 40) +
                              " -- big.txt gives them back. They are put back before the next change of that "
                              "repository.";
    ASSERT_GE(partly.size(), named.size()) << partly;
    EXPECT_EQ(partly.substr(partly.size() - named.size()), named) << partly;
    EXPECT_EQ(gitOut(repo, "show stash@{0}:big.txt"), kstest::shOut("seq 1 12000"));
    EXPECT_EQ(partly.rfind("the merge did not go through (error: unable to write file ", 0), 0u) << partly;
    EXPECT_NE(kstest::shOut("cd " + q(repo) + " && seq 1 12000 | cmp -s - big.txt || echo differs"), "");
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/gen")), 0);
    EXPECT_EQ(kstest::readFile(repo + "/gone.txt"), "gone\n");
    EXPECT_EQ(kstest::readFile(repo + "/c.txt"), "c\nmine\n");
    EXPECT_EQ(kstest::readFile(repo + "/u.txt"), "u\n");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    ::unlink(full.c_str());
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " checkout -q big.txt"), 0);
    EXPECT_EQ(kstest::shOut(listing), before);

    // With room again, the same task merges whole; the file given back by
    // hand is left as it is, and the stash entry goes.
    ::unlink(armed.c_str());
    EXPECT_EQ(slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump()).body, "{\"ok\":true}");
    EXPECT_EQ(gitOut(repo, "stash list"), "");
    EXPECT_EQ(kstest::shOut("cd " + q(repo) + " && seq 2 12001 | cmp - big.txt && ls gen | wc -l && ls gen/d19 | wc -l"),
              "20\n100\n");
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/gone.txt")), 0);
    EXPECT_EQ(kstest::readFile(repo + "/c.txt"), "c\nmine\n");
}
