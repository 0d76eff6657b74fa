// The git write routes against the states users meet, over real HTTP
// against real repositories: paths that would name a folder or the whole
// repository, commits in the middle of a conflict, unstaging before the
// first commit, one writer at a time per repository (a pull's network wait
// holding none), and hooks that outlive a change's time limit.
#include "git.h"
#include "git_repo.h"
#include "json.h"
#include "proc.h"
#include "repo_lock.h"
#include "util.h"

#include <gtest/gtest.h>

#include <eventually.h>
#include <git_app.h>
#include <process_tree.h>
#include <reply.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using ksjson::Json;
using kstest::GitApp;
using kstest::pathsBody;
using kstest::object;
using kstest::parseJson;
using kstest::urlEncode;

// Everything that tells whether a request changed the repository: the
// status, what is staged and every file's text.
std::string snapshot(GitApp& g) {
    return g.repo.git("status --porcelain=v1 -uall") + "\n--\n" + g.repo.git("diff --cached") + "\n--\n" +
           kstest::shOut("cd '" + g.repo.root() + "' && for f in README d/x.txt d/y.txt a/b top.txt; do cat $f; done");
}

// ---------------------------------------------------------------- paths

// git folds "d/.." into the repository and "d/x.txt/.." into d/ before it
// reads a path literally: such a path is refused and nothing runs.
TEST(GitWritePaths, ASegmentThatIsEmptyDotOrDotDotIsRefused) {
    GitApp g;
    g.repo.write("d/x.txt", "x\n");
    g.repo.write("d/y.txt", "y\n");
    g.repo.write("a/b", "b\n");
    g.repo.write("top.txt", "top\n");
    g.repo.git("add -A && git commit -qm files");
    // Changed everywhere, half of it staged, so each action has work it
    // could wrongly do.
    for (const char* f : {"README", "d/x.txt", "d/y.txt", "a/b", "top.txt"}) g.repo.write(f, "changed\n");
    g.repo.git("add d/y.txt top.txt");
    const std::string before = snapshot(g);

    for (const char* action : {"stage", "unstage", "discard"}) {
        for (const std::string& path : std::vector<std::string>{"d/..", "d/x.txt/..", "./", ".", "a//b", "d/./x.txt", "../proj/README", "d/"}) {
            SCOPED_TRACE(std::string(action) + " " + path);
            const kstest::HttpReply r = g.act(action, pathsBody(path).dump());
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(parseJson(r)["error"].asString(), ksgit::kBadPathSegment + path);
            EXPECT_EQ(snapshot(g), before);
        }
    }
    // One bad path in a list: none of the list runs.
    Json both = Json::array();
    both.push("top.txt");
    both.push("d/..");
    EXPECT_EQ(g.act("discard", object({{"repo", "proj"}, {"paths", both}}).dump()).status, 400);
    EXPECT_EQ(snapshot(g), before);

    // The same paths are refused by the routes that read one.
    for (const std::string& target : std::vector<std::string>{"/api/git/diff?repo=proj&path=", "/api/git/log?repo=proj&path=",
                                     "/api/git/commit-diff?repo=proj&hash=" + g.head() + "&path="}) {
        SCOPED_TRACE(target);
        const kstest::HttpReply r = g.fx.get(target + urlEncode("d/.."));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kstest::errorBody(std::string(ksgit::kBadPathSegment) + "d/.."));
    }

    // Plain paths, an absolute one included, still work.
    EXPECT_EQ(g.act("stage", pathsBody("d/x.txt").dump()).status, 200);
    EXPECT_EQ(g.act("discard", pathsBody(g.repo.root() + "/a/b").dump()).status, 200);
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/a/b"), "b\n");
    EXPECT_EQ(g.repo.git("diff --cached --name-only"), "d/x.txt\nd/y.txt\ntop.txt\n");
}

// ---------------------------------------------------------------- commits

// In a merge with conflicted files a commit, with stageAll or without, is
// refused with their names; nothing is committed, nothing staged.
TEST(GitWriteCommit, RefusedWhileTheIndexHasUnmergedPaths) {
    GitApp g;
    g.repo.write("a.txt", "base\n");
    g.repo.write("b.txt", "base\n");
    g.repo.git("add -A && git commit -qm base && git checkout -qb other");
    g.repo.write("a.txt", "theirs\n");
    g.repo.write("b.txt", "theirs\n");
    g.repo.git("commit -qam theirs && git checkout -q main");
    g.repo.write("a.txt", "ours\n");
    g.repo.write("b.txt", "ours\n");
    g.repo.git("commit -qam ours && git merge other >/dev/null 2>&1");
    const std::string head = g.head();
    const std::string status = g.repo.git("status --porcelain");
    ASSERT_EQ(status, "UU a.txt\nUU b.txt\n");

    for (const char* body : {"{\"repo\":\"proj\",\"message\":\"m\",\"stageAll\":true}", "{\"repo\":\"proj\",\"message\":\"m\"}",
                             "{\"repo\":\"proj\",\"amend\":true}"}) {
        SCOPED_TRACE(body);
        const kstest::HttpReply r = g.act("commit", body);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, kstest::errorBody("resolve the conflicts in a.txt, b.txt first"));
        EXPECT_EQ(g.head(), head);
        EXPECT_EQ(g.repo.git("status --porcelain"), status);
    }

    // Staging a file marks its conflict resolved; until every one is, the
    // commit names those left.
    g.repo.write("a.txt", "resolved\n");
    g.repo.write("b.txt", "resolved\n");
    ASSERT_EQ(g.act("stage", pathsBody("a.txt").dump()).status, 200);
    EXPECT_EQ(g.act("commit", "{\"repo\":\"proj\",\"message\":\"m\",\"stageAll\":true}").body,
              kstest::errorBody("resolve the conflicts in b.txt first"));
    ASSERT_EQ(g.act("stage", pathsBody("b.txt").dump()).status, 200);
    const kstest::HttpReply r = g.act("commit", "{\"repo\":\"proj\",\"message\":\"merged\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.repo.git("show HEAD:a.txt"), "resolved\n");
    EXPECT_EQ(g.repo.git("rev-list --parents -n 1 HEAD").size(), 3 * 41u);
}

// Before the first commit there is no HEAD to restore from: unstaging takes
// the file out of the index and keeps it, by its literal name.
TEST(GitWriteUnstage, WorksBeforeTheFirstCommit) {
    GitApp g(false);
    g.repo.write("a.txt", "staged\n");
    g.repo.write("[id].tsx", "x\n");
    g.repo.write("i.tsx", "i\n");
    g.repo.write("d/x.txt", "dx\n");
    g.repo.write("d/e/y.txt", "dy\n");
    g.repo.git("add -A");
    g.repo.write("a.txt", "staged\nand edited\n");

    kstest::HttpReply r = g.act("unstage", "{\"repo\":\"proj\",\"paths\":[\"a.txt\",\"[id].tsx\"]}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.repo.git("status --porcelain -uall"), "A  d/e/y.txt\nA  d/x.txt\nA  i.tsx\n?? [id].tsx\n?? a.txt\n");
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/a.txt"), "staged\nand edited\n");
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/[id].tsx"), "x\n");

    // A folder: every file below it leaves the index and stays on disk.
    r = g.act("unstage", pathsBody("d").dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.repo.git("status --porcelain -uall"), "A  i.tsx\n?? [id].tsx\n?? a.txt\n?? d/e/y.txt\n?? d/x.txt\n");
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/d/x.txt"), "dx\n");
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/d/e/y.txt"), "dy\n");

    // A file that is not staged: git's own refusal.
    r = g.act("unstage", "{\"repo\":\"proj\",\"paths\":[\"a.txt\"]}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("did not match"), std::string::npos) << r.body;
}

// ---------------------------------------------------------------- one writer

// A write waits while another holds the repository; a push holds nothing,
// so a stage goes through while a push runs.
TEST(GitWriteLock, WritesTakeTurnsAndAPushHoldsNoStage) {
    GitApp g;
    g.repo.write("c.txt", "c\n");
    g.repo.git("add c.txt && git commit -qm c");
    kstest::TempDir marks;
    const std::string started = marks.at("started"), go = marks.at("go");
    g.repo.write(".git/hooks/pre-push", "#!/bin/sh\necho started > '" + started + "'\nfor i in $(seq " +
                                            std::to_string(kstest::kGateRounds) + "); do test -e '" + go +
                                            "' && exit 0; sleep 0.01; done\nexit 1\n");
    kstest::sh("chmod +x '" + g.repo.root() + "/.git/hooks/pre-push'");

    kstest::HttpReply pushed;
    std::thread push([&] { pushed = g.act("push", "{\"repo\":\"proj\"}"); });
    ASSERT_TRUE(kstest::eventually([&] { return kstest::readFile(started) == "started\n"; }));
    g.repo.write("u.txt", "u\n");
    const kstest::HttpReply staged = g.act("stage", pathsBody("u.txt").dump());
    EXPECT_EQ(staged.status, 200) << staged.body;
    marks.write("go", "");
    push.join();
    EXPECT_EQ(pushed.status, 200) << pushed.body;

    // While something holds the repository, a stage waits for it.
    std::atomic<bool> done{false};
    kstest::HttpReply second;
    std::thread stage;
    {
        const ksgit::RepoWriteLock held(g.repo.root());
        ASSERT_TRUE(held.locked());
        stage = std::thread([&] {
            second = g.act("unstage", pathsBody("u.txt").dump());
            done = true;
        });
        ASSERT_TRUE(kstest::eventually([&] { return ksgit::RepoWriteLock::waiting(g.repo.root()) == 1; }));
        EXPECT_FALSE(done);
        EXPECT_EQ(g.repo.git("diff --cached --name-only"), "u.txt\n");
    }
    stage.join();
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(g.repo.git("diff --cached --name-only"), "");
}

// The lock of one repository whatever folder of it names it; a wait ends
// at its bound, or at once when the program starts shutting down.
TEST(GitWriteLock, OneKeyPerRepositoryAndBoundedWaits) {
    GitApp g;
    kstest::TempDir other;
    ASSERT_EQ(kstest::sh("mkdir -p '" + g.repo.root() + "/sub' && ln -s '" + g.repo.root() + "' '" +
                         other.at("link") + "'"),
              0);
    EXPECT_EQ(ksgit::repoLockKey(g.repo.root() + "/sub"), ksgit::repoLockKey(other.at("link")));
    EXPECT_NE(ksgit::repoLockKey(g.repo.root()), ksgit::repoLockKey(g.repo.remote()));

    const ksgit::RepoWriteLock held(other.at("link") + "/sub");
    ASSERT_TRUE(held.locked());
    {
        const ksgit::RepoWriteLock late(g.repo.root(), 50);
        EXPECT_FALSE(late.locked());
        EXPECT_EQ(late.refusal(), ksgit::kRepoBusy);
        const ksgit::RepoWriteLock elsewhere(g.repo.remote(), 50);
        EXPECT_TRUE(elsewhere.locked());
    }
    std::atomic<bool> locked{true};
    std::string refusal;
    std::thread waiter([&] {
        const ksgit::RepoWriteLock w(g.repo.root());
        locked = w.locked();
        refusal = w.refusal();
    });
    ASSERT_TRUE(kstest::eventually([&] { return ksgit::RepoWriteLock::waiting(g.repo.root()) == 1; }));
    ksproc::terminateAll();
    waiter.join();
    ksproc::resumeRuns();
    EXPECT_FALSE(locked);
    EXPECT_EQ(refusal, ksproc::kShuttingDownError);
}

// ---------------------------------------------------------------- a pull's network wait

// The remote of g answers a fetch only once the file "go" exists in marks;
// each fetch first adds a line "started" to the file "started" there.
void holdTheRemote(GitApp& g, kstest::TempDir& marks) {
    const std::string slow = marks.write("slow-upload-pack",
                                         "#!/bin/sh\necho started >> '" + marks.at("started") + "'\nfor i in $(seq " +
                                             std::to_string(kstest::kGateRounds) + "); do test -e '" + marks.at("go") +
                                             "' && exec git-upload-pack \"$@\"; sleep 0.01; done\nexit 1\n");
    ASSERT_EQ(kstest::sh("chmod +x '" + slow + "'"), 0);
    g.repo.git("config remote.origin.uploadpack '" + slow + "'");
}

// A pull waits for its remote without holding the repository: a stage sent
// meanwhile goes through at once, and the pull then brings the new commit.
// A branch switched during that wait is never moved to the old branch's
// upstream.
TEST(GitWritePull, WaitsForTheRemoteWithoutHoldingTheRepository) {
    GitApp g;
    const std::string other = g.repo.cloneRemote("other");
    ASSERT_EQ(kstest::sh("cd '" + other + "' && echo o >> README && git commit -qam o && git push -q 2>/dev/null"), 0);
    // The remote answers only once the test says so.
    kstest::TempDir marks;
    const std::string started = marks.at("started"), go = marks.at("go");
    ASSERT_NO_FATAL_FAILURE(holdTheRemote(g, marks));

    kstest::HttpReply pulled;
    std::thread pull([&] { pulled = g.act("pull", "{\"repo\":\"proj\"}"); });
    ASSERT_TRUE(kstest::eventually([&] { return kstest::readFile(started) == "started\n"; }));
    g.repo.write("u.txt", "u\n");
    std::atomic<bool> done{false};
    kstest::HttpReply staged;
    std::thread stage([&] {
        staged = g.act("stage", pathsBody("u.txt").dump());
        done = true;
    });
    EXPECT_TRUE(kstest::eventually([&] { return done.load(); })) << "the stage waited for the pull";
    marks.write("go", "");
    stage.join();
    pull.join();
    EXPECT_EQ(staged.status, 200) << staged.body;
    ASSERT_EQ(pulled.status, 200) << pulled.body;
    EXPECT_NE(parseJson(pulled)["output"].asString().find("Fast-forward"), std::string::npos) << pulled.body;
    EXPECT_EQ(parseJson(pulled)["status"]["behind"].number, 0);
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), "hello\no\n");
    EXPECT_EQ(g.repo.git("diff --cached --name-only"), "u.txt\n");

    // The user checks out a branch of their own while the pull waits: that
    // branch is not the one pulled, and git's own refusal is the reply.
    ASSERT_EQ(kstest::sh("cd '" + other + "' && echo p >> README && git commit -qam p && git push -q 2>/dev/null"), 0);
    ::unlink(go.c_str());
    ::unlink(started.c_str());
    pull = std::thread([&] { pulled = g.act("pull", "{\"repo\":\"proj\"}"); });
    ASSERT_TRUE(kstest::eventually([&] { return kstest::readFile(started) == "started\n"; }));
    const kstest::HttpReply switched = g.act("checkout", "{\"repo\":\"proj\",\"branch\":\"mine\",\"create\":true}");
    EXPECT_EQ(switched.status, 200) << switched.body;
    const std::string mine = g.head("mine");
    marks.write("go", "");
    pull.join();
    EXPECT_EQ(pulled.status, 400) << pulled.body;
    EXPECT_NE(parseJson(pulled)["error"].asString().find("no tracking information"), std::string::npos) << pulled.body;
    EXPECT_EQ(g.head("mine"), mine);
    EXPECT_EQ(g.head("main"), mine);
}

// Two fetches of one repository never run side by side (git would refuse
// to lock the remote-tracking ref for one of them): a pull sent while a
// pull or a fetch waits for the remote waits for it, without starting a
// fetch of its own, then fast-forwards.
TEST(GitWritePull, FetchesOfOneRepositoryTakeTurns) {
    for (const char* first : {"pull", "fetch"}) {
        SCOPED_TRACE(first);
        GitApp g;
        const std::string other = g.repo.cloneRemote("other");
        ASSERT_EQ(kstest::sh("cd '" + other + "' && echo o >> README && git commit -qam o && git push -q 2>/dev/null"), 0);
        // The remote answers only once the test says so; each fetch marks its start.
        kstest::TempDir marks;
        const std::string started = marks.at("started"), go = marks.at("go");
        ASSERT_NO_FATAL_FAILURE(holdTheRemote(g, marks));

        kstest::HttpReply firstReply, pulled;
        std::thread one([&] { firstReply = g.act(first, "{\"repo\":\"proj\"}"); });
        ASSERT_TRUE(kstest::eventually([&] { return kstest::readFile(started) == "started\n"; }));
        std::thread two([&] { pulled = g.act("pull", "{\"repo\":\"proj\"}"); });
        EXPECT_TRUE(kstest::eventually([&] {
            return ksgit::RepoFetchLock::waiting(g.repo.root()) == 1 || kstest::readFile(started) != "started\n";
        }));
        EXPECT_EQ(kstest::readFile(started), "started\n") << "the second fetch ran beside the first";
        marks.write("go", "");
        one.join();
        two.join();
        EXPECT_EQ(firstReply.status, 200) << firstReply.body;
        ASSERT_EQ(pulled.status, 200) << pulled.body;
        EXPECT_EQ(g.head(), g.head("origin/main"));
        EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), "hello\no\n");
        EXPECT_EQ(ksgit::RepoFetchLock::waiting(g.repo.root()), 0);
    }
}

// How a branch's upstream is set up: a remote with a remote-tracking
// branch, a URL (nothing keeps its branch), none at all, or HEAD on no
// branch. Every form fetches from the repository at `remote` through
// `uploadPack`, which for a URL is set for that URL.
struct UpstreamForm {
    const char* name;
    void (*setUp)(GitApp& g, const std::string& uploadPack);
};

const UpstreamForm kUpstreamForms[] = {
    {"remote-tracking branch",
     [](GitApp& g, const std::string& pack) { g.repo.git("config remote.origin.uploadpack " + ksproc::quote(pack)); }},
    {"URL",
     [](GitApp& g, const std::string& pack) {
         const std::string url = "file://" + g.repo.remote();
         g.repo.git("config branch.main.remote " + ksproc::quote(url) + " && git config " +
                    ksproc::quote("remote." + url + ".uploadpack") + " " + ksproc::quote(pack));
     }},
    {"no upstream",
     [](GitApp& g, const std::string& pack) {
         g.repo.git("branch -q --unset-upstream && git config remote.origin.uploadpack " + ksproc::quote(pack));
     }},
    {"detached HEAD",
     [](GitApp& g, const std::string& pack) {
         g.repo.git("checkout -q --detach && git config remote.origin.uploadpack " + ksproc::quote(pack));
     }},
    // The fetch writes the checked-out branch itself, so it holds the
    // repository while it waits.
    {"mirror refspec",
     [](GitApp& g, const std::string& pack) {
         g.repo.git("config remote.origin.fetch '+refs/heads/*:refs/heads/*' && git config remote.origin.uploadpack " +
                    ksproc::quote(pack));
     }},
};

// However its upstream is set, a pull waits for the remote in a fetch that
// the program's end stops at once (only a change of the checkout may hold
// the end, for up to 60 s); nothing is left running.
TEST(GitWritePull, APullWaitingForTheRemoteEndsAtOnceWithTheProgram) {
    kstest::TempDir marks;
    const std::string started = marks.at("started");
    const std::string hang = marks.write("hang-upload-pack", "#!/bin/sh\necho started >> '" + started + "'\nexec sleep 600\n");
    ASSERT_EQ(kstest::sh("chmod +x '" + hang + "'"), 0);
    for (const UpstreamForm& form : kUpstreamForms) {
        SCOPED_TRACE(form.name);
        ::unlink(started.c_str());
        GitApp g;
        form.setUp(g, hang);
        kstest::HttpReply pulled;
        std::thread pull([&] { pulled = g.act("pull", "{\"repo\":\"proj\"}"); });
        const bool waiting = kstest::eventually([&] { return kstest::readFile(started) == "started\n"; });
        const auto start = std::chrono::steady_clock::now();
        g.fx.shutdown();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        pull.join();
        ASSERT_TRUE(waiting) << pulled.status << " " << pulled.body;
        EXPECT_LT(seconds, 30.0) << "the end waited for the pull's fetch";
        EXPECT_TRUE(kstest::eventually([] { return kstest::livingDescendants().empty(); }));
        EXPECT_NE(pulled.status, 200) << pulled.body;
    }
}

// The replies of a pull whatever form its upstream has: a URL's branch is
// fast-forwarded as git's pull does it, and so is a branch the fetch itself
// moved (its files follow); with no upstream, or on no branch, git's own
// refusal.
TEST(GitWritePull, EveryFormOfUpstreamGetsGitsAnswer) {
    kstest::TempDir marks;
    const std::string pack = marks.write("upload-pack", "#!/bin/sh\nexec git-upload-pack \"$@\"\n");
    ASSERT_EQ(kstest::sh("chmod +x '" + pack + "'"), 0);
    const struct {
        const char* form;
        int status;
        const char* said;  // in the output, or in the error
    } expected[] = {
        {"remote-tracking branch", 200, "Fast-forward"},
        {"URL", 200, "Fast-forward"},
        {"no upstream", 400, "There is no tracking information for the current branch."},
        {"detached HEAD", 400, "You are not currently on a branch."},
        {"mirror refspec", 200, "Fast-forward"},
    };
    for (size_t i = 0; i < std::size(kUpstreamForms); ++i) {
        const UpstreamForm& form = kUpstreamForms[i];
        SCOPED_TRACE(form.name);
        ASSERT_STREQ(expected[i].form, form.name);
        GitApp g;
        const std::string before = g.head();
        const std::string other = g.repo.cloneRemote("other");
        ASSERT_EQ(kstest::sh("cd '" + other + "' && echo o >> README && git commit -qam o && git push -q 2>/dev/null"), 0);
        const std::string theirs = kstest::shOut("git -C '" + other + "' rev-parse HEAD");
        form.setUp(g, pack);
        const kstest::HttpReply r = g.act("pull", "{\"repo\":\"proj\"}");
        ASSERT_EQ(r.status, expected[i].status) << r.body;
        const Json j = parseJson(r);
        if (r.status == 200) {
            EXPECT_NE(j["output"].asString().find(expected[i].said), std::string::npos) << r.body;
            EXPECT_EQ(g.head() + "\n", theirs);
            EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), "hello\no\n");
            EXPECT_EQ(g.repo.git("reflog -1 --format=%gs main"), "pull --ff-only: Fast-forward\n");
            EXPECT_EQ(g.repo.git("status --porcelain"), "");
        } else {
            EXPECT_NE(j["error"].asString().find(expected[i].said), std::string::npos) << r.body;
            EXPECT_EQ(g.head(), before);
        }
    }
}

// ---------------------------------------------------------------- hooks that do not end

// The time limit of commit, checkout and merge for one test.
struct ChangeLimit {
    explicit ChangeLimit(uint32_t ms) { ksgit::setChangeTimeoutMs(ms); }
    ~ChangeLimit() { ksgit::setChangeTimeoutMs(0); }
};

// A hook that runs until git is stopped (at most 30 s).
void stallingHook(kstest::GitRepo& repo, const std::string& name) {
    const std::string hook = repo.write(".git/hooks/" + name, "#!/bin/sh\nexec sleep 30\n");
    ASSERT_EQ(kstest::sh("chmod +x '" + hook + "'"), 0);
}

std::string noteOf(const kstest::HttpReply& r) { return parseJson(r)["note"].asString(); }

// A commit made before its post-commit hook was stopped is reported made,
// with its id, so that nobody commits it again; one stopped before it was
// made is a failure.
TEST(GitWriteHooks, ACommitWhoseHookIsStoppedSaysWhatHappened) {
    GitApp g;
    const ChangeLimit limit(2000);
    stallingHook(g.repo, "post-commit");
    const std::string before = g.head();
    g.repo.write("a.txt", "a\n");
    kstest::HttpReply r = g.act("commit", "{\"repo\":\"proj\",\"message\":\"add a\",\"stageAll\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.head("HEAD~1"), before);
    EXPECT_EQ(g.repo.git("log -1 --format=%s"), "add a\n");
    EXPECT_EQ(noteOf(r), "committed as " + ksutil::trim(g.repo.git("rev-parse --short HEAD")) +
                             "; the post-commit hook was stopped after 2 s");
    EXPECT_EQ(parseJson(r)["status"]["files"].size(), 0u);

    // An amend replaces the commit: same parent.
    r = g.act("commit", "{\"repo\":\"proj\",\"message\":\"add a, amended\",\"amend\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.head("HEAD~1"), before);
    EXPECT_EQ(g.repo.git("log -1 --format=%s"), "add a, amended\n");
    EXPECT_EQ(noteOf(r), "committed as " + ksutil::trim(g.repo.git("rev-parse --short HEAD")) +
                             "; the post-commit hook was stopped after 2 s");

    // The hook before the commit is stopped: nothing was committed.
    stallingHook(g.repo, "pre-commit");
    const std::string amended = g.head();
    g.repo.write("b.txt", "b\n");
    r = g.act("commit", "{\"repo\":\"proj\",\"message\":\"add b\",\"stageAll\":true}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kstest::errorBody("git commit timed out after 2 s"));
    EXPECT_EQ(g.head(), amended);
    EXPECT_FALSE(ksutil::fileExists(g.repo.root() + "/.git/index.lock"));

    // The first commit of a repository.
    GitApp fresh(false);
    stallingHook(fresh.repo, "post-commit");
    fresh.repo.write("f.txt", "f\n");
    r = fresh.act("commit", "{\"repo\":\"proj\",\"message\":\"first\",\"stageAll\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fresh.repo.git("rev-list --count HEAD"), "1\n");
    EXPECT_EQ(noteOf(r), "committed as " + ksutil::trim(fresh.repo.git("rev-parse --short HEAD")) +
                             "; the post-commit hook was stopped after 2 s");
}

// A commit counts as made only when HEAD now holds what was staged: a
// pre-commit hook that moves HEAD itself and is then stopped made no commit
// of the user's, whose change stays staged. The note names the hook that
// was running after the commit when only one could be, else says "a hook".
TEST(GitWriteHooks, ACommitIsMadeOnlyWhenHeadHoldsWhatWasStaged) {
    GitApp g;
    const ChangeLimit limit(2000);
    const std::string hook = g.repo.write(".git/hooks/pre-commit",
                                          "#!/bin/sh\nc=$(git commit-tree 'HEAD^{tree}' -p HEAD -m hook) && "
                                          "git update-ref HEAD \"$c\" || exit 1\nexec sleep 30\n");
    ASSERT_EQ(kstest::sh("chmod +x '" + hook + "'"), 0);
    const std::string before = g.head();
    g.repo.write("a.txt", "a\n");
    g.repo.git("add a.txt");
    kstest::HttpReply r = g.act("commit", "{\"repo\":\"proj\",\"message\":\"add a\"}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, kstest::errorBody("git commit timed out after 2 s"));
    EXPECT_EQ(g.repo.git("log -1 --format=%s"), "hook\n");
    EXPECT_EQ(g.head("HEAD~1"), before);
    EXPECT_EQ(g.repo.git("diff --cached --name-only"), "a.txt\n");
    ASSERT_EQ(::unlink(hook.c_str()), 0);
    r = g.act("commit", "{\"repo\":\"proj\",\"message\":\"add a\"}");
    ASSERT_EQ(r.status, 200) << r.body;

    // An amend runs post-commit, then post-rewrite.
    struct Case {
        const char* quickHook;  // ends at once ("" none)
        const char* stopped;
        const char* named;
    };
    for (const Case& c : std::vector<Case>{
             {"", "post-rewrite", "the post-rewrite hook"},
             {"post-commit", "post-rewrite", "a hook"},
         }) {
        SCOPED_TRACE(c.stopped);
        if (*c.quickHook) {
            const std::string quick = g.repo.write(std::string(".git/hooks/") + c.quickHook, "#!/bin/sh\nexit 0\n");
            ASSERT_EQ(kstest::sh("chmod +x '" + quick + "'"), 0);
        }
        stallingHook(g.repo, c.stopped);
        const std::string parent = g.head("HEAD~1");
        r = g.act("commit", "{\"repo\":\"proj\",\"message\":\"add a, amended\",\"amend\":true}");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(g.head("HEAD~1"), parent);
        EXPECT_EQ(g.repo.git("log -1 --format=%s"), "add a, amended\n");
        EXPECT_EQ(noteOf(r), "committed as " + ksutil::trim(g.repo.git("rev-parse --short HEAD")) + "; " + c.named +
                                 " was stopped after 2 s");
    }
}

// A checkout, merge or pull that moved HEAD before the hook after it was
// stopped is reported done, with a note.
TEST(GitWriteHooks, ACheckoutMergeOrPullWhoseHookIsStoppedIsReportedDone) {
    GitApp g;
    const ChangeLimit limit(2000);
    g.repo.git("checkout -qb side && git commit -q --allow-empty -m s && git checkout -q main");
    for (const char* hook : {"post-checkout", "post-merge"}) stallingHook(g.repo, hook);

    struct Case {
        const char* action;
        const char* body;
        const char* branch;  // HEAD's branch after
        const char* hook;
    };
    for (const Case& c : std::vector<Case>{
             {"checkout", "{\"repo\":\"proj\",\"branch\":\"new\",\"create\":true}", "new", "post-checkout"},
             {"merge", "{\"repo\":\"proj\",\"branch\":\"side\"}", "new", "post-merge"},
         }) {
        SCOPED_TRACE(std::string(c.action) + " " + c.body);
        const kstest::HttpReply r = g.act(c.action, c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(parseJson(r)["status"]["branch"].asString(), c.branch);
        EXPECT_EQ(noteOf(r), std::string("the ") + c.hook + " hook was stopped after 2 s");
    }
    EXPECT_EQ(g.head(), g.head("side"));
    g.repo.git("-c core.hooksPath=/dev/null checkout -q main");

    g.repo.git("push -q 2>/dev/null");
    const std::string other = g.repo.cloneRemote("other");
    ASSERT_EQ(kstest::sh("cd '" + other + "' && git commit -q --allow-empty -m o && git push -q 2>/dev/null"), 0);
    const kstest::HttpReply r = g.act("pull", "{\"repo\":\"proj\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.head(), g.head("origin/main"));
    EXPECT_EQ(noteOf(r), "the post-merge hook was stopped after 2 s");

    // A name that is no branch leaves HEAD detached at its commit.
    g.repo.git("tag v1 side");
    const kstest::HttpReply detached = g.act("checkout", "{\"repo\":\"proj\",\"branch\":\"v1\"}");
    ASSERT_EQ(detached.status, 200) << detached.body;
    EXPECT_EQ(parseJson(detached)["status"]["branch"].asString(), "(detached)");
    EXPECT_EQ(g.head(), g.head("side"));
    EXPECT_EQ(noteOf(detached), "the post-checkout hook was stopped after 2 s");
}

}  // namespace
