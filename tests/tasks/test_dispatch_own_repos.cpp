// A repository the agent makes inside a task's worktree (git init in a
// folder, as project generators do): git would record it as a link to a
// commit that exists nowhere else, and removing the worktree would delete
// it. Diff and merge refuse the task, naming the folder, and nothing
// removes it. Real server, real git, a fake Claude.
#include "dispatch.h"
#include "util.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <fake_claude.h>

#include <set>
#include <string>

using kstest::AppFixture;
using kstest::FakeClaude;
using ksjson::Json;

namespace {

// Commits in a repository the test makes, without the user's identity.
const std::string kAgentGit = "git -c user.name=Agent -c user.email=agent@example.com";
const std::string kCommit = kAgentGit + " commit -q";

class DispatchOwnRepos : public kstest::DispatchFixture {
protected:
    // Runs command in the task's worktree.
    int inTree(const std::string& id, const std::string& command) {
        return kstest::sh("cd " + q(worktreeOf(id)) + " && " + command);
    }
    std::string errorOf(const kstest::HttpReply& r) { return Json::parse(r.body)["error"].asString(); }
    kstest::HttpReply diff(AppFixture& fx, const std::string& id) { return fx.get("/api/dispatch/diff?id=" + id); }
};

}  // namespace

// Every way such a folder comes to be: committed with a file beside it,
// never committed, already recorded as a link by the agent's own commit,
// deeper in a new folder, declared in a .gitmodules of the agent's. Each refuses diff, merge and discard alike and
// keeps the folder whole; moved out of the worktree, the task merges.
TEST_F(DispatchOwnRepos, ARepositoryMadeInTheWorktreeIsRefusedAndKept) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string makeApp = "git init -q FOLDER && printf 'kept\\n' > FOLDER/f && cd FOLDER && git add f && " +
                                kCommit + " -m first && printf 'notes\\n' > notes.md";
    const std::string declare =
        "printf '[submodule \"FOLDER\"]\\n\\tpath = FOLDER\\n\\turl = ./FOLDER\\n' > .gitmodules";
    struct Case {
        const char* name;
        std::string make;    // run in the worktree, FOLDER for the folder
        std::string folder;  // from the worktree's top
    } cases[] = {
        {"committed, then a file written beside", makeApp, "app"},
        {"never committed", "git init -q FOLDER && printf 'kept\\n' > FOLDER/f", "app"},
        {"recorded as a link by the agent", "(" + makeApp + ") && git add FOLDER 2>/dev/null && " + kCommit + " -m link",
         "app"},
        {"inside a new folder", "mkdir -p tools && " + makeApp, "tools/gen"},
        // A .gitmodules the agent wrote, as project generators do, is no
        // reason to trust a history that lives nowhere else.
        {"declared in a .gitmodules the agent wrote", makeApp + " && cd .. && " + declare, "app"},
        {"declared and recorded as a link by the agent",
         "mkdir -p tools && (" + makeApp + ") && " + declare + " && git add .gitmodules FOLDER 2>/dev/null && " +
             kCommit + " -m link",
         "tools/gen"},
    };
    int n = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t at; (at = c.make.find("FOLDER")) != std::string::npos;) c.make.replace(at, 6, c.folder);
        const std::string written = "new" + std::to_string(++n) + ".txt";
        const std::string id = doneTask(fx, written);
        const std::string tree = worktreeOf(id), head = gitOut(repo, "rev-parse HEAD");
        ASSERT_EQ(inTree(id, c.make), 0);
        const std::string nestedLog = gitOut(tree + "/" + c.folder, "log --format=%H");

        const std::string reason =
            c.folder + "/ is a git repository of its own, made inside the task; its files cannot be merged as files";
        kstest::HttpReply r = diff(fx, id);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(errorOf(r), reason);

        r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(errorOf(r), "nothing was merged: " + reason + ". Move it out of " + tree + ", then try again.");
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/" + written)), 0);

        r = post(fx, "discard", body({{"id", id}}));
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(errorOf(r), "nothing was discarded: " + c.folder +
                                  "/ is a git repository of its own, made inside the task, and would be deleted "
                                  "with the worktree. Move it out of " + tree + ", then try again.");
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
        EXPECT_EQ(kstest::readFile(tree + "/" + c.folder + "/f"), "kept\n");
        EXPECT_EQ(gitOut(tree + "/" + c.folder, "log --format=%H"), nestedLog);

        // Out of the worktree, it is the user's; the rest of the work merges.
        const std::string moved = work_.path() + "/moved-" + id;
        ASSERT_EQ(kstest::sh("mv " + q(tree + "/" + c.folder) + " " + q(moved)), 0);
        r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.body, "{\"ok\":true}");
        EXPECT_EQ(kstest::readFile(repo + "/" + written), "written by the task\n");
        EXPECT_EQ(gitOut(repo, "ls-tree -r --name-only HEAD").find(c.folder), std::string::npos);
        EXPECT_EQ(kstest::readFile(moved + "/f"), "kept\n");
    }
}

// Several such folders are named together; one that git ignores is no
// part of the diff, but is still never deleted with the worktree.
TEST_F(DispatchOwnRepos, SeveralFoldersAndIgnoredOnes) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'vendor/\\n' > .gitignore && git add .gitignore && " + kCommit +
                         " -m ignore"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);

    const std::string two = doneTask(fx, "new.txt");
    ASSERT_EQ(inTree(two, "git init -q lib && git init -q app && printf 'x\\n' > app/x && printf 'y\\n' > lib/y"), 0);
    EXPECT_EQ(errorOf(diff(fx, two)), "app/ and lib/ are git repositories of their own, made inside the task; their "
                                      "files cannot be merged as files");
    EXPECT_EQ(errorOf(post(fx, "merge", body({{"id", two}}))),
              "nothing was merged: app/ and lib/ are git repositories of their own, made inside the task; their files "
              "cannot be merged as files. Move them out of " + worktreeOf(two) + ", then try again.");

    const std::string ignored = doneTask(fx, "new.txt");
    const std::string tree = worktreeOf(ignored);
    ASSERT_EQ(inTree(ignored, "mkdir vendor && git init -q vendor/dep && printf 'dep\\n' > vendor/dep/d"), 0);
    kstest::HttpReply r = diff(fx, ignored);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["files"].dump(), "[{\"added\":1,\"path\":\"new.txt\",\"removed\":0}]");
    const std::string kept = "vendor/dep/ is a git repository of its own, made inside the task, and would be "
                             "deleted with the worktree. Move it out of " + tree + ", then try again.";
    EXPECT_EQ(errorOf(post(fx, "merge", body({{"id", ignored}}))), "nothing was merged: " + kept);
    EXPECT_EQ(errorOf(post(fx, "discard", body({{"id", ignored}}))), "nothing was discarded: " + kept);
    EXPECT_EQ(kstest::readFile(tree + "/vendor/dep/d"), "dep\n");
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/new.txt")), 0);
}

// A submodule declared in .gitmodules is the repository's own: one from
// the start commit, or one the task adds properly, merges as a link, as git
// means it to.
TEST_F(DispatchOwnRepos, ADeclaredSubmoduleMergesAsALink) {
    const std::string lib = makeRepo("lib");
    const std::string repo = makeRepo();
    const std::string add = "git -c protocol.file.allow=always submodule add -q " + q(lib);
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + add + " base-lib && " + kCommit + " -m sub"), 0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);

    const std::string id = doneTask(fx, "new.txt");
    ASSERT_EQ(inTree(id, add + " task-lib"), 0);
    const std::string commit = gitOut(lib, "rev-parse HEAD").substr(0, 40);
    kstest::HttpReply r = diff(fx, id);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(Json::parse(r.body)["patch"].asString().find("+Subproject commit " + commit), std::string::npos)
        << r.body;
    r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(gitOut(repo, "ls-tree HEAD task-lib"), "160000 commit " + commit + "\ttask-lib\n");
    EXPECT_NE(gitOut(repo, "show HEAD:.gitmodules").find("path = task-lib"), std::string::npos);
}

// The agent replaces a declared submodule's folder with a clone of its
// own (a .git folder). At a commit the user's submodule already holds, the
// link loses nothing and merges; with a commit the agent made there, that
// commit lives only in the clone: the task is refused and the clone kept,
// whatever .gitmodules declares.
TEST_F(DispatchOwnRepos, ADeclaredSubmoduleClonedByTheAgentIsJudgedByItsHistory) {
    const std::string lib = makeRepo("lib");
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git -c protocol.file.allow=always submodule add -q " + q(lib) +
                         " base-lib && " + kCommit + " -m sub"),
              0);
    // A newer commit of lib, fetched into the user's submodule only.
    ASSERT_EQ(kstest::sh("cd " + q(lib) + " && printf 'two\\n' > l2 && git add l2 && " + kCommit + " -m two && cd " +
                         q(repo + "/base-lib") + " && git fetch -q"),
              0);
    const std::string newer = gitOut(lib, "rev-parse HEAD").substr(0, 40);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string clone = "rmdir base-lib && git clone -q " + q(lib) + " base-lib";

    const std::string own = doneTask(fx, "own.txt");
    const std::string tree = worktreeOf(own);
    ASSERT_EQ(inTree(own, clone + " && cd base-lib && printf 'mine\\n' > m && git add m && " + kCommit + " -m mine"), 0);
    const std::string mine = gitOut(tree + "/base-lib", "rev-parse HEAD");
    const std::string head = gitOut(repo, "rev-parse HEAD");
    const std::string reason =
        "base-lib/ is a git repository of its own, made inside the task; its files cannot be merged as files";
    EXPECT_EQ(errorOf(diff(fx, own)), reason);
    kstest::HttpReply r = post(fx, "merge", body({{"id", own}}));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(errorOf(r), "nothing was merged: " + reason + ". Move it out of " + tree + ", then try again.");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(post(fx, "discard", body({{"id", own}})).status, 400);
    EXPECT_EQ(gitOut(tree + "/base-lib", "rev-parse HEAD"), mine);

    const std::string known = doneTask(fx, "known.txt");
    ASSERT_EQ(inTree(known, clone), 0);
    r = post(fx, "merge", body({{"id", known}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(gitOut(repo, "ls-tree HEAD base-lib"), "160000 commit " + newer + "\tbase-lib\n");
    EXPECT_EQ(kstest::readFile(repo + "/known.txt"), "written by the task\n");
}

namespace {

// The user's repository with the submodule lib (a repository of its own
// beside it), checked out in the main checkout too.
class DispatchSubmoduleStores : public DispatchOwnRepos {
protected:
    void SetUp() override {
        DispatchOwnRepos::SetUp();
        lib_ = makeRepo("lib");
        repo_ = withLib("repo");
    }
    // A repository of the user's named name, with lib as its submodule.
    std::string withLib(const std::string& name) {
        const std::string repo = makeRepo(name);
        EXPECT_EQ(kstest::sh("cd " + q(repo) + " && " + kFileGit + " submodule add -q " + q(lib_) + " lib && " +
                             kCommit + " -m sub"),
                  0);
        return repo;
    }
    static const std::string kFileGit;
    std::string lib_, repo_;
};

const std::string DispatchSubmoduleStores::kFileGit = "git -c protocol.file.allow=always";

// A path with its links resolved, as the program names it.
std::string realPath(const std::string& path) {
    const std::string out = kstest::shOut("realpath " + ksproc::quote(path) + " 2>/dev/null");
    return out.empty() ? out : out.substr(0, out.size() - 1);
}

// What the task's merge left, as the user meets it: `git submodule update`
// in the main checkout, and the folder's commit.
std::string afterUpdate(const std::string& repo, const std::string& folder) {
    if (kstest::sh("cd " + ksproc::quote(repo) + " && git -c protocol.file.allow=always submodule -q update --init -- " +
                   ksproc::quote(folder) + " 2>&1") != 0)
        return "(submodule update failed)";
    return kstest::shOut("git -C " + ksproc::quote(repo + "/" + folder) + " rev-parse HEAD 2>/dev/null");
}

}  // namespace

// The agent checks out the submodule in its task (git keeps its store in
// the task's own git folder) and commits there: the merge fetches that
// commit into the user's store of lib, on the task's branch name, before
// the link to it lands, so the main checkout can check it out once the
// task's worktree is gone.
TEST_F(DispatchSubmoduleStores, AnAgentsSubmoduleCommitLandsInTheUsersStore) {
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo_);
    const std::string id = doneTask(fx, "new.txt");
    const std::string tree = worktreeOf(id);
    ASSERT_EQ(inTree(id, kFileGit + " submodule -q update --init lib && cd lib && printf 'mine\\n' > m && git add m && " +
                             kCommit + " -m mine"),
              0);
    const std::string mine = gitOut(tree + "/lib", "rev-parse HEAD");
    const std::string branch = taskOf(fx, id)["branch"].asString();

    const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(gitOut(repo_, "ls-tree HEAD lib"), "160000 commit " + mine.substr(0, 40) + "\tlib\n");
    ASSERT_TRUE(kstest::eventually([&] { return kstest::sh("test -e " + q(tree)) != 0; }));
    EXPECT_EQ(afterUpdate(repo_, "lib"), mine);
    EXPECT_EQ(gitOut(repo_ + "/lib", "rev-parse refs/heads/" + branch), mine);
    EXPECT_EQ(kstest::readFile(repo_ + "/lib/m"), "mine\n");
}

// A submodule the agent adds has its store only in the task's git folder:
// the merge moves it among the user's stores, whole, where `git submodule
// update --init` in the main checkout takes it up.
TEST_F(DispatchSubmoduleStores, ASubmoduleTheAgentAddsKeepsItsStore) {
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo_);
    const std::string id = doneTask(fx, "new.txt");
    const std::string tree = worktreeOf(id);
    ASSERT_EQ(inTree(id, kFileGit + " submodule add -q " + q(lib_) + " newlib && cd newlib && printf 'mine\\n' > m && "
                             "git add m && " + kCommit + " -m mine && git checkout -q -b side && " + kCommit +
                             " -q --allow-empty -m side && git checkout -q -"),
              0);
    const std::string mine = gitOut(tree + "/newlib", "rev-parse HEAD");
    const std::string side = gitOut(tree + "/newlib", "rev-parse side");

    const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(gitOut(repo_, "ls-tree HEAD newlib"), "160000 commit " + mine.substr(0, 40) + "\tnewlib\n");
    ASSERT_TRUE(kstest::eventually([&] { return kstest::sh("test -e " + q(tree)) != 0; }));
    EXPECT_EQ(afterUpdate(repo_, "newlib"), mine);
    EXPECT_EQ(kstest::readFile(repo_ + "/newlib/m"), "mine\n");
    EXPECT_EQ(gitOut(repo_ + "/newlib", "rev-parse side"), side);
}

// What a submodule's store or checkout in the task holds beyond the commit
// its link records cannot go into the user's store with it: the merge is
// refused before anything is written, naming the folder and what it holds,
// and the task keeps all of it.
TEST_F(DispatchSubmoduleStores, WhatOnlyTheTasksSubmoduleHoldsRefusesTheMerge) {
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    const std::string init = kFileGit + " submodule -q update --init lib && cd lib && printf 'mine\\n' > m && "
                                        "git add m && " + kCommit + " -m mine";
    struct Case {
        const char* name;
        std::string make;   // run in the task's worktree
        std::string holds;  // what the reply says lib/ holds
    } cases[] = {
        {"an edit left uncommitted", init + " && printf 'more\\n' >> a.txt", "uncommitted changes (a.txt)"},
        {"a new file", init + " && printf 'n\\n' > n.txt", "untracked files (n.txt)"},
        {"a commit amended", init + " && " + kCommit + " --amend -m again", "a commit only its reflog names"},
        {"a tag", init + " && git tag v9", "the tag v9"},
        {"a branch beside HEAD", init + " && git checkout -q -b side && " + kCommit +
                                      " --allow-empty -m side && git checkout -q -",
         "the branch side"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A repository of its own for each case: a merge that lost the
        // commit would leave the next task no lib to check out.
        const std::string repo = withLib("repo" + std::to_string(++n));
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "new.txt");
        const std::string tree = worktreeOf(id), head = gitOut(repo, "rev-parse HEAD");
        ASSERT_EQ(inTree(id, c.make), 0);
        const std::string mine = gitOut(tree + "/lib", "rev-parse HEAD");
        const std::string refs = gitOut(repo + "/lib", "for-each-ref");

        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(errorOf(r), "nothing was merged: lib/ holds what no store of yours has: " + c.holds +
                                  ". It would be deleted with the worktree; keep it elsewhere (in your own "
                                  "repositories, or outside " + tree + "), then try again.");
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/new.txt")), 0);
        EXPECT_EQ(gitOut(repo + "/lib", "for-each-ref"), refs);
        EXPECT_NE(kstest::sh("git -C " + q(repo + "/lib") + " cat-file -e " + q(mine.substr(0, 40))), 0);
        EXPECT_EQ(gitOut(tree + "/lib", "rev-parse HEAD"), mine);
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
    }
}

// A clone the agent puts where a declared submodule goes (the library's, or
// the user's own repository declared as copy/), left at a commit the user's
// store knows: whatever else it holds exists only there, so the merge is
// refused before anything is written, naming the folder and what it holds.
TEST_F(DispatchSubmoduleStores, WhatOnlyAClonedRepositoryHoldsRefusesTheMerge) {
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo_);
    const std::string intoLib = "rmdir lib && git clone -q " + q(lib_) + " lib && cd lib";
    const std::string intoCopy = "git clone -q " + q(repo_) +
                                 " copy && printf '[submodule \"copy\"]\\n\\tpath = copy\\n\\turl = ./copy\\n' >> "
                                 ".gitmodules && cd copy";
    struct Case {
        const char* name;
        std::string make;    // run in the task's worktree
        std::string folder;  // the clone's
        std::string holds;   // what the reply says it holds
    } cases[] = {
        {"an edit left uncommitted", intoLib + " && printf 'more\\n' >> a.txt", "lib", "uncommitted changes (a.txt)"},
        {"a new file", intoLib + " && printf 'n\\n' > n.txt", "lib", "untracked files (n.txt)"},
        {"a dirty detached HEAD", intoLib + " && git checkout -q --detach && printf 'x\\n' >> a.txt", "lib",
         "uncommitted changes (a.txt)"},
        {"a commit on another branch", intoLib + " && git checkout -q -b side && " + kCommit +
                                           " --allow-empty -m side && git checkout -q -",
         "lib", "the branch side"},
        {"a stash", intoLib + " && printf 'x\\n' >> a.txt && git stash -q && printf 'y\\n' >> a.txt && git stash -q",
         "lib", "2 stash entries"},
        {"a tag", intoLib + " && " + kAgentGit + " tag -a -m tagged v9", "lib", "the tag v9"},
        {"notes", intoLib + " && " + kAgentGit + " notes add -m noted", "lib", "the notes commits"},
        {"a commit only the reflog names", intoLib + " && " + kCommit + " --allow-empty -m gone && git reset -q --hard HEAD~1",
         "lib", "a commit only its reflog names"},
        {"the user's repository, declared, with a new file", intoCopy + " && printf 'n\\n' > n.txt", "copy",
         "untracked files (n.txt)"},
        {"the user's repository, declared, with a branch and a tag",
         intoCopy + " && git branch side && git checkout -q side && " + kCommit +
             " --allow-empty -m side && git checkout -q - && git tag v1",
         "copy", "the branch side and the tag v1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = "new" + std::to_string(++n) + ".txt";
        const std::string id = doneTask(fx, written);
        const std::string tree = worktreeOf(id), head = gitOut(repo_, "rev-parse HEAD");
        ASSERT_EQ(inTree(id, c.make), 0);
        const std::string before = gitOut(tree + "/" + c.folder, "for-each-ref") +
                                   gitOut(tree + "/" + c.folder, "status --porcelain");

        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(errorOf(r), "nothing was merged: " + c.folder + "/ holds what no store of yours has: " + c.holds +
                                  ". It would be deleted with the worktree; keep it elsewhere (in your own "
                                  "repositories, or outside " + tree + "), then try again.");
        EXPECT_EQ(gitOut(repo_, "rev-parse HEAD"), head);
        EXPECT_NE(kstest::sh("test -e " + q(repo_ + "/" + written)), 0);
        EXPECT_EQ(gitOut(tree + "/" + c.folder, "for-each-ref") + gitOut(tree + "/" + c.folder, "status --porcelain"),
                  before);
    }
}

// A declared submodule whose git folder lies outside its checkout (git init
// --separate-git-dir): the link is merged only to a commit your repository's
// store or the submodule's own store holds, since those are where `git
// submodule update` looks; otherwise the merge is refused before anything is
// written, naming the folder and its git folder, which keeps all it holds.
TEST_F(DispatchSubmoduleStores, ALinkGoesOnlyToACommitYourStoresHold) {
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo_);
    const std::string common = realPath(repo_ + "/.git"), outside = realPath(work_.path());
    // GITDIR: where the agent's git folder goes.
    const std::string appIn = "git init -q --separate-git-dir=GITDIR app && cd app && printf 'x\\n' > x && git add x && " +
                              kCommit + " -m app && cd .. && "
                              "printf '[submodule \"app\"]\\n\\tpath = app\\n\\turl = ./app\\n' >> .gitmodules";
    // AT: the commit app/ is at; TREE: the task's worktree.
    const std::string holds = "nothing was merged: app/, whose git folder is GITDIR, holds what no store of yours has: ";
    struct Case {
        const char* name;
        std::string gitDir;  // OWN: the task's git folder
        std::string make;    // run in the task's worktree
        std::string reply;   // "" when the merge goes through
    } cases[] = {
        {"among your git folder's", common + "/mine", appIn,
         holds + "the commit AT it is at. Git looks for a submodule's commits only in your repository's store and in "
                 "the submodule's own under " + common + "/modules; bring it there, then try again."},
        {"in the task's own git folder", "OWN/mine", appIn,
         holds + "the branch master. It would be deleted with the worktree; keep it elsewhere (in your own "
                 "repositories, or outside TREE), then try again."},
        {"outside both", outside + "/elsewhere", appIn,
         "nothing was merged: app/ is a git repository of its own, made inside the task; its files cannot be merged "
         "as files. Move it out of TREE, then try again."},
        {"among your git folder's, at a commit your submodule's store holds", common + "/libcopy",
         "rmdir lib && git clone -q --separate-git-dir=GITDIR " + q(lib_) + " lib", ""},
        {"outside, at a commit your submodule's store holds", outside + "/libstore",
         "rmdir lib && git clone -q --separate-git-dir=GITDIR " + q(lib_) + " lib", ""},
    };
    int n = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = "new" + std::to_string(++n) + ".txt";
        const std::string id = doneTask(fx, written);
        const std::string tree = worktreeOf(id), head = gitOut(repo_, "rev-parse HEAD");
        const std::string own = gitOut(tree, "rev-parse --absolute-git-dir");
        const auto fill = [&](std::string text) {
            const std::string at = gitOut(tree + "/app", "rev-parse HEAD").substr(0, 12);
            for (const auto& v : {std::make_pair("OWN", realPath(own.substr(0, own.size() - 1))),
                                  std::make_pair("GITDIR", c.gitDir), std::make_pair("TREE", tree),
                                  std::make_pair("AT", at)})
                for (size_t pos; (pos = text.find(v.first)) != std::string::npos;)
                    text.replace(pos, std::string(v.first).size(), v.second);
            return text;
        };
        c.gitDir = fill(c.gitDir);
        ASSERT_EQ(inTree(id, fill(c.make)), 0);
        const std::string refs = gitOut(tree + "/app", "for-each-ref");
        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        if (c.reply.empty()) {
            EXPECT_EQ(r.body, "{\"ok\":true}");
            EXPECT_EQ(kstest::readFile(repo_ + "/" + written), "written by the task\n");
            continue;
        }
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(errorOf(r), fill(c.reply));
        EXPECT_EQ(gitOut(repo_, "rev-parse HEAD"), head);
        EXPECT_NE(kstest::sh("test -e " + q(repo_ + "/" + written)), 0);
        EXPECT_EQ(gitOut(tree + "/app", "for-each-ref"), refs);
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
    }
}

// The user's store of the submodule already has a branch of the task's
// name: the agent's commit is kept on the next free name, and no ref of the
// user's moves, not even one the agent's commit would fast-forward.
TEST_F(DispatchSubmoduleStores, TheTasksBranchNameNeverMovesABranchOfYours) {
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    struct Case {
        const char* name;
        std::string make;  // run in the main checkout's lib, BRANCH for the task's branch
        std::string kept;  // the name the agent's commit gets, after the task's branch
    } cases[] = {
        {"at a commit of yours", "git checkout -q -b BRANCH && " + kCommit + " --allow-empty -m yours && "
                                 "git checkout -q -", "-2"},
        // Where a fetch that does not force would still fast-forward.
        {"that name and the next, at the commit the agent's builds on", "git branch BRANCH && git branch BRANCH-2",
         "-3"},
    };
    int n = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = withLib("repo" + std::to_string(++n));
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "new.txt");
        const std::string tree = worktreeOf(id);
        ASSERT_EQ(inTree(id, kFileGit + " submodule -q update --init lib && cd lib && printf 'mine\\n' > m && "
                                         "git add m && " + kCommit + " -m mine"),
                  0);
        const std::string mine = gitOut(tree + "/lib", "rev-parse HEAD");
        const std::string branch = taskOf(fx, id)["branch"].asString();
        for (size_t at; (at = c.make.find("BRANCH")) != std::string::npos;) c.make.replace(at, 6, q(branch));
        ASSERT_EQ(kstest::sh("cd " + q(repo + "/lib") + " && " + c.make), 0);
        const std::string format = "for-each-ref --format='%(refname) %(objectname)'";
        const std::string refs = gitOut(repo + "/lib", format);

        const kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.body, "{\"ok\":true}");
        std::set<std::string> expected;
        for (const std::string& line : ksutil::split(refs, '\n'))
            if (!line.empty()) expected.insert(line);
        expected.insert("refs/heads/" + branch + c.kept + " " + mine.substr(0, 40));
        std::set<std::string> now;
        for (const std::string& line : ksutil::split(gitOut(repo + "/lib", format), '\n'))
            if (!line.empty()) now.insert(line);
        EXPECT_EQ(now, expected);
        ASSERT_TRUE(kstest::eventually([&] { return kstest::sh("test -e " + q(tree)) != 0; }));
        EXPECT_EQ(afterUpdate(repo, "lib"), mine);
    }
}

// A submodule the agent adds under the name of an old store of the user's
// (a submodule removed since, of another project): git's own `submodule add`
// refuses to take that store up, and so does the merge, naming it, before
// anything is written. Moved aside, the task's store takes its place.
TEST_F(DispatchSubmoduleStores, ANewSubmoduleNeverTakesAnotherProjectsStore) {
    const std::string other = makeRepo("other");
    ASSERT_EQ(kstest::sh("cd " + q(repo_) + " && " + kFileGit + " submodule add -q " + q(other) + " newlib && " +
                         kCommit + " -m other && git rm -q newlib && " + kCommit + " -m gone"),
              0);
    const std::string old = realPath(repo_ + "/.git/modules/newlib");
    ASSERT_FALSE(old.empty());
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo_);
    const std::string id = doneTask(fx, "new.txt");
    const std::string tree = worktreeOf(id), head = gitOut(repo_, "rev-parse HEAD");
    ASSERT_EQ(inTree(id, kFileGit + " submodule add -q " + q(lib_) + " newlib && cd newlib && printf 'mine\\n' > m && "
                             "git add m && " + kCommit + " -m mine"),
              0);
    const std::string mine = gitOut(tree + "/newlib", "rev-parse HEAD");
    // The old store alone: its checkout is gone.
    const std::string inOld = "--git-dir=" + q(old) + " --work-tree=" + q(old);
    const std::string refs = gitOut(repo_, inOld + " for-each-ref") + gitOut(repo_, inOld + " config remote.origin.url");
    ASSERT_NE(refs.find("/other\n"), std::string::npos) << refs;

    kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(errorOf(r), "nothing was merged: newlib/ holds what no store of yours has: its store (where it would "
                          "go, " + old + ", is your store of a submodule your branch does not have). It would be "
                          "deleted with the worktree; keep it elsewhere (in your own repositories, or outside " + tree +
                          "), then try again.");
    EXPECT_EQ(gitOut(repo_, "rev-parse HEAD"), head);
    EXPECT_NE(kstest::sh("test -e " + q(repo_ + "/new.txt")), 0);
    EXPECT_EQ(gitOut(repo_, inOld + " for-each-ref") + gitOut(repo_, inOld + " config remote.origin.url"), refs);
    EXPECT_EQ(gitOut(repo_, inOld + " cat-file -t " + mine.substr(0, 40)), "");
    EXPECT_EQ(gitOut(repo_, inOld + " cat-file -t HEAD"), "commit\n");

    ASSERT_EQ(kstest::sh("mv " + q(old) + " " + q(work_.path() + "/old-newlib")), 0);
    r = post(fx, "merge", body({{"id", id}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    ASSERT_TRUE(kstest::eventually([&] { return kstest::sh("test -e " + q(tree)) != 0; }));
    EXPECT_EQ(afterUpdate(repo_, "newlib"), mine);
}
