// The commit message and the pre-commit review that Claude writes from the
// pending change: real repositories, a fake Claude program in print mode,
// requests over real HTTP.
#include "app_fixture.h"
#include "fake_claude.h"
#include "git.h"
#include "git_repo.h"
#include "startup.h"
#include "json.h"
#include "util.h"

#include <gtest/gtest.h>

#include <reply.h>

namespace {

using ksjson::Json;
using kstest::parseJson;
using kstest::FakeClaude;
using kstest::errorBody;
using kstest::kReadOnlyArgs;

// The message prompt opens with this text, then a "RECENT SUBJECTS:" block when the repository has
// commits, then "DIFF:\n" and the diff. The tests compare whole prompts byte for byte, so any
// change to this wording on the server side must be made here too.
const char* const kMessageHead =
    "Write the git commit message for the change below.\n"
    "First line: a summary under 70 characters, in the style of this project's recent subjects. Then, only if "
    "the change needs it, a blank line and a few short lines or bullets on what changed and why. Plain text only "
    "- no quotes, no markdown fences, no preamble.\n\n";

// This text comes after the review's first sentence, which changes when the diff is cut, and
// before "DIFF:\n".
const char* const kReviewTail =
    "Look for real problems: bugs, a mistake in logic, leftover debugging code, secrets or credentials, a "
    "comment or doc the change makes wrong, files that look committed by accident. You may Read, Grep and Glob "
    "the repository for context. Ignore style and taste.\n\n"
    "Reply in plain text, no markdown, at most three short sentences. If nothing important is wrong, start with "
    "\"Looks good.\" and say in a few words what the change does. Otherwise start with the most important "
    "problem, naming the file.\n\n";

// One repository as the root "proj", with the fake as the Claude program.
struct ClaudeGitApp {
    kstest::GitRepo repo;  // first: it isolates git's configuration
    FakeClaude fake{FakeClaude::Mode::Print};
    kstest::AppFixture fx;
    // withCommit goes to GitRepo. With false, the repository has no commits, which is the case
    // ANewRepositoryHasNoSubjects needs. The default repository's one commit shows up as the
    // subject "init" in the expected prompts.
    explicit ClaudeGitApp(bool withCommit = true) : repo(withCommit) {
        // The only root is "proj", and Claude is the fake program. With roots cleared, as in
        // WithoutARepositoryNothingRuns, the routes answer "no repository".
        fx.app().changeSettings([&](ksws::Config& c) {
            c.claudeCommand = fake.program();
            ksindex::Root root;
            root.name = "proj";
            root.path = repo.root();
            c.roots = {root};
        });
        buildRepos(fx.app());
    }
    // The everything form sends no repo field, only {"everything":true}. The other form names
    // "proj" and covers only what is staged.
    kstest::HttpReply message(bool everything) {
        return fx.post("/api/git/message", everything ? "{\"everything\":true}" : "{\"repo\":\"proj\"}");
    }
    kstest::HttpReply review(bool everything) {
        return fx.post("/api/git/review", everything ? "{\"everything\":true}" : "{\"repo\":\"proj\"}");
    }
    // Reads the pending diff through ksgit with the same cap the server uses, so tests can rebuild
    // the exact prompt the fake should have received. If the read fails, the expectation fails and
    // the returned text may be empty.
    std::string diff(bool everything) {
        std::string d, error;
        EXPECT_TRUE(ksgit::pendingDiff(repo.root(), everything, ksgit::kGitOutputCap, d, error)) << error;
        return d;
    }
};

}  // namespace

// ---------------------------------------------------------------- /api/git/message

TEST(GitMessageRoute, PromptOfRecentSubjectsAndTheStagedDiff) {
    ClaudeGitApp g;
    // A second commit, so the subjects list runs newest first: "Second subject", then "init".
    g.repo.git("commit -q --allow-empty -m 'Second subject'");
    g.repo.write("README", "hello\nworld\n");
    g.repo.git("add README");
    // This file is left untracked; a staged-only message must leave it out of the diff.
    g.repo.write("unstaged.txt", "not part of it\n");
    // The answer is wrapped in a fenced block, and the reply below shows the fence lines and the
    // final line end removed.
    g.fake.answer("Write the git commit message", "```text\nSay hello to the world\n\nMore words.\n```\n");

    kstest::HttpReply r = g.message(false);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"message\":\"Say hello to the world\\n\\nMore words.\",\"ok\":true}");
    EXPECT_EQ(g.fake.prompt(), std::string(kMessageHead) + "RECENT SUBJECTS:\n  Second subject\n  init\n\nDIFF:\n" +
                                   g.diff(false));
    // Read-only, no added folder, no model; in the repository.
    EXPECT_EQ(g.fake.args(), kReadOnlyArgs);
    EXPECT_EQ(g.fake.cwd(), g.repo.root());
}

TEST(GitMessageRoute, EightSubjectsAtMostAndTheDiffCut) {
    ClaudeGitApp g;
    // Nine commits on top of "init" make ten subjects, but only the newest eight, "subject 9" down
    // to "subject 2", reach the prompt.
    for (int i = 1; i <= 9; ++i) g.repo.git("commit -q --allow-empty -m 'subject " + std::to_string(i) + "'");
    // A 70000-character line pushes the staged diff past 60000 bytes, the most the message prompt
    // takes.
    g.repo.write("big.txt", std::string(70000, 'x') + "\n");
    g.repo.git("add big.txt");
    // Every prompt contains "DIFF:", so this answer fits whatever is asked.
    g.fake.answer("DIFF:", "Add big file");
    EXPECT_EQ(parseJson(g.message(false))["message"].asString(), "Add big file");

    std::string subjects;
    for (int i = 9; i >= 2; --i) subjects += "  subject " + std::to_string(i) + "\n";
    const std::string diff = g.diff(false);
    ASSERT_GT(diff.size(), 60000u);
    EXPECT_EQ(g.fake.prompt(),
              std::string(kMessageHead) + "RECENT SUBJECTS:\n" + subjects + "\nDIFF:\n" + diff.substr(0, 60000));
}

TEST(GitMessageRoute, ANewRepositoryHasNoSubjects) {
    ClaudeGitApp g(false);
    g.repo.write("first.txt", "one\n");
    g.repo.git("add first.txt");
    g.fake.answer("DIFF:", "First commit");
    EXPECT_EQ(parseJson(g.message(false))["message"].asString(), "First commit");
    // With no commits there is no subjects block at all; the prompt goes straight from the head to
    // "DIFF:".
    EXPECT_EQ(g.fake.prompt(), std::string(kMessageHead) + "DIFF:\n" + g.diff(false));
    // Everything, before the first commit: the diff of the whole tree.
    g.repo.write("first.txt", "one\ntwo\n");
    EXPECT_EQ(parseJson(g.message(true))["message"].asString(), "First commit");
    EXPECT_NE(g.fake.prompt().find("+two"), std::string::npos);
}

TEST(GitMessageRoute, FencesAroundTheAnswerAreRemoved) {
    ClaudeGitApp g;
    struct Case {
        const char* answer;
        const char* message;
    } cases[] = {
        {"```text\nAdd a thing\n```", "Add a thing"},
        {"```", ""},
        {"```no line end", ""},
        {"```\n  Indented\n```\n", "Indented"},
        {"```\nuses ``` inside\n```", "uses ``` inside"},
        {"Plain ``` answer", "Plain ``` answer"},
        {"  Blank around  \n", "Blank around"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case gets a distinct marker, so README really changes and is staged again, and the
        // fake's answer is tied to this case alone.
        const std::string marker = "case-" + std::to_string(n++) + "-marker";
        g.repo.write("README", marker + "\n");
        g.repo.git("add README");
        g.fake.answer(marker, c.answer);
        kstest::HttpReply r = g.message(false);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(parseJson(r)["message"].asString(), c.message);
    }
}

// ---------------------------------------------------------------- /api/git/review

TEST(GitReviewRoute, PromptCommandLineAndAnswer) {
    ClaudeGitApp g;
    g.repo.write("README", "hello\npassword=hunter2\n");
    g.repo.git("add README");
    // Blank lines and spaces around the answer are trimmed from the review.
    g.fake.answer("reviewing a change", "\n  README: a password is committed.  \n");

    kstest::HttpReply r = g.review(false);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true,\"review\":\"README: a password is committed.\",\"truncated\":false}");
    EXPECT_EQ(g.fake.prompt(), "You are reviewing a change just before it is committed. The diff is below.\n" +
                                   std::string(kReviewTail) + "DIFF:\n" + g.diff(false));
    // The review run gets the repository as an added folder; the message run does not.
    std::vector<std::string> args = kReadOnlyArgs;
    args.push_back("--add-dir");
    args.push_back(g.repo.root());
    EXPECT_EQ(g.fake.args(), args);
    EXPECT_EQ(g.fake.cwd(), g.repo.root());

    // Everything with only untracked files: the new-files list alone.
    g.repo.git("reset -q");
    // Writing "hello\n" puts README back to its committed content, so the only change left is the
    // untracked file.
    g.repo.write("README", "hello\n");
    g.repo.write("new file.txt", "x\n");
    ASSERT_EQ(g.review(true).status, 200);
    // Untracked files are listed by name, not by content, after a blank line.
    EXPECT_EQ(g.diff(true), "\n# New files, not shown above:\n#   new file.txt\n");
    const std::string tail = "\nDIFF:\n\n# New files, not shown above:\n#   new file.txt\n";
    const std::string prompt = g.fake.prompt();
    ASSERT_GT(prompt.size(), tail.size());
    EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
}

TEST(GitReviewRoute, ADiffLongerThanTheCapIsCutAndSaysSo) {
    ClaudeGitApp g;
    g.fake.answer("reviewing a change", "Looks good. Adds a file.");
    // One added line of n characters: the diff grows by one byte per character.
    auto stageLine = [&](size_t n) {
        g.repo.write("long.txt", std::string(n, 'y') + "\n");
        g.repo.git("add long.txt");
        return g.diff(false).size();
    };
    const size_t base = stageLine(1000);
    // Picks n so the diff is exactly 120000 bytes. For example, with base 1100, n is 1000 + 120000
    // - 1100 = 119900, and the diff is 1100 + 118900 = 120000. At exactly the cap, nothing is
    // marked as truncated.
    ASSERT_EQ(stageLine(1000 + 120000 - base), 120000u);
    Json exact = parseJson(g.review(false));
    EXPECT_FALSE(exact["truncated"].boolean);
    EXPECT_EQ(exact["review"].asString(), "Looks good. Adds a file.");
    EXPECT_NE(g.fake.prompt().find("The diff is below.\n"), std::string::npos);

    // One byte more than the cap: the first sentence of the prompt changes and the diff is cut to
    // 120000 bytes.
    ASSERT_EQ(stageLine(1000 + 120001 - base), 120001u);
    const std::string diff = g.diff(false);
    Json over = parseJson(g.review(false));
    EXPECT_TRUE(over["truncated"].boolean);
    EXPECT_EQ(g.fake.prompt(),
              "You are reviewing a change just before it is committed. The diff is below (cut short - it was too "
              "long to include whole).\n" +
                  std::string(kReviewTail) + "DIFF:\n" + diff.substr(0, 120000));
}

// ---------------------------------------------------------------- failures

TEST(GitClaudeRoutes, NothingToDescribeOrReview) {
    ClaudeGitApp g;
    g.repo.write("README", "changed but not staged\n");
    // With only an unstaged change, each route gives its own wording for having nothing staged.
    EXPECT_EQ(g.message(false).body, errorBody("there is nothing to describe"));
    EXPECT_EQ(g.review(false).body, errorBody("nothing is staged"));
    // Restoring README leaves a clean tree, so even the everything form finds nothing.
    g.repo.git("checkout -q -- README");
    EXPECT_EQ(g.message(true).body, errorBody("there is nothing to describe"));
    EXPECT_EQ(g.review(true).body, errorBody("there are no changes to review"));
    // "everything" counts only as a JSON boolean.
    g.repo.write("README", "changed\n");
    // A number or a string for "everything" counts as false, so the request falls back to the
    // staged-only error.
    EXPECT_EQ(g.fx.post("/api/git/review", "{\"everything\":1}").body, errorBody("nothing is staged"));
    EXPECT_EQ(g.fx.post("/api/git/review", "{\"everything\":\"true\"}").body, errorBody("nothing is staged"));
    // Each of these requests fails before Claude is run.
    EXPECT_EQ(g.fake.runCount(), 0);
}

TEST(GitClaudeRoutes, WithoutARepositoryNothingRuns) {
    // No GitRepo member here to isolate git's configuration, so it is done by hand.
    kstest::isolateGitConfig();
    FakeClaude fake(FakeClaude::Mode::Print);
    kstest::AppFixture fx;
    fx.app().changeSettings([&](ksws::Config& c) {
        c.claudeCommand = fake.program();
        c.roots.clear();
    });
    buildRepos(fx.app());
    for (const char* route : {"/api/git/message", "/api/git/review"}) {
        SCOPED_TRACE(route);
        kstest::HttpReply r = fx.post(route, "{\"everything\":true}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody("no repository"));
    }
    EXPECT_EQ(fake.runCount(), 0);
}

TEST(GitClaudeRoutes, ClaudeFailures) {
    ClaudeGitApp g;
    struct Case {
        const char* name;
        std::string out, err;
        int code;
        std::string message, review;
    } cases[] = {
        // The error reply writes a line end as a blank.
        {"error output", "partial", "boom\n", 2, "boom", "boom "},
        {"output only", "  only out\n", "", 3, "only out", "  only out "},
        {"nothing at all", "", "", 4, "Claude could not answer", "Claude could not review this"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = "failure-" + std::to_string(n++);
        g.repo.write("README", marker + "\n");
        g.repo.git("add README");
        // The fake prints c.out and c.err and exits with c.code, but only for prompts that contain
        // this marker.
        g.fake.answer(marker, c.out, c.code, c.err);
        kstest::HttpReply m = g.message(false);
        EXPECT_EQ(m.status, 500);
        EXPECT_EQ(m.body, errorBody(c.message));
        kstest::HttpReply r = g.review(false);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, errorBody(c.review));
    }

    // A program that is not there: the shell says so, in its one line
    // without the line end.
    g.fx.app().changeSettings([&](ksws::Config& c) { c.claudeCommand = g.fake.dir().at("no such claude"); });
    for (const char* route : {"/api/git/message", "/api/git/review"}) {
        SCOPED_TRACE(route);
        kstest::HttpReply r = g.fx.post(route, "{}");
        EXPECT_EQ(r.status, 500);
        const std::string error = parseJson(r)["error"].asString();
        // Only the end of the error is checked, because the shell's own words and the full path
        // come before it.
        const std::string end = "no such claude: not found";
        ASSERT_GE(error.size(), end.size()) << r.body;
        EXPECT_EQ(error.substr(error.size() - end.size()), end) << r.body;
    }
}

TEST(GitClaudeRoutes, ADiffGitCannotReadIsGitsError) {
    ClaudeGitApp g;
    // HEAD names a branch whose ref is garbage: a broken repository, not a
    // new one, so every diff against HEAD fails.
    g.repo.write(".git/refs/heads/main", "zzzz\n");
    g.repo.write("README", "changed\n");
    for (const char* route : {"/api/git/message", "/api/git/review"}) {
        SCOPED_TRACE(route);
        kstest::HttpReply r = g.fx.post(route, "{\"everything\":true}");
        // A diff git cannot make is a 400 that carries git's own error, trimmed, not a Claude
        // failure; the fake never runs.
        EXPECT_EQ(r.status, 400);
        std::string error = parseJson(r)["error"].asString();
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error, ksutil::trim(error));
    }
    EXPECT_EQ(g.fake.runCount(), 0);
}
