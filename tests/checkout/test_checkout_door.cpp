// The door of the user's writes while git writes the checkout, through the
// real routes: wherever the paths git writes cannot be known exactly (a
// branch only a remote has, two remotes, an unborn HEAD, two histories with
// nothing in common, submodules git updates, a hook, a filter), the door
// closes on the whole checkout, submodules included, so that a save or a
// rename sent while git writes waits and lands on git's result, or is
// refused; never answered and then written over. And where the paths are
// known, `git checkout <name>` is followed to the commit git goes to. Real
// server, real git, a gate in a smudge filter or a hook that holds git
// mid-write.
#include "door.h"
#include "proc.h"
#include "scope.h"
#include "util.h"

#include <gtest/gtest.h>

#include <eventually.h>
#include <git_app.h>
#include <reply.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

using ksjson::Json;
using kstest::GitApp;

std::string q(const std::string& s) { return ksproc::quote(s); }

Json body(std::initializer_list<std::pair<const char*, std::string>> members) {
    Json o = Json::object();
    for (const auto& m : members) o.set(m.first, m.second);
    return o;
}

// Runs a shell script in folder; the test fails when it does.
void run(const std::string& folder, const std::string& script) {
    ASSERT_EQ(kstest::sh("set -e; cd " + q(folder) + "; " + script), 0) << script;
}

constexpr const char* kCommitBoth =
    "printf 'base\\n' > a-first.txt; printf 'base\\n' > z-last.txt; git add -A; git commit -qm base; ";
constexpr const char* kChangeBoth =
    "printf 'theirs\\n' > a-first.txt; printf 'theirs\\n' > z-last.txt; git add -A; git commit -qm theirs; ";

// Holds git inside its write of `file` (below repo, whose git folder is
// `gitDir`) until `go` exists, having made `entered`: a smudge filter.
void gateInFilter(const kstest::TempDir& marks, const std::string& repo, const std::string& gitDir,
                  const std::string& file) {
    marks.write("gate", kstest::gateScript(marks, "exec cat"));
    run(repo, "chmod 755 " + q(marks.at("gate")) + "; git config filter.gate.smudge " + q(marks.at("gate")) +
                  "; mkdir -p " + q(gitDir + "/info") + "; printf '%s filter=gate\\n' " + q(file) + " >> " +
                  q(gitDir + "/info/attributes"));
}

struct Case {
    const char* name;
    // Makes the repository of g (its checkout at g.repo.root()) ready for
    // the action; marks is a folder for the gate.
    std::function<void(GitApp& g, const kstest::TempDir& marks)> setUp;
    const char* action;
    Json request;
    std::string saved;  // the path saved while git writes, from the root
    std::string theirs;  // what git writes there
};

// A commit of the remote's on `branch` that changes both files.
void theirsOnRemote(GitApp& g, const std::string& branch, const std::string& clone = "other") {
    const std::string other = g.repo.cloneRemote(clone);
    run(other, "git checkout -q -B " + q(branch) + "; " + kChangeBoth + "git push -q origin " + q(branch) +
                   " 2>/dev/null");
}

std::vector<Case> cases() {
    const std::string gitDir = "/.git";
    return {
        {"a branch only a remote has",
         [](GitApp& g, const kstest::TempDir& m) {
             run(g.repo.root(), std::string(kCommitBoth) + "git push -q origin main 2>/dev/null");
             theirsOnRemote(g, "feature");
             run(g.repo.root(), "git fetch -q origin");
             gateInFilter(m, g.repo.root(), g.repo.root() + "/.git", "a-first.txt");
         },
         "checkout", body({{"repo", "proj"}, {"branch", "feature"}}), "z-last.txt", "theirs\n"},
        {"a branch two remotes have, one of them the default",
         [](GitApp& g, const kstest::TempDir& m) {
             run(g.repo.root(), std::string(kCommitBoth) + "git push -q origin main 2>/dev/null");
             theirsOnRemote(g, "feature");
             const std::string second = g.repo.dir().at("second.git");
             run(g.repo.root(), "git clone -q --bare " + q(g.repo.remote()) + " " + q(second) +
                                    "; git remote add second " + q(second) +
                                    "; git config checkout.defaultRemote origin; git fetch -q --all");
             gateInFilter(m, g.repo.root(), g.repo.root() + "/.git", "a-first.txt");
         },
         "checkout", body({{"repo", "proj"}, {"branch", "feature"}}), "z-last.txt", "theirs\n"},
        {"a checkout into an unborn HEAD",
         [](GitApp& g, const kstest::TempDir& m) {
             run(g.repo.root(), "git checkout -q --orphan fresh; git rm -rqf --cached . ; rm -f README; git branch -qD main");
             theirsOnRemote(g, "main");
             run(g.repo.root(), "git fetch -q origin");
             gateInFilter(m, g.repo.root(), g.repo.root() + "/.git", "a-first.txt");
         },
         "checkout", body({{"repo", "proj"}, {"branch", "main"}}), "z-last.txt", "theirs\n"},
        {"a merge into an unborn HEAD",
         [](GitApp& g, const kstest::TempDir& m) {
             run(g.repo.root(), "git checkout -q --orphan fresh; git rm -rqf --cached . ; rm -f README; git branch -qD main");
             theirsOnRemote(g, "main");
             run(g.repo.root(), "git fetch -q origin");
             gateInFilter(m, g.repo.root(), g.repo.root() + "/.git", "a-first.txt");
         },
         "merge", body({{"repo", "proj"}, {"branch", "origin/main"}}), "z-last.txt", "theirs\n"},
        {"a pull into an unborn HEAD",
         [](GitApp& g, const kstest::TempDir& m) {
             run(g.repo.root(), "git checkout -q --orphan fresh; git rm -rqf --cached . ; rm -f README"
                                "; git config branch.fresh.remote origin; git config branch.fresh.merge refs/heads/main");
             theirsOnRemote(g, "main");
             gateInFilter(m, g.repo.root(), g.repo.root() + "/.git", "a-first.txt");
         },
         "pull", body({{"repo", "proj"}}), "z-last.txt", "theirs\n"},
        {"a merge of two histories with nothing in common, which the branch's options allow",
         [](GitApp& g, const kstest::TempDir& m) {
             run(g.repo.root(), "git checkout -q --orphan other; git rm -rqf --cached . ; rm -f README; " +
                                    std::string(kChangeBoth) +
                                    "git checkout -q main; git config branch.main.mergeOptions "
                                    "--allow-unrelated-histories");
             gateInFilter(m, g.repo.root(), g.repo.root() + "/.git", "a-first.txt");
         },
         "merge", body({{"repo", "proj"}, {"branch", "other"}}), "z-last.txt", "theirs\n"},
    };
}

TEST(CheckoutDoor, ASaveWhileGitWritesIsNeverWrittenOver) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        GitApp g;
        kstest::TempDir marks;
        ASSERT_NO_FATAL_FAILURE(c.setUp(g, marks));
        ASSERT_NO_FATAL_FAILURE(kstest::saveWhileGitWorks(g, marks, c.action, c.request.dump(), c.saved, c.theirs));
        EXPECT_EQ(kstest::readFile(g.repo.root() + "/a-first.txt"), "theirs\n");
    }
}

// A hook git runs once it has switched writes a file the switch does not:
// a save of that file sent while the hook runs lands after it.
TEST(CheckoutDoor, WhatAHookWritesNeverWritesOverASave) {
    GitApp g;
    kstest::TempDir marks;
    run(g.repo.root(), std::string(kCommitBoth) + "git checkout -q -b side; " + kChangeBoth + "git checkout -q main");
    marks.write("hook", kstest::gateScript(marks, "printf 'hook\\n' > README"));
    run(g.repo.root(), "install -m 755 " + q(marks.at("hook")) + " .git/hooks/post-checkout");
    ASSERT_NO_FATAL_FAILURE(kstest::saveWhileGitWorks(g, marks, "checkout", body({{"repo", "proj"}, {"branch", "side"}}).dump(),
                                               "README", "hook\n"));
}

// A rename of the user's own file onto a path git writes, sent while git
// writes into an unborn HEAD: the user's text is kept under one of the two
// names.
TEST(CheckoutDoor, ARenameOntoAPathGitWritesKeepsTheUsersText) {
    GitApp g;
    kstest::TempDir marks;
    ASSERT_NO_FATAL_FAILURE(cases()[2].setUp(g, marks));
    g.repo.write("mine.txt", "my own text\n");
    std::atomic<bool> done{false};
    kstest::HttpReply ran;
    std::thread git([&] {
        ran = g.act("checkout", body({{"repo", "proj"}, {"branch", "main"}}).dump());
        done = true;
    });
    const bool entered = kstest::eventually([&] { return done || marks.exists("entered"); });
    std::atomic<bool> renamedDone{false};
    kstest::HttpReply renamed;
    std::thread rename([&] {
        renamed = g.fx.post("/api/file/rename", body({{"from", "proj/mine.txt"}, {"to", "proj/z-last.txt"}}).dump());
        renamedDone = true;
    });
    EXPECT_TRUE(kstest::eventually([&] { return renamedDone || kscheckout::DoorPass::waiting(g.repo.root()) > 0; }));
    marks.write("go", "");
    rename.join();
    git.join();
    ASSERT_TRUE(entered) << ran.body;
    ASSERT_EQ(ran.status, 200) << ran.body;
    const std::string last = kstest::readFile(g.repo.root() + "/z-last.txt");
    const std::string mine = kstest::readFile(g.repo.root() + "/mine.txt");
    EXPECT_TRUE(last == "my own text\n" || mine == "my own text\n")
        << renamed.status << " " << renamed.body << "\nz-last.txt: " << last << "mine.txt: " << mine;
}

// With submodule.recurse, a checkout of the superproject writes the
// submodule's files: a save into the submodule, judged there as its own
// checkout, meets the same door.
TEST(CheckoutDoor, ASaveIntoASubmoduleGitUpdatesWaitsForIt) {
    GitApp g;
    kstest::TempDir marks;
    const std::string lib = g.repo.dir().at("lib");
    run(g.repo.dir().path(), "git init -q -b main lib; cd lib; git config user.name T; git config user.email t@e; " +
                                 std::string(kCommitBoth));
    // The submodule's own commits, made in its checkout.
    const std::string who = "git config user.name T; git config user.email t@e; ";
    run(g.repo.root(), "git -c protocol.file.allow=always submodule add -q " + q(lib) +
                           " sub 2>/dev/null; git commit -qm sub; git checkout -q -b side; cd sub; " + who + kChangeBoth +
                           "cd ..; git add sub; git commit -qm 'sub moves'; git checkout -q --recurse-submodules main"
                           "; git config submodule.recurse true");
    ASSERT_EQ(kstest::readFile(g.repo.root() + "/sub/z-last.txt"), "base\n");
    gateInFilter(marks, g.repo.root() + "/sub", g.repo.root() + "/.git/modules/sub", "a-first.txt");
    ASSERT_NO_FATAL_FAILURE(kstest::saveWhileGitWorks(g, marks, "checkout", body({{"repo", "proj"}, {"branch", "side"}}).dump(),
                                               "sub/z-last.txt", "theirs\n"));
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/sub/a-first.txt"), "theirs\n");
}

// Where `git checkout <name>` goes, as git goes there: a local branch over
// anything else of that name, a revision, the one remote-tracking branch of
// that name (of two, checkout.defaultRemote's), and none where git has none.
TEST(CheckoutDoor, TheTargetOfACheckoutIsWhereGitGoes) {
    GitApp g;
    run(g.repo.root(), std::string(kCommitBoth) + "git push -q origin main 2>/dev/null; git tag v1");
    const std::string second = g.repo.dir().at("second.git");
    run(g.repo.root(), "git clone -q --bare " + q(g.repo.remote()) + " " + q(second) + "; git remote add second " +
                           q(second));
    // "feature" on origin alone; "both" on both, at two commits.
    theirsOnRemote(g, "feature");
    theirsOnRemote(g, "both", "other2");
    const std::string other = g.repo.cloneRemote("third");
    run(other, "git remote add second " + q(second) + "; git checkout -q -B both origin/both; "
               "echo more >> z-last.txt; git commit -qam more; git push -q second both 2>/dev/null");
    run(g.repo.root(), "git fetch -q --all");
    const std::string head = g.head();
    const struct {
        const char* name;
        const char* defaultRemote;
        std::string commit;
        std::string ref;
        bool exact;
    } rows[] = {
        {"main", "", head, "refs/heads/main", true},
        {"v1", "", head, "", true},
        {"origin/feature", "", g.head("origin/feature"), "", true},
        {"feature", "", g.head("origin/feature"), "refs/heads/feature", false},
        {"both", "", "", "", false},
        {"both", "second", g.head("second/both"), "refs/heads/both", false},
        {"nothing", "", "", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.defaultRemote);
        g.repo.git(std::string("config ") + (*row.defaultRemote ? "checkout.defaultRemote " + q(row.defaultRemote)
                                                                 : std::string("--unset checkout.defaultRemote")));
        const kscheckout::SwitchTarget t = kscheckout::switchTarget(g.repo.root(), row.name);
        EXPECT_EQ(t.commit, row.commit);
        EXPECT_EQ(t.ref, row.ref);
        EXPECT_EQ(t.exact, row.exact);
        // Git goes to the same commit (or refuses where nothing was found).
        int status = 0;
        g.repo.git("checkout -q " + q(row.name) + " -- 2>/dev/null", &status);
        EXPECT_EQ(status == 0 ? g.head() : std::string(), row.commit);
        g.repo.git("checkout -q main 2>/dev/null");
        g.repo.git("branch -q -D feature both 2>/dev/null");
    }
}

}  // namespace
