// The removal of a task's worktree after a merge or a discard: the reply
// never waits for git to delete the checkout file by file (a large task's
// checkout takes longer to delete than to merge, and on a busy disk reached
// git's time limit after the merge had landed); the files go afterwards,
// no link among them is followed, and what an ending cut short goes at the
// next removal. Real server, real git, a fake Claude.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>

#include <dirent.h>

#include <string>
#include <vector>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::eventually;

namespace {

class DispatchRemoval : public kstest::DispatchFixture {
protected:
    std::string worktrees() { return data_.at("share") + "/kestrova/worktrees"; }
    // The names in the worktrees folder.
    std::vector<std::string> inWorktrees() {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(worktrees().c_str())) {
            while (const dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }
    // Git in front of the real one notes, for each `worktree remove`, whether
    // the checkout it is asked to remove was still there for it to delete.
    void noteRemovals() {
        const std::string notes = work_.at("removals");
        gitInFront([&](const std::string& realGit) {
            return "#!/bin/sh\ncase \" $* \" in *\" worktree remove \"*)\n  for last; do :; done\n"
                   "  if [ -e \"$last\" ]; then echo there >> " + q(notes) + "; else echo gone >> " + q(notes) +
                   "; fi;;\nesac\nexec " + q(realGit) + " \"$@\"\n";
        });
    }
};

}  // namespace

// A merged task and a discarded one: git is never asked to delete a
// checkout before the reply, yet afterwards the checkouts, git's records of
// them and their branches are gone, and the user's file that a link in the
// checkout names is still there.
TEST_F(DispatchRemoval, TheReplyNeverWaitsForTheCheckoutsFilesToBeDeleted) {
    noteRemovals();
    const std::string repo = makeRepo();
    const std::string outside = work_.mkdir("outside");
    work_.write("outside/keep.txt", "the user's\n");
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);

    const std::string merged = doneTask(fx, "new.txt");
    const std::string discarded = doneTask(fx, "other.txt");
    for (const std::string& id : {merged, discarded}) {
        // A checkout with folders, a folder closed to writes, and a link out.
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && mkdir -p deep/er/still && printf x > deep/er/still/f" +
                             " && mkdir shut && printf y > shut/g && chmod 500 shut && ln -s " + q(outside) +
                             " out && ln -s " + q(outside + "/keep.txt") + " deep/keep"),
                  0);
    }
    EXPECT_EQ(post(fx, "merge", body({{"id", merged}})).body, "{\"ok\":true}");
    EXPECT_EQ(post(fx, "discard", body({{"id", discarded}})).body, "{\"ok\":true}");

    EXPECT_EQ(kstest::readFile(work_.at("removals")), "gone\ngone\n");
    EXPECT_TRUE(eventually([&] { return inWorktrees().empty(); })) << inWorktrees().size();
    EXPECT_EQ(kstest::readFile(outside + "/keep.txt"), "the user's\n");
    EXPECT_EQ(gitOut(repo, "worktree list --porcelain").find("worktrees"), std::string::npos)
        << gitOut(repo, "worktree list --porcelain");
    EXPECT_EQ(gitOut(repo, "branch --list 'kestrova/*'"), "");
    EXPECT_EQ(kstest::readFile(repo + "/new.txt").empty(), false);
}

// A worktree the user locked with git stays whole, as git's own removal
// leaves it: nothing of it is moved aside or deleted.
TEST_F(DispatchRemoval, ALockedWorktreeStaysWhole) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " worktree lock " + q(worktreeOf(id))), 0);

    post(fx, "discard", body({{"id", id}}));
    EXPECT_EQ(kstest::readFile(worktreeOf(id) + "/new.txt").empty(), false);
    EXPECT_EQ(inWorktrees(), std::vector<std::string>{id});
    EXPECT_NE(gitOut(repo, "worktree list --porcelain").find(worktreeOf(id)), std::string::npos);
}

// A checkout moved aside whose deletion an ending cut short (here: one
// left in the folder) is deleted at the next removal.
TEST_F(DispatchRemoval, WhatAnEndingLeftIsDeletedAtTheNextRemoval) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    ASSERT_EQ(kstest::sh("mkdir -p " + q(worktrees() + "/.removing-left/a/b") + " && printf z > " +
                         q(worktrees() + "/.removing-left/a/b/c")),
              0);

    EXPECT_EQ(post(fx, "discard", body({{"id", id}})).body, "{\"ok\":true}");
    EXPECT_TRUE(eventually([&] { return inWorktrees().empty(); })) << inWorktrees().size();
}
