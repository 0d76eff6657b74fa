// A repository the agent makes inside a task's worktree (git init in a
// folder, as project generators do): git would record it as a link to a
// commit that exists nowhere else, and removing the worktree would delete
// it. Diff and merge refuse the task, naming the folder, and nothing
// removes it. Real server, real git, a fake Claude.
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

// Commits in a repository the test makes, without the user's identity.
const std::string kCommit = "git -c user.name=Agent -c user.email=agent@example.com commit -q";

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
