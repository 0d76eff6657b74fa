// The GitHub layer and its routes over real HTTP: the real gh for being
// installed, its version and a signed-out state; a fake gh first on PATH for
// everything that needs GitHub; the fake Claude for the pull-request review.
#include "app_fixture.h"
#include "fake_claude.h"
#include "fake_gh.h"
#include "temp_home.h"

#include "eventually.h"
#include "github.h"
#include "json.h"
#include "startup.h"
#include "util.h"

#include <gtest/gtest.h>

#include <reply.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ksjson::Json;
using kstest::parseJson;
using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::FakeGh;
using kstest::TempDir;
using kstest::errorBody;

// The exact message that status and overview give when no gh can be found. The tests compare it
// byte for byte, through its JSON-escaped form.
const char* const kInstall =
    "Install the GitHub CLI to see pull requests, issues and Actions runs here: winget install GitHub.cli";
// The message given whenever `gh auth status` exits with a non-zero code. It is used both for the
// real gh (signed out through an empty config folder) and for the fake one.
const char* const kSignedOut = "Signed out of GitHub. Run `gh auth login` in a terminal.";
// The overview's pull-request list as the fake records it: each argument in brackets, in order. A
// change to the requested fields must change this string too, since each root must show this exact
// call once.
const char* const kPullArgs =
    "[pr][list][--state][open][--limit][30][--json][number,title,author,state,isDraft,createdAt,updatedAt,url,"
    "headRefName,baseRefName,additions,deletions,reviewDecision,statusCheckRollup,labels]";
// The issue list's fixed arguments, in the same bracketed form, matched exactly once per root.
const char* const kIssueArgs =
    "[issue][list][--state][open][--limit][30][--json][number,title,author,state,createdAt,updatedAt,url,labels,"
    "comments]";
// The run list's fixed arguments; it asks for 20 entries where the pull-request and issue lists
// ask for 30.
const char* const kRunArgs =
    "[run][list][--limit][20][--json][databaseId,name,displayTitle,status,conclusion,event,headBranch,createdAt,"
    "updatedAt,url,workflowName]";
// A 40-character hexadecimal head commit. The comment route refuses a short one such as "abcdef",
// and one that starts with "--".
const char* const kHead = "0123456789abcdef0123456789abcdef01234567";

// A test's own home and a search path without the machine's gh; gh is
// looked for through the test's own locator, or through each application's.
class GithubTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order of declaration, which is why this one has to stay
    // first.
    TempDir scratch;  // first: removed after the environment is restored
    // The test's own HOME. Its env lets a test unset HOME for the home-folder lookup.
    kstest::TempHome home;
    // Sets and unsets variables for this test only; the originals come back when the fixture is
    // destroyed.
    kstest::EnvGuard env;
    // A folder of symlinks to every /usr/bin program except gh. It is appended to every PATH the
    // test sets.
    std::string sys;
    // The test's own locator. It keeps the first gh it finds until forget() is called, so every
    // PATH change must go through usePath.
    ksgh::Locator gh;

    // Builds an environment in which no gh is found and no credential from the machine can sign gh
    // in.
    void SetUp() override {
        // An empty config folder, so a real gh has no stored login and reports signed out.
        env.set("GH_CONFIG_DIR", home.dir.at(".config/gh"));
        // Any of these token variables would make gh count as signed in, or point it at another
        // host, whatever the config folder holds.
        for (const char* v : {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GH_HOST"})
            env.unset(v);
        // Keeps gh from printing an update notice, which could mix extra text into the output the
        // tests compare.
        env.set("GH_NO_UPDATE_NOTIFIER", "1");
        // Comment files land in scratch's tmp, where tempFiles() can check that each one was
        // removed.
        env.set("TMPDIR", scratch.mkdir("tmp"));
        // The system's programs, all but gh.
        sys = scratch.mkdir("sys");
        // If /usr/bin cannot be opened, sys stays empty and PATH holds only the first folder.
        // Symlink failures are ignored.
        if (DIR* d = ::opendir("/usr/bin")) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                // Skipping gh here is what keeps the machine's own gh off every PATH this fixture
                // builds.
                if (name == "." || name == ".." || name == "gh") continue;
                ::symlink(("/usr/bin/" + name).c_str(), (sys + "/" + name).c_str());
            }
            ::closedir(d);
        }
        // The default: an empty folder first, so no test finds a gh unless it puts one there.
        usePath(scratch.mkdir("nothing"));
    }
    // PATH is the folder given, then the system's programs without gh; the
    // test's locator and app's (when given) search again.
    void usePath(const std::string& first, App* app = nullptr) {
        // The given folder comes before sys, so a fake gh placed there is found ahead of anything
        // else.
        env.set("PATH", first + ":" + sys);
        // Without forget() the locator would keep returning the gh found under the previous PATH.
        gh.forget();
        // The application keeps its own locator. Tests that reuse one app across cases pass it
        // here so that each new fake is found.
        if (app) app->gh.forget();
    }

    // Comment files left in the temporary folder.
    std::vector<std::string> tempFiles() {
        // -A also lists hidden names, so no leftover file is missed because of a leading dot.
        std::string list = kstest::shOut("ls -A " + ksproc::quote(scratch.at("tmp")));
        std::vector<std::string> out;
        for (const std::string& l : ksutil::split(list, '\n'))
            if (ksutil::startsWith(l, "kestrova-pr-comment-")) out.push_back(l);
        return out;
    }
};

// Folders that count as repositories (each holds a .git folder) as the
// roots of a running application.
struct RepoApp {
    // Holds the repository folders. roots keeps their absolute paths in the order given, and the
    // fake gh uses these paths to match answers to the folder a run starts in.
    TempDir dir;
    AppFixture fx;
    std::vector<std::string> roots;
    explicit RepoApp(const std::vector<std::string>& names) {
        // Replaces every configured root, so the app sees exactly the named folders and in this
        // order.
        fx.app().changeSettings([&](ksws::Config& c) {
            c.roots.clear();
            for (const std::string& n : names) {
                // An empty .git folder is enough for the folder to count as a repository.
                dir.mkdir(n + "/.git");
                ksindex::Root r;
                r.name = n;
                r.path = dir.at(n);
                c.roots.push_back(r);
                roots.push_back(r.path);
            }
        });
        // Called once the settings change is done and every root's .git folder exists.
        buildRepos(fx.app());
    }
};

// A comment on line 1 of a.txt in pull request 7 of the root "proj".
Json commentRequest() {
    // Every field is valid, so any failure a test sees comes from gh rather than from checking the
    // request.
    Json body = Json::object();
    body.set("repo", "proj");
    body.set("number", 7);
    body.set("head", kHead);
    body.set("path", "a.txt");
    body.set("line", 1);
    body.set("body", "x");
    return body;
}

}  // namespace

// ---------------------------------------------------------------- finding gh

TEST_F(GithubTest, FindsGhOnPathThenInTheHomeFolderButNeverUnderTmpWithoutHome) {
    // The fake's folder goes first on PATH, so a PATH search finds the fake before anything else.
    FakeGh fake;
    usePath(fake.binDir());
    // A gh on PATH is taken ahead of the home-folder place checked next.
    EXPECT_EQ(gh.executable(), fake.program());

    // Not on PATH: the home folder's .local/bin.
    usePath(scratch.mkdir("empty"));
    // With no gh on PATH, a file at HOME/.local/bin/gh is taken. The 0755 mode that follows makes
    // it count as a program.
    const std::string mine = home.dir.write(".local/bin/gh", "#!/bin/sh\n");
    ::chmod(mine.c_str(), 0755);
    EXPECT_EQ(gh.executable(), mine);
    // Fixed once found, even when the file goes away.
    ::unlink(mine.c_str());
    // The locator remembers the path and does not check again that the file still exists.
    EXPECT_EQ(gh.executable(), mine);

    // HOME unset: a program planted in /tmp/.local/bin is not taken.
    const bool planted = !ksutil::fileExists("/tmp/.local/bin/gh");
    if (planted) {
        kstest::sh("mkdir -p /tmp/.local/bin && printf '#!/bin/sh\\n' > /tmp/.local/bin/gh && "
                   "chmod 755 /tmp/.local/bin/gh");
    }
    // With HOME unset, the home-folder lookup must not fall back to a folder under /tmp. forget()
    // makes the locator search again.
    home.env.unset("HOME");
    gh.forget();
    // The result may be empty; the test only requires that it is not under /tmp.
    const std::string found = gh.executable();
    if (planted) ::unlink("/tmp/.local/bin/gh");
    // The check runs after the planted file is removed, so a failure leaves nothing behind in
    // /tmp.
    EXPECT_FALSE(ksutil::startsWith(found, "/tmp/")) << found;
}

TEST_F(GithubTest, GhPathWithABlankIsQuoted) {
    // The fake lives in a folder whose name holds a blank. Status can only report it installed if
    // the path reaches the shell as one word.
    FakeGh fake("my bin");
    usePath(fake.binDir());
    // The version is the third blank-separated word, here "9.8.7". No auth status answer is set,
    // so the fake's default answer counts as signed in.
    fake.answer("--version", "gh version 9.8.7 (2030-01-01)\n");
    // The app is built after usePath, so its locator searches the fake's PATH from the start.
    RepoApp a({"proj"});
    Json j = parseJson(a.fx.get("/api/github/status"));
    EXPECT_TRUE(j["installed"].boolean);
    EXPECT_EQ(j["version"].asString(), "9.8.7");
    EXPECT_TRUE(j["authenticated"].boolean);
}

TEST_F(GithubTest, MissingGhIsReportedAndNothingRuns) {
    RepoApp a({"proj"});
    const std::string found = a.fx.app().gh.executable();
    // A gh in one of the places the locator checks besides PATH would make this test meaningless,
    // so it skips instead.
    if (!found.empty()) GTEST_SKIP() << "a gh lies in one of the fixed places: " << found;
    // JSON dumps list keys in sorted order, which is why "ok" sits between "message" and
    // "version".
    EXPECT_EQ(a.fx.get("/api/github/status").body,
              "{\"account\":\"\",\"authenticated\":false,\"installed\":false,\"message\":" + Json(kInstall).dump() +
                  ",\"ok\":true,\"version\":\"\"}");
    EXPECT_EQ(a.fx.get("/api/github/overview").body,
              "{\"account\":\"\",\"authenticated\":false,\"installed\":false,\"message\":" + Json(kInstall).dump() +
                  ",\"ok\":true,\"repos\":[]}");
    // A route that needs gh answers 400 with the not-installed error before it checks anything
    // else.
    auto r = a.fx.post("/api/github/pr-comment", "{\"repo\":\"proj\",\"number\":3,\"head\":\"" + std::string(kHead) +
                                                     "\",\"path\":\"a\",\"line\":1,\"body\":\"x\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("the GitHub CLI is not installed"));
    r = a.fx.post("/api/github/pr-review", "{\"repo\":\"proj\",\"number\":3}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("the GitHub CLI is not installed"));
}

// ---------------------------------------------------------------- the real gh

TEST_F(GithubTest, RealGhIsInstalledWithItsVersionAndSignedOut) {
    const char* path = std::getenv("PATH");
    (void)path;
    // Only the system folders, so the machine's real gh is found if it is installed there. The sys
    // folder of symlinks is left out.
    env.set("PATH", "/usr/bin:/bin");
    gh.forget();
    // No real gh: the test is skipped, except where CI is "true", where a missing gh counts as a
    // failure.
    if (gh.executable().empty()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "gh is not installed";
        GTEST_SKIP() << "gh is not installed";
    }
    // The version is the third blank-separated word of the first line. "gh version 2.45.0
    // (2024-03-04)" gives "2.45.0".
    const std::string expected = ksutil::split(ksutil::trim(kstest::shOut("gh --version")), ' ').at(2);
    RepoApp a({"proj"});
    Json s = parseJson(a.fx.get("/api/github/status"));
    EXPECT_TRUE(s["installed"].boolean);
    EXPECT_EQ(s["version"].asString(), expected);
    EXPECT_FALSE(expected.empty());
    // The empty GH_CONFIG_DIR and the unset token variables from SetUp leave the real gh signed
    // out.
    EXPECT_FALSE(s["authenticated"].boolean);
    EXPECT_EQ(s["message"].asString(), kSignedOut);
    EXPECT_EQ(s["account"].asString(), "");

    Json o = parseJson(a.fx.get("/api/github/overview"));
    EXPECT_TRUE(o["installed"].boolean);
    EXPECT_FALSE(o["authenticated"].boolean);
    EXPECT_EQ(o["message"].asString(), kSignedOut);
    // A signed-out gh lists no repositories at all, even though "proj" is a root.
    EXPECT_EQ(o["repos"].dump(), "[]");
}

// ---------------------------------------------------------------- status

TEST_F(GithubTest, StatusReadsVersionAndAccount) {
    // One status case: what the fake prints for --version and for auth status, and the fields the
    // route should derive from it.
    struct Case {
        const char* name;
        std::string version;
        int authCode;
        std::string authOut, authErr;
        std::string wantVersion, wantAccount, wantMessage;
        bool wantAuth;
    };
    // The account is the word after "account", whether the line goes on or ends there, and whether
    // it comes on stdout or stderr. "gh 2" has no third word, so the version is empty. Exit code 1
    // means signed out, whatever was printed.
    const std::vector<Case> cases = {
        {"signed in, status on stderr", "gh version 2.45.0 (2024-03-04)\nhttps://x\n", 0, "",
         "github.com\n  \xE2\x9C\x93 Logged in to github.com account user1 (keyring)\n", "2.45.0", "user1", "", true},
        {"account at a line's end", "gh version 2.45.0\n", 0, "Logged in to github.com account user2\n- Token: x\n",
         "", "2.45.0", "user2", "", true},
        {"no account words", "gh 2\n", 0, "Logged in to github.com as user3\n", "", "", "", "", true},
        {"signed out", "gh version 2.45.0 (2024-03-04)\n", 1, "", "You are not logged into any GitHub hosts.\n",
         "2.45.0", "", kSignedOut, false},
    };
    // One app for every case. Each case passes it to usePath so that the app drops the previous
    // case's fake.
    RepoApp a({"proj"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGh fake;
        usePath(fake.binDir(), &a.fx.app());
        fake.answer("--version", c.version);
        fake.answer("auth status", c.authOut, c.authCode, c.authErr);
        Json j = parseJson(a.fx.get("/api/github/status"));
        EXPECT_TRUE(j["installed"].boolean);
        EXPECT_EQ(j["authenticated"].boolean, c.wantAuth);
        EXPECT_EQ(j["version"].asString(), c.wantVersion);
        EXPECT_EQ(j["account"].asString(), c.wantAccount);
        EXPECT_EQ(j["message"].asString(), c.wantMessage);
        // Status runs exactly two commands, in this order: --version, then auth status.
        EXPECT_EQ(fake.argLines(), (std::vector<std::string>{"[--version]", "[auth][status]"}));
    }
}

// ---------------------------------------------------------------- overview

TEST_F(GithubTest, OverviewListsEachRepositoryInOrderWithItsArguments) {
    FakeGh fake;
    usePath(fake.binDir());
    RepoApp a({"one", "two"});
    // Answers given with a folder apply only to runs started in that root, which gives each root
    // its own name.
    fake.answer("repo view", "{\"nameWithOwner\":\"me/one\"}\n", 0, "", a.roots[0]);
    fake.answer("repo view", "{\"nameWithOwner\":\"me/two\"}\n", 0, "", a.roots[1]);
    // Answers given without a folder apply to runs in both roots.
    fake.answer("pr list", "[{\"number\":5,\"title\":\"T\"}]\n");
    // Output that is only a line end counts as an empty list, not as an error.
    fake.answer("issue list", "\n");             // nothing printed: an empty list
    // Only "two" gets the bad run list. "one" keeps the default and ends with an empty error.
    fake.answer("run list", "not json", 0, "", a.roots[1]);  // not JSON: an error that says why

    Json j = parseJson(a.fx.get("/api/github/overview"));
    EXPECT_TRUE(j["authenticated"].boolean);
    EXPECT_EQ(j["message"].asString(), "");
    // Repositories come back in the order of the configured roots.
    ASSERT_EQ(j["repos"].size(), 2u) << j.dump();
    EXPECT_EQ(j["repos"][0].dump(),
              "{\"error\":\"\",\"issues\":[],\"name\":\"one\",\"nameWithOwner\":\"me/one\","
              "\"pulls\":[{\"number\":5,\"title\":\"T\"}],\"runs\":[]}");
    EXPECT_EQ(j["repos"][1]["nameWithOwner"].asString(), "me/two");
    EXPECT_EQ(j["repos"][1]["runs"].dump(), "[]");
    // The parser stops at the first byte: the "n" of "not json" is at byte 0.
    EXPECT_EQ(j["repos"][1]["error"].asString(), "could not read gh's answer: unexpected character at byte 0");

    // Every list ran in its repository with the fixed arguments.
    std::vector<std::string> calls = fake.calls();
    // calls() records each run as "folder|args", so this checks that each of the four commands ran
    // exactly once in each root.
    for (const std::string& root : a.roots)
        for (const std::string& args : {std::string("[repo][view][--json][nameWithOwner]"), std::string(kPullArgs),
                                        std::string(kIssueArgs), std::string(kRunArgs)})
            EXPECT_EQ(std::count(calls.begin(), calls.end(), root + "|" + args), 1) << root << " " << args;

    // The filter: one name, or none that matches.
    ASSERT_EQ(parseJson(a.fx.get("/api/github/overview?repo=two"))["repos"].size(), 1u);
    EXPECT_EQ(parseJson(a.fx.get("/api/github/overview?repo=two"))["repos"][0]["name"].asString(), "two");
    EXPECT_EQ(parseJson(a.fx.get("/api/github/overview?repo=nope"))["repos"].dump(), "[]");
}

TEST_F(GithubTest, OverviewErrorsNameTheFirstFailedList) {
    FakeGh fake;
    usePath(fake.binDir());
    RepoApp a({"local", "runsfail"});
    const std::string notGh = "none of the git remotes configured for this repository point to a known GitHub host";
    // In "local" every command fails, and each error text begins with the command's own name, so
    // the reported error shows which command it came from.
    for (const char* key : {"repo view", "pr list", "issue list", "run list"})
        fake.answer(key, "", 1, std::string(key) + ": " + notGh + "\n", a.roots[0]);
    // These answers without a folder serve "runsfail". In "local" the folder-specific failures
    // above are what runs.
    fake.answer("pr list", "[{\"number\":1}]");
    fake.answer("issue list", "[{\"number\":2}]");
    // An exit code with nothing on stderr becomes "gh exited with code 4".
    fake.answer("run list", "", 4, "", a.roots[1]);  // silent failure

    Json j = parseJson(a.fx.get("/api/github/overview"));
    ASSERT_EQ(j["repos"].size(), 2u);
    const Json& local = j["repos"][0];
    // The failed repo view leaves nameWithOwner empty but is not the reported error. The error is
    // the first failed list, pr list, with its line end trimmed.
    EXPECT_EQ(local["nameWithOwner"].asString(), "");
    EXPECT_EQ(local["error"].asString(), "pr list: " + notGh);
    EXPECT_EQ(local["pulls"].dump() + local["issues"].dump() + local["runs"].dump(), "[][][]");
    const Json& runsFail = j["repos"][1];
    // One list failing does not drop the lists that succeeded in the same repository.
    EXPECT_EQ(runsFail["error"].asString(), "gh exited with code 4");
    EXPECT_EQ(runsFail["pulls"].dump(), "[{\"number\":1}]");
    EXPECT_EQ(runsFail["issues"].dump(), "[{\"number\":2}]");
    EXPECT_EQ(runsFail["runs"].dump(), "[]");
}

// A gh that fails gives its own reason: which signal ended it (never the
// shell's word for it), or the end of its error output however long that
// was, never what it printed on standard output instead.
TEST_F(GithubTest, AFailedRunGivesGhsOwnReason) {
    // One line longer than the tail of the error output that is kept.
    const std::string longLine = "GraphQL: " + std::string(100 << 10, 'e') + " was refused\n";
    // 100 << 10 is 102400 bytes, more than the kept tail. The expected error is "[...]", a line
    // end, then the last kErrorTail bytes of stderr, trimmed.
    const std::string tail = "[...]\n" + ksutil::trim(longLine.substr(longLine.size() - ksgh::kErrorTail));
    struct Case {
        const char* name;
        const char* key;
        std::string signal, out, err;
        bool comment;  // the comment route, else the overview's list
        std::string error;
    };
    // Signals are reported by number and name: KILL is 9, SEGV is 11. Partial JSON printed on
    // stdout must never replace the stderr tail.
    const std::vector<Case> cases = {
        {"a list ended by a signal", "pr list", "KILL", "", "", false, "gh pr list was ended by signal 9 (SIGKILL)"},
        {"a list that crashed", "pr list", "SEGV", "", "", false, "gh pr list was ended by signal 11 (SIGSEGV)"},
        {"a list after much error output", "pr list", "", "[{\"number\":", longLine, false, tail},
        {"a comment ended by a signal", "api", "KILL", "", "", true, "gh api was ended by signal 9 (SIGKILL)"},
        {"a comment after much error output", "api", "", "{\"message\":", longLine, true, tail},
    };
    RepoApp a({"proj"});
    // A valid request, so the comment route gets as far as running gh api.
    const Json body = commentRequest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGh fake;
        // Each case has a fresh fake, and the app forgets the previous case's one.
        usePath(fake.binDir(), &a.fx.app());
        // Answering repo view lets the comment route get past naming the repository.
        fake.answer("repo view", "{\"nameWithOwner\":\"me/one\"}");
        if (c.signal.empty())
            fake.answer(c.key, c.out, 1, c.err);
        else
            fake.endBySignal(c.key, c.signal);
        if (c.comment) {
            auto r = a.fx.post("/api/github/pr-comment", body.dump());
            EXPECT_EQ(r.status, 400);
            // An error reply shows a line end as a blank.
            std::string shown = c.error;
            std::replace(shown.begin(), shown.end(), '\n', ' ');
            // A plain == inside EXPECT_TRUE keeps a failure message to 200 characters instead of
            // printing the whole 100 KiB string.
            EXPECT_TRUE(r.body == errorBody(shown)) << r.body.substr(0, 200);
        } else {
            const Json j = parseJson(a.fx.get("/api/github/overview"));
            ASSERT_EQ(j["repos"].size(), 1u) << j.dump();
            // The same short failure message on the overview side.
            EXPECT_TRUE(j["repos"][0]["error"].asString() == c.error) << j["repos"][0]["error"].asString().substr(0, 200);
        }
    }
}

// What gh printed that cannot be read as JSON is an error that says why,
// never a list that silently shows nothing.
TEST_F(GithubTest, AnAnswerThatIsNotJsonSaysWhy) {
    FakeGh fake;
    usePath(fake.binDir());
    RepoApp a({"proj"});
    // 600 opening brackets, then 600 closing ones, so the document is well formed but nested too
    // deep. The parser refuses it at its 513th "[", which sits at byte 512.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const struct {
        const char* name;
        std::string out, error;
    } cases[] = {
        {"not JSON", "<html>rate limited</html>\n", "unexpected character at byte 0"},
        {"cut short", "[{\"number\":1,\"title\":\"T", "unexpected end at byte 23"},
        {"nested too deep", deep, "nested deeper than 512 levels at byte 512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reason follows the same fixed prefix on both routes.
        const std::string error = "could not read gh's answer: " + c.error;
        // Each case sets the pull-request list's answer anew before asking for the overview.
        fake.answer("pr list", c.out);
        Json j = parseJson(a.fx.get("/api/github/overview"));
        ASSERT_EQ(j["repos"].size(), 1u) << j.dump();
        EXPECT_EQ(j["repos"][0]["pulls"].dump(), "[]");
        EXPECT_EQ(j["repos"][0]["error"].asString(), error);
        // The pull request a review asks for: its reason, and no diff.
        fake.answer("pr view", c.out);
        auto r = a.fx.post("/api/github/pr-review", "{\"repo\":\"proj\",\"number\":3}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody(error));
    }
    // No case may ever reach pr diff: a pull request that could not be read gets no diff.
    for (const std::string& c : fake.argLines()) EXPECT_FALSE(ksutil::startsWith(c, "[pr][diff]")) << c;
}

namespace {

// The time limit of every gh run for one test.
struct GhLimit {
    // Sets the limit for every gh run. The destructor passes 0, so the limit set here does not
    // carry over to later tests.
    explicit GhLimit(uint32_t ms) { ksgh::setRunTimeoutMs(ms); }
    ~GhLimit() { ksgh::setRunTimeoutMs(0); }
};

}  // namespace

// A gh that never answers is stopped at its time limit, and the reply says
// that it did not answer in time.
TEST_F(GithubTest, AGhThatDoesNotAnswerInTimeSaysSo) {
    FakeGh fake;
    usePath(fake.binDir());
    RepoApp a({"proj"});
    // 5000 ms appears as "5 s" in the messages below.
    const GhLimit limit(5000);
    fake.answer("repo view", "{\"nameWithOwner\":\"me/one\"}");
    // pr list never answers, so the overview must stop it and still reply.
    fake.hang("pr list");
    Json j = parseJson(a.fx.get("/api/github/overview"));
    ASSERT_EQ(j["repos"].size(), 1u) << j.dump();
    EXPECT_EQ(j["repos"][0]["pulls"].dump(), "[]");
    EXPECT_EQ(j["repos"][0]["error"].asString(), "gh pr list timed out after 5 s");

    // A hung gh api still leads to the comment file being removed, as the check that follows
    // shows.
    fake.hang("api");
    auto r = a.fx.post("/api/github/pr-comment", "{\"repo\":\"proj\",\"number\":3,\"head\":\"" + std::string(kHead) +
                                                     "\",\"path\":\"a.txt\",\"line\":1,\"body\":\"x\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("gh api timed out after 5 s"));
    EXPECT_TRUE(tempFiles().empty());

    // The review stops at pr view, its first gh run.
    fake.hang("pr view");
    r = a.fx.post("/api/github/pr-review", "{\"repo\":\"proj\",\"number\":3}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("gh pr view timed out after 5 s"));
}

TEST_F(GithubTest, OverviewOfASignedOutGhRunsNoList) {
    FakeGh fake;
    usePath(fake.binDir());
    // A failed auth status is answered before the app is built, so the app's first status check
    // already sees it.
    fake.answer("auth status", "", 1, "not logged in\n");
    RepoApp a({"proj"});
    Json j = parseJson(a.fx.get("/api/github/overview"));
    EXPECT_TRUE(j["installed"].boolean);
    EXPECT_FALSE(j["authenticated"].boolean);
    EXPECT_EQ(j["message"].asString(), kSignedOut);
    EXPECT_EQ(j["repos"].dump(), "[]");
    // A signed-out overview runs only the two status commands and no list.
    EXPECT_EQ(fake.argLines(), (std::vector<std::string>{"[--version]", "[auth][status]"}));
}

// A gh that cannot start, or that does not say whether it is signed in, is
// reported as what happened, never as signed out; the overview then runs no
// list and says the same.
TEST_F(GithubTest, StatusSaysWhyGhGaveNoAnswer) {
    struct Case {
        const char* name;
        std::string program;                 // replaces the fake's script when not empty
        bool hangAuth;                       // auth status never answers
        std::vector<std::string> wantParts;  // in the message, "{gh}" standing for the program
        // When this is not empty, auth status ends by this signal instead of answering.
        std::string signal = "";             // auth status ends by this signal
    };
    // A script whose interpreter is missing, and a file that cannot be run at all, are both "could
    // not be started". A hang (3 s under the limit below) or a signal means the sign-in state is
    // unknown. None of these may read as signed out.
    const std::vector<Case> cases = {
        {"its interpreter is missing", "#!/nonexistent/interp\necho never\n", false,
         {"The GitHub CLI could not be started ({gh}: its interpreter /nonexistent/interp is missing). "
          "Check it with `gh --version` in a terminal."}},
        {"not a program at all", std::string("\x7f") + "ELF not really\n", false,
         {"The GitHub CLI could not be started (", "{gh}: Exec format error)."}},
        {"auth status does not answer", "", true,
         {"Could not tell whether you are signed in to GitHub: gh auth status timed out after 3 s."}},
        {"auth status killed", "", false,
         {"Could not tell whether you are signed in to GitHub: gh auth status was ended by signal 9 (SIGKILL)."}, "KILL"},
        {"auth status crashed", "", false,
         {"Could not tell whether you are signed in to GitHub: gh auth status was ended by signal 11 (SIGSEGV)."},
         "SEGV"},
        {"auth status terminated", "", false,
         {"Could not tell whether you are signed in to GitHub: gh auth status was ended by signal 15 (SIGTERM)."},
         "TERM"},
    };
    RepoApp a({"proj"});
    // 3000 ms appears as "3 s" in the expected message.
    const GhLimit limit(3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGh fake;
        usePath(fake.binDir(), &a.fx.app());
        if (!c.program.empty()) fake.replaceProgram(c.program);
        if (c.hangAuth) fake.hang("auth status");
        if (!c.signal.empty()) fake.endBySignal("auth status", c.signal);
        // Both routes must carry the same message. The overview must also list no repositories.
        for (const char* route : {"/api/github/status", "/api/github/overview"}) {
            SCOPED_TRACE(route);
            const Json j = parseJson(a.fx.get(route));
            const std::string message = j["message"].asString();
            EXPECT_TRUE(j["installed"].boolean);
            EXPECT_FALSE(j["authenticated"].boolean);
            // Each part must appear somewhere in the message. The first "{gh}" becomes the fake's
            // program path, which differs from case to case.
            for (std::string part : c.wantParts) {
                const size_t at = part.find("{gh}");
                if (at != std::string::npos) part.replace(at, 4, fake.program());
                EXPECT_NE(message.find(part), std::string::npos) << message;
            }
            if (std::string(route) == "/api/github/overview") {
                EXPECT_EQ(j["repos"].dump(), "[]");
            }
        }
        // Even the overview runs nothing beyond the two status commands when status gave no
        // answer.
        for (const std::string& l : fake.argLines())
            EXPECT_TRUE(l == "[--version]" || l == "[auth][status]") << l;
    }
}

// ---------------------------------------------------------------- open

TEST_F(GithubTest, OpenTakesOnlyHttpsAddresses) {
    // No handler known to the desktop: the address reaches a fake xdg-open.
    const std::string log = scratch.at("xdg-open.log");
    const std::string bin = scratch.mkdir("xdg");
    // The fake opener appends its first argument and a line end to the log, so the log shows
    // exactly what was opened.
    const std::string fake = scratch.write("xdg/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n");
    ::chmod(fake.c_str(), 0755);
    usePath(bin);
    // Both data folders point at an empty folder, so no desktop handler is known and the address
    // goes to xdg-open on PATH.
    env.set("XDG_DATA_DIRS", scratch.mkdir("share"));
    env.set("XDG_DATA_HOME", scratch.at("share"));
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    RepoApp a({"proj"});

    // Plain http, an upper-case scheme, a file path and an empty string are all refused with the
    // same error.
    for (const char* refused : {"http://github.com/a/b", "HTTPS://github.com/a/b", "/etc/passwd", ""}) {
        SCOPED_TRACE(refused);
        auto r = a.fx.post("/api/github/open", "{\"url\":" + Json(refused).dump() + "}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody("only https URLs can be opened"));
    }
    const std::string url = "https://github.com/me/one/pull/5";
    auto r = a.fx.post("/api/github/open", "{\"url\":" + Json(url).dump() + "}");
    // The reply comes back without waiting for the opener, so the log is polled below.
    EXPECT_EQ(r.body, "{\"ok\":true}");
    std::string seen;
    // Polls until the log holds the address exactly once.
    EXPECT_TRUE(kstest::eventually([&] { return (seen = kstest::readFile(log)) == url + "\n"; })) << seen;
}

// ---------------------------------------------------------------- pr-comment

TEST_F(GithubTest, CommentRefusesIncompleteRequestsBeforeRunningGh) {
    FakeGh fake;
    usePath(fake.binDir());
    RepoApp a({"proj"});
    // An app with no repository, so a request that names none has nothing to fall back on.
    AppFixture bare;  // no repository at all
    const std::string head = std::string("\"head\":\"") + kHead + "\"";
    // A zero number, a number sent as text, a missing number, a short head, a head that starts
    // with "--", and a body that is not JSON. All must be refused the same way.
    const std::vector<std::string> bodies = {
        "{\"repo\":\"proj\",\"number\":0," + head + "}",
        "{\"repo\":\"proj\",\"number\":\"12\"," + head + "}",
        "{\"repo\":\"proj\"," + head + "}",
        "{\"repo\":\"proj\",\"number\":12,\"head\":\"abcdef\"}",
        "{\"repo\":\"proj\",\"number\":12,\"head\":\"--output=x\"}",
        "not json",
    };
    for (const std::string& b : bodies) {
        SCOPED_TRACE(b);
        auto r = a.fx.post("/api/github/pr-comment", b);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody("a pull request and its head commit are needed"));
    }
    auto r = bare.post("/api/github/pr-comment", "{\"number\":12," + head + "}");
    EXPECT_EQ(r.body, errorBody("a pull request and its head commit are needed"));
    // Nothing ran, not even the repo view that names the repository.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(GithubTest, CommentTravelsInAPrivateFileThatIsRemoved) {
    FakeGh fake;
    usePath(fake.binDir());
    RepoApp a({"proj"});
    fake.answer("repo view", "{\"nameWithOwner\":\"me/one\"}");
    fake.answer("api", "{\"id\":1,\"html_url\":\"https://github.com/me/one/pull/7#discussion_r1\"}\n");
    // Quotes, shell expansions and a line break must reach gh unchanged, because the text travels
    // in a file and not on the command line.
    const std::string text = "Don't \"quote\" me: $HOME `id` $(id)\nsecond line\n";
    Json body = Json::object();
    body.set("repo", "proj");
    // 7.9 is cut down to 7, as the api path below shows.
    body.set("number", 7.9);
    body.set("head", kHead);
    body.set("path", "src/my file.cpp");
    body.set("line", "12");  // text: counts as 0 and is passed on
    body.set("body", text);

    auto r = a.fx.post("/api/github/pr-comment", body.dump());
    EXPECT_EQ(r.body, "{\"ok\":true,\"url\":\"https://github.com/me/one/pull/7#discussion_r1\"}");
    // The fake records the file's contents and mode while gh runs. Mode 600 leaves the file
    // readable only by its owner.
    EXPECT_EQ(fake.body(), text);
    EXPECT_EQ(fake.bodyMode(), "600");
    const std::string file = fake.bodyPath();
    EXPECT_TRUE(ksutil::startsWith(file, scratch.at("tmp") + "/kestrova-pr-comment-")) << file;
    // The file name is the prefix followed by a fixed-length part of 12 + 3 characters.
    EXPECT_EQ(file.size(), (scratch.at("tmp") + "/kestrova-pr-comment-").size() + 12 + 3);
    std::vector<std::string> calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], a.roots[0] + "|[repo][view][--json][nameWithOwner]");
    // -F with body=@file makes gh read the text from the file, and line is sent as a number. The
    // -f arguments are sent as plain strings, and the path keeps its blank.
    EXPECT_EQ(calls[1], a.roots[0] + "|[api][repos/me/one/pulls/7/comments][-F][body=@" + file + "][-f][commit_id=" +
                            kHead + "][-f][path=src/my file.cpp][-F][line=0][-f][side=RIGHT]");
    // The file is removed after a success.
    EXPECT_TRUE(tempFiles().empty());

    // gh fails: its error comes back, and the file is gone too.
    fake.answer("api", "", 1, "HTTP 422: Validation Failed\n");
    r = a.fx.post("/api/github/pr-comment", body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("HTTP 422: Validation Failed"));
    EXPECT_TRUE(tempFiles().empty());

    // Silent failure of a text run.
    fake.answer("api", "", 2);
    // A failing exit with nothing on stderr gives "gh failed". The overview would say "gh exited
    // with code" instead.
    EXPECT_EQ(a.fx.post("/api/github/pr-comment", body.dump()).body, errorBody("gh failed"));

    // GitHub answers without an address.
    fake.answer("api", "not json");
    // An answer that is not JSON still counts as success, with an empty url.
    EXPECT_EQ(a.fx.post("/api/github/pr-comment", body.dump()).body, "{\"ok\":true,\"url\":\"\"}");
}

// A path no command line can carry is refused before anything runs; one
// too long for a command line says so; a long refusal of gh's comes back as
// its last part.
TEST_F(GithubTest, CommentPathsAndLongRefusals) {
    FakeGh fake;
    usePath(fake.binDir());
    RepoApp a({"proj"});
    fake.answer("repo view", "{\"nameWithOwner\":\"me/one\"}");
    fake.answer("api", "{\"html_url\":\"https://github.com/me/one/pull/7#r1\"}");
    // Builds an otherwise valid request around the given path.
    auto post = [&](const std::string& path) {
        Json body = Json::object();
        body.set("repo", "proj");
        body.set("number", 7);
        body.set("head", kHead);
        body.set("path", path);
        body.set("line", 1);
        body.set("body", "x");
        return a.fx.post("/api/github/pr-comment", body.dump());
    };

    // The (pointer, length) constructor keeps the NUL bytes: one in the middle, one alone, one at
    // the end.
    for (const std::string& path : {std::string("a\0b.txt", 7), std::string("\0", 1), std::string("ok.txt\0", 7)}) {
        SCOPED_TRACE(Json(path).dump());
        auto r = post(path);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody("a path may not hold a NUL byte"));
    }
    // The NUL check comes first: no gh run, and no temporary file.
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(tempFiles().empty());

    // A 200000-byte path cannot fit on a command line. gh api is never started, and the file made
    // for the text is still removed.
    auto r = post(std::string(200000, 'p'));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("could not run gh: the command line is too long"));
    for (const std::string& c : fake.argLines()) EXPECT_FALSE(ksutil::startsWith(c, "[api]")) << c.substr(0, 80);
    EXPECT_TRUE(tempFiles().empty());

    // gh explains at length: the reply keeps the end, from a line's start
    // (an error reply shows line breaks as blanks).
    std::string chatter;
    // About 200 KB of stderr, far more than kErrorTail.
    for (int i = 0; i < 20000; ++i) chatter += "detail " + std::to_string(i) + "\n";
    fake.answer("api", "", 1, chatter + "HTTP 422: Validation Failed (path is too long)\n");
    r = post(std::string(2000, 'p'));
    EXPECT_EQ(r.status, 400);
    const std::string error = parseJson(r)["error"].asString();
    // The kept error holds at most kErrorTail bytes, plus room for the "[...] " marker. It is cut
    // at a line start, so it begins with a whole "detail" line.
    EXPECT_LE(error.size(), ksgh::kErrorTail + 8);
    EXPECT_GT(error.size(), ksgh::kErrorTail / 2);
    EXPECT_TRUE(ksutil::startsWith(error, "[...] detail ")) << error.substr(0, 80);
    const std::string tail = "detail 19999 HTTP 422: Validation Failed (path is too long)";
    EXPECT_TRUE(error.size() > tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0)
        << error.substr(0, 80);

    // The path reaches gh as it is.
    fake.answer("api", "{\"html_url\":\"https://github.com/me/one/pull/7#r2\"}");
    // A quote, a dollar sign, a backtick, a tab and a backslash must all arrive as one unchanged
    // argument.
    const std::string odd = "d/it's \"odd\" $HOME `x`\t\\.txt";
    EXPECT_EQ(post(odd).body, "{\"ok\":true,\"url\":\"https://github.com/me/one/pull/7#r2\"}");
    EXPECT_NE(fake.calls().back().find("[-f][path=" + odd + "][-F]"), std::string::npos) << fake.calls().back();
}

TEST_F(GithubTest, CommentFailuresBeforeGh) {
    FakeGh fake;
    usePath(fake.binDir());
    RepoApp a({"proj"});
    // The request has no path and no line, yet it gets past checking and fails on the temporary
    // file.
    Json body = Json::object();
    body.set("repo", "proj");
    body.set("number", 7);
    body.set("head", kHead);
    body.set("body", "x");

    // No temporary folder to write in.
    fake.answer("repo view", "{\"nameWithOwner\":\"me/one\"}");
    // TMPDIR names a folder that does not exist, so the comment file cannot be made. This happens
    // after repo view has answered.
    env.set("TMPDIR", scratch.at("missing"));
    auto r = a.fx.post("/api/github/pr-comment", body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("could not write the comment to a temporary file"));
    // Without the file, gh api is never run.
    for (const std::string& c : fake.argLines()) EXPECT_FALSE(ksutil::startsWith(c, "[api]")) << c;
}

// When the repository behind the folder cannot be named, the reply says why:
// gh's own reason, its silence, its time limit or that it could not start.
TEST_F(GithubTest, CommentSaysWhyTheRepositoryIsUnknown) {
    struct Case {
        const char* name;
        std::string program;  // replaces the fake's script when not empty
        bool hang;            // repo view never answers
        std::string out, err;
        int code;
        // Appended to the fixed sentence; an empty string means the sentence stands alone.
        std::string why;  // after the sentence, "{gh}" standing for the program
    };
    // gh's stderr, its exit code, a hang (5 s) and a start failure each add their own reason after
    // a colon. An answer with no name adds nothing.
    const std::vector<Case> cases = {
        {"gh's own reason", "", false, "", "no git remotes found\n", 1, ": no git remotes found"},
        {"a silent failure", "", false, "", "", 1, ": gh exited with code 1"},
        {"an answer without the name", "", false, "{}", "", 0, ""},
        {"no answer in time", "", true, "", "", 0, ": gh repo view timed out after 5 s"},
        {"gh cannot start", "#!/nonexistent/interp\n", false, "", "", 0,
         ": could not run gh: {gh}: its interpreter /nonexistent/interp is missing"},
    };
    RepoApp a({"proj"});
    // 5000 ms matches the "5 s" in the hang case.
    const GhLimit limit(5000);
    const Json body = commentRequest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGh fake;
        usePath(fake.binDir(), &a.fx.app());
        if (!c.program.empty()) fake.replaceProgram(c.program);
        if (c.hang) {
            fake.hang("repo view");
        } else {
            fake.answer("repo view", c.out, c.code, c.err);
        }
        std::string why = c.why;
        const size_t at = why.find("{gh}");
        if (at != std::string::npos) why.replace(at, 4, fake.program());
        auto r = a.fx.post("/api/github/pr-comment", body.dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody("could not tell which GitHub repository this is" + why));
        for (const std::string& l : fake.argLines()) EXPECT_FALSE(ksutil::startsWith(l, "[api]")) << l;
        // The repository is named before the comment file is written, so no file is ever made.
        EXPECT_TRUE(fake.bodyPath().empty());
        EXPECT_TRUE(tempFiles().empty());
    }
}

// ---------------------------------------------------------------- pr-review

namespace {

// The fixed start of the review prompt. The title, "\nDIFF:\n" and the diff follow it.
const std::string kPrompt =
    "Review this pull request like a careful senior engineer. You may Read, Grep and Glob the repository for "
    "context. Comment only on real problems - bugs, missed cases, risky changes, missing updates elsewhere - "
    "never on style. At most 8 comments, each pinned to a line that exists on the new side of the diff.\n"
    "Reply with only JSON: {\"summary\": \"<two or three sentences>\", \"comments\": [{\"path\": \"<file path as "
    "in the diff>\", \"line\": <new-side line number>, \"body\": \"<the comment, plain text>\"}]}\n\nTITLE: ";

// A fake gh, a fake Claude that prints its answer, and one repository. Each test puts gh's folder
// on PATH after building this.
struct ReviewApp {
    FakeGh gh;
    FakeClaude claude{FakeClaude::Mode::Print};
    RepoApp a{{"proj"}};
    ReviewApp() {
        // The review runs the fake Claude instead of a configured command.
        a.fx.app().changeSettings([&](ksws::Config& c) { c.claudeCommand = claude.program(); });
        // The default pr view answer gives the head commit and the title that every review reply
        // carries.
        gh.answer("pr view", "{\"headRefOid\":\"" + std::string(kHead) + "\",\"title\":\"Fix the thing\"}\n");
    }
    kstest::HttpReply review(const std::string& body) { return a.fx.post("/api/github/pr-review", body); }
};

}  // namespace

TEST_F(GithubTest, ReviewRefusesBadInputBeforeRunningAnything) {
    ReviewApp r;
    usePath(r.gh.binDir());
    // A zero number, a number sent as text, a missing number and a negative number are all refused
    // the same way.
    for (const char* b : {"{\"repo\":\"proj\",\"number\":0}", "{\"repo\":\"proj\",\"number\":\"12\"}",
                          "{\"repo\":\"proj\"}", "{\"repo\":\"proj\",\"number\":-3}"}) {
        SCOPED_TRACE(b);
        auto reply = r.review(b);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody("no such pull request"));
    }
    AppFixture bare;
    // With no repository configured, a request without "repo" is also refused.
    EXPECT_EQ(bare.post("/api/github/pr-review", "{\"number\":3}").body, errorBody("no such pull request"));
    // The refusals above ran no gh and no Claude.
    EXPECT_TRUE(r.gh.calls().empty());
    EXPECT_EQ(r.claude.runCount(), 0);

    // A pull request gh cannot find: its error, and no diff is asked for.
    r.gh.answer("pr view", "", 1, "GraphQL: Could not resolve to a PullRequest with the number of 99.\n");
    auto reply = r.review("{\"repo\":\"proj\",\"number\":99}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, errorBody("GraphQL: Could not resolve to a PullRequest with the number of 99."));
    // The only run is pr view, asking for the head commit and the title.
    EXPECT_EQ(r.gh.argLines(), (std::vector<std::string>{"[pr][view][99][--json][headRefOid,title]"}));
    EXPECT_EQ(r.claude.runCount(), 0);
}

TEST_F(GithubTest, ReviewAsksClaudeAndKeepsUsableComments) {
    ReviewApp r;
    usePath(r.gh.binDir());
    const std::string diff = "diff --git a/x.cpp b/x.cpp\n+int x = 1;\n";
    r.gh.answer("pr diff", diff);
    // The JSON is picked out from the text around it. The kept comments are those with a non-empty
    // path and body and a numeric line of at least 1. A fractional line is cut, so 14.9 becomes
    // 14, and extra fields are dropped.
    r.claude.answer("DIFF:", "Here you go:\n{\"summary\":\"Looks risky.\",\"comments\":["
                             "{\"path\":\"x.cpp\",\"line\":1,\"body\":\"off by one\",\"extra\":true},"
                             "{\"path\":\"x.cpp\",\"line\":0,\"body\":\"zero\"},"
                             "{\"path\":\"x.cpp\",\"line\":\"5\",\"body\":\"text line\"},"
                             "{\"path\":\"\",\"line\":3,\"body\":\"no path\"},"
                             "{\"path\":\"x.cpp\",\"line\":3,\"body\":\"\"},"
                             "{\"path\":\"y.cpp\",\"line\":14.9,\"body\":\"cut\"}]}\nThanks!");
    // 12.7 becomes 12 in the gh arguments.
    auto reply = r.review("{\"repo\":\"proj\",\"number\":12.7}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"comments\":[{\"body\":\"off by one\",\"line\":1,\"path\":\"x.cpp\"},"
                          "{\"body\":\"cut\",\"line\":14,\"path\":\"y.cpp\"}],\"head\":\"" +
                              std::string(kHead) + "\",\"ok\":true,\"summary\":\"Looks risky.\",\"title\":\"Fix the thing\"}");
    // The prompt is the fixed text, then the title, then "\nDIFF:\n", then the diff exactly as gh
    // printed it.
    EXPECT_EQ(r.claude.prompt(), kPrompt + "Fix the thing\nDIFF:\n" + diff);
    // Claude runs in the repository's root, with --add-dir naming that root and no --model
    // argument.
    EXPECT_EQ(r.claude.cwd(), r.a.roots[0]);
    std::vector<std::string> args = r.claude.args();
    EXPECT_NE(std::find(args.begin(), args.end(), "--add-dir"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), r.a.roots[0]), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--model"), args.end());
    // gh runs pr view, then pr diff with --color never, both in the root.
    EXPECT_EQ(r.gh.calls(), (std::vector<std::string>{r.a.roots[0] + "|[pr][view][12][--json][headRefOid,title]",
                                                      r.a.roots[0] + "|[pr][diff][12][--color][never]"}));
}

TEST_F(GithubTest, ReviewAnswersWithoutJsonOrWithManyComments) {
    ReviewApp r;
    usePath(r.gh.binDir());
    r.gh.answer("pr diff", "+x\n");
    // An answer with no JSON still gives a 200 reply, with an empty summary and no comments.
    r.claude.answer("DIFF:", "I have nothing to say.");
    EXPECT_EQ(r.review("{\"repo\":\"proj\",\"number\":3}").body,
              "{\"comments\":[],\"head\":\"" + std::string(kHead) +
                  "\",\"ok\":true,\"summary\":\"\",\"title\":\"Fix the thing\"}");

    // Each scenario gets its own ReviewApp, so earlier answers do not carry over.
    ReviewApp many;
    usePath(many.gh.binDir());
    std::string comments;
    for (int i = 1; i <= 11; ++i)
        comments += std::string(i > 1 ? "," : "") + "{\"path\":\"a\",\"line\":" + std::to_string(i) + ",\"body\":\"b\"}";
    many.claude.answer("DIFF:", "{\"summary\":\"s\",\"comments\":[" + comments + "]}");
    // All 11 comments are kept, even though the prompt asks for at most 8.
    EXPECT_EQ(parseJson(many.review("{\"repo\":\"proj\",\"number\":3}"))["comments"].size(), 11u);

    // Claude fails: 500 with the run's error.
    ReviewApp failing;
    usePath(failing.gh.binDir());
    // Claude exiting with code 2 gives a 500 reply whose error is its trimmed stderr.
    failing.claude.answer("DIFF:", "", 2, "rate limited\n");
    auto reply = failing.review("{\"repo\":\"proj\",\"number\":3}");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(parseJson(reply)["error"].asString(), "rate limited");
}

TEST_F(GithubTest, ReviewCutsALongDiff) {
    ReviewApp r;
    usePath(r.gh.binDir());
    r.claude.answer("DIFF:", "{}");
    // A diff of exactly 120000 bytes goes into the prompt whole.
    const std::string whole(120000, 'a');
    r.gh.answer("pr diff", whole);
    r.review("{\"repo\":\"proj\",\"number\":3}");
    EXPECT_EQ(r.claude.prompt(), kPrompt + "Fix the thing\nDIFF:\n" + whole);

    r.gh.answer("pr diff", whole + "b");
    r.review("{\"repo\":\"proj\",\"number\":3}");
    // One byte more: the diff is cut to 120000 bytes, and a note line appears before "DIFF:".
    EXPECT_EQ(r.claude.prompt(), kPrompt + "Fix the thing\n(The diff was cut short.)\nDIFF:\n" + whole);
}
