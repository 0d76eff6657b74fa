// One-shot Claude runs against a fake program in print mode, JSON cut out of
// answers, and the time limit of a blueprint command.
#include "claude_run.h"

#include "app.h"

#include <gtest/gtest.h>

#include <allowance.h>
#include <app_fixture.h>
#include <fake_claude.h>

#include <cmath>
#include <limits>

#include <sys/stat.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::kReadOnlyArgs;

namespace {

// Points the app's Claude command at the given program. The tests then read it back through
// settings().claudeCommand, so each run goes through the stored setting rather than the raw path.
void useFake(AppFixture& fx, const std::string& program) {
    fx.app().changeSettings([&](ksws::Config& c) { c.claudeCommand = program; });
}

}  // namespace

TEST(ClaudeRun, AnswersThePromptOnStandardInput) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake.program());
    kstest::TempDir work;
    // A folder name with a space and an apostrophe must still arrive as a single --add-dir
    // argument, unchanged.
    const std::string spaced = work.mkdir("a folder's name");
    // The answer has blanks around it and chatter on stderr. The checks below expect the text
    // trimmed to "Paris" and an empty error, so stderr does not count on a successful exit.
    fake.answer("capital", "  Paris\n\n", 0, "some chatter on stderr\n");

    // Shell substitutions, backticks and quotes in the prompt must reach the program byte for
    // byte, and no "pwned" file may appear. The prompt therefore travels as data on standard input
    // and is never run as shell text.
    const std::string prompt = "What is the capital? $(touch pwned) `x` 'q' \"d\"\n\n";
    ClaudeAnswer a = askClaude(fx.app().settings().claudeCommand, prompt, work.path(), {work.path(), spaced}, "sonnet",
                               kstest::kWaitMs);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "Paris");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(fake.prompt(), prompt);
    EXPECT_EQ(fake.cwd(), work.path());
    // Expected order: the read-only base arguments, then the model, then one --add-dir per folder
    // in the order given.
    std::vector<std::string> args = kReadOnlyArgs;
    args.insert(args.end(), {"--model", "sonnet", "--add-dir", work.path(), "--add-dir", spaced});
    EXPECT_EQ(fake.args(), args);
    EXPECT_FALSE(work.exists("pwned"));

    // No model and no folders: no such arguments.
    a = askClaude(fx.app().settings().claudeCommand, "capital?", "", {}, "", kstest::kWaitMs);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(fake.args(), kReadOnlyArgs);
}

// The table shows how a failed run is worded. On a non-zero exit, trimmed stderr is the error.
// Stderr holding only blanks gives the fixed "Claude could not answer", even when stdout has text.
// With no stderr given, trimmed stdout is used. Invalid UTF-8 bytes become U+FFFD (EF BF BD) in
// both text and error.
TEST(ClaudeRun, FailureTexts) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake.program());
    fake.answer("error text", "ignored output", 1, "  it broke  \n");
    fake.answer("blank stderr", "a message on stdout", 1, " \n\t\n");
    fake.answer("stdout only", "\n  told on stdout \n", 2);
    fake.answer("silent", "", 3);
    fake.answer("empty success", "  \n", 0);
    fake.answer("bad bytes", "caf\xff\n", 0);
    fake.answer("bad error", "", 1, "\xfe!");
    struct Case {
        const char* prompt;
        bool ok;
        std::string textOrError;
    };
    const std::vector<Case> cases = {
        {"error text", false, "it broke"},
        {"blank stderr", false, "Claude could not answer"},
        {"stdout only", false, "told on stdout"},
        {"silent", false, "Claude could not answer"},
        {"empty success", true, ""},
        {"bad bytes", true, "caf\xEF\xBF\xBD"},
        {"bad error", false, "\xEF\xBF\xBD!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        ClaudeAnswer a = askClaude(fx.app().settings().claudeCommand, c.prompt, "", {}, "", kstest::kWaitMs);
        EXPECT_EQ(a.ok, c.ok);
        // Only the field chosen by ok carries text; the other must be empty.
        EXPECT_EQ(c.ok ? a.text : a.error, c.textOrError);
        EXPECT_EQ(c.ok ? a.error : a.text, "");
    }
}

// The program path does not exist, so the error must carry the launcher's own "not found" message
// instead of the fixed fallback text.
TEST(ClaudeRun, MissingProgramShowsTheShellsMessage) {
    AppFixture fx;
    kstest::TempDir dir;
    useFake(fx, dir.at("no-such-claude"));
    ClaudeAnswer a = askClaude(fx.app().settings().claudeCommand, "hello", "", {}, "", kstest::kWaitMs);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("not found"), std::string::npos) << a.error;
}

// On timeout the run fails. Whatever the program wrote so far, trimmed, becomes the error; with
// nothing written, the fixed text is used. No child process may outlive the run.
TEST(ClaudeRun, TimeLimitEndsTheRunWithWhatItWrote) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake.program());
    fake.hangOn("slow", "half an answer\n");
    fake.hangOn("quiet", "");
    // Long enough for the fake to have printed under a loaded machine.
    ClaudeAnswer a = askClaude(fx.app().settings().claudeCommand, "slow question", "", {}, "", 3000);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "half an answer");
    // 300 ms is enough here, because the quiet case only has to show that an empty output falls
    // back to the fixed text.
    a = askClaude(fx.app().settings().claudeCommand, "quiet question", "", {}, "", 300);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Claude could not answer");
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

// Boundary on the output cap. kClaudeOutputCap + 1 bytes is refused with kAnswerTooLong, while
// exactly kClaudeOutputCap bytes is accepted whole.
TEST(ClaudeRun, AnAnswerBeyondTheCapIsRefusedNotCut) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake.program());
    fake.answer("huge", std::string(kClaudeOutputCap + 1, 'x'));
    fake.answer("exact", std::string(kClaudeOutputCap, 'y'));
    ClaudeAnswer a = askClaude(fx.app().settings().claudeCommand, "huge", "", {}, "", kstest::kWaitMs);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, kAnswerTooLong);
    a = askClaude(fx.app().settings().claudeCommand, "exact", "", {}, "", kstest::kWaitMs);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text.size(), kClaudeOutputCap);
}

// The script writes 2,500,000 lines of "chatter\n", which is 20,000,000 bytes on stderr, before
// the reason. The error must stay under 1 MiB yet end with the last chatter line and the reason,
// so the end of stderr is what is kept.
TEST(ClaudeRun, AFailureKeepsTheEndOfALongErrorOutput) {
    AppFixture fx;
    kstest::TempDir bin;
    // Megabytes of chatter before the reason, which comes last.
    const std::string claude = bin.write("claude",
                                         "#!/bin/sh\ncat >/dev/null\n"
                                         "yes chatter | head -n 2500000 >&2\n"
                                         "echo 'the real reason' >&2\nexit 1\n");
    ::chmod(claude.c_str(), 0755);
    useFake(fx, claude);
    ClaudeAnswer a = askClaude(fx.app().settings().claudeCommand, "why not?", "", {}, "", kstest::kWaitMs);
    EXPECT_FALSE(a.ok);
    EXPECT_LT(a.error.size(), size_t(1) << 20);
    const std::string tail = "chatter\nthe real reason";
    // On failure, this prints the size and the last 40 bytes instead of the whole error.
    EXPECT_TRUE(a.error.size() >= tail.size() && a.error.compare(a.error.size() - tail.size(), tail.size(), tail) == 0)
        << a.error.size() << " bytes, ending: " << a.error.substr(a.error.size() < 40 ? 0 : a.error.size() - 40);
}

// ClaudeTools::EditFiles replaces the read-only arguments with acceptEdits and forbids Bash,
// WebFetch and WebSearch. The model and folders still follow in the same order.
TEST(ClaudeRun, RequestsChooseTheirToolRule) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    kstest::TempDir work;
    fake.answer("act", "done\n");
    // The request is built from the program path alone; each field set below changes only its own
    // part of the run.
    ClaudeRequest request(fake.program());
    request.prompt = "act now";
    request.cwd = work.path();
    request.addDirs = {work.path()};
    request.model = "m";
    request.tools = ClaudeTools::EditFiles;
    request.timeoutMs = kstest::kWaitMs;
    const ClaudeAnswer a = request.run();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "done");
    EXPECT_EQ(fake.cwd(), work.path());
    EXPECT_EQ(fake.args(), (std::vector<std::string>{"--print", "--permission-mode", "acceptEdits", "--disallowedTools",
                                                     "Bash", "WebFetch", "WebSearch", "--model", "m", "--add-dir",
                                                     work.path()}));
}

// Each flag changes one wording rule. silentFailure replaces the fixed text when there is nothing
// to report. trimFailure false keeps stderr raw. trimAnswer false keeps the answer's blanks.
// keepCutAnswer true returns the first kClaudeOutputCap bytes as a success instead of refusing.
TEST(ClaudeRun, RequestsKeepTheirOwnWording) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    fake.answer("silent", "", 3);
    fake.answer("blank stderr", "on stdout", 1, " \n\t\n");
    fake.answer("spaced", "  code\n\n", 0);
    fake.answer("huge", std::string(kClaudeOutputCap + 1, 'x'));
    struct Case {
        const char* prompt;
        const char* silentFailure;
        bool trimFailure, trimAnswer, keepCutAnswer;
        bool ok;
        std::string textOrError;
    };
    const std::vector<Case> cases = {
        {"silent", "the edit failed", true, true, false, false, "the edit failed"},
        {"blank stderr", "x", false, true, false, false, " \n\t\n"},
        {"blank stderr", "x", true, true, false, false, "x"},
        {"spaced", "x", true, false, false, true, "  code\n\n"},
        {"spaced", "x", true, true, false, true, "code"},
        {"huge", "x", true, true, false, false, kAnswerTooLong},
        {"huge", "x", true, true, true, true, std::string(kClaudeOutputCap, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prompt) + (c.trimFailure ? " trim-failure" : "") +
                     (c.trimAnswer ? " trim-answer" : "") + (c.keepCutAnswer ? " keep-cut" : ""));
        ClaudeRequest request(fake.program());
        request.prompt = c.prompt;
        request.timeoutMs = kstest::kWaitMs;
        request.silentFailure = c.silentFailure;
        request.trimFailure = c.trimFailure;
        request.trimAnswer = c.trimAnswer;
        request.keepCutAnswer = c.keepCutAnswer;
        const ClaudeAnswer a = request.run();
        EXPECT_EQ(a.ok, c.ok);
        // Compared with == so that a failure does not print the cap-sized strings, as EXPECT_EQ
        // would.
        EXPECT_TRUE((c.ok ? a.text : a.error) == c.textOrError);
        EXPECT_EQ(c.ok ? a.error : a.text, "");
    }
}

// Cases where extractJson yields Null: empty text, no bracket, an unclosed bracket, a closing
// bracket before the opening one, and two separate top-level values. Text around a single value,
// including a fenced json block, is ignored. A brace inside a string does not end the object.
TEST(ClaudeRun, ExtractJson) {
    struct Case {
        const char* text;
        char open;
        const char* expected;  // compact JSON, "null" for Null
    };
    const std::vector<Case> cases = {
        {"", '[', "null"},
        {"Here it is: [1, 2, {\"a\": 3}] as asked.", '[', "[1,2,{\"a\":3}]"},
        {"```json\n{\"modules\": [1]}\n```", '{', "{\"modules\":[1]}"},
        {"a lone { brace", '{', "null"},
        {"} first then {", '{', "null"},
        {"[1] and also [2]", '[', "null"},
        {"no brackets at all", '[', "null"},
        {"[1, 2", '[', "null"},
        {"{\"a\": [1]} [x", '[', "[1]"},
        {"[x {\"a\": [1]}", '[', "null"},
        {"[ [1], [2] ]", '[', "[[1],[2]]"},
        {"text {\"k\": \"}\"} text", '{', "{\"k\":\"}\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compared through dump(), so Null shows as "null" and values are checked in compact form.
        EXPECT_EQ(extractJson(c.text, c.open).dump(), c.expected);
    }
}

// Anything that is not a number, including a string, a bool or NaN, gives the 300000 ms default.
// Numbers are clamped to between 1 and 1800 seconds. For example, 0.5 and -inf give 1000 ms,
// 1800.5 and inf give 1800000 ms, and 2.0005 gives 2000 ms, dropping the half millisecond.
TEST(ClaudeRun, CommandTimeLimitFromSeconds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        ksjson::Json seconds;
        uint32_t expectedMs;
    };
    const std::vector<Case> cases = {
        {ksjson::Json(), 300000},
        {ksjson::Json("60"), 300000},
        {ksjson::Json(true), 300000},
        {ksjson::Json(std::numeric_limits<double>::quiet_NaN()), 300000},
        {ksjson::Json(0.5), 1000},
        {ksjson::Json(0), 1000},
        {ksjson::Json(-5), 1000},
        {ksjson::Json(-inf), 1000},
        {ksjson::Json(-1e308), 1000},
        {ksjson::Json(1), 1000},
        {ksjson::Json(2.0005), 2000},
        {ksjson::Json(60), 60000},
        {ksjson::Json(1800), 1800000},
        {ksjson::Json(1800.5), 1800000},
        {ksjson::Json(5000), 1800000},
        {ksjson::Json(1e308), 1800000},
        {ksjson::Json(inf), 1800000},
    };
    for (const auto& c : cases) {
        // The trace shows the raw number field beside the dump.
        SCOPED_TRACE(c.seconds.dump() + " / " + std::to_string(c.seconds.number));
        EXPECT_EQ(commandTimeoutMs(c.seconds), c.expectedMs);
    }
}
