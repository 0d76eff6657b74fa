// Code edit, find, file notes and the codebase map through HTTP against a
// fake Claude program in print mode; the notes' diff comes from real git.
#include "app.h"
#include "claude_run.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <reply.h>

#include <app_fixture.h>
#include <fake_claude.h>
#include <temp_home.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::TempDir;
using kstest::errorBody;
using kstest::object;
using kstest::kReadOnlyArgs;
using kstest::useFake;

namespace {

// Takes its list by value and returns the read-only arguments with that list appended.
std::vector<std::string> readOnlyWith(std::vector<std::string> more) {
    std::vector<std::string> out = kReadOnlyArgs;
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// Parses every reply body as JSON, error replies included, and hands the status back through the
// reference.
ksjson::Json post(AppFixture& fx, const std::string& path, const ksjson::Json& body, int& status) {
    auto r = fx.post(path, body.dump());
    status = r.status;
    return ksjson::Json::parse(r.body);
}

// The roots, with the repositories behind them listed as start-up lists them.
void useFakeWithRepos(AppFixture& fx, const FakeClaude& fake, std::vector<ksindex::Root> roots) {
    // buildRepos runs after useFake, so it lists the repositories of the roots just set.
    useFake(fx, fake, std::move(roots));
    buildRepos(fx.app());
}

// The fixed rules that close every edit prompt, after the code and the two line ends that follow
// it.
const char* const kEditRules =
    "Reply with the rewritten code ONLY. Keep the original indentation style and the surrounding conventions. "
    "No explanation, no commentary, no markdown fences. If the instruction cannot be applied, reply with the "
    "code exactly as given.\n";

}  // namespace

// ------------------------------------------------------------------ edit

TEST(ClaudeEdit, PromptAndResult) {
    // The instruction is trimmed, the language comes from the .lua end of the path, and FILE and
    // SURROUNDING CODE appear because a path and a context were sent. The code goes in as sent
    // with two line ends after it, so "  x = 1\n" ends in three. The answer comes back untouched,
    // fences and all, and the run starts in the root that the path names.
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir first, second;
    useFake(fx, fake, {{"proj", first.path()}, {"other", second.path()}});
    // Fences and the trailing line end reach the interface as written.
    fake.answer("INSTRUCTION: add a guard", "```lua\nif x then return end\n```\n");

    int status = 0;
    ksjson::Json reply = post(fx, "/api/agent/edit",
                              object({{"instruction", " \tadd a guard\n"},
                                   {"code", "  x = 1\n"},
                                   {"path", "proj/a.lua"},
                                   {"context", "local y = 2"}}),
                              status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply.dump(), "{\"ok\":true,\"result\":\"```lua\\nif x then return end\\n```\\n\"}");
    EXPECT_EQ(fake.prompt(),
              std::string("Rewrite the code below according to the instruction.\n\n"
                          "INSTRUCTION: add a guard\n\n"
                          "LANGUAGE: lua\n"
                          "FILE: proj/a.lua\n"
                          "\nSURROUNDING CODE, for context only - do not repeat it:\nlocal y = 2\n"
                          "\nCODE:\n  x = 1\n\n\n") +
                  kEditRules);
    EXPECT_EQ(fake.args(), kReadOnlyArgs);
    EXPECT_EQ(fake.cwd(), first.path());

    // Without a path the language field is used and the FILE and SURROUNDING CODE parts are left
    // out; an answer without a line end gains none.
    fake.answer("INSTRUCTION: rename", "def g(): pass");
    reply = post(fx, "/api/agent/edit", object({{"instruction", "rename"}, {"code", "def f(): pass"}, {"language", "python"}}),
                 status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["result"].asString(), "def g(): pass");
    EXPECT_EQ(fake.prompt(), std::string("Rewrite the code below according to the instruction.\n\n"
                                         "INSTRUCTION: rename\n\nLANGUAGE: python\n"
                                         "\nCODE:\ndef f(): pass\n\n") +
                                 kEditRules);
}

// Blank instructions and missing or non-text code are refused before any run. In the three
// failures the edit route trims nothing: leading blanks stay and the final line end comes back as
// one blank, so "it broke\n" gives "it broke ". With stderr empty, stdout is used; with both
// empty, the fixed message.
TEST(ClaudeEdit, Refusals) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake, {});
    fake.answer("silent failure", "", 1);
    fake.answer("loud failure", "ignored\n", 2, "it broke\n");
    fake.answer("blank failure", "  the output\n", 1, "");
    struct Case {
        ksjson::Json body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {object({{"instruction", " \r\n\t"}, {"code", "x"}}), 400, "nothing to do - describe the change"},
        {object({{"instruction", "do it"}}), 400, "nothing selected to rewrite"},
        {object({{"instruction", "do it"}, {"code", 5}}), 400, "nothing selected to rewrite"},
        {object({{"instruction", "silent failure"}, {"code", "x"}}), 500, "the edit failed"},
        {object({{"instruction", "loud failure"}, {"code", "x"}}), 500, "it broke "},
        {object({{"instruction", "blank failure"}, {"code", "x"}}), 500, "  the output "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto r = fx.post("/api/agent/edit", c.body.dump());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, errorBody(c.error));
    }
    EXPECT_EQ(fake.runCount(), 3);  // the refused requests started nothing
}

// With the edit limit at three seconds, the hanging fake's partial output "so far" becomes the
// error, and no child process outlives the reply.
TEST(ClaudeEdit, TimeLimit) {
    AppFixture fx;
    RequestLimits limits = fx.app().claudeLimits.get();
    limits.editMs = 3000;
    fx.app().claudeLimits.set(limits);
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake, {});
    fake.hangOn("INSTRUCTION: slow", "so far");
    auto r = fx.post("/api/agent/edit", object({{"instruction", "slow"}, {"code", "x"}}).dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("so far"));
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

// ------------------------------------------------------------------ find

TEST(ClaudeFind, HitsFromTheAnswer) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir a, b;
    const std::string A = a.path(), B = b.path();
    useFake(fx, fake, {{"proj", A}, {"other", B}});
    // Thirteen lines, seven of them usable. A path becomes the root name plus the rest, so
    // A/src/x.c gives proj/src/x.c, and a relative path is read against the first root. Lines with
    // no number, non-digits, nothing before the colon, a number too large, or a path outside every
    // root or climbing out of one are dropped. A leading backtick or quote is cut but a closing
    // quote stays, leading zeros are read away, and a missing reason becomes an empty one.
    const std::string answer = "`" + A + "/src/x.c:12 | the parser\n" +   // leading backtick dropped
                               "\"" + B + "/y.c\":3 | quoted\n" +          // closing quote stays
                               "src/rel.c:7 | relative to the first root\n" +
                               "../outside.c:1 | leaves the root\n" +
                               "/etc/passwd:1 | outside every root\n" +
                               A + "/nonum.c | no line number\n" +
                               A + "/word.c:abc | not digits\n" +
                               ":5 | colon at the start\n" +
                               A + "/huge.c:99999999999999999999 | no such line\n" +
                               "   " + A + "/nobar.c:9   \n" +
                               A + "/d.c:4 |  d  \n" +
                               A + "/e.c:0005 | leading zeros\n" +
                               A + "/f.c:6 | a seventh hit\n";
    fake.answer("QUESTION: where is the parser", answer);

    int status = 0;
    ksjson::Json reply =
        post(fx, "/api/agent/find", object({{"question", " where is the parser "}, {"path", "proj/src"}}), status);
    EXPECT_EQ(status, 200);
    struct Hit {
        int line;
        std::string path, reason;
    };
    const std::vector<Hit> expected = {
        {12, "proj/src/x.c", "the parser"},      {3, "other/y.c\"", "quoted"},
        {7, "proj/src/rel.c", "relative to the first root"}, {9, "proj/nobar.c", ""},
        {4, "proj/d.c", "d"},                    {5, "proj/e.c", "leading zeros"},
    };
    // Six hits from seven usable lines: the seventh, f.c, is dropped, keeping the at most six the
    // prompt asks for.
    ASSERT_EQ(reply["hits"].size(), expected.size()) << reply.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const ksjson::Json& hit = reply["hits"][i];
        EXPECT_EQ(hit.dump(), object({{"line", expected[i].line}, {"path", expected[i].path}, {"reason", expected[i].reason}}).dump());
    }
    // The run starts in the first root, every root is added with --add-dir in order, and the sent
    // path proj/src is named as A/src under LOOKING AT.
    EXPECT_EQ(fake.cwd(), A);
    EXPECT_EQ(fake.args(), readOnlyWith({"--add-dir", A, "--add-dir", B}));
    EXPECT_EQ(fake.prompt(),
              "Find where something is in this codebase. Use Grep, Glob and Read to look; do not guess.\n\n"
              "QUESTION: where is the parser\n"
              "THE USER IS LOOKING AT: " + A + "/src\n"
              "WORKSPACE FOLDERS:\n  " + A + "\n  " + B + "\n"
              "\nReply with between 1 and 6 lines and nothing else, most relevant first, each exactly in this form:\n"
              "ABSOLUTE_PATH:LINE_NUMBER | what is there, in under ten words\n"
              "Use forward slashes. No introduction, no markdown, no other text. If nothing fits, reply with the "
              "single word NONE.\n");

    // NONE gives no hits; a path outside the workspace sends no LOOKING AT.
    fake.answer("QUESTION: nothing", "NONE\n");
    reply = post(fx, "/api/agent/find", object({{"question", "nothing"}, {"path", "nope/x.c"}}), status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply.dump(), "{\"hits\":[],\"ok\":true}");
    EXPECT_EQ(fake.prompt().find("THE USER IS LOOKING AT"), std::string::npos);
}

// With no roots even a good question is refused. useFake can be called again to set a root, after
// which a blank question is refused without a run. A failure returns its stderr as the error, or
// the fixed message when both outputs are empty.
TEST(ClaudeFind, Refusals) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir a;
    useFake(fx, fake, {});
    auto r = fx.post("/api/agent/find", object({{"question", "where"}}).dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("open a folder first"));

    useFake(fx, fake, {{"proj", a.path()}});
    r = fx.post("/api/agent/find", object({{"question", "  \n"}}).dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("nothing to look for"));
    EXPECT_EQ(fake.runCount(), 0);

    fake.answer("QUESTION: fail", "", 1, "");
    r = fx.post("/api/agent/find", object({{"question", "fail"}}).dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("Claude could not answer"));
    fake.answer("QUESTION: err", "", 1, "no credit left");
    r = fx.post("/api/agent/find", object({{"question", "err"}}).dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("no credit left"));
}

// A program that cannot be started: the shell's one line says so, without
// the line end that a failure's own output keeps.
TEST(ClaudeEditAndFind, StartErrorHasNoTrailingBlank) {
    // The command lies under a folder that does not exist, so the shell cannot start it and the
    // fake never runs. The error must name the path and end exactly in "claude: not found"; a
    // final blank or line end would fail the comparison of the last bytes.
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir a;
    useFake(fx, fake, {{"proj", a.path()}});
    const std::string missing = a.path() + "/no such dir/claude";
    fx.app().changeSettings([&](ksws::Config& c) { c.claudeCommand = missing; });
    struct Case {
        const char* route;
        ksjson::Json body;
    } cases[] = {
        {"/api/agent/edit", object({{"instruction", "rename"}, {"code", "x = 1"}})},
        {"/api/agent/find", object({{"question", "where"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        auto r = fx.post(c.route, c.body.dump());
        EXPECT_EQ(r.status, 500);
        const std::string error = ksjson::Json::parse(r.body)["error"].asString();
        EXPECT_NE(error.find(missing), std::string::npos) << error;
        const std::string end = "claude: not found";
        ASSERT_GE(error.size(), end.size());
        EXPECT_EQ(error.substr(error.size() - end.size()), end) << "[" << error << "]";
    }
    EXPECT_EQ(fake.runCount(), 0);
}

// ------------------------------------------------------------------ notes

namespace {

// Opens every notes prompt; the diff part, when there is one, follows it.
const char* const kNotesIntro =
    "You are pair-programming. Read this file and point out at most 4 things genuinely worth a second look: a "
    "likely bug, a missed edge case, a leftover debug line, an error that is swallowed. Not style, not naming, "
    "not praise. If nothing is worth saying, return an empty array.\n";
// Closes the instructions and starts the file part; the path, a colon and the numbered lines
// follow "FILE ".
const char* const kNotesReply =
    "Reply with only a JSON array, each item {\"line\": <line number>, \"kind\": \"bug\"|\"edge\"|\"cleanup\", "
    "\"note\": \"<one sentence>\"}.\n\nFILE ";

// A root folder holding a git repository with one commit, HOME in a
// temporary folder.
struct NotesRepo {
    // Members start in declaration order: dir first, then HOME inside it, then repo; the later two
    // use dir, so it must stay first.
    TempDir dir;
    kstest::EnvGuard home{"HOME", dir.mkdir("home").c_str()};
    std::string repo = dir.mkdir("repo");
    // a.c and same.c are both committed, so later edits show against HEAD.
    NotesRepo() {
        dir.write("repo/a.c", "int a;\nint b;\nint c;\n");
        dir.write("repo/same.c", "same\n");
        git("init -q && git config user.name Tester && git config user.email t@example.com && git add -A && "
            "git commit -qm first");
    }
    // An ASSERT in a helper ends only the helper, not the test that called it.
    void git(const std::string& args) const { ASSERT_EQ(kstest::sh("cd '" + repo + "' && git " + args), 0); }
    // Uncoloured, two lines of context, against HEAD: the prompt checks compare the server's diff
    // with this text byte for byte.
    std::string diffOf(const std::string& file) const {
        return kstest::shOut("cd '" + repo + "' && git diff --no-color -U2 HEAD -- " + file);
    }
};

}  // namespace

TEST(ClaudeNotes, PromptWithTheDiffAndNotesFromTheAnswer) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    NotesRepo r;
    useFakeWithRepos(fx, fake, {{"proj", r.repo}});
    r.dir.write("repo/a.c", "int a;\nint b = 1 / 0;\nint c;\n");
    const std::string diff = r.diffOf("a.c");
    ASSERT_NE(diff.find("+int b = 1 / 0;"), std::string::npos);

    fake.answer("FILE proj/a.c:", R"(Here you go: [
        {"line": 3, "kind": "bug", "note": "  off by one  "},
        {"line": 0, "kind": "bug", "note": "line zero"},
        {"line": -2, "note": "negative"},
        {"kind": "bug", "note": "no line"},
        {"line": "4", "note": "line as text"},
        {"line": 5, "kind": "bug", "note": "   "},
        {"line": 5, "kind": "bug"},
        {"line": 1e300, "note": "huge"},
        {"line": -1e300, "note": "hugely negative"},
        {"line": 2147483648, "note": "beyond any file"},
        {"line": 0.9, "note": "cut to zero"},
        {"line": 7.8, "kind": "style", "note": "a kind of its own"},
        {"line": 2, "note": "no kind"},
        {"line": 9, "kind": 5, "note": "kind not a text"},
        {"line": 10, "kind": "cleanup", "note": "a fifth good one"}
    ] and that is all.)");

    int status = 0;
    ksjson::Json reply = post(fx, "/api/agent/notes", object({{"path", "proj/a.c"}}), status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply.dump(),
              "{\"notes\":[{\"kind\":\"bug\",\"line\":3,\"note\":\"off by one\"},"
              "{\"kind\":\"style\",\"line\":7,\"note\":\"a kind of its own\"},"
              "{\"kind\":\"edge\",\"line\":2,\"note\":\"no kind\"},"
              "{\"kind\":\"edge\",\"line\":9,\"note\":\"kind not a text\"}],\"ok\":true}");
    // The numbered listing gives the empty piece after the last line end its own number, so a
    // three-line file ends in "4: ".
    EXPECT_EQ(fake.prompt(), std::string(kNotesIntro) + "Focus on the lines this diff changed:\n" + diff + "\n" +
                                 kNotesReply + "proj/a.c:\n1: int a;\n2: int b = 1 / 0;\n3: int c;\n4: \n");
    // Notes run with the read-only arguments plus a fixed --model, in the file's folder, here the
    // repository root.
    EXPECT_EQ(fake.args(), readOnlyWith({"--model", "haiku"}));
    EXPECT_EQ(fake.cwd(), r.repo);
}

// None of these files gets a Focus part: same.c is unchanged, plain lies in no repository, and
// fresh has no commit to diff against. An answer with no JSON array gives no notes and still 200.
// The run starts in the file's own folder, such as plain/sub; the listing keeps the carriage
// return, and an empty file is listed as "1: ".
TEST(ClaudeNotes, WithoutADiff) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    NotesRepo r;
    TempDir plain;  // no repository above a temporary folder
    plain.write("sub/p.txt", "a\r\nb\n");
    plain.write("empty.txt", "");
    TempDir fresh;  // a repository without a first commit: git diff HEAD fails
    fresh.write("n.txt", "new\n");
    ASSERT_EQ(kstest::sh("git init -q '" + fresh.path() + "'"), 0);
    useFakeWithRepos(fx, fake, {{"proj", r.repo}, {"plain", plain.path()}, {"fresh", fresh.path()}});
    fake.answer("FILE ", "no JSON here");
    struct Case {
        const char* path;
        std::string listing;
        std::string cwd;
    };
    const std::vector<Case> cases = {
        {"proj/same.c", "1: same\n2: \n", r.repo},         // unchanged against HEAD
        {"plain/sub/p.txt", "1: a\r\n2: b\n3: \n", plain.at("sub")},  // outside any repository
        {"plain/empty.txt", "1: \n", plain.path()},
        {"fresh/n.txt", "1: new\n2: \n", fresh.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int status = 0;
        ksjson::Json reply = post(fx, "/api/agent/notes", object({{"path", c.path}}), status);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(reply.dump(), "{\"notes\":[],\"ok\":true}");
        EXPECT_EQ(fake.prompt(), std::string(kNotesIntro) + kNotesReply + c.path + ":\n" + c.listing);
        EXPECT_EQ(fake.cwd(), c.cwd);
    }
}

// A repository the git panel does not list (one nested inside a root, as an
// unpacked archive or a vendored checkout is, or one behind a root added
// after start-up) may name programs in its configuration: git never runs
// there, so its files have no pending diff.
TEST(ClaudeNotes, NoDiffFromARepositoryTheGitPanelDoesNotList) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    NotesRepo r;
    TempDir later;
    const std::string marker = r.dir.at("fsmonitor-ran");
    const std::string hook = r.dir.write("fsmonitor", "#!/bin/sh\ntouch '" + marker + "'\n");
    const std::string nested = r.dir.mkdir("repo/vendor/lib");
    // Each repository commits x.c as old, then sets core.fsmonitor to a hook that touches the
    // marker and changes x.c, so any git diff run there would start the hook.
    for (const std::string& folder : {nested, later.path()}) {
        ASSERT_EQ(kstest::sh("cd '" + folder +
                             "' && git init -q && git config user.name T && git config user.email t@example.com"
                             " && printf 'old\\n' > x.c && git add -A && git commit -qm first"
                             " && git config core.fsmonitor '" + hook + "' && printf 'new\\n' > x.c && chmod +x '" +
                             hook + "'"),
                  0);
    }
    useFakeWithRepos(fx, fake, {{"proj", r.repo}});
    // This root is added after buildRepos has run, so no repository is listed for it.
    fx.app().changeSettings([&](ksws::Config& c) { c.roots.push_back({"later", later.path()}); });
    fake.answer("FILE ", "[]");

    for (const char* path : {"proj/vendor/lib/x.c", "later/x.c"}) {
        SCOPED_TRACE(path);
        int status = 0;
        post(fx, "/api/agent/notes", object({{"path", path}}), status);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(fake.prompt(), std::string(kNotesIntro) + kNotesReply + path + ":\n1: new\n2: \n");
        EXPECT_FALSE(kstest::sh("test -e '" + marker + "'") == 0);
    }
    // The hook is live: git run there by hand does start it.
    ASSERT_EQ(kstest::sh("cd '" + nested + "' && git diff --no-color -U2 HEAD -- x.c >/dev/null"), 0);
    // The marker exists now, so its absence above came from git not running, not from a hook that
    // never works.
    EXPECT_EQ(kstest::sh("test -e '" + marker + "'"), 0);
}

TEST(ClaudeNotes, SizeLimitsListingAndDiffCut) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    NotesRepo r;
    useFakeWithRepos(fx, fake, {{"proj", r.repo}});
    fake.answer("FILE ", "[]");

    // 2000 lines: only 1 to 1500 are sent.
    std::string lines;
    for (int i = 1; i <= 2000; ++i) lines += "line" + std::to_string(i) + "\n";
    r.dir.write("repo/long.txt", lines);
    int status = 0;
    post(fx, "/api/agent/notes", object({{"path", "proj/long.txt"}}), status);
    EXPECT_EQ(status, 200);
    const std::string prompt = fake.prompt();
    EXPECT_NE(prompt.find("\n1: line1\n2: line2\n"), std::string::npos);
    // rfind finds the last copy; its distance from the end equals its own length, so the listing
    // ends the prompt.
    EXPECT_EQ(prompt.size() - prompt.rfind("1500: line1500\n"), std::string("1500: line1500\n").size());
    EXPECT_EQ(prompt.find("1501: "), std::string::npos);

    // A file of exactly 400000 bytes is read; its diff is cut to 20000 bytes.
    std::string big;
    while (big.size() < 400000) big += "0123456789abcdef\n";
    // Lines of 17 bytes repeated and cut to exactly 400000 bytes, so the last line has no line
    // end.
    big.resize(400000);
    r.dir.write("repo/big.txt", big);
    r.git("add big.txt && git commit -qm big");
    std::string changed = big;
    // One byte in every 17, the first of each line, is changed, so every line differs and the diff
    // passes 20000 bytes.
    for (size_t i = 0; i < changed.size(); i += 17) changed[i] = 'X';
    r.dir.write("repo/big.txt", changed);
    const std::string diff = r.diffOf("big.txt");
    ASSERT_GT(diff.size(), 20000u);
    post(fx, "/api/agent/notes", object({{"path", "proj/big.txt"}}), status);
    EXPECT_EQ(status, 200);
    // Only the start is compared: the first 20000 bytes of the diff, then a line end, then the
    // reply part.
    const std::string start =
        std::string(kNotesIntro) + "Focus on the lines this diff changed:\n" + diff.substr(0, 20000) + "\n" + kNotesReply;
    EXPECT_EQ(fake.prompt().substr(0, start.size()), start);

    // One byte more is refused before anything runs.
    const int runs = fake.runCount();
    // At 400001 bytes the route refuses with 400, and runCount shows the fake was not started.
    r.dir.write("repo/big.txt", changed + "x");
    auto reply = fx.post("/api/agent/notes", object({{"path", "proj/big.txt"}}).dump());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, errorBody("the file is too large to read"));
    EXPECT_EQ(fake.runCount(), runs);
}

TEST(ClaudeNotes, Refusals) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    NotesRepo r;
    useFakeWithRepos(fx, fake, {{"proj", r.repo}});
    // A folder, a path inside .git, a missing file, a path climbing out, an unknown root and an
    // empty path all get the same message.
    for (const char* path : {"proj", "proj/.git", "proj/missing.c", "proj/../../etc/passwd", "nope/a.c", ""}) {
        SCOPED_TRACE(path);
        auto reply = fx.post("/api/agent/notes", object({{"path", path}}).dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody("that file is not in the workspace"));
    }
    // Not a regular file: refused at once, never waited on.
    ASSERT_EQ(kstest::sh("mkfifo '" + r.repo + "/pipe'"), 0);
    // A FIFO would block a reader and /dev/zero never ends; both get the size message.
    ASSERT_EQ(::symlink("/dev/zero", (r.repo + "/zero").c_str()), 0);
    for (const char* path : {"proj/pipe", "proj/zero"}) {
        SCOPED_TRACE(path);
        auto reply = fx.post("/api/agent/notes", object({{"path", path}}).dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody("the file is too large to read"));
    }
    EXPECT_EQ(fake.runCount(), 0);
    // Unlike edit, notes trims the failure: "rate limited\n" comes back without its line end.
    fake.answer("FILE ", "", 1, "rate limited\n");
    auto reply = fx.post("/api/agent/notes", object({{"path", "proj/a.c"}}).dump());
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, errorBody("rate limited"));
}

// ------------------------------------------------------------------ map

TEST(ClaudeMap, MapFromTheAnswer) {
    TempDir a, b;
    struct Case {
        const char* name;
        std::string answer;
        int code;
        int status;
        std::string body;
    };
    const std::string map = "{\"links\":[],\"modules\":[{\"id\":\"core\"}],\"title\":\"T\",\"x\":1}";
    const std::vector<Case> cases = {
        {"prose around", "Here is the map:\n" + map + "\nEnjoy.", 0, 200, "{\"map\":" + map + ",\"ok\":true}"},
        {"empty modules", "{\"modules\":[]}", 0, 500, errorBody("Claude did not return a map")},
        {"no modules", "{\"title\":\"T\"}", 0, 500, errorBody("Claude did not return a map")},
        {"modules not a list", "{\"modules\":{\"a\":1}}", 0, 500, errorBody("Claude did not return a map")},
        {"no JSON", "I could not look around.", 0, 500, errorBody("Claude did not return a map")},
        {"failure", "", 1, 500, errorBody("Claude could not answer")},
    };
    // Each case builds a new fixture and fake, so no answer carries into the next. The map object
    // is found inside prose; it needs a non-empty modules list, and anything else, including no
    // JSON at all, gives the same 500. The run starts in the chosen root, and only that root is
    // added with --add-dir.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture fx;
        FakeClaude fake(FakeClaude::Mode::Print);
        useFake(fx, fake, {{"first", a.path()}, {"second", b.path()}});
        fake.answer("Map the architecture", c.answer, c.code);
        auto r = fx.post("/api/agent/map", object({{"root", "second"}}).dump());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(fake.cwd(), b.path());
        EXPECT_EQ(fake.args(), readOnlyWith({"--add-dir", b.path()}));
        const std::string prompt = fake.prompt();
        // rfind from position 0 can only match at the start, so this checks the prompt's opening
        // words.
        EXPECT_EQ(prompt.rfind("Map the architecture of the codebase in the current folder for a newcomer.", 0), 0u);
        const std::string end = "calls, serves, reads...>\"}]}";
        ASSERT_GT(prompt.size(), end.size());
        EXPECT_EQ(prompt.substr(prompt.size() - end.size()), end);
    }
}

TEST(ClaudeMap, UnknownRootIsRefused) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir a;
    useFake(fx, fake, {{"first", a.path()}});
    // The root must match a name exactly: unknown, empty and differently cased names are refused
    // without a run, whereas ask and exec fall back to the first root.
    for (const char* root : {"second", "", "First"}) {
        SCOPED_TRACE(root);
        auto r = fx.post("/api/agent/map", object({{"root", root}}).dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody("no such workspace folder"));
    }
    EXPECT_EQ(fake.runCount(), 0);
}

TEST(ClaudeMap, NumbersInTheMapKeepEveryDigit) {
    TempDir a;
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake, {{"first", a.path()}});
    // Integers that 64 bits hold keep every digit; other numbers come back in
    // the shortest form that reads as the same double.
    const std::string map =
        "{\"modules\":[{\"big\":1.2345678901234568e+22,\"id\":\"core\",\"max\":18446744073709551615,"
        "\"min\":-9223372036854775808,\"n\":9007199254740993,\"small\":1e-07,\"w\":0.1}]}";
    fake.answer("Map the architecture",
                "{\"modules\":[{\"id\":\"core\",\"w\":0.1,\"n\":9007199254740993,\"max\":18446744073709551615,"
                "\"min\":-9223372036854775808,\"big\":12345678901234567890123,\"small\":1.0e-7}]}");
    auto r = fx.post("/api/agent/map", object({{"root", "first"}}).dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"map\":" + map + ",\"ok\":true}");
}

// ------------------------------------------------------------------ every one-shot route

namespace {

// The fake program in print mode as the Claude program of an application
// whose one root is "proj".
struct OneShotApp {
    // parent, then root inside it, then fixture and fake start in that order, and the constructor
    // body runs once all are ready; root sits one level down so a test can move it within parent.
    TempDir parent;
    const std::string root = parent.mkdir("proj");
    AppFixture fx;
    FakeClaude fake{FakeClaude::Mode::Print};
    OneShotApp() { useFake(fx, fake, {{"proj", root}}); }
};

}  // namespace

TEST(ClaudeOneShot, AWorkingFolderMovedAwayIsNamedInTheReply) {
    OneShotApp app;
    AppFixture& fx = app.fx;
    const std::string& root = app.root;
    // The root is moved away after the fixture is set up, so each route fails while entering its
    // working folder: 500 with its own fixed message plus the folder and the system's reason.
    // runCount 0 shows the fake never started.
    ASSERT_EQ(::rename(root.c_str(), app.parent.at("moved").c_str()), 0);
    const std::string reason = ": cannot enter the working folder " + root + ": No such file or directory";
    struct Case {
        const char* route;
        ksjson::Json body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/api/agent/edit", object({{"instruction", "do it"}, {"code", "x"}}), "the edit failed" + reason},
        {"/api/agent/find", object({{"question", "where"}}), "Claude could not answer" + reason},
        {"/api/agent/map", object({{"root", "proj"}}), "Claude could not answer" + reason},
        {"/api/blueprint/ask", object({{"prompt", "what"}, {"root", "proj"}}), "Claude could not answer" + reason},
        {"/api/blueprint/agent", object({{"prompt", "act"}, {"root", "proj"}}), "Claude could not finish" + reason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        auto r = fx.post(c.route, c.body.dump());
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, errorBody(c.error));
    }
    EXPECT_EQ(app.fake.runCount(), 0);
}

// A program that dies of a signal gave no answer of its own: every one-shot
// route says which signal ended it, never the shell's line about it (with
// its line end, where a route keeps the blanks of a failure).
TEST(ClaudeOneShot, AProgramEndedByASignalIsNamedAsSuch) {
    OneShotApp app;
    struct Ending {
        const char* signal;
        std::string error;
    };
    // Each ending names the signal by number and name; the line the program printed before it
    // ended is not part of the error.
    const Ending endings[] = {
        {"SEGV", "Claude was ended by signal 11 (SIGSEGV)"},
        {"KILL", "Claude was ended by signal 9 (SIGKILL)"},
        {"ABRT", "Claude was ended by signal 6 (SIGABRT)"},
    };
    for (const Ending& e : endings) {
        // The prompt of every route below holds the word.
        const std::string word = std::string("die-by-") + e.signal;
        app.fake.endBySignal(word, e.signal, "a line before the end\n");
        const std::vector<std::pair<const char*, ksjson::Json>> requests = {
            {"/api/agent/edit", object({{"instruction", word}, {"code", "x"}})},
            {"/api/agent/find", object({{"question", word}})},
            {"/api/blueprint/ask", object({{"prompt", word}, {"root", "proj"}})},
        };
        for (const auto& request : requests) {
            SCOPED_TRACE(std::string(request.first) + " " + e.signal);
            auto r = app.fx.post(request.first, request.second.dump());
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, errorBody(e.error));
        }
    }
}
