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

#include <write_limits.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::eventually;
using ksjson::Json;

namespace {

// Mounts cannot be made here: a skip outside CI, a failure in it.
bool mountsRequired() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Detaches every mount at or below `top` when it ends, wherever the test
// moved them to.
struct MountsBelow {
    std::string top;
    explicit MountsBelow(const std::string& path) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            top = real;
            std::free(real);
        }
    }
    ~MountsBelow() {
        std::vector<std::string> points;
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line)) {
            std::vector<std::string> fields;
            size_t from = 0;
            for (size_t sp; fields.size() < 5 && (sp = line.find(' ', from)) != std::string::npos; from = sp + 1)
                fields.push_back(line.substr(from, sp - from));
            if (fields.size() == 5 && !top.empty() && fields[4].compare(0, top.size() + 1, top + "/") == 0)
                points.push_back(fields[4]);
        }
        std::sort(points.rbegin(), points.rend());  // the deepest first
        for (const std::string& p : points) ::umount2(p.c_str(), MNT_DETACH);
    }
};

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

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

// A bind mount (of a folder on the same file system) and a tmpfs mounted
// inside a task's checkout: the merge and the discard remove the rest of
// the checkout, never what is mounted, and the reply names what stays.
TEST_F(DispatchRemoval, AFileSystemMountedInTheCheckoutIsNeverEntered) {
    for (const std::string route : {"merge", "discard"}) {
        SCOPED_TRACE(route);
        const std::string repo = makeRepo("repo-" + route);
        const std::string source = work_.mkdir("bound-" + route);
        work_.write("bound-" + route + "/keep.txt", "on the bound folder\n");
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "new.txt");
        const std::string tree = worktreeOf(id);
        ASSERT_EQ(kstest::sh("mkdir -p " + q(tree + "/sub/bound") + " " + q(tree + "/tmp")), 0);
        const MountsBelow unmount(data_.path());
        if (::mount(source.c_str(), (tree + "/sub/bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("ks-removal-test", (tree + "/tmp").c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            if (mountsRequired()) FAIL() << "could not mount: " << std::strerror(errno);
            GTEST_SKIP() << "this machine does not let the test mount";
        }
        ASSERT_EQ(kstest::sh("printf 'on the tmpfs\\n' > " + q(tree + "/tmp/t.txt")), 0);

        const kstest::HttpReply r = post(fx, route, body({{"id", id}}));
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> aside = inWorktrees();
        ASSERT_EQ(aside.size(), 1u);
        ASSERT_EQ(aside[0].compare(0, 10, ".removing-"), 0) << aside[0];
        const std::string moved = worktrees() + "/" + aside[0];
        EXPECT_EQ(Json::parse(r.body)["note"].asString(),
                  moved + "/sub/bound was kept: another file system is mounted there; " + moved +
                      "/tmp was kept: another file system is mounted there");
        EXPECT_TRUE(eventually([&] { return !exists(moved + "/new.txt") && !exists(moved + "/.git"); }));
        EXPECT_EQ(kstest::readFile(source + "/keep.txt"), "on the bound folder\n");
        EXPECT_EQ(kstest::readFile(moved + "/sub/bound/keep.txt"), "on the bound folder\n");
        EXPECT_EQ(kstest::readFile(moved + "/tmp/t.txt"), "on the tmpfs\n");
        EXPECT_EQ(gitOut(repo, "branch --list 'kestrova/*'"), "");
    }
}

// A worktree of the user's whose folder is away while a task is merged or
// discarded (a drive not mounted, a folder moved for a minute) is still
// git's when it comes back, with what was staged there.
TEST_F(DispatchRemoval, AUserWorktreeThatIsAwayIsStillKnownAfterwards) {
    for (const std::string route : {"merge", "discard"}) {
        SCOPED_TRACE(route);
        const std::string repo = makeRepo("repo-" + route);
        const std::string mine = work_.path() + "/mine-" + route;
        ASSERT_EQ(kstest::sh("git -C " + q(repo) + " worktree add -q " + q(mine) + " -b mine && cd " + q(mine) +
                             " && printf 's\\n' > staged.txt && git add staged.txt && mv " + q(mine) + " " +
                             q(mine + ".away")),
                  0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "new.txt");

        EXPECT_EQ(post(fx, route, body({{"id", id}})).body, "{\"ok\":true}");
        ASSERT_EQ(kstest::sh("mv " + q(mine + ".away") + " " + q(mine)), 0);
        EXPECT_EQ(gitOut(mine, "status --porcelain"), "A  staged.txt\n");
        EXPECT_NE(gitOut(repo, "worktree list --porcelain").find("worktree " + mine + "\n"), std::string::npos)
            << gitOut(repo, "worktree list --porcelain");
    }
}

// The disk of the worktrees folder is full: git makes the task's branch,
// then cannot write its checkout. Each failed create leaves no branch, no
// record of a worktree and no folder behind.
TEST_F(DispatchRemoval, ACreateThatCannotWriteItsCheckoutLeavesNoBranch) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && head -c 1000000 /dev/urandom > big && git add big && git commit -qm big"
                         " && mkdir -p -m 700 " + q(worktrees())),
              0);
    kstest::ScopedMount small("ks-create-test", worktrees(), "tmpfs", 0, "size=64k,mode=0700");
    if (!small.error.empty()) {
        if (mountsRequired()) FAIL() << "could not mount: " << small.error;
        GTEST_SKIP() << "this machine does not let the test mount";
    }
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    for (int n = 0; n < 3; ++n) {
        const kstest::HttpReply r = fx.post("/api/dispatch/create", "{\"task\":\"write x\",\"root\":\"proj\"}");
        EXPECT_NE(r.status, 200) << r.body;
        EXPECT_EQ(Json::parse(r.body)["error"].asString().rfind("could not create a worktree: ", 0), 0u) << r.body;
    }
    EXPECT_EQ(gitOut(repo, "branch --list 'kestrova/*'"), "");
    EXPECT_EQ(gitOut(repo, "worktree list --porcelain").find("worktrees"), std::string::npos)
        << gitOut(repo, "worktree list --porcelain");
    EXPECT_FALSE(exists(repo + "/.git/worktrees") && kstest::shOut("ls -A " + q(repo + "/.git/worktrees")) != "");
    EXPECT_EQ(inWorktrees(), std::vector<std::string>{});
}
