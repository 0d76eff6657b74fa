// A task's merge into a checkout whose user lets git recurse into
// submodules (submodule.recurse) and has an edit inside one: the merge never
// enters the submodule, and a merge that does not go through puts back only
// what it wrote, so the edit is kept whether the task moves the submodule's
// link or a hook refuses a task that does not touch it. Real server, real
// git, a fake Claude.
#include "util.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <fake_claude.h>

#include <string>

using kstest::AppFixture;
using kstest::FakeClaude;
using ksjson::Json;

namespace {

class TaskMergeSubmodules : public kstest::DispatchFixture {
protected:
    // The repository with the submodule sub (s.txt "base"), whose store
    // also holds a later commit ("later"); returns that commit.
    std::string withSubmodule(const std::string& repo, const std::string& name) {
        const std::string lib = work_.mkdir(name);
        EXPECT_EQ(kstest::sh("cd " + q(lib) + " && git init -q -b main && git config user.name T"
                             " && git config user.email t@e && echo base > s.txt && git add -A && git commit -qm base"
                             " && git checkout -qb side && echo later > s.txt && git commit -qam later"
                             " && git tag later && git checkout -q main"),
                  0);
        EXPECT_EQ(kstest::sh("cd " + q(repo) + " && git -c protocol.file.allow=always submodule add -q " + q(lib) +
                             " sub 2>/dev/null && git commit -qm sub"),
                  0);
        return ksutil::trim(gitOut(lib, "rev-parse later"));
    }
};

TEST_F(TaskMergeSubmodules, AMergeNeverWritesTheUsersEditInASubmodule) {
    const struct {
        const char* name;
        bool movesLink;     // the task moves the submodule's link
        bool refusingHook;  // the user's pre-merge-commit hook refuses
    } cases[] = {
        {"the task moves the submodule's link", true, false},
        {"a hook refuses a task that does not touch the submodule", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo(std::string("repo-") + (c.movesLink ? "link" : "hook"));
        const std::string later = withSubmodule(repo, std::string("lib-") + (c.movesLink ? "link" : "hook"));
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "t.txt");
        if (c.movesLink) {
            ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && git update-index --add --cacheinfo 160000," + later +
                                 ",sub && git commit -qm 'sub moves'"),
                      0);
        }
        if (c.refusingHook) {
            work_.write("hook", "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n");
            ASSERT_EQ(kstest::sh("install -m 755 " + q(work_.at("hook")) + " " +
                                 q(repo + "/.git/hooks/pre-merge-commit")),
                      0);
        }
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git config submodule.recurse true && echo mine > sub/s.txt"), 0);
        const std::string subHead = gitOut(repo + "/sub", "rev-parse HEAD");

        const kstest::HttpReply r = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
        if (c.refusingHook) {
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_NE(r.body.find("nothing was changed"), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(gitOut(repo, "ls-tree HEAD sub"), "160000 commit " + later + "\tsub\n");
        }
        EXPECT_EQ(kstest::readFile(repo + "/sub/s.txt"), "mine\n") << r.body;
        EXPECT_EQ(gitOut(repo + "/sub", "rev-parse HEAD"), subHead);
    }
}

}  // namespace
