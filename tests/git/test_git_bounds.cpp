// What git and gh print is bounded while it is read, and a run answers from
// its child's own exit: hooks that talk for a long time, a diff whose
// remainder is slow to come, gh lists that never end, and hooks that leave a
// process behind which holds git's outputs open. Real repositories, real
// HTTP, small scripts of the test's own for gh.
#include "app.h"
#include "app_fixture.h"
#include "fake_claude.h"
#include "git_repo.h"
#include "json.h"
#include "startup.h"
#include "util.h"

#include <gtest/gtest.h>

#include <eventually.h>
#include <git_app.h>
#include <http_client.h>
#include <process_tree.h>
#include <reply.h>
#include <temp_home.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using ksjson::Json;
using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::GitApp;
using kstest::HttpReply;
using kstest::TempDir;
using kstest::eventually;
using kstest::parseJson;

// Far more than any message or error the server should hand back.
constexpr size_t kMiB = size_t(1) << 20;
// What each chatty program below prints: well past every cap.
constexpr size_t kChatter = 40000000;

HttpReply request(AppFixture& fx, const std::string& method, const std::string& path, const std::string& body = "") {
    kstest::HttpClient client(fx.port());
    return client.request(method, path, body, {{"x-kestrova-token", fx.token()}}, kstest::kReplyMs);
}

std::string q(const std::string& s) { return Json(s).dump(); }

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The start of a text that may be megabytes long, for failure messages.
std::string head(const std::string& text) { return text.substr(0, 120); }

// A shell line that prints kChatter bytes of lines "<word>\n".
std::string chatter(const std::string& word) {
    return "yes '" + word + "' | head -n " + std::to_string(kChatter / (word.size() + 1));
}

void writeScript(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// A process a hook or a command left running on purpose, known by the pid
// it wrote to a file; killed when the test is done with it.
struct Stray {
    std::string pidFile;
    int pid() const { return std::atoi(kstest::readFile(pidFile).c_str()); }
    ~Stray() {
        kstest::eventually([&] { return pid() > 0; });
        if (pid() > 0) ::kill(pid(), SIGKILL);
    }
};

// The diff part of a prompt that ends with "DIFF:\n" and the diff.
std::string diffOf(const std::string& prompt) {
    const size_t at = prompt.find("DIFF:\n");
    return at == std::string::npos ? std::string() : prompt.substr(at + 6);
}

}  // namespace

// ---------------------------------------------------------------- hooks that talk

TEST(GitOutputBounds, AFailingPreCommitHookLeavesOnlyItsLastWords) {
    GitApp g;
    const std::string before = g.head();
    // git hands a hook's standard output on as its own error output; both are cut.
    struct Case {
        const char* name;
        const char* redirect;
    };
    const std::vector<Case> cases = {{"hook prints on its output", ""}, {"hook prints on its error output", " >&2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hook = g.repo.root() + "/.git/hooks/pre-commit";
        writeScript(hook, "#!/bin/sh\n" + chatter("hook chatter") + c.redirect + "\necho 'hook says no'" +
                              c.redirect + "\nexit 1\n");
        g.repo.write("a.txt", std::string(c.name) + "\n");
        g.repo.git("add a.txt");

        HttpReply r = request(g.fx, "POST", "/api/git/commit", "{\"repo\":\"proj\",\"message\":\"blocked\"}");
        EXPECT_EQ(r.status, 400) << head(r.body);
        EXPECT_LT(r.body.size(), kMiB);
        // The error reply writes each line end as a blank.
        const std::string error = parseJson(r)["error"].asString();
        EXPECT_TRUE(ksutil::startsWith(error, "[...] ")) << head(error);
        EXPECT_TRUE(endsWith(error, "hook chatter hook says no")) << error.substr(error.size() < 80 ? 0 : error.size() - 80);
        EXPECT_EQ(g.head(), before);
    }
}

TEST(GitOutputBounds, ACommitThroughAChattyHookReportsOnlyTheEnd) {
    GitApp g;
    writeScript(g.repo.root() + "/.git/hooks/pre-commit",
                "#!/bin/sh\n" + chatter("hook chatter") + "\necho 'hook is happy'\nexit 0\n");
    g.repo.write("a.txt", "a\n");
    g.repo.git("add a.txt");

    HttpReply r = request(g.fx, "POST", "/api/git/commit", "{\"repo\":\"proj\",\"message\":\"through\"}");
    ASSERT_EQ(r.status, 200) << head(r.body);
    EXPECT_LT(r.body.size(), kMiB);
    const std::string output = parseJson(r)["output"].asString();
    // git's own summary and the hook's last line are both there.
    EXPECT_NE(output.find("] through"), std::string::npos) << head(output);
    EXPECT_NE(output.find("hook chatter\nhook is happy"), std::string::npos);
    EXPECT_EQ(g.repo.git("log -1 --format=%s"), "through\n");
}

TEST(GitOutputBounds, APushRefusedByAChattyPreReceiveHookNamesTheHooksLastWords) {
    GitApp g;
    writeScript(g.repo.remote() + "/hooks/pre-receive",
                "#!/bin/sh\n" + chatter("remote chatter") + "\necho 'hook says no'\nexit 1\n");
    const std::string remoteBefore = kstest::shOut("git -C " + ksproc::quote(g.repo.remote()) + " rev-parse main");
    g.repo.git("commit -q --allow-empty -m 'to push'");

    HttpReply r = request(g.fx, "POST", "/api/git/push", "{\"repo\":\"proj\"}");
    EXPECT_EQ(r.status, 400) << head(r.body);
    EXPECT_LT(r.body.size(), kMiB);
    const std::string error = parseJson(r)["error"].asString();
    EXPECT_TRUE(ksutil::startsWith(error, "[...] ")) << head(error);
    EXPECT_NE(error.find("remote: hook says no"), std::string::npos);
    EXPECT_NE(error.find("pre-receive hook declined"), std::string::npos);
    EXPECT_EQ(kstest::shOut("git -C " + ksproc::quote(g.repo.remote()) + " rev-parse main"), remoteBefore);
}

// ---------------------------------------------------------------- escaped processes

TEST(GitOutputBounds, AProcessThatLeftTheHooksGroupDoesNotHoldTheCommit) {
    GitApp g;
    TempDir pids;
    // Each leaves a sleeper that holds git's error output open for minutes,
    // longer than a commit may take.
    struct Case {
        const char* name;
        std::string start;  // $PIDFILE is where the sleeper's pid goes
    };
    const std::vector<Case> cases = {
        // Written once the sleeper is in its own session: the hook waits for
        // that, so the group it leaves behind never holds the sleeper.
        {"a session of its own",
         "setsid sh -c 'echo $$ > \"$PIDFILE\"; exec sleep 300' &\n"
         "while [ ! -s \"$PIDFILE\" ]; do sleep 0.01; done"},
        {"a job of its own", "bash -c 'set -m; sleep 300 & echo $! > \"$PIDFILE\"'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stray stray{pids.at("sleeper-" + std::to_string(n++))};
        writeScript(g.repo.root() + "/.git/hooks/post-commit",
                    "#!/bin/sh\nexport PIDFILE=" + ksproc::quote(stray.pidFile) + "\n" + c.start + "\nexit 0\n");
        g.repo.write("a.txt", std::string(c.name) + "\n");
        g.repo.git("add a.txt");

        HttpReply r = request(g.fx, "POST", "/api/git/commit", "{\"repo\":\"proj\",\"message\":" + q(c.name) + "}");
        EXPECT_EQ(r.status, 200) << head(r.body);
        EXPECT_EQ(g.repo.git("log -1 --format=%s"), std::string(c.name) + "\n");
        // The sleeper was there all along, outside the group the run ends.
        EXPECT_TRUE(eventually([&] { return stray.pid() > 0 && kstest::processAlive(stray.pid()); }));
    }
}

// ---------------------------------------------------------------- a diff for Claude

TEST(GitOutputBounds, AHugeStagedDiffIsReadOnlyAsFarAsThePromptHoldsIt) {
    kstest::GitRepo repo;  // first: it isolates git's configuration
    FakeClaude fake(FakeClaude::Mode::Print);
    AppFixture fx;
    fx.app().changeSettings([&](ksws::Config& c) {
        c.claudeCommand = fake.program();
        c.roots = {{"proj", repo.root()}};
    });
    buildRepos(fx.app());
    fake.answer("Write the git commit message", "Add a big file");
    fake.answer("reviewing a change", "Looks good.");

    // A 40 MB file, then one whose diff git is slow to make (a conversion
    // that takes minutes): git's work past the part the prompt uses must not
    // be waited for.
    std::string lines;
    const std::string line = std::string(99, 'b') + "\n";
    while (lines.size() < kChatter) lines += line;
    repo.write("big.txt", lines);
    repo.write("z.slow", "slow\n");
    repo.write(".git/info/attributes", "*.slow diff=slow\n");
    repo.git("config diff.slow.textconv 'sleep 300; cat'");
    repo.git("add big.txt z.slow");

    struct Case {
        const char* route;
        std::string reply;
        size_t diffBytes;
    };
    const std::vector<Case> cases = {
        {"/api/git/message", "{\"message\":\"Add a big file\",\"ok\":true}", 60000},
        {"/api/git/review", "{\"ok\":true,\"review\":\"Looks good.\",\"truncated\":true}", 120000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        HttpReply r = request(fx, "POST", c.route, "{\"repo\":\"proj\"}");
        EXPECT_EQ(r.status, 200) << head(r.body);
        EXPECT_TRUE(r.body == c.reply) << head(r.body);
        const std::string diff = diffOf(fake.prompt());
        EXPECT_EQ(diff.size(), c.diffBytes);
        EXPECT_TRUE(ksutil::startsWith(diff, "diff --git a/big.txt b/big.txt\n")) << head(diff);
        EXPECT_EQ(diff.find("z.slow"), std::string::npos);
    }
    // The slow conversion ended with git.
    EXPECT_TRUE(eventually([] { return kstest::livingDescendants().empty(); }));
}

// ---------------------------------------------------------------- gh

namespace {

// A gh of the test's own, first on PATH and found again by the application.
struct OwnGh {
    TempDir dir;
    kstest::EnvGuard env;
    OwnGh(App& app, const std::string& script) {
        writeScript(dir.at("gh"), script);
        const char* path = std::getenv("PATH");
        env.set("PATH", dir.path() + ":" + (path ? path : "/usr/bin:/bin"));
        app.gh.forget();
    }
};

const char* const kSignedInGh =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --version) echo 'gh version 2.40.0 (2024-01-01)'; exit 0 ;;\n"
    "  auth) echo 'github.com'; echo '  Logged in to github.com account tester (keyring)'; exit 0 ;;\n";

}  // namespace

TEST(GhOutputBounds, ListsThatDoNotStopPrintingAreStoppedAtTheirCap) {
    GitApp g;
    // Each list prints far past its cap and then goes on running.
    OwnGh gh(g.fx.app(), std::string(kSignedInGh) +
                             "  pr|issue|run) yes \"[$1]\" | head -c " + std::to_string(kChatter) +
                             "; exec sleep 300 ;;\n"
                             "esac\n"
                             "exit 0\n");
    HttpReply r = request(g.fx, "GET", "/api/github/overview");
    ASSERT_EQ(r.status, 200) << head(r.body);
    EXPECT_LT(r.body.size(), kMiB);
    Json j = parseJson(r);
    EXPECT_TRUE(j["authenticated"].boolean);
    ASSERT_EQ(j["repos"].size(), 1u);
    const Json& repo = j["repos"][0];
    const std::string error = repo["error"].asString();
    EXPECT_TRUE(error == "gh printed more than 8192 KiB, so it was stopped") << head(error);
    for (const char* list : {"pulls", "issues", "runs"}) {
        SCOPED_TRACE(list);
        EXPECT_TRUE(repo[list].isArray());
        EXPECT_EQ(repo[list].size(), 0u);
    }
    EXPECT_TRUE(eventually([] { return kstest::livingDescendants().empty(); }));
}

TEST(GhOutputBounds, AnAuthStatusFarPastItsCapCountsAsSignedOut) {
    GitApp g;
    // A sign-in status is a few lines: megabytes of it are not believed.
    OwnGh gh(g.fx.app(), "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  --version) echo 'gh version 2.40.0 (2024-01-01)'; exit 0 ;;\n"
                         "  auth) echo '  Logged in to github.com account tester (keyring)'\n"
                         "        yes | head -c " + std::to_string(kChatter) + "; exit 0 ;;\n"
                         "esac\n"
                         "exit 0\n");
    HttpReply r = request(g.fx, "GET", "/api/github/status");
    ASSERT_EQ(r.status, 200) << head(r.body);
    EXPECT_EQ(r.body, "{\"account\":\"\",\"authenticated\":false,\"installed\":true,\"message\":\"Signed out of "
                      "GitHub. Run `gh auth login` in a terminal.\",\"ok\":true,\"version\":\"2.40.0\"}");
}
