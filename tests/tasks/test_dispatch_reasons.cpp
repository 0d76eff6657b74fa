// A task's merge that git refuses, or that cannot run git at all, says why
// in whole: the files git names below its line, the reason a run could not
// start. Real server, real git, a fake Claude.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <fake_claude.h>

#include <string>

using kstest::AppFixture;
using kstest::FakeClaude;
using ksjson::Json;

namespace {

class DispatchReasons : public kstest::DispatchFixture {};

}  // namespace

// Git lists the user's files in its way below its line, indented by a tab
// or by spaces depending on the message: either way the reply names them.
TEST_F(DispatchReasons, TheUsersFilesInTheWayAreNamed) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'b\\n' > b.txt && git add b.txt && git commit -qm b"), 0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string tail = ". Commit or stash your own changes, then try again.";
    struct Case {
        const char* name;
        const char* file;    // the task writes it
        const char* change;  // the user's change to it, in the checkout
        const char* staged;  // what the index then holds changed
    } cases[] = {
        {"unstaged", "a.txt", "printf 'mine\\n' > a.txt", ""},
        {"staged", "b.txt", "printf 'mine\\n' > b.txt && git add b.txt", "b.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = doneTask(fx, c.file);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.change), 0);
        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(Json::parse(r.body)["error"].asString(),
                  "the merge did not go through, and nothing was changed: error: Your local changes to the following "
                  "files would be overwritten by merge: " + std::string(c.file) + tail);
        EXPECT_EQ(kstest::readFile(repo + "/" + c.file), "mine\n");
        EXPECT_EQ(gitOut(repo, "diff --cached --name-only"), c.staged);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git reset -q --hard"), 0);
    }
}

// What git notes along the way is never the reason a merge did not go
// through: not a warning on its error output (core.autocrlf warns about the
// user's own file before the hook refuses), nor "Already up to date." on its
// output when it refuses for the user's notebook, whose clean filter drops
// output lines. The hook's own words, or git's error line, are.
TEST_F(DispatchReasons, GitsWarningsAndNotesAreNeverTheReason) {
    const std::string tail = ". Commit or stash your own changes, then try again.";
    struct Case {
        const char* name;
        const char* setUp;   // in the checkout, before the task is made
        const char* file;    // the task writes it
        const char* change;  // the user's change, in the checkout, before the merge
        const char* edited;  // a.txt, or the notebook, after it
        const char* hook;    // pre-merge-commit, "" for none
        std::string reason;
    } cases[] = {
        {"a warning, then the hook's refusal", "git config core.autocrlf true", "new.txt",
         "printf 'one\\ntwo\\nmine\\n' > a.txt", "one\ntwo\nmine\n",
         "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n", "the hook says no."},
        {"Already up to date., then git's refusal",
         "git config filter.nb.clean \"grep -v '^output' || true\" && git config filter.nb.smudge cat"
         " && echo 'nb.ipynb filter=nb' > .gitattributes && printf 'code\\n' > nb.ipynb && git add -A"
         " && git commit -qm notebook",
         "nb.ipynb", "printf 'code\\noutput: 5\\n' > nb.ipynb", "code\noutput: 5\n", "",
         "error: Your local changes to the following files would be overwritten by merge: nb.ipynb" + tail},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.setUp), 0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, c.file);
        if (*c.hook) {
            work_.write("hook", c.hook);
            ASSERT_EQ(kstest::sh("install -m 755 " + q(work_.at("hook")) + " " + q(repo + "/.git/hooks/pre-merge-commit")), 0);
        }
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.change), 0);
        const std::string edited = std::string(c.file) == "nb.ipynb" ? "nb.ipynb" : "a.txt";
        const std::string head = gitOut(repo, "rev-parse HEAD");

        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(Json::parse(r.body)["error"].asString(), "the merge did not go through, and nothing was changed: " + c.reason);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_EQ(kstest::readFile(repo + "/" + edited), c.edited);
    }
}

// A worktree that a file has taken the place of: git cannot even run
// there, and the reply says so instead of ending in an empty reason.
TEST_F(DispatchReasons, AWorktreeReplacedByAFileGivesAWholeReason) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    const std::string tree = worktreeOf(id);
    ASSERT_EQ(kstest::sh("rm -rf " + q(tree) + " && printf 'file\\n' > " + q(tree)), 0);
    const std::string head = gitOut(repo, "rev-parse HEAD");

    const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(Json::parse(r.body)["error"].asString(),
              "nothing was merged: could not tell which branch the task's worktree is on: cannot enter the working "
              "folder " + tree + ": Not a directory");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(kstest::readFile(tree), "file\n");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
}
