// What a task's merge that does not go through leaves of the user's files:
// those it does not write are never written (not even on a disk that fills),
// those it writes come back with who may read them, and a lock git holds in
// the checkout is a refusal before anything is written. Real server, real
// git, a small tmpfs, extended attributes and access lists, a fake Claude.
#include "app.h"
#include "dispatch.h"
#include "startup.h"
#include "util.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <http_client.h>
#include <other_account.h>
#include <write_limits.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using ksjson::Json;

namespace {

constexpr const char* kUnchanged = "the merge did not go through, and nothing was changed: ";

class DispatchMergeKeeps : public kstest::DispatchFixture {
protected:
    bool hasMergeHead(const std::string& repo) {
        return kstest::sh("git -C " + q(repo) + " rev-parse -q --verify MERGE_HEAD >/dev/null") == 0;
    }
    std::string errorOf(const kstest::HttpReply& r) { return Json::parse(r.body)["error"].asString(); }
    kstest::HttpReply merge(AppFixture& fx, const std::string& id) {
        return slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
    }
    void refusingHook(const std::string& repo) {
        work_.write("hook", "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n");
        ASSERT_EQ(kstest::sh("install -m 755 " + q(work_.at("hook")) + " " + q(repo + "/.git/hooks/pre-merge-commit")),
                  0);
    }
    // The repository on the small disk at `disk`: f.txt, whose clean filter
    // makes each y an x, holds the user's y's where the last commit has x's
    // (git takes them for its text), a finished task appends to it, and a
    // hook refuses the merge. Once the merge ran, the first read of kept
    // bytes finds 64 KB free, too few for f.txt.
    std::string fullAtThePutBack(AppFixture& fx, const FakeClaude& fake, const std::string& disk, std::string& id) {
        const std::string repo = disk + "/repo";
        EXPECT_EQ(kstest::sh("mkdir " + q(repo) + " && cd " + q(repo) +
                             " && git init -q -b main && git config user.name Tester"
                             " && git config user.email tester@example.com"
                             " && git config filter.trim.clean 'tr y x' && git config filter.trim.smudge cat"
                             " && printf 'f.txt filter=trim\\n' > .gitattributes && yes x | head -n 50000 > f.txt"
                             " && git add -A && git commit -qm first"),
                  0);
        serve(fx, fake, repo);
        id = doneTask(fx, "t.txt");
        EXPECT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && printf 'task\\n' >> f.txt"), 0);
        EXPECT_EQ(kstest::sh("yes y | head -n 50000 > " + q(repo + "/f.txt")), 0);
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
        refusingHook(repo);
        const std::string began = work_.at("began"), filled = work_.at("filled");
        gitInFront([&](const std::string& real) {
            return "#!/bin/sh\ncase \" $* \" in\n  *' merge --no-ff '*) : > " + q(began) + ";;\n"
                   "  *' cat-file '*) if [ -e " + q(began) + " ] && [ ! -e " + q(filled) + " ]; then : > " +
                   q(filled) + "\n    free=$(df -B1 --output=avail " + q(disk) + " | tail -n 1)\n"
                   "    head -c $((free - 64 * 1024)) /dev/zero > " + q(disk + "/filler") + "\n  fi;;\nesac\nexec " +
                   q(real) + " \"$@\"\n";
        });
        return repo;
    }
};

struct stat statOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

std::string attribute(const std::string& path, const char* name) {
    char buf[4096];
    const ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<missing>") : std::string(buf, size_t(n));
}

// The raw form of an access list: the owner rw, the user nobody rw, the
// owning group nothing, the mask rw, others nothing (it shows as 0660).
std::string accessList() {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 6, 0xFFFFFFFFu}, {0x02, 6, 65534}, {0x04, 0, 0xFFFFFFFFu}, {0x10, 6, 0xFFFFFFFFu}, {0x20, 0, 0xFFFFFFFFu},
    };
    std::string raw;
    const uint32_t version = 2;
    raw.append(reinterpret_cast<const char*>(&version), sizeof version);
    for (const Entry& e : entries) raw.append(reinterpret_cast<const char*>(&e), sizeof e);
    return raw;
}

}  // namespace

// The user has a 600,000-byte unstaged edit of u2.txt, which the task does
// not touch; the task adds a 2 MB file and changes a.txt; about 700 KB are
// free. Git's merge with a strategy of its own would fail writing the new
// file, and its restore step then writes every file the user changed anew
// (cutting one short on the full disk). Whether the disk is full before the
// merge (refused before git runs) or fills only once git has begun (another
// program writing as the merge runs, so no check can see it coming: the
// files the merge wrote are put back), u2.txt is never written and nothing
// is left staged or in progress. With room again the same merge goes
// through, u2.txt still untouched.
TEST_F(DispatchMergeKeeps, AFullDiskNeverCostsTheUsersOtherFiles) {
    struct Case {
        const char* name;
        bool fillsAsGitWrites;
        std::string reply;  // how the error begins
    } cases[] = {
        {"full before the merge", false, "nothing was merged: the merge needs about "},
        {"fills as git writes", true, std::string(kUnchanged) + "error: unable to write file big.txt."},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = work_.mkdir("disk" + std::to_string(round++));
        kstest::ScopedMount small("ks-merge-test", disk, "tmpfs", 0, "size=8m,mode=0755");
        if (!small.error.empty()) {
            if (std::getenv("CI")) FAIL() << "no tmpfs mount: " << small.error;
            GTEST_SKIP() << "no tmpfs mount here: " << small.error;
        }
        const std::string repo = disk + "/repo";
        ASSERT_EQ(kstest::sh("mkdir " + q(repo) + " && cd " + q(repo) +
                             " && git init -q -b main && git config user.name Tester"
                             " && git config user.email tester@example.com && printf 'one\\n' > a.txt"
                             " && printf 'u\\n' > u2.txt && git add -A && git commit -qm first"),
                  0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "t.txt");
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && yes 'a line of the task' | head -c 2000000 > big.txt"
                             " && printf 'one\\ntask\\n' > a.txt"),
                  0);
        ASSERT_EQ(kstest::sh("yes \"the user's own line\" | head -c 600000 > " + q(repo + "/u2.txt")), 0);
        const std::string mine = kstest::readFile(repo + "/u2.txt");
        ASSERT_EQ(mine.size(), 600000u);
        const struct stat before = statOf(repo + "/u2.txt");
        const std::string fill = "free=$(df -B1 --output=avail " + q(disk) + " | tail -n 1) && head -c $((free - 700 * "
                                 "1024)) /dev/zero > " + q(disk + "/filler");
        const std::string filled = work_.at("filled");
        if (c.fillsAsGitWrites) {
            // The first git run that may write the checkout fills it.
            gitInFront([&](const std::string& real) {
                return "#!/bin/sh\ncase \" $* \" in *' merge '*|*' read-tree '*|*' checkout-index '*)\n"
                       "  if [ ! -e " + q(filled) + " ]; then : > " + q(filled) + "\n    " + fill +
                       "\n  fi;;\nesac\nexec " + q(real) + " \"$@\"\n";
            });
        } else {
            ASSERT_EQ(kstest::sh(fill), 0);
        }

        const kstest::HttpReply r = merge(fx, id);
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(errorOf(r).rfind(c.reply, 0), 0u) << r.body;
        if (c.fillsAsGitWrites) {
            EXPECT_EQ(errorOf(r), c.reply);
            EXPECT_EQ(kstest::sh("test -e " + q(filled)), 0) << "no git wrote the checkout";
        } else {
            EXPECT_NE(errorOf(r).find(" are free there. Make room, then try again."), std::string::npos) << r.body;
        }
        EXPECT_TRUE(kstest::readFile(repo + "/u2.txt") == mine) << kstest::readFile(repo + "/u2.txt").size() << " bytes";
        const struct stat after = statOf(repo + "/u2.txt");
        EXPECT_EQ(after.st_ino, before.st_ino) << "u2.txt was written anew";
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "u2.txt was written";
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "u2.txt was written";
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/big.txt")), 0);
        EXPECT_EQ(kstest::readFile(repo + "/a.txt"), "one\n");
        EXPECT_FALSE(hasMergeHead(repo));
        EXPECT_EQ(gitOut(repo, "status --porcelain"), " M u2.txt\n");
        EXPECT_EQ(gitOut(repo, "stash list"), "");
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");

        ::unlink((disk + "/filler").c_str());
        const kstest::HttpReply again = merge(fx, id);
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_TRUE(kstest::readFile(repo + "/u2.txt") == mine);
        EXPECT_EQ(statOf(repo + "/u2.txt").st_ino, before.st_ino);
        EXPECT_EQ(kstest::readFile(repo + "/a.txt"), "one\ntask\n");
        EXPECT_EQ(statOf(repo + "/big.txt").st_size, 2000000);
        EXPECT_EQ(gitOut(repo, "status --porcelain"), " M u2.txt\n");
    }
}

// A put-back that cannot finish: f.txt held bytes of the user's that git
// takes for the last commit's (its clean filter makes each y an x), the
// hook refuses the merge, and the disk is full by the time the put-back
// writes them. Those bytes are kept in a stash entry that the reply names
// with the command that gives them back; every change of the repository is
// refused until they are back, and with room again the next one puts them
// back first (the stash entry goes) and then goes through.
TEST_F(DispatchMergeKeeps, APutBackThatCannotFinishKeepsTheBytesInTheStash) {
    const std::string disk = work_.mkdir("disk");
    kstest::ScopedMount small("ks-merge-test", disk, "tmpfs", 0, "size=8m,mode=0755");
    if (!small.error.empty()) {
        if (std::getenv("CI")) FAIL() << "no tmpfs mount: " << small.error;
        GTEST_SKIP() << "no tmpfs mount here: " << small.error;
    }
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    std::string id;
    const std::string repo = fullAtThePutBack(fx, fake, disk, id);
    const std::string mine = kstest::readFile(repo + "/f.txt");
    const std::string filled = work_.at("filled");

    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.status, 409) << r.body;
    ASSERT_EQ(kstest::sh("test -e " + q(filled)), 0) << r.body;
    const std::string stashed = gitOut(repo, "rev-parse -q --verify stash@{0}");
    ASSERT_EQ(stashed.size(), 41u) << r.body;
    const std::string restore = "git restore --source=" + stashed.substr(0, 40) + " -- f.txt";
    EXPECT_EQ(errorOf(r), "the merge did not go through (the hook says no), and these files in " + repo +
                              " could not be put back as they were: f.txt. Their bytes from before the merge are"
                              " kept in git's stash there (stash@{0}): " + restore +
                              " gives them back. They are put back before the next change of that repository.");
    EXPECT_TRUE(gitOut(repo, "show stash@{0}:f.txt") == mine);
    EXPECT_EQ(gitOut(repo, "stash list"), "stash@{0}: On main: what a task's merge could not put back\n");
    EXPECT_FALSE(hasMergeHead(repo));
    EXPECT_EQ(gitOut(repo, "diff --cached --name-only"), "");

    // Pending: every change of the repository is refused, the merge too.
    const std::string pending = "the files that an earlier merge in " + repo +
                                " wrote are not back as they were yet: f.txt. Make room there and try again, or"
                                " give them back with " + restore + ".";
    ASSERT_EQ(kstest::sh("printf 'n\\n' > " + q(repo + "/n.txt")), 0);
    kstest::HttpReply staged = slowPost(fx, "/api/git/stage", "{\"repo\":\"proj\",\"paths\":[\"n.txt\"]}");
    EXPECT_EQ(staged.status, 409);
    EXPECT_EQ(errorOf(staged), pending);
    EXPECT_EQ(errorOf(merge(fx, id)), "nothing was merged: " + pending);
    EXPECT_EQ(gitOut(repo, "diff --cached --name-only"), "");

    // Room again: the next change puts f.txt back first.
    ::unlink((disk + "/filler").c_str());
    staged = slowPost(fx, "/api/git/stage", "{\"repo\":\"proj\",\"paths\":[\"n.txt\"]}");
    EXPECT_EQ(staged.status, 200) << staged.body;
    EXPECT_TRUE(kstest::readFile(repo + "/f.txt") == mine) << kstest::readFile(repo + "/f.txt").size() << " bytes";
    EXPECT_EQ(gitOut(repo, "stash list"), "");
    EXPECT_EQ(gitOut(repo, "diff --cached --name-only"), "n.txt\n");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
}

// A file changed by someone else while its put-back waits is theirs: the
// put-back leaves it as it is, and the next change goes through.
TEST_F(DispatchMergeKeeps, APendingPutBackLeavesAFileChangedSince) {
    const std::string disk = work_.mkdir("disk");
    kstest::ScopedMount small("ks-merge-test", disk, "tmpfs", 0, "size=8m,mode=0755");
    if (!small.error.empty()) {
        if (std::getenv("CI")) FAIL() << "no tmpfs mount: " << small.error;
        GTEST_SKIP() << "no tmpfs mount here: " << small.error;
    }
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    std::string id;
    const std::string repo = fullAtThePutBack(fx, fake, disk, id);
    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.status, 409) << r.body;
    ASSERT_EQ(gitOut(repo, "stash list").size() > 0, true) << r.body;

    ::unlink((disk + "/filler").c_str());
    ASSERT_EQ(kstest::sh("printf 'the user saved this\\n' > " + q(repo + "/f.txt")), 0);
    ASSERT_EQ(kstest::sh("printf 'n\\n' > " + q(repo + "/n.txt")), 0);
    const kstest::HttpReply staged = slowPost(fx, "/api/git/stage", "{\"repo\":\"proj\",\"paths\":[\"n.txt\"]}");
    EXPECT_EQ(staged.status, 200) << staged.body;
    EXPECT_EQ(kstest::readFile(repo + "/f.txt"), "the user saved this\n");
}

// A merge that a hook refuses has written the files it merges, and git
// writes them back anew: each comes back with its access list, its
// extended attributes and its owning group, whether the task changed it
// (d/f.txt, in a setgid folder of another group) or the user did (u.txt),
// never as a plain file its group may read and write.
TEST_F(DispatchMergeKeeps, ARefusedMergeKeepsWhoMayReadTheFiles) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && mkdir d && printf 'f\\n' > d/f.txt && printf 'u\\n' > u.txt"
                         " && git add -A && git commit -qm files"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "t.txt");
    ASSERT_EQ(kstest::sh("printf 'g\\n' > " + q(worktreeOf(id) + "/d/f.txt")), 0);
    ASSERT_EQ(kstest::sh("printf 'mine\\n' >> " + q(repo + "/u.txt")), 0);
    const std::string acl = accessList();
    for (const char* name : {"d/f.txt", "u.txt"}) {
        const std::string path = repo + "/" + name;
        if (::setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0)
            GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
        if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
            GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
    }
    // The folder hands its group to what is made in it; the file has its own.
    const std::string folder = repo + "/d", file = repo + "/d/f.txt";
    ASSERT_EQ(::chown(folder.c_str(), 0, kstest::kOtherGid), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(folder.c_str(), 02755), 0);
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    refusingHook(repo);
    struct Was {
        std::string name, acl, origin;
        mode_t mode;
        gid_t gid;
    };
    std::vector<Was> was;
    for (const char* name : {"d/f.txt", "u.txt"}) {
        const std::string path = repo + "/" + name;
        was.push_back({name, attribute(path, "system.posix_acl_access"), attribute(path, "user.origin"),
                       statOf(path).st_mode & 07777, statOf(path).st_gid});
    }
    ASSERT_EQ(was[0].mode, 0660u);

    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(errorOf(r), std::string(kUnchanged) + "the hook says no.");
    for (const Was& w : was) {
        SCOPED_TRACE(w.name);
        const std::string path = repo + "/" + w.name;
        EXPECT_EQ(attribute(path, "system.posix_acl_access"), w.acl);
        EXPECT_EQ(attribute(path, "user.origin"), w.origin);
        EXPECT_EQ(statOf(path).st_mode & 07777, w.mode);
        EXPECT_EQ(statOf(path).st_gid, w.gid);
    }
    EXPECT_EQ(kstest::readFile(file), "f\n");
    EXPECT_EQ(kstest::readFile(repo + "/u.txt"), "u\nmine\n");
    EXPECT_EQ(gitOut(repo, "status --porcelain"), " M u.txt\n");
}

// An index lock that stands when the merge starts (a stale one, or the
// user's git at work) is a refusal that names it, before anything is
// written: no merge in progress, nothing staged, the task kept.
TEST_F(DispatchMergeKeeps, AStandingIndexLockIsARefusalBeforeAnythingIsWritten) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    ASSERT_EQ(kstest::sh("printf 'mine\\n' >> " + q(repo + "/a.txt") + " && : > " + q(repo + "/.git/index.lock")), 0);
    const std::string head = gitOut(repo, "rev-parse HEAD");

    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(errorOf(r), "nothing was merged: git's index lock " + repo + "/.git/index.lock is there, so git cannot "
                          "change " + repo + " now. Let the git that holds it finish, or remove it once no git runs"
                          " there, then try again.");
    EXPECT_FALSE(hasMergeHead(repo));
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/new.txt")), 0);
    ::unlink((repo + "/.git/index.lock").c_str());
    EXPECT_EQ(gitOut(repo, "status --porcelain"), " M a.txt\n");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");

    const kstest::HttpReply again = merge(fx, id);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(gitOut(repo, "status --porcelain"), " M a.txt\n");
}

// The user's commit takes the index lock just as git's merge starts (its
// pre-commit hook takes two seconds): the merge either goes through or is
// refused cleanly, naming the lock; never a merge left in progress or the
// task's files left staged, and the user's commit goes through whole.
TEST_F(DispatchMergeKeeps, AUsersCommitRacingTheMergeNeverLeavesAMergeInProgress) {
    const std::string repo = makeRepo();
    const std::string took = work_.at("took");
    work_.write("pre-commit", "#!/bin/sh\n: > " + q(took) + "\nsleep 2\n");
    ASSERT_EQ(kstest::sh("printf 'edit\\n' >> " + q(repo + "/a.txt")), 0);
    // Git's merge in the main checkout starts the user's commit.
    gitInFront([&](const std::string& realGit) {
        return "#!/bin/bash\nif [[ \" $* \" == *\" merge --no-ff \"* ]]; then\n"
               "  (cd " + q(repo) + " && setsid -f env -i PATH=\"$PATH\" HOME=\"$HOME\" GIT_CONFIG_NOSYSTEM=1 " + q(realGit) +
               " commit -qam mine >" + q(work_.at("commit.log")) + " 2>&1 &)\n"
               "  for i in $(seq 400); do [ -e " + q(took) + " ] && break; sleep 0.05; done\nfi\nexec " + q(realGit) +
               " \"$@\"\n";
    });
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    // The task's own commit in its worktree runs the same hook: its mark goes.
    ASSERT_EQ(kstest::sh("install -m 755 " + q(work_.at("pre-commit")) + " " + q(repo + "/.git/hooks/pre-commit")), 0);
    ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && git add -A && git commit -qm task"), 0);
    ::unlink(took.c_str());
    const std::string head = gitOut(repo, "rev-parse HEAD");

    const kstest::HttpReply r = merge(fx, id);
    EXPECT_TRUE(kstest::eventually([&] { return gitOut(repo, "log -2 --format=%s").find("mine\n") != std::string::npos; }))
        << r.body << "\n" << kstest::readFile(work_.at("commit.log"));
    EXPECT_TRUE(kstest::eventually([&] { return kstest::sh("test -e " + q(repo + "/.git/index.lock")) != 0; }));
    EXPECT_FALSE(hasMergeHead(repo)) << r.body;
    if (r.status == 200) {
        EXPECT_EQ(kstest::readFile(repo + "/new.txt").empty(), false);
    } else {
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_NE(errorOf(r).find("index.lock"), std::string::npos) << r.body;
        EXPECT_EQ(errorOf(r).find("stash failed"), std::string::npos) << r.body;
        EXPECT_EQ(errorOf(r).find("staged"), std::string::npos) << r.body;
        EXPECT_EQ(gitOut(repo, "diff --cached --name-only"), "");
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/new.txt")), 0);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD~1"), head);
    }
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_NE(gitOut(repo, "show HEAD:a.txt").find("edit"), std::string::npos) << "the user's commit was lost";
}

// Git's reasons end with their own period, and the reply adds none.
TEST_F(DispatchMergeKeeps, GitsReasonEndsWithOnePeriod) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " config merge.verifySignatures true"), 0);

    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.status, 409) << r.body;
    const std::string error = errorOf(r);
    EXPECT_NE(error.find("does not have a GPG signature."), std::string::npos) << error;
    EXPECT_EQ(error.find(".."), std::string::npos) << error;
    EXPECT_FALSE(hasMergeHead(repo));
}

// The program's data folder on a file system that runs no programs (a home
// mounted noexec): the merge's own step for git runs from another of the
// program's places, and the task merges.
TEST_F(DispatchMergeKeeps, ADataFolderThatRunsNoProgramsStillMerges) {
    const std::string share = data_.at("share");
    ASSERT_EQ(kstest::sh("mkdir -p " + q(share)), 0);
    kstest::ScopedMount noexec("ks-noexec-test", share, "tmpfs", MS_NOEXEC, "size=64m,mode=0700");
    if (!noexec.error.empty()) {
        if (std::getenv("CI")) FAIL() << "no tmpfs mount: " << noexec.error;
        GTEST_SKIP() << "no tmpfs mount here: " << noexec.error;
    }
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "new.txt");
    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_NE(kstest::readFile(repo + "/new.txt"), "");
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
}
