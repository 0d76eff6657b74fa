// The user's own git runs that write the checkout (a pull, a merge, a
// checkout, a discard) against the user's saves, the program's end and a
// disk that fills: a save answered 200 is never written over, a pull whose
// fetch moved the branch ends with HEAD, index and files agreeing, and a
// run that fails part-way leaves the checkout as it was or says what it
// left. Real server, real git, a small file system that fills.
#include "proc.h"
#include "util.h"

#include <gtest/gtest.h>

#include <eventually.h>
#include <git_app.h>
#include <reply.h>
#include <write_limits.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using ksjson::Json;
using kstest::GitApp;
using kstest::parseJson;

std::string q(const std::string& s) { return ksproc::quote(s); }

std::string saveBody(const std::string& path, const std::string& text) {
    Json o = Json::object();
    o.set("path", path);
    o.set("contents", text);
    return o.dump();
}

// HEAD, the index and the files agree: nothing staged, nothing changed,
// nothing new.
void expectWhole(const std::string& root) {
    EXPECT_EQ(kstest::shOut("git -C " + q(root) + " status --porcelain -uall"), "");
}

// ---------------------------------------------------------------- saves while git writes

// A commit of the remote's main that changes a few thousand files of d/,
// d/zz-last.txt last of them, fetched as the local branch "big".
void bigChange(GitApp& g) {
    const std::string make = "mkdir -p d && seq -f %04g 0 2999 | while read -r n; do printf '%s %s\\n' \"$1\" $n > "
                             "d/f$n.txt; done && printf '%s\\n' \"$1\" > d/zz-last.txt";
    ASSERT_EQ(kstest::sh("cd " + q(g.repo.root()) + " && set -- old && " + make +
                         " && git add -A && git commit -qm old && git push -q 2>/dev/null"),
              0);
    const std::string other = g.repo.cloneRemote("other");
    ASSERT_EQ(kstest::sh("cd " + q(other) + " && set -- theirs && " + make +
                         " && git commit -qam theirs && git push -q 2>/dev/null"),
              0);
    g.repo.git("fetch -q origin main:big");
}

// While git writes d/ (its first file has changed), one save of
// d/zz-last.txt: it lands after git (its bytes are what stands at the end)
// or is refused, never a 200 whose bytes git writes over.
TEST(CheckoutWrites, ASaveWhileGitWritesTheCheckoutIsNeverWrittenOver) {
    const struct {
        const char* action;
        const char* body;
    } cases[] = {
        {"pull", "{\"repo\":\"proj\"}"},
        {"merge", "{\"repo\":\"proj\",\"branch\":\"big\"}"},
        {"checkout", "{\"repo\":\"proj\",\"branch\":\"big\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        GitApp g;
        ASSERT_NO_FATAL_FAILURE(bigChange(g));
        const std::string first = g.repo.root() + "/d/f0000.txt", last = g.repo.root() + "/d/zz-last.txt";
        std::atomic<bool> done{false};
        kstest::HttpReply ran;
        std::thread git([&] {
            ran = g.act(c.action, c.body);
            done = true;
        });
        // The first file written: git has begun.
        const bool begun = kstest::eventually(
            [&] { return done || kstest::readFile(first).compare(0, 6, "theirs") == 0; }, kstest::kWaitMs);
        const kstest::HttpReply saved = g.fx.post("/api/file/write", saveBody("proj/d/zz-last.txt", "mine\n"));
        git.join();
        ASSERT_TRUE(begun);
        ASSERT_EQ(ran.status, 200) << ran.body;
        EXPECT_EQ(kstest::readFile(first), "theirs 0000\n");
        if (saved.status == 200)
            EXPECT_EQ(kstest::readFile(last), "mine\n") << "a save answered 200 was written over";
        else
            EXPECT_EQ(kstest::readFile(last), "theirs\n") << saved.body;
    }
}

// ---------------------------------------------------------------- a pull whose fetch moves the branch

// A remote defined in .git/remotes/origin, fetching every branch onto the
// local one of its name: the pull's fetch moves main itself, and its files
// and index follow.
TEST(CheckoutWrites, AMirrorRefspecInTheRemotesFileBringsTheTreeAlong) {
    GitApp g;
    const std::string other = g.repo.cloneRemote("other");
    ASSERT_EQ(kstest::sh("cd " + q(other) + " && echo o >> README && echo n > new.txt && git add -A && "
                         "git commit -qm o && git push -q 2>/dev/null"),
              0);
    const std::string url = ksutil::trim(g.repo.git("config remote.origin.url"));
    g.repo.git("config --remove-section remote.origin");
    g.repo.write(".git/remotes/origin", "URL: " + url + "\nPull: +refs/heads/*:refs/heads/*\n");
    const kstest::HttpReply r = g.act("pull", "{\"repo\":\"proj\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.head() + "\n", kstest::shOut("git -C " + q(other) + " rev-parse HEAD"));
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), "hello\no\n");
    expectWhole(g.repo.root());
}

// A fetch moved the branch, and the user's change stands where the tree
// would be brought along: the branch is set back where its index and files
// are (git's own pull would leave it moved, its change staged undone), the
// user's change is kept, and the reply says so.
TEST(CheckoutWrites, AMovedBranchWhoseTreeCannotFollowIsSetBack) {
    GitApp g;
    const std::string other = g.repo.cloneRemote("other");
    ASSERT_EQ(kstest::sh("cd " + q(other) + " && echo o >> README && git commit -qam o && git push -q 2>/dev/null"), 0);
    g.repo.git("config remote.origin.fetch '+refs/heads/*:refs/heads/*'");
    const std::string before = g.head();
    g.repo.write("README", "hello\nmine\n");
    const kstest::HttpReply r = g.act("pull", "{\"repo\":\"proj\"}");
    ASSERT_EQ(r.status, 400) << r.body;
    const std::string error = parseJson(r)["error"].asString();
    EXPECT_NE(error.find("Your local changes to the following files would be overwritten"), std::string::npos) << error;
    EXPECT_NE(error.find("was set back to " + before), std::string::npos) << error;
    EXPECT_EQ(error.find("git reset --hard"), std::string::npos) << error;
    EXPECT_EQ(g.head(), before);
    EXPECT_EQ(g.repo.git("status --porcelain -uall"), " M README\n");
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), "hello\nmine\n");
}

// The program ends right after a fetch that moved the checked-out branch:
// the working tree is still brought along (within the end's bound for a
// change), so HEAD, index and files agree, and the reply does not say the
// branch was switched.
TEST(CheckoutWrites, AnEndRightAfterTheFetchMovedTheBranchLeavesTheCheckoutWhole) {
    GitApp g;
    const std::string other = g.repo.cloneRemote("other");
    ASSERT_EQ(kstest::sh("cd " + q(other) + " && echo o >> README && echo n > new.txt && git add -A && "
                         "git commit -qm o && git push -q 2>/dev/null"),
              0);
    const std::string before = g.head();
    g.repo.git("config remote.origin.fetch '+refs/heads/*:refs/heads/*'");
    // A git in front that, once armed, holds the first run after the
    // pull's fetch until the test says go.
    kstest::TempDir marks;
    const std::string real = kstest::shOut("command -v git");
    const std::string realGit = real.substr(0, real.find('\n'));
    ASSERT_FALSE(realGit.empty());
    const std::string m = marks.path();
    marks.mkdir("bin");
    marks.write("bin/git", "#!/bin/sh\ncase \" $* \" in *\" fetch \"*)\n  " + q(realGit) +
                               " \"$@\"; rc=$?\n  [ -e " + q(m + "/armed") + " ] && : > " + q(m + "/fetched") +
                               "\n  exit $rc;;\nesac\nif [ -e " + q(m + "/fetched") + " ] && [ ! -e " +
                               q(m + "/at-step") + " ]; then\n  : > " + q(m + "/at-step") +
                               "\n  i=0\n  while [ ! -e " + q(m + "/go") + " ] && [ $i -lt " +
                               std::to_string(kstest::kGateRounds) +
                               " ]; do sleep 0.01; i=$((i+1)); done\nfi\nexec " + q(realGit) + " \"$@\"\n");
    ASSERT_EQ(kstest::sh("chmod 755 " + q(marks.at("bin/git"))), 0);
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (marks.at("bin") + ":" + savedPath).c_str(), 1);
    marks.write("armed", "");

    kstest::HttpReply pulled;
    std::thread pull([&] { pulled = g.act("pull", "{\"repo\":\"proj\"}"); });
    const bool atStep = kstest::eventually([&] { return ksutil::fileExists(marks.at("at-step")); });
    std::thread end([&] { g.fx.shutdown(); });
    EXPECT_TRUE(kstest::eventually([] { return ksproc::terminating(); }));
    marks.write("go", "");
    end.join();
    pull.join();
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(atStep) << pulled.status << " " << pulled.body;

    EXPECT_NE(g.head(), before) << "the fetch did not move the branch";
    expectWhole(g.repo.root());
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), g.head() == before ? "hello\n" : "hello\no\n");
    // The reply, when it still reached the client, does not blame a switch.
    EXPECT_EQ(pulled.body.find("switched"), std::string::npos) << pulled.body;
}

// ---------------------------------------------------------------- a disk that fills

// A repository on a small file system of its own: main has t1 to t8
// small (and mine.txt), "side" has them at 100 KiB each and a new up.bin of 300 KiB, and
// so does the main of its remote (outside that file system), which main
// tracks. main is checked out. With `gitElsewhere` its git folder lies
// outside that file system (as `git init --separate-git-dir` makes it), so
// that git can write its index and refs when it cannot write the files.
bool smallDiskRepository(kstest::TempDir& t, std::unique_ptr<kstest::ScopedMount>& disk, const std::string& options,
                         bool gitElsewhere = false) {
    const std::string at = t.mkdir("disk");
    disk.reset(new kstest::ScopedMount("ks-git-test", at, "tmpfs", 0, options.c_str()));
    if (!disk->error.empty()) return false;
    const std::string user = " && git config user.name Tester && git config user.email tester@example.com";
    EXPECT_EQ(kstest::sh("set -e; cd " + q(at) + "; git init -q -b main " +
                         (gitElsewhere ? "--separate-git-dir=" + q(t.at("git")) + " " : std::string()) +
                         "repo; cd repo" + user +
                         "; for i in 1 2 3 4 5 6 7 8; do echo base > t$i.txt; done; echo mine > mine.txt; git add -A;"
                         " git commit -qm base;"
                         " git checkout -qb side; for i in 1 2 3 4 5 6 7 8; do head -c 102400 /dev/urandom > t$i.txt;"
                         " done; head -c 307200 /dev/urandom > up.bin; git add -A; git commit -qm side;"
                         " git checkout -q main; git init -q --bare " + q(t.at("remote.git")) +
                         "; git remote add origin " + q(t.at("remote.git")) +
                         "; git push -q origin side:main 2>/dev/null; git fetch -q; git branch -q -u origin/main;"
                         " git gc -q"),
              0);
    return true;
}

// The user's writes that move the files: a checkout, a merge, a pull.
const struct {
    const char* action;
    const char* body;
} kWrites[] = {
    {"checkout", "{\"repo\":\"proj\",\"branch\":\"side\"}"},
    {"merge", "{\"repo\":\"proj\",\"branch\":\"side\"}"},
    {"pull", "{\"repo\":\"proj\"}"},
};

// Fills the file system at `folder` to leave about `room` bytes.
void fill(const std::string& folder, long room) {
    const long free = std::stol(kstest::shOut("df -B1 --output=avail " + q(folder) + " | tail -1"));
    ASSERT_GT(free, room);
    ASSERT_EQ(kstest::sh("head -c " + std::to_string(free - room) + " /dev/zero > " + q(folder + "/filler")), 0);
}

// A checkout, merge or pull that runs out of room while it writes the
// files: HEAD stays, and so does every file (none emptied, none
// half-written left), so the next one is not refused for changes the user
// never made; the user's own change elsewhere is kept.
TEST(CheckoutWrites, AChangeThatFillsTheDiskLeavesTheCheckoutAsItWas) {
    kstest::isolateGitConfig();
    for (const auto& c : kWrites) {
        SCOPED_TRACE(c.action);
        kstest::TempDir t;
        std::unique_ptr<kstest::ScopedMount> disk;
        if (!smallDiskRepository(t, disk, "size=3m")) GTEST_SKIP() << "no tmpfs mount here: " << disk->error;
        const std::string repo = t.at("disk/repo");
        kstest::AppFixture fx;
        kstest::setRoots(fx, {{"proj", repo}});
        ASSERT_EQ(kstest::sh("echo changed > " + q(repo + "/mine.txt")), 0);
        ASSERT_NO_FATAL_FAILURE(fill(t.at("disk"), 250 * 1024));
        const std::string head = kstest::shOut("git -C " + q(repo) + " rev-parse HEAD");
        const std::string files = kstest::shOut("cd " + q(repo) + " && md5sum t*.txt mine.txt && ls -A");

        const kstest::HttpReply r = fx.post("/api/git/" + std::string(c.action), c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(kstest::shOut("git -C " + q(repo) + " rev-parse HEAD"), head);
        EXPECT_EQ(kstest::shOut("cd " + q(repo) + " && md5sum t*.txt mine.txt && ls -A"), files) << r.body;
        EXPECT_EQ(kstest::shOut("git -C " + q(repo) + " status --porcelain -uall"), " M mine.txt\n");

        // With room again, it goes through.
        ASSERT_EQ(::unlink(t.at("disk/filler").c_str()), 0);
        const kstest::HttpReply again = fx.post("/api/git/" + std::string(c.action), c.body);
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(kstest::shOut("git -C " + q(repo) + " rev-parse HEAD"),
                  kstest::shOut("git -C " + q(repo) + " rev-parse side"));
    }
}

// A merge or pull that sets the user's change aside (the branch's merge
// options ask for an autostash) and runs out of room while it writes: the
// user's change, of the very size of the last commit's text, in a file git
// writes, is given back byte for byte, never taken for the last commit's.
TEST(CheckoutWrites, AnAutostashThatRunsOutOfRoomGivesBackTheUsersChange) {
    kstest::isolateGitConfig();
    for (const auto& c : kWrites) {
        if (std::string(c.action) == "checkout") continue;
        SCOPED_TRACE(c.action);
        kstest::TempDir t;
        std::unique_ptr<kstest::ScopedMount> disk;
        if (!smallDiskRepository(t, disk, "size=3m", true)) GTEST_SKIP() << "no tmpfs mount here: " << disk->error;
        const std::string repo = t.at("disk/repo");
        kstest::AppFixture fx;
        kstest::setRoots(fx, {{"proj", repo}});
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git config branch.main.mergeOptions --autostash && "
                             "echo BASE > t1.txt && echo changed > mine.txt"),
                  0);
        ASSERT_NO_FATAL_FAILURE(fill(t.at("disk"), 250 * 1024));
        const kstest::HttpReply r = fx.post("/api/git/" + std::string(c.action), c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(kstest::readFile(repo + "/t1.txt"), "BASE\n") << r.body;
        EXPECT_EQ(kstest::readFile(repo + "/mine.txt"), "changed\n") << r.body;
    }
}

// A checkout that cannot write its files while git can write its index and
// HEAD: git says "unable to write file" and still exits 0, with the files
// left empty. Nothing is answered as done: HEAD stays on main, t1 to t8
// hold their bytes, up.bin is gone, and the reply says what happened. The
// same for a merge and a pull, whose git says it failed. With room again,
// each goes through.
TEST(CheckoutWrites, AWriteThatCouldNotWriteItsFilesIsNeverADone) {
    kstest::isolateGitConfig();
    for (const auto& c : kWrites) {
        SCOPED_TRACE(c.action);
        kstest::TempDir t;
        std::unique_ptr<kstest::ScopedMount> disk;
        if (!smallDiskRepository(t, disk, "size=3m", true)) GTEST_SKIP() << "no tmpfs mount here: " << disk->error;
        const std::string repo = t.at("disk/repo");
        kstest::AppFixture fx;
        kstest::setRoots(fx, {{"proj", repo}});
        ASSERT_EQ(kstest::sh("echo changed > " + q(repo + "/mine.txt")), 0);
        kstest::sh("head -c 100000000 /dev/zero > " + q(t.at("disk/filler")) + " 2>/dev/null");
        const std::string head = kstest::shOut("git -C " + q(repo) + " rev-parse HEAD");

        const kstest::HttpReply r = fx.post("/api/git/" + std::string(c.action), c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(kstest::shOut("git -C " + q(repo) + " symbolic-ref HEAD"), "refs/heads/main\n");
        EXPECT_EQ(kstest::shOut("git -C " + q(repo) + " rev-parse HEAD"), head);
        EXPECT_EQ(kstest::shOut("cd " + q(repo) + " && cat t*.txt | uniq -c"), "      8 base\n") << r.body;
        EXPECT_EQ(kstest::shOut("cd " + q(repo) + " && ls"),
                  "mine.txt\nt1.txt\nt2.txt\nt3.txt\nt4.txt\nt5.txt\nt6.txt\nt7.txt\nt8.txt\n")
            << r.body;
        EXPECT_EQ(kstest::shOut("git -C " + q(repo) + " status --porcelain -uall"), " M mine.txt\n") << r.body;
        EXPECT_NE(r.body.find("unable to write file"), std::string::npos) << r.body;

        ASSERT_EQ(::unlink(t.at("disk/filler").c_str()), 0);
        const kstest::HttpReply again = fx.post("/api/git/" + std::string(c.action), c.body);
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(kstest::shOut("git -C " + q(repo) + " rev-parse HEAD"),
                  kstest::shOut("git -C " + q(repo) + " rev-parse side"));
        EXPECT_EQ(kstest::readFile(repo + "/mine.txt"), "changed\n");
    }
}

// A discard on a full disk whose file git wrote but whose index it could
// not: it did discard, and the reply says so, with git's reason.
TEST(CheckoutWrites, ADiscardThatCouldNotWriteTheIndexSaysItDiscarded) {
    kstest::isolateGitConfig();
    kstest::TempDir t;
    std::unique_ptr<kstest::ScopedMount> disk;
    if (!smallDiskRepository(t, disk, "size=3m")) GTEST_SKIP() << "no tmpfs mount here: " << disk->error;
    const std::string repo = t.at("disk/repo");
    kstest::AppFixture fx;
    kstest::setRoots(fx, {{"proj", repo}});
    ASSERT_EQ(kstest::sh("echo changed > " + q(repo + "/t1.txt")), 0);
    // No room at all: the file takes the place it frees, the index finds none.
    kstest::sh("head -c 100000000 /dev/zero > " + q(t.at("disk/filler")) + " 2>/dev/null");
    const kstest::HttpReply r = fx.post("/api/git/discard", kstest::pathsBody("t1.txt").dump());
    EXPECT_EQ(kstest::readFile(repo + "/t1.txt"), "base\n");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(parseJson(r)["note"].asString().find("discarded, but git could not record it in its index"),
              std::string::npos)
        << r.body;
}

}  // namespace
