// The git routes over real HTTP against real repositories: the status of
// every repository behind the roots, and the nine write actions.
#include "app_fixture.h"
#include "git.h"
#include "git_repo.h"
#include "startup.h"
#include "json.h"
#include "util.h"

#include <gtest/gtest.h>

#include <git_app.h>
#include <reply.h>
#include <temp_home.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ksjson::Json;
using kstest::setRoots;
using kstest::parseJson;
using kstest::GitApp;

std::string q(const std::string& s) { return Json(s).dump(); }

void expectError(const kstest::HttpReply& r, const std::string& text) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":" + q(text) + "}");
}

const Json* fileIn(const Json& status, const std::string& path) {
    for (const Json& f : status["files"].asArray())
        if (f["path"].asString() == path) return &f;
    return nullptr;
}

// An HTTP server on 127.0.0.1 that asks every request for a password, or
// (silent) reads each request and never answers it.
class AuthWall {
public:
    explicit AuthWall(bool silent = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, silent] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;  // shut down
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    head.append(buf, size_t(n));
                }
                if (silent) {
                    held_.push_back(c);
                    continue;
                }
                const std::string reply =
                    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!::write(c, reply.data(), reply.size());
                ::close(c);
            }
        });
    }
    ~AuthWall() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        for (int c : held_) ::close(c);
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;  // connections left unanswered; the thread's until it ends
};

// The time limit of push, pull and fetch for one test.
struct RemoteLimitGuard {
    uint32_t saved = ksgit::remoteTimeoutMs();
    explicit RemoteLimitGuard(uint32_t ms) { ksgit::setRemoteTimeoutMs(ms); }
    ~RemoteLimitGuard() { ksgit::setRemoteTimeoutMs(saved); }
};

}  // namespace

// ---------------------------------------------------------------- /api/git/status

TEST(GitStatusRoute, EveryRepositoryInRootOrderWithOptionalCounts) {
    kstest::GitRepo one, two;
    two.git("checkout -q -b topic");
    one.write("README", "hello\nmore\n");
    two.write("new file.txt", "a\nb\nc");
    kstest::AppFixture fx;
    setRoots(fx, {{"one", one.root()}, {"two", two.root()}});

    Json all = parseJson(fx.get("/api/git/status"));
    EXPECT_TRUE(all["ok"].boolean);
    EXPECT_TRUE(all["gitAvailable"].boolean);
    ASSERT_EQ(all["repos"].size(), 2u);
    const Json& a = all["repos"][0];
    EXPECT_EQ(a["name"].asString(), "one");
    EXPECT_EQ(a["root"].asString(), one.root());
    EXPECT_EQ(a["branch"].asString(), "main");
    EXPECT_EQ(a["upstream"].asString(), "origin/main");
    EXPECT_TRUE(a["isRepo"].boolean);
    ASSERT_EQ(a["files"].size(), 1u);
    EXPECT_EQ(a["files"][0]["path"].asString(), "README");
    EXPECT_EQ(a["files"][0]["work"].asString(), "M");
    // Without "stats" there are no counts.
    EXPECT_FALSE(a["files"][0].has("workAdded"));
    EXPECT_EQ(all["repos"][1]["name"].asString(), "two");
    EXPECT_EQ(all["repos"][1]["branch"].asString(), "topic");

    Json counted = parseJson(fx.get("/api/git/status?stats=1"));
    const Json& f = counted["repos"][0]["files"][0];
    EXPECT_EQ(f["workAdded"].number, 1);
    EXPECT_EQ(f["workRemoved"].number, 0);
    const Json& n = counted["repos"][1]["files"][0];
    EXPECT_EQ(n["path"].asString(), "new file.txt");
    EXPECT_EQ(n["workAdded"].number, 3);
    EXPECT_EQ(n["workRemoved"].number, 0);
    EXPECT_FALSE(n.has("stagedAdded"));
    // Only exactly "1" asks for counts.
    EXPECT_FALSE(parseJson(fx.get("/api/git/status?stats=true"))["repos"][0]["files"][0].has("workAdded"));

    Json only = parseJson(fx.get("/api/git/status?repo=two"));
    ASSERT_EQ(only["repos"].size(), 1u);
    EXPECT_EQ(only["repos"][0]["name"].asString(), "two");
    EXPECT_EQ(fx.get("/api/git/status?repo=nope").body, "{\"gitAvailable\":true,\"ok\":true,\"repos\":[]}");
}

TEST(GitStatusRoute, ARepositoryThatWentAwayIsListedWithItsError) {
    kstest::GitRepo repo;
    kstest::AppFixture fx;
    setRoots(fx, {{"proj", repo.root()}});
    kstest::sh("rm -rf '" + repo.root() + "/.git'");
    if (!ksgit::discoverRoot(repo.root()).empty()) GTEST_SKIP() << "temp folder lies in a repository";
    kstest::HttpReply r = fx.get("/api/git/status");
    EXPECT_EQ(r.status, 200);
    Json j = parseJson(r);
    ASSERT_EQ(j["repos"].size(), 1u);
    EXPECT_FALSE(j["repos"][0]["isRepo"].boolean);
    EXPECT_EQ(j["repos"][0]["root"].asString(), "");
    EXPECT_NE(j["repos"][0]["error"].asString().find("not a git repository"), std::string::npos) << r.body;
}

// ---------------------------------------------------------------- choosing the repository

TEST(GitActionRoutes, WithoutARepositoryNothingRuns) {
    kstest::GitRepo repo;
    kstest::TempDir plain;
    if (!ksgit::discoverRoot(plain.path()).empty()) GTEST_SKIP() << "temp folder lies in a repository";
    repo.write("README", "local change\n");
    kstest::AppFixture fx;

    // No roots at all.
    setRoots(fx, {});
    for (const char* action : {"stage", "unstage", "discard", "commit", "push", "pull", "fetch", "checkout", "merge"}) {
        SCOPED_TRACE(action);
        expectError(fx.post(std::string("/api/git/") + action, "{\"paths\":[\"README\"],\"message\":\"m\"}"),
                    "no repository");
    }

    // A root outside every repository names no repository, even when
    // another root has one: the discard must not reach that one.
    setRoots(fx, {{"proj", repo.root()}, {"plain", plain.path()}});
    expectError(fx.post("/api/git/discard", "{\"repo\":\"plain\",\"paths\":[\"README\"]}"), "no repository");
    EXPECT_EQ(kstest::readFile(repo.root() + "/README"), "local change\n");
}

TEST(GitActionRoutes, ARootWithoutAnEntryUsesItsOwnRepository) {
    kstest::GitRepo first, second;
    second.write("sub/x.txt", "x\n");
    kstest::AppFixture fx;
    // "inner" shares the second repository with "second"; only the first
    // root of each repository has an entry.
    setRoots(fx, {{"first", first.root()}, {"second", second.root()}, {"inner", second.root() + "/sub"}});
    ASSERT_EQ(fx.app().repos.size(), 2u);
    kstest::HttpReply r = fx.post("/api/git/stage", "{\"repo\":\"inner\",\"paths\":[\"sub/x.txt\"]}");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = parseJson(r);
    EXPECT_EQ(j["status"]["root"].asString(), second.root());
    EXPECT_EQ(j["status"]["name"].asString(), "inner");
    EXPECT_EQ(first.git("status --porcelain"), "");
}

// A root added after start-up has no entry until the next start. Its
// repository may be any downloaded one, whose configuration names programs
// for git to run: the git routes leave it alone, as the status does.
TEST(GitActionRoutes, ARepositoryTheStatusDoesNotListIsNeverUsed) {
    GitApp g;
    kstest::GitRepo later;
    const std::string marker = later.dir().at("fsmonitor-ran");
    const std::string hook = later.dir().write("fsmonitor", "#!/bin/sh\ntouch '" + marker + "'\n");
    ASSERT_EQ(kstest::sh("chmod +x '" + hook + "'"), 0);
    later.git("config core.fsmonitor '" + hook + "'");
    later.write("README", "changed\n");
    g.fx.app().changeSettings([&](ksws::Config& c) {
        ksindex::Root root;
        root.name = "later";
        root.path = later.root();
        c.roots.push_back(root);
    });

    for (const char* action : {"stage", "discard", "commit", "checkout"}) {
        SCOPED_TRACE(action);
        expectError(g.act(action, "{\"repo\":\"later\",\"paths\":[\"README\"],\"message\":\"m\",\"branch\":\"x\"}"),
                    "no repository");
    }
    expectError(g.fx.get("/api/git/diff?repo=later&path=README"), "no repository");
    EXPECT_EQ(g.fx.get("/api/git/branches?repo=later").body, "{\"branches\":[],\"ok\":true}");
    EXPECT_EQ(parseJson(g.fx.get("/api/git/log?repo=later"))["commits"].size(), 0u);
    EXPECT_FALSE(ksutil::fileExists(marker));
    EXPECT_EQ(kstest::readFile(later.root() + "/README"), "changed\n");

    // The hook is live: git run there by hand does start it.
    later.git("status --porcelain");
    EXPECT_TRUE(ksutil::fileExists(marker));
}

TEST(GitActionRoutes, ANameNoRootBearsUsesTheFirstRepository) {
    GitApp g;
    g.repo.write("a.txt", "a\n");
    kstest::HttpReply r = g.act("stage", "{\"repo\":\"elsewhere\",\"paths\":[\"a.txt\"]}");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = parseJson(r);
    EXPECT_EQ(j["status"]["name"].asString(), "elsewhere");
    EXPECT_EQ(j["status"]["root"].asString(), g.repo.root());
    // Without "repo" the first entry's name is used.
    r = g.act("unstage", "{\"paths\":[\"a.txt\"]}");
    EXPECT_EQ(parseJson(r)["status"]["name"].asString(), "proj");
}

// ---------------------------------------------------------------- stage, unstage, discard

TEST(GitActionRoutes, StageUnstageAndDiscard) {
    GitApp g;
    const std::vector<std::string> names = {"sp ace.txt", "it's \"quoted\".txt", "back\\slash", "-n", "$(touch pwned)"};
    std::string list = "[";
    for (const auto& n : names) {
        g.repo.write(n, "x\n");
        list += (list.size() > 1 ? "," : "") + q(n);
    }
    list += "]";

    kstest::HttpReply r = g.act("stage", "{\"repo\":\"proj\",\"paths\":" + list + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = parseJson(r);
    EXPECT_TRUE(j["ok"].boolean);
    EXPECT_EQ(j["output"].asString(), "");
    EXPECT_EQ(j["status"]["name"].asString(), "proj");
    EXPECT_EQ(j["status"]["branch"].asString(), "main");
    ASSERT_EQ(j["status"]["files"].size(), names.size());
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        const Json* f = fileIn(j["status"], n);
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)["index"].asString(), "A");
        // Counts are not part of an action's status.
        EXPECT_FALSE(f->has("stagedAdded"));
    }
    EXPECT_FALSE(ksutil::fileExists(g.repo.root() + "/pwned"));

    r = g.act("unstage", "{\"repo\":\"proj\",\"paths\":[\"sp ace.txt\"]}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE((*fileIn(parseJson(r)["status"], "sp ace.txt"))["untracked"].boolean);

    g.repo.write("README", "changed\n");
    r = g.act("discard", "{\"repo\":\"proj\",\"paths\":[\"README\"]}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), "hello\n");
    EXPECT_FALSE(fileIn(parseJson(r)["status"], "README"));
}

TEST(GitActionRoutes, PathListErrors) {
    GitApp g;
    for (const char* action : {"stage", "unstage", "discard"}) {
        SCOPED_TRACE(action);
        for (const char* body : {"{}", "{\"paths\":[]}", "{\"paths\":\"README\"}", "not json"})
            expectError(g.act(action, body), "no paths given");
    }
    // A number is an empty path: git refuses it with its own text.
    kstest::HttpReply r = g.act("stage", "{\"paths\":[3]}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("pathspec"), std::string::npos) << r.body;
    r = g.act("stage", "{\"paths\":[\"no such file\"]}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("no such file"), std::string::npos) << r.body;
}

// ---------------------------------------------------------------- commit

TEST(GitActionRoutes, CommitTakesTheMessageByteForByte) {
    GitApp g;
    // A hook that reads standard input must not take the message.
    g.repo.write(".git/hooks/pre-commit", "#!/bin/sh\ncat >/dev/null\nexit 0\n");
    kstest::sh("chmod +x '" + g.repo.root() + "/.git/hooks/pre-commit'");
    g.repo.write("a.txt", "a\n");
    g.repo.git("add a.txt");
    const std::string message = "Subject with 'quotes' and \"more\" $(x) `y`\n\nBody line \xc3\xa9\n";
    kstest::HttpReply r = g.act("commit", "{\"repo\":\"proj\",\"message\":" + q(message) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = parseJson(r);
    EXPECT_NE(j["output"].asString().find("Subject with"), std::string::npos);
    EXPECT_EQ(j["status"]["files"].size(), 0u);
    EXPECT_EQ(j["status"]["ahead"].number, 1);
    EXPECT_EQ(g.repo.git("log -1 --format=%B"), message + "\n");
    // No message file is left anywhere in the repository.
    EXPECT_EQ(kstest::shOut("find '" + g.repo.root() + "/.git' -name '*COMMITMSG*' ! -name COMMIT_EDITMSG"), "");
}

TEST(GitActionRoutes, CommitOptionsAndRefusals) {
    GitApp g;
    expectError(g.act("commit", "{\"message\":\"\"}"), "a commit message is required");
    expectError(g.act("commit", "{\"message\":7}"), "a commit message is required");

    // Nothing staged: git refuses, and its standard output is the reply.
    kstest::HttpReply r = g.act("commit", "{\"message\":\"m\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("nothing to commit"), std::string::npos) << r.body;

    // stageAll takes new files too.
    g.repo.write("new.txt", "n\n");
    r = g.act("commit", "{\"message\":\"all\",\"stageAll\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.repo.git("show --name-only --format= HEAD"), "new.txt\n");

    // An amend with an empty message reaches git, which decides.
    r = g.act("commit", "{\"message\":\"\",\"amend\":true}");
    EXPECT_EQ(r.status, 400);
    std::string error = parseJson(r)["error"].asString();
    EXPECT_NE(error, "a commit message is required");
    EXPECT_NE(error.find("empty commit message"), std::string::npos) << error;

    // "amend" as a text counts as false: a new commit, not an amend.
    g.repo.write("new.txt", "n2\n");
    r = g.act("commit", "{\"message\":\"second\",\"amend\":\"yes\",\"stageAll\":1}");
    EXPECT_EQ(r.status, 400) << r.body;  // stageAll as a number is false too: nothing staged
    r = g.act("commit", "{\"message\":\"second\",\"amend\":\"yes\",\"stageAll\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.repo.git("log --format=%s"), "second\nall\ninit\n");

    r = g.act("commit", "{\"message\":\"reworded\",\"amend\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.repo.git("log --format=%s"), "reworded\nall\ninit\n");

    // Staging everything fails where the index is locked.
    g.repo.write(".git/index.lock", "");
    g.repo.write("third.txt", "t\n");
    r = g.act("commit", "{\"message\":\"t\",\"stageAll\":true}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("index.lock"), std::string::npos) << r.body;
}

TEST(GitActionRoutes, CommitInALinkedWorktree) {
    kstest::GitRepo repo;
    std::string wt = repo.dir().at("linked");
    repo.git("worktree add -q -b side '" + wt + "' 2>/dev/null");
    kstest::AppFixture fx;
    setRoots(fx, {{"linked", wt}});
    ASSERT_EQ(fx.app().repos.size(), 1u);
    kstest::sh("echo w > '" + wt + "/w.txt'");
    kstest::HttpReply r = fx.post("/api/git/commit", "{\"message\":\"from the worktree\",\"stageAll\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["status"]["branch"].asString(), "side");
    EXPECT_EQ(repo.git("log -1 --format=%s side"), "from the worktree\n");
}

// ---------------------------------------------------------------- remotes

TEST(GitActionRoutes, PushPullAndFetch) {
    GitApp g;
    // A new branch gets its upstream set on push.
    g.repo.git("checkout -q -b feature/x && git commit -q --allow-empty -m f");
    kstest::HttpReply r = g.act("push", "{\"setUpstream\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = parseJson(r);
    EXPECT_EQ(j["status"]["upstream"].asString(), "origin/feature/x");
    EXPECT_EQ(j["status"]["ahead"].number, 0);
    EXPECT_NE(j["output"].asString().find("feature/x"), std::string::npos);
    EXPECT_EQ(kstest::shOut("git -C '" + g.repo.remote() + "' branch --list feature/x"), "  feature/x\n");

    // Someone else pushes; fetch sees it, pull brings it.
    g.repo.git("checkout -q main");
    std::string other = g.repo.cloneRemote("other");
    kstest::sh("cd '" + other + "' && echo o >> README && git commit -qam o && git push -q 2>/dev/null");
    r = g.act("fetch", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["status"]["behind"].number, 1);
    r = g.act("pull", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["status"]["behind"].number, 0);
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), "hello\no\n");

    // Diverged: a fast-forward is impossible, git's standard error is the reply.
    kstest::sh("cd '" + other + "' && echo p >> README && git commit -qam p && git push -q 2>/dev/null");
    g.repo.git("commit -q --allow-empty -m mine && git fetch -q 2>/dev/null");
    r = g.act("pull", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("fast-forward"), std::string::npos) << r.body;
    r = g.act("push", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("rejected"), std::string::npos) << r.body;
}

TEST(GitActionRoutes, APushThatNeedsAPasswordFailsAtOnce) {
    AuthWall wall;
    ASSERT_GT(wall.port(), 0);
    GitApp g;
    g.repo.git("remote set-url origin " + wall.url());
    auto start = std::chrono::steady_clock::now();
    kstest::HttpReply r = g.act("push", "{}");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("terminal prompts disabled"), std::string::npos) << r.body;
    EXPECT_LT(seconds, 60.0);  // far below the two-minute limit
    r = g.act("fetch", "{}");
    EXPECT_EQ(r.status, 400);
}

// A desktop session names a password program in SSH_ASKPASS (and a user may
// in GIT_ASKPASS or core.askPass): git must start none of them, and fail with
// its own reason instead.
TEST(GitActionRoutes, NoPasswordProgramEverStarts) {
    AuthWall wall;
    ASSERT_GT(wall.port(), 0);
    GitApp g;
    const std::string record = g.repo.dir().at("prompted");
    const std::string program =
        g.repo.dir().write("askpass", "#!/bin/sh\necho \"$*\" >> '" + record + "'\necho secret\n");
    ASSERT_EQ(kstest::sh("chmod +x '" + program + "'"), 0);
    kstest::EnvGuard env;
    for (const char* name : {"SSH_ASKPASS", "GIT_ASKPASS"}) env.set(name, program);
    env.set("SSH_ASKPASS_REQUIRE", "force");
    env.set("DISPLAY", ":0");
    g.repo.git("config core.askPass '" + program + "' && git remote set-url origin " + wall.url());

    for (const char* action : {"push", "fetch", "pull"}) {
        SCOPED_TRACE(action);
        kstest::HttpReply r = g.act(action, "{}");
        EXPECT_EQ(r.status, 400);
        const std::string error = parseJson(r)["error"].asString();
        EXPECT_NE(error.find("could not read Username for 'http://127.0.0.1:"), std::string::npos) << r.body;
        EXPECT_FALSE(ksutil::fileExists(record)) << kstest::readFile(record);
    }
}

// A remote that never answers: the run ends at its time limit, and the
// reply says so.
TEST(GitActionRoutes, ARemoteRunEndedAtItsTimeLimitSaysSo) {
    AuthWall wall(true);
    ASSERT_GT(wall.port(), 0);
    GitApp g;
    g.repo.git("remote set-url origin " + wall.url());
    RemoteLimitGuard limit(2000);
    for (const char* action : {"push", "fetch", "pull"}) {
        SCOPED_TRACE(action);
        kstest::HttpReply r = g.act(action, "{}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(parseJson(r)["error"].asString(), "git " + std::string(action) + " timed out after 2 s") << r.body;
    }
}

// ---------------------------------------------------------------- checkout and merge

TEST(GitActionRoutes, CheckoutAndMerge) {
    GitApp g;
    kstest::HttpReply r = g.act("checkout", "{\"branch\":\"side\",\"create\":true}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["status"]["branch"].asString(), "side");
    g.repo.write("README", "side\n");
    g.repo.git("commit -qam side");

    r = g.act("checkout", "{\"branch\":\"main\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["status"]["branch"].asString(), "main");
    r = g.act("checkout", "{\"branch\":\"no-such-branch\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("no-such-branch"), std::string::npos) << r.body;

    // A branch that reads as an option is refused before git runs, with the reason.
    for (const char* name : {"-b", "-f", "--force", "-", "--"})
        expectError(g.act("checkout", "{\"branch\":" + q(name) + "}"), "a branch name may not begin with -");
    expectError(g.act("checkout", "{\"branch\":\"--orphan=x\",\"create\":true}"), "a branch name may not begin with -");
    expectError(g.act("merge", "{\"branch\":\"--abort\"}"), "a branch name may not begin with -");

    g.repo.write("README", "main\n");
    g.repo.git("commit -qam main");
    // A conflict: the reply is git's standard output, and the merge is left
    // as git left it.
    r = g.act("merge", "{\"branch\":\"side\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(parseJson(r)["error"].asString().find("CONFLICT"), std::string::npos) << r.body;
    Json st = parseJson(g.fx.get("/api/git/status"))["repos"][0];
    ASSERT_EQ(st["files"].size(), 1u);
    EXPECT_TRUE(st["files"][0]["conflicted"].boolean);

    g.repo.git("merge --abort && git checkout -q -b clean side~1");
    r = g.act("merge", "{\"branch\":\"side\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(parseJson(r)["output"].asString().find("Fast-forward"), std::string::npos) << r.body;
}

// The name is only ever a branch: a folder or file of that name is never
// restored from the index, which would throw the user's edits away.
TEST(GitActionRoutes, CheckoutNeverReadsTheNameAsAPath) {
    GitApp g;
    g.repo.write("src/a.c", "committed\n");
    g.repo.git("add -A && git commit -qm src");
    // A branch that exists only on the remote.
    g.repo.git("push -q origin main:remote-only 2>/dev/null && git fetch -q 2>/dev/null");
    g.repo.write("src/a.c", "uncommitted edit\n");
    g.repo.write("README", "edited too\n");

    for (const char* name : {"src", "README", "src/a.c", "."}) {
        SCOPED_TRACE(name);
        kstest::HttpReply r = g.act("checkout", "{\"branch\":" + q(name) + "}");
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(parseJson(r)["error"].asString().find("invalid reference: " + std::string(name)), std::string::npos)
            << r.body;
        EXPECT_EQ(kstest::readFile(g.repo.root() + "/src/a.c"), "uncommitted edit\n");
        EXPECT_EQ(kstest::readFile(g.repo.root() + "/README"), "edited too\n");
    }

    kstest::HttpReply r = g.act("checkout", "{\"branch\":\"remote-only\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    Json st = parseJson(r)["status"];
    EXPECT_EQ(st["branch"].asString(), "remote-only");
    EXPECT_EQ(st["upstream"].asString(), "origin/remote-only");
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/src/a.c"), "uncommitted edit\n");
}
