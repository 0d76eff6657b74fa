// Every git run that may write the checkout or run the user's code holds
// the whole checkout, whatever code of the user's git runs for it: a hook
// of any name, a merge driver, a formatting pre-commit hook. A save sent
// while that code runs waits and lands after git, or is refused; never
// answered and then written over. Real server, real git; the user's code is
// the gate that holds git.
#include "checkout_write.h"
#include "door.h"
#include "proc.h"
#include "util.h"

#include <gtest/gtest.h>

#include <eventually.h>
#include <git_app.h>
#include <process_tree.h>
#include <program_layout.h>
#include <reply.h>
#include <running_program.h>
#include <write_limits.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

using ksjson::Json;
using kstest::GitApp;

std::string q(const std::string& s) { return ksproc::quote(s); }

Json body(std::initializer_list<std::pair<const char*, std::string>> members) {
    Json o = Json::object();
    for (const auto& m : members) o.set(m.first, m.second);
    return o;
}

void run(const std::string& folder, const std::string& script) {
    ASSERT_EQ(kstest::sh("set -e; cd " + q(folder) + "; " + script), 0) << script;
}

void installHook(GitApp& g, const kstest::TempDir& marks, const std::string& hook, const std::string& then) {
    marks.write(hook, kstest::gateScript(marks, then));
    run(g.repo.root(), "install -m 755 " + q(marks.at(hook)) + " .git/hooks/" + q(hook));
}

// main has f.txt and notes.txt; side changes f.txt.
void sideBranch(GitApp& g) {
    run(g.repo.root(), "printf 'base\\n' > f.txt; printf 'notes\\n' > notes.txt; git add -A; git commit -qm base; "
                       "git checkout -q -b side; printf 'side\\n' > f.txt; git commit -qam side; git checkout -q main");
}

struct Case {
    const char* name;
    std::function<void(GitApp& g, const kstest::TempDir& marks)> setUp;
    const char* action;
    Json request;
    std::string saved;   // saved while the user's code runs
    std::string theirs;  // what that code writes there
};

std::vector<Case> cases() {
    const std::string writeNotes = "printf 'theirs\\n' > notes.txt";
    return {
        {"checkout, a post-index-change hook",
         [=](GitApp& g, const kstest::TempDir& m) {
             sideBranch(g);
             installHook(g, m, "post-index-change", writeNotes);
         },
         "checkout", body({{"repo", "proj"}, {"branch", "side"}}), "notes.txt", "theirs\n"},
        {"merge, a post-index-change hook",
         [=](GitApp& g, const kstest::TempDir& m) {
             sideBranch(g);
             installHook(g, m, "post-index-change", writeNotes);
         },
         "merge", body({{"repo", "proj"}, {"branch", "side"}}), "notes.txt", "theirs\n"},
        {"stage, a post-index-change hook",
         [=](GitApp& g, const kstest::TempDir& m) {
             sideBranch(g);
             g.repo.write("f.txt", "changed\n");
             installHook(g, m, "post-index-change", writeNotes);
         },
         "stage", kstest::pathsBody("f.txt"), "notes.txt", "theirs\n"},
        {"unstage, a post-index-change hook",
         [=](GitApp& g, const kstest::TempDir& m) {
             sideBranch(g);
             run(g.repo.root(), "printf 'changed\\n' > f.txt; git add f.txt");
             installHook(g, m, "post-index-change", writeNotes);
         },
         "unstage", kstest::pathsBody("f.txt"), "notes.txt", "theirs\n"},
        {"checkout in a sparse checkout, a file outside its cone restored",
         [=](GitApp& g, const kstest::TempDir& m) {
             sideBranch(g);
             run(g.repo.root(), "mkdir -p near far; echo n > near/n.txt; echo o > far/out.txt; git add -A; "
                                "git commit -qm dirs; git checkout -q side; git merge -q --no-edit main; git checkout -q main; "
                                "git sparse-checkout set --cone near; mkdir -p far; echo o > far/out.txt");
             installHook(g, m, "post-index-change", "true");
         },
         "checkout", body({{"repo", "proj"}, {"branch", "side"}}), "far/out.txt", ""},
        {"commit, a pre-commit hook that formats the staged file",
         [=](GitApp& g, const kstest::TempDir& m) {
             sideBranch(g);
             run(g.repo.root(), "printf 'unformatted\\n' > f.txt; git add f.txt");
             installHook(g, m, "pre-commit", "printf 'formatted\\n' > f.txt; git add f.txt");
         },
         "commit", body({{"repo", "proj"}, {"message", "c"}}), "f.txt", "formatted\n"},
        {"commit, a post-commit hook",
         [=](GitApp& g, const kstest::TempDir& m) {
             sideBranch(g);
             run(g.repo.root(), "printf 'changed\\n' > f.txt; git add f.txt");
             installHook(g, m, "post-commit", writeNotes);
         },
         "commit", body({{"repo", "proj"}, {"message", "c"}}), "notes.txt", "theirs\n"},
    };
}

TEST(CheckoutHeld, ASaveWhileTheUsersCodeRunsForGitIsNeverWrittenOver) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        GitApp g;
        kstest::TempDir marks;
        ASSERT_NO_FATAL_FAILURE(c.setUp(g, marks));
        ASSERT_NO_FATAL_FAILURE(kstest::saveWhileGitWorks(g, marks, c.action, c.request.dump(), c.saved, c.theirs));
    }
}

// A merge driver the user set up for a file both sides changed: it runs
// once, as in git's own merge, and never before the door is closed; what
// it writes beside the merge never writes over a save.
TEST(CheckoutHeld, AMergeDriverRunsOnceAndBehindTheDoor) {
    GitApp g;
    kstest::TempDir marks;
    run(g.repo.root(), "printf 'base\\n' > f.txt; printf 'notes\\n' > notes.txt; echo 'f.txt merge=mine' > .gitattributes; "
                       "git add -A; git commit -qm base; git checkout -q -b side; printf 'side\\n' > f.txt; "
                       "git commit -qam side; git checkout -q main; printf 'main\\n' > f.txt; git commit -qam main");
    marks.write("driver", kstest::gateScript(marks, "echo run >> " + q(marks.at("runs")) +
                                          "; printf 'theirs\\n' > notes.txt; printf 'merged\\n' > \"$2\"; exit 0"));
    run(g.repo.root(), "chmod 755 " + q(marks.at("driver")) + "; git config merge.mine.driver " +
                           q(q(marks.at("driver")) + " %O %A %B"));
    ASSERT_NO_FATAL_FAILURE(kstest::saveWhileGitWorks(g, marks, "merge", body({{"repo", "proj"}, {"branch", "side"}}).dump(),
                                              "notes.txt", "theirs\n"));
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/f.txt"), "merged\n");
    EXPECT_EQ(kstest::readFile(marks.at("runs")), "run\n") << "the driver ran more often than git's own merge runs it";
}

// The door is closed on the whole checkout, submodules and files git does
// not name included (a sparse checkout's files outside its cone), from the
// moment a write begins, before any git runs for it.
TEST(CheckoutHeld, AWriteHoldsTheWholeCheckoutFromItsStart) {
    GitApp g;
    sideBranch(g);
    run(g.repo.root(), "mkdir -p far/away; printf 'x\\n' > far/away/out.txt; git add -A; git commit -qm far");
    std::unique_ptr<kscheckout::Write> w(new kscheckout::Write(g.repo.root()));
    for (const char* path : {"notes.txt", "far/away/out.txt", "new/never/tracked.txt", "far"}) {
        SCOPED_TRACE(path);
        const kscheckout::DoorPass pass({g.repo.root() + "/" + path}, 50);
        EXPECT_FALSE(pass.allowed());
    }
    w.reset();
    const kscheckout::DoorPass pass({g.repo.root() + "/notes.txt"}, 50);
    EXPECT_TRUE(pass.allowed());
}

// The user's change in a file the merge writes, which git sets aside and
// puts back because the branch's merge options ask it to: the merge and a
// pull end as git's own do, the change kept, never undone as a short write.
TEST(CheckoutResult, ChangesGitSetAsideForAnyReasonAreTheUsers) {
    const std::string twenty = "for i in $(seq 1 20); do echo $i; done > big.txt; ";
    const struct {
        const char* name;
        const char* action;
        Json request;
    } rows[] = {
        {"merge", "merge", body({{"repo", "proj"}, {"branch", "side"}})},
        {"pull", "pull", body({{"repo", "proj"}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GitApp g;
        run(g.repo.root(), twenty + "git add big.txt; git commit -qm base; git push -q origin main 2>/dev/null");
        const std::string other = g.repo.cloneRemote("other");
        // Theirs changes line 3, on a branch here and on the remote's main.
        run(g.repo.root(), "git checkout -q -b side; sed -i 's/^3$/three/' big.txt; git commit -qam side; "
                           "git checkout -q main");
        run(other, "sed -i 's/^3$/three/' big.txt; git commit -qam side; git push -q origin main 2>/dev/null");
        run(g.repo.root(), "git config branch.main.mergeOptions --autostash; sed -i 's/^18$/eighteen/' big.txt");
        const kstest::HttpReply r = g.act(row.action, row.request.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string now = kstest::readFile(g.repo.root() + "/big.txt");
        EXPECT_NE(now.find("three\n"), std::string::npos) << now;
        EXPECT_NE(now.find("eighteen\n"), std::string::npos) << now;
    }
}

// A merge or checkout git refuses or leaves in conflict: the reply holds
// git's lines from both of its outputs, those that name the files.
TEST(CheckoutResult, ARefusalCarriesGitsOwnLinesFromBothOutputs) {
    GitApp g;
    run(g.repo.root(), "git config rerere.enabled true; printf 'base\\n' > f.txt; git add f.txt; git commit -qm base; "
                       "git checkout -q -b side; printf 'side\\n' > f.txt; git commit -qam side; git checkout -q main; "
                       "printf 'main\\n' > f.txt; git commit -qam main; "
                       // Resolved once, and the resolution recorded; then undone.
                       "git merge -q side >/dev/null 2>&1 || true; printf 'both\\n' > f.txt; git add f.txt; "
                       "git commit -qm merged; git reset -q --hard HEAD~1");
    const kstest::HttpReply merged = g.act("merge", body({{"repo", "proj"}, {"branch", "side"}}).dump());
    EXPECT_EQ(merged.status, 400);
    EXPECT_NE(merged.body.find("Resolved 'f.txt' using previous resolution."), std::string::npos) << merged.body;
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/f.txt"), "both\n");
    const kstest::HttpReply checkout = g.act("checkout", body({{"repo", "proj"}, {"branch", "side"}}).dump());
    EXPECT_EQ(checkout.status, 400);
    EXPECT_NE(checkout.body.find("f.txt: needs merge"), std::string::npos) << checkout.body;
}

// git killed by a limit on the size of the files it writes (SIGXFSZ) in
// the middle of a checkout leaves its index lock: the lock goes with the
// rest of what it wrote, so the checkout is as before and nothing the reply
// names is refused for a lock.
TEST(CheckoutResult, AGitEndedByAFileSizeLimitLeavesNoLockBehind) {
    GitApp g;
    run(g.repo.root(), "printf 'small\\n' > big.txt; git add big.txt; git commit -qm small; git checkout -q -b side; "
                       "head -c 200000 /dev/zero | tr '\\0' x > big.txt; git commit -qam big; git checkout -q main");
    kstest::TempDir bin;
    std::string git = kstest::shOut("command -v git");
    while (!git.empty() && git.back() == '\n') git.pop_back();
    ASSERT_FALSE(git.empty());
    bin.write("git", "#!/bin/sh\ncase \" $* \" in *\" checkout side \"*) ulimit -f 16;; esac\nexec " + q(git) +
                         " \"$@\"\n");
    ASSERT_EQ(kstest::sh("chmod 755 " + q(bin.at("git"))), 0);
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
    const kstest::HttpReply r = g.act("checkout", body({{"repo", "proj"}, {"branch", "side"}}).dump());
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body.find("index.lock"), std::string::npos) << r.body;
    EXPECT_NE(::access((g.repo.root() + "/.git/index.lock").c_str(), F_OK), 0);
    EXPECT_EQ(g.repo.git("status --porcelain"), "");
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/big.txt"), "small\n");
}

// The program killed while git's checkout runs its post-checkout hook, on
// a disk too full for the files git wrote (git still moved HEAD: its git
// folder lies elsewhere): the next start says which files do not hold what
// git wrote, with the command that writes them, and so does the reply of
// the next git write there; once there is room, that command works as
// printed.
TEST(CheckoutResult, AWriteCutShortByAKillIsJudgedAtTheNextStart) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::adoptOrphans();
    kstest::ProgramLayout l("<!doctype html><html><body>page</body></html>");
    const std::string at = l.t.mkdir("disk");
    kstest::ScopedMount disk("ks-write-record", at, "tmpfs", 0, "size=3m");
    KS_REQUIRE_MOUNT(disk);
    const std::string repo = at + "/repo";
    run(at, "git init -q -b main --separate-git-dir=" + q(l.t.at("git")) + " repo; cd repo; "
            "git config user.name T; git config user.email t@e; for i in 1 2 3; do echo base > t$i.txt; done; "
            "git add -A; git commit -qm base; git checkout -qb side; "
            "for i in 1 2 3; do head -c 400000 /dev/urandom > t$i.txt; done; git commit -qam side; git checkout -q main");
    const std::string entered = l.t.at("entered"), go = l.t.at("go");
    l.t.write("hook", "#!/bin/sh\n: > " + q(entered) + "\nwhile [ ! -e " + q(go) + " ]; do sleep 0.05; done\n");
    run(repo, "install -m 755 " + q(l.t.at("hook")) + " " + q(l.t.at("git/hooks/post-checkout")));
    kstest::sh("head -c 100000000 /dev/zero > " + q(at + "/filler") + " 2>/dev/null");
    {
        kstest::RunningProgram p(l, kstest::programSettings(repo));
        ASSERT_EQ(p.start(), "");
        std::thread held([&] { p.post("/api/git/checkout", body({{"repo", "proj"}, {"branch", "side"}}).dump()); });
        const bool inHook = kstest::eventually([&] { return l.t.exists("entered"); });
        ::kill(p.pid, SIGKILL);
        held.join();
        ASSERT_TRUE(inHook);
        EXPECT_TRUE(kstest::eventually([&] { return p.reap(); }));
        l.t.write("go", "");
        ASSERT_TRUE(kstest::eventually([] { return kstest::livingDescendants().empty(); }));
        ::unlink(l.sessionFile().c_str());
    }
    ::unlink(l.t.at("git/hooks/post-checkout").c_str());
    ASSERT_EQ(kstest::shOut("git -C " + q(repo) + " symbolic-ref HEAD"), "refs/heads/side\n");
    const std::string restore = "git checkout HEAD -- t1.txt t2.txt t3.txt";
    {
        kstest::RunningProgram p(l, kstest::programSettings(repo));
        p.errorFile = l.t.at("errors.txt");
        ASSERT_EQ(p.start(), "");
        EXPECT_TRUE(kstest::eventually([&] { return p.errors().find(restore) != std::string::npos; })) << p.errors();
        EXPECT_NE(p.errors().find("checked out side"), std::string::npos) << p.errors();
        const kstest::HttpReply staged = p.post("/api/git/stage", kstest::pathsBody("t1.txt").dump());
        EXPECT_NE(staged.body.find(restore), std::string::npos) << staged.body;
        p.endBy(SIGTERM);
    }
    ::unlink((at + "/filler").c_str());
    run(repo, "git reset -q; " + restore);
    EXPECT_EQ(kstest::shOut("git -C " + q(repo) + " status --porcelain"), "");
}

}  // namespace
