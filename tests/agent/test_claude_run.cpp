// One-shot Claude runs against a fake program in print mode, JSON cut out of
// answers, and the range checks of numbers taken from requests and answers.
#include "claude_run.h"

#include "app.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <fake_claude.h>

#include <cmath>
#include <limits>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::LimitsGuard;
using kstest::kReadOnlyArgs;

namespace {

void useFake(AppFixture& fx, const std::string& program) {
    fx.app().changeSettings([&](ksws::Config& c) { c.claudeCommand = program; });
}

}  // namespace

TEST(ClaudeRun, AnswersThePromptOnStandardInput) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake.program());
    kstest::TempDir work;
    const std::string spaced = work.mkdir("a folder's name");
    fake.answer("capital", "  Paris\n\n", 0, "some chatter on stderr\n");

    const std::string prompt = "What is the capital? $(touch pwned) `x` 'q' \"d\"\n\n";
    ClaudeAnswer a = askClaude(fx.app(), prompt, work.path(), {work.path(), spaced}, "sonnet", 10000);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "Paris");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(fake.prompt(), prompt);
    EXPECT_EQ(fake.cwd(), work.path());
    std::vector<std::string> args = kReadOnlyArgs;
    args.insert(args.end(), {"--model", "sonnet", "--add-dir", work.path(), "--add-dir", spaced});
    EXPECT_EQ(fake.args(), args);
    EXPECT_FALSE(work.exists("pwned"));

    // No model and no folders: no such arguments.
    a = askClaude(fx.app(), "capital?", "", {}, "", 10000);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(fake.args(), kReadOnlyArgs);
}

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
        ClaudeAnswer a = askClaude(fx.app(), c.prompt, "", {}, "", 10000);
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(c.ok ? a.text : a.error, c.textOrError);
        EXPECT_EQ(c.ok ? a.error : a.text, "");
    }
}

TEST(ClaudeRun, MissingProgramShowsTheShellsMessage) {
    AppFixture fx;
    kstest::TempDir dir;
    useFake(fx, dir.at("no-such-claude"));
    ClaudeAnswer a = askClaude(fx.app(), "hello", "", {}, "", 10000);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("not found"), std::string::npos) << a.error;
}

TEST(ClaudeRun, TimeLimitEndsTheRunWithWhatItWrote) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake.program());
    fake.hangOn("slow", "half an answer\n");
    fake.hangOn("quiet", "");
    // Long enough for the fake to have printed under a loaded machine.
    ClaudeAnswer a = askClaude(fx.app(), "slow question", "", {}, "", 3000);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "half an answer");
    a = askClaude(fx.app(), "quiet question", "", {}, "", 300);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Claude could not answer");
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

TEST(ClaudeRun, AnAnswerBeyondTheCapIsRefusedNotCut) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    useFake(fx, fake.program());
    fake.answer("huge", std::string(kClaudeOutputCap + 1, 'x'));
    fake.answer("exact", std::string(kClaudeOutputCap, 'y'));
    ClaudeAnswer a = askClaude(fx.app(), "huge", "", {}, "", 60000);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, kAnswerTooLong);
    a = askClaude(fx.app(), "exact", "", {}, "", 60000);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text.size(), kClaudeOutputCap);
}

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
        EXPECT_EQ(extractJson(c.text, c.open).dump(), c.expected);
    }
}

TEST(ClaudeRun, WholeNumbersFromRequestsAndAnswers) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        int64_t lo, hi;
        bool ok;
        int64_t expected;
    };
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const std::vector<Case> cases = {
        {12, 1, 100, true, 12},
        {12.99, 1, 100, true, 12},
        {-0.5, 0, 100, true, 0},
        {0.5, 1, 100, false, 0},
        {-3, 1, 100, false, 0},
        {101, 1, 100, false, 0},
        {100.7, 1, 100, true, 100},
        {nan, 1, 100, false, 0},
        {inf, 1, 100, false, 0},
        {-inf, 1, 100, false, 0},
        {1e300, 1, kMax, false, 0},
        {-1e300, std::numeric_limits<int64_t>::min(), 0, false, 0},
        {9223372036854775808.0, 0, kMax, false, 0},  // 2^63: one past int64
        {9223372036854774784.0, 0, kMax, true, 9223372036854774784LL},
        {2147483647, 1, 2147483647, true, 2147483647},
        {2147483648.0, 1, 2147483647, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        int64_t out = 0;
        EXPECT_EQ(wholeNumber(c.value, c.lo, c.hi, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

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
        SCOPED_TRACE(c.seconds.dump() + " / " + std::to_string(c.seconds.number));
        EXPECT_EQ(commandTimeoutMs(c.seconds), c.expectedMs);
    }
}
