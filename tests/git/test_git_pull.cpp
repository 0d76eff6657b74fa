// A pull ends as git's own `git pull --ff-only` would, in every
// configuration: twin clones of one remote, the program's pull on one and
// git's on the other, then the same HEAD, branches, index and files, and
// git's reason when it refuses. Real server, real git.
#include "proc.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <fixture.h>
#include <git_app.h>
#include <git_repo.h>
#include <reply.h>

#include <cstdlib>
#include <string>

namespace {

using kstest::parseJson;

std::string q(const std::string& s) { return ksproc::quote(s); }

// One configuration. The remote's main has README and keep.txt, then a
// second commit that changes README and adds new.txt; its branch
// "feature" adds feature.txt on top. The clone "work" has the first
// commit, main tracking origin/main; setUp runs in it (with OTHER, a
// clone that may push, and REMOTE, the bare remote, in its environment)
// before the twin is copied from it.
struct PullCase {
    const char* name;
    const char* setUp;
    const char* refusal;  // a line of git's reason, or "" when it pulls
};

// Pulls that go through, whatever form the upstream has.
const PullCase kUpstreams[] = {
    {"upstream on a remote", "true", ""},
    {"already up to date", "git pull -q --ff-only", ""},
    {"upstream a URL", "git config branch.main.remote \"file://$REMOTE\"", ""},
    {"upstream a local branch",
     "git fetch -q && git branch -q ahead origin/main && git config branch.main.remote . "
     "&& git config branch.main.merge refs/heads/ahead",
     ""},
    {"no upstream, a first refspec of one branch",
     "git branch -q --unset-upstream && git config remote.origin.fetch refs/heads/main:refs/remotes/origin/main", ""},
    {"mirror refspec with an upstream", "git config remote.origin.fetch '+refs/heads/*:refs/heads/*'", ""},
    {"mirror refspec, a change beside the pull",
     "git config remote.origin.fetch '+refs/heads/*:refs/heads/*' && echo mine >> keep.txt", ""},
    {"mirror refspec, the checked-out branch not made yet",
     "git config remote.origin.fetch '+refs/heads/*:refs/heads/*' && git checkout -q --orphan next && git rm -rqf . "
     "&& git branch -q -D main && git symbolic-ref HEAD refs/heads/main && git config branch.main.remote origin "
     "&& git config branch.main.merge refs/heads/main",
     ""},
    {"an unborn branch with an upstream",
     "git checkout -q --orphan fresh && git rm -rqf . && git config branch.fresh.remote origin "
     "&& git config branch.fresh.merge refs/heads/main",
     ""},
};

// Pulls that go through, whatever the user's changes and settings.
const PullCase kSettings[] = {
    {"a change of the user's beside the pull", "echo mine >> keep.txt", ""},
    {"a staged change beside the pull", "echo mine >> keep.txt && git add keep.txt", ""},
    {"an ignored file where the pull writes", "echo new.txt >> .git/info/exclude && echo mine > new.txt", ""},
    {"pull.rebase=true, clean", "git config pull.rebase true", ""},
    {"pull.rebase=true with rebase.autoStash and a change",
     "git config pull.rebase true && git config rebase.autoStash true && echo mine >> keep.txt", ""},
    {"branch.main.rebase=false over pull.rebase=true, with a change",
     "git config pull.rebase true && git config branch.main.rebase false && echo mine >> keep.txt", ""},
    {"merge.autoStash=true and a change in the way", "git config merge.autoStash true && echo mine >> README", ""},
    {"pull.ff=false and merge.ff=false", "git config pull.ff false && git config merge.ff false", ""},
    {"submodule.recurse=true", "git config submodule.recurse true", ""},
};

// Pulls git refuses once it has fetched.
const PullCase kRefusedAfterTheFetch[] = {
    {"diverged", "echo mine > mine.txt && git add mine.txt && git commit -qm mine",
     "Not possible to fast-forward, aborting."},
    {"a change of the user's in the way", "echo mine >> README",
     "Your local changes to the following files would be overwritten by merge:"},
    {"an untracked file in the way", "echo mine > new.txt",
     "untracked working tree files would be overwritten by merge"},
    {"no upstream", "git branch -q --unset-upstream", "There is no tracking information for the current branch."},
    {"detached HEAD", "git checkout -q --detach", "You are not currently on a branch."},
    {"the upstream's branch deleted on the remote",
     "git fetch -q && git branch -q -u origin/feature && git -C \"$OTHER\" push -q origin --delete feature",
     "no such ref was fetched."},
    {"two branches to merge", "git config --add branch.main.merge refs/heads/feature",
     "Cannot fast-forward to multiple branches."},
    {"mirror refspec, no upstream",
     "git config remote.origin.fetch '+refs/heads/*:refs/heads/*' && git branch -q --unset-upstream",
     "There is no tracking information for the current branch."},
};

// Pulls git refuses before it fetches: nothing is fetched either.
const PullCase kRefusedBeforeTheFetch[] = {
    {"pull.rebase=true with a change", "git config pull.rebase true && echo mine >> keep.txt",
     "cannot pull with rebase: You have unstaged changes."},
    {"branch.main.rebase=true over pull.rebase=false, with a change",
     "git config pull.rebase false && git config branch.main.rebase true && echo mine >> keep.txt",
     "cannot pull with rebase: You have unstaged changes."},
    {"pull.rebase=merges with a staged change",
     "git config pull.rebase merges && echo mine >> keep.txt && git add keep.txt",
     "cannot pull with rebase: Your index contains uncommitted changes."},
    {"a pull.rebase that is no mode", "git config pull.rebase bogus", "invalid value for 'pull.rebase': 'bogus'"},
    {"a merge not concluded",
     "git checkout -qb side && echo side > side.txt && git add side.txt && git commit -qm side && git checkout -q main"
     " && git merge -q --no-ff --no-commit side",
     "You have not concluded your merge (MERGE_HEAD exists)."},
    {"unmerged files",
     "git checkout -qb side && echo side > keep.txt && git commit -qam side && git checkout -q main"
     " && echo main > keep.txt && git commit -qam main && { git merge -q side >/dev/null 2>&1 || true; }",
     "Pulling is not possible because you have unmerged files."},
};

// Everything a pull may change: HEAD, every ref, the index, the files and
// a merge in progress.
std::string state(const std::string& dir) {
    return kstest::shOut(
        "cd " + q(dir) +
        " && { git symbolic-ref -q HEAD || echo detached; git rev-parse -q --verify HEAD || echo unborn;"
        " git for-each-ref --format='%(refname) %(objectname)'; echo index; git ls-files -s; echo files;"
        " find . -path ./.git -prune -o -type f -print | LC_ALL=C sort | while read -r f; do"
        " echo \"$f $(md5sum < \"$f\")\"; done; echo merge; git rev-parse -q --verify MERGE_HEAD; } 2>&1");
}

// Commits a pull makes (an autostash) get the same ids on both sides.
class FixedDates {
public:
    FixedDates() {
        for (const char* name : {"GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE"}) ::setenv(name, "1700000000 +0000", 1);
    }
    ~FixedDates() {
        for (const char* name : {"GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE"}) ::unsetenv(name);
    }
};

class GitPull : public ::testing::Test {
protected:
    void SetUp() override { kstest::isolateGitConfig(); }

    // The remote, the clone "work" and the clone "other" in `model`, made
    // once and copied for each case.
    void makeModel(const std::string& model) {
        const std::string user = " && git config user.name Tester && git config user.email tester@example.com";
        ASSERT_EQ(kstest::sh("set -e; cd " + q(model) + "; git init -q -b main seed; cd seed" + user +
                             "; printf 'hello\\n' > README; printf 'keep\\n' > keep.txt; git add -A;"
                             " git commit -qm one; git clone -q --bare . ../remote.git; cd ..;"
                             " git clone -q remote.git work; git clone -q remote.git other; cd work" + user +
                             "; cd ../other" + user +
                             "; printf 'o\\n' >> README; printf 'new\\n' > new.txt; git add -A;"
                             " git commit -qm two; git push -q origin main 2>/dev/null;"
                             " printf 'f\\n' > feature.txt; git add -A; git commit -qm feature;"
                             " git push -q origin HEAD:feature 2>/dev/null; rm -rf ../seed"),
                  0);
    }

    template <size_t N>
    void compare(const PullCase (&cases)[N]) {
        const FixedDates dates;
        kstest::AppFixture fx;
        kstest::TempDir model;
        ASSERT_NO_FATAL_FAILURE(makeModel(model.path()));
        for (const PullCase& c : cases) {
            SCOPED_TRACE(c.name);
            kstest::TempDir t;
            const std::string remote = t.at("remote.git"), work = t.at("work"), other = t.at("other"),
                              twin = t.at("twin");
            ASSERT_EQ(kstest::sh("cp -a " + q(model.path()) + "/. " + q(t.path()) + " && git -C " + q(work) +
                                 " config remote.origin.url " + q(remote) + " && git -C " + q(other) +
                                 " config remote.origin.url " + q(remote)),
                      0);
            ASSERT_EQ(kstest::sh("cd " + q(work) + " && export OTHER=" + q(other) + " REMOTE=" + q(remote) +
                                 " && { " + c.setUp + "; } >/dev/null"),
                      0);
            ASSERT_EQ(kstest::sh("cp -a " + q(work) + " " + q(twin)), 0);

            kstest::setRoots(fx, {{"proj", work}});
            const kstest::HttpReply ours = fx.post("/api/git/pull", "{\"repo\":\"proj\"}");
            const int gits = kstest::sh("cd " + q(twin) + " && LC_ALL=C.UTF-8 git pull --ff-only >" +
                                        q(t.at("out")) + " 2>" + q(t.at("err")));
            const std::string said = kstest::readFile(t.at("err"));

            EXPECT_EQ(state(work), state(twin));
            if (*c.refusal) {
                EXPECT_NE(gits, 0) << said;
                EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
                EXPECT_EQ(ours.status, 400) << ours.body;
                EXPECT_NE(parseJson(ours)["error"].asString().find(c.refusal), std::string::npos) << ours.body;
            } else {
                EXPECT_EQ(gits, 0) << said;
                EXPECT_EQ(ours.status, 200) << ours.body;
            }
        }
    }
};

}  // namespace

TEST_F(GitPull, EndsAsGitsOwnPullWhateverTheUpstream) { compare(kUpstreams); }

TEST_F(GitPull, EndsAsGitsOwnPullWhateverTheChangesAndSettings) { compare(kSettings); }

TEST_F(GitPull, EndsAsGitsOwnPullWhereGitRefusesWhatItFetched) { compare(kRefusedAfterTheFetch); }

TEST_F(GitPull, EndsAsGitsOwnPullWhereGitRefusesBeforeItFetches) { compare(kRefusedBeforeTheFetch); }
