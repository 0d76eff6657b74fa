// Reading requests: the body, members by kind under their rules, query
// numbers, and the roots and repositories a request names.
#include "request.h"

#include "app.h"
#include "net.h"

#include <gtest/gtest.h>

#include <fixture.h>
#include <git_repo.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

using kstest::GitRepo;
using kstest::TempDir;

namespace {

// Sets only the method and the body, so parseBody sees nothing but the text under test.
ksnet::Request withBody(const std::string& body) {
    ksnet::Request r;
    r.method = "POST";
    r.body = body;
    return r;
}

// Builds one root record; the root and repository tests list several in a chosen order, including
// two roots that share the name "b".
ksindex::Root makeRoot(const std::string& name, const std::string& path) {
    ksindex::Root r;
    r.name = name;
    r.path = path;
    return r;
}

// One object holding a member of every kind, for the member readers.
ksjson::Json sample() {
    ksjson::Json o = ksjson::Json::object();
    o.set("text", "hello");
    // An empty string here, against the missing key "absent", lets the readers show that an empty
    // string still counts as a string.
    o.set("emptyText", "");
    o.set("yes", true);
    o.set("no", false);
    o.set("number", 7);
    o.set("null", ksjson::Json());
    o.set("list", ksjson::Json::array());
    o.set("object", ksjson::Json::object());
    // Holds the word true as a string, so flagMember can be shown to ignore text that merely reads
    // like a boolean.
    o.set("trueText", "true");
    return o;
}

}  // namespace

// ---- the body ------------------------------------------------------------

TEST(ParseBody, InvalidBodiesGiveAnEmptyObject) {
    // A body that is not exactly one JSON value becomes {}, and so does a number too large for a
    // double, such as 1e999. A leading byte order mark and surrounding blanks are tolerated.
    // Arrays and strings come back as they are, not as {}. The last row shows that dump writes
    // keys sorted, so "b" then "a" comes out as a then b.
    struct Case {
        const char* name;
        std::string body;
        const char* expected;
    } cases[] = {
        {"empty", "", "{}"},
        {"blanks", " \t\r\n", "{}"},
        {"truncated object", "{\"a\":1", "{}"},
        {"trailing text", "{\"a\":1} x", "{}"},
        {"two values", "{}{}", "{}"},
        {"number out of range", "1e999", "{}"},
        {"byte order mark and line break", "\xEF\xBB\xBF{\"a\":1}\r\n", "{\"a\":1}"},
        {"array kept", "[1,2]", "[1,2]"},
        {"string kept", "\"s\"", "\"s\""},
        {"object", "{\"b\":true,\"a\":[null]}", "{\"a\":[null],\"b\":true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row runs inside one test, so the trace names the failing row.
        EXPECT_EQ(parseBody(withBody(c.body)).dump(), c.expected);
    }
    // An Array answers every member lookup with Null.
    EXPECT_EQ(parseBody(withBody("[1]"))["paths"].type, ksjson::Json::Null);
}

// ---- text and flags --------------------------------------------------------

TEST(RequestReader, TextMemberIsTheStringOrTheFallback) {
    // Only a string member, even the empty one, beats the fallback. A number, flag, null, array or
    // object gives the fallback, and so does a missing key. The row "number" with fallback ""
    // returns "", not "7", so a number is never turned into text.
    const ksjson::Json o = sample();
    struct Case {
        const char* key;
        const char* fallback;
        const char* expected;
    } cases[] = {
        {"text", "", "hello"},          {"text", "other", "hello"},   {"emptyText", "other", ""},
        {"absent", "", ""},             {"absent", "shell", "shell"}, {"number", "", ""},
        {"yes", "x", "x"},              {"null", "x", "x"},           {"list", "x", "x"},
        {"object", "x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(textMember(o, c.key, c.fallback), c.expected);
    }
    // The two-argument form is expected to find a string member in the same way.
    EXPECT_EQ(textMember(o, "text"), "hello");
    // Anything but an object has no members.
    for (const ksjson::Json& notObject : {ksjson::Json(), ksjson::Json("text"), ksjson::Json::array()}) {
        // Null, a bare string and an array all give "fb", because only an object carries members.
        EXPECT_EQ(textMember(notObject, "text", "fb"), "fb");
    }
}

// Only a JSON boolean overrides the fallback. The text "true", the number 7, null and an object
// each return whichever fallback was passed, as the paired false and true rows show.
TEST(RequestReader, FlagMemberIsABooleanOrTheFallback) {
    const ksjson::Json o = sample();
    struct Case {
        const char* key;
        bool fallback;
        bool expected;
    } cases[] = {
        {"yes", false, true},    {"yes", true, true},       {"no", true, false},      {"no", false, false},
        {"absent", false, false}, {"absent", true, true},   {"trueText", false, false}, {"trueText", true, true},
        {"number", false, false}, {"number", true, true},   {"null", true, true},     {"object", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.fallback ? " / fallback true" : " / fallback false"));
        EXPECT_EQ(flagMember(o, c.key, c.fallback), c.expected);
    }
    // On an array the two-argument form gives false.
    EXPECT_FALSE(flagMember(ksjson::Json::array(), "yes"));
}

// Each element yields exactly one entry, so entries line up with positions in the request.
TEST(RequestReader, TextItemsKeepOneEntryPerElement) {
    ksjson::Json list = ksjson::Json::array();
    list.push("a");
    list.push(3);
    list.push("");
    list.push(ksjson::Json());
    ksjson::Json o = ksjson::Json::object();
    o.set("paths", list);
    o.set("text", "a");
    // The number 3 and null become "" instead of being dropped, so four elements give four
    // entries.
    EXPECT_EQ(textItems(o, "paths"), (std::vector<std::string>{"a", "", "", ""}));
    // A string member or a missing key gives no entries at all, not a one-entry list.
    EXPECT_TRUE(textItems(o, "text").empty());
    EXPECT_TRUE(textItems(o, "absent").empty());
}

// ---- whole numbers -----------------------------------------------------------

TEST(RequestReader, WholeNumbersFromRequestsAndAnswers) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        int64_t lo, hi;
        bool ok;
        int64_t expected;
    };
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    // The value is cut toward zero and then checked against [lo, hi]. For example, 12.99 becomes
    // 12, and -0.5 becomes 0, which passes in [0, 100]; 0.5 also becomes 0 but fails in [1, 100],
    // and 100.7 becomes 100. NaN and the infinities are refused. 2^63 is refused even when hi is
    // the int64 maximum, while 9223372036854774784, the largest double below 2^63, converts
    // exactly.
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
        // A refused row promises nothing about out, so out is checked only on success.
        if (c.ok) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

// Under Refuse, any value outside [1, 100] after truncation returns the fallback -7. Under
// Saturate it is clamped to the nearer bound: 0.9 cuts to 0, so Refuse gives -7 and Saturate gives
// 1, and the infinities clamp like huge numbers. NaN, text, a flag or a missing member give -7
// under both rules.
TEST(RequestReader, IntMemberUnderEachRule) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Range [1, 100], fallback -7.
    struct Case {
        const char* name;
        ksjson::Json value;  // Null stands for a missing member
        int64_t refused;
        int64_t saturated;
    };
    const std::vector<Case> cases = {
        {"in range", ksjson::Json(42), 42, 42},
        {"lower bound", ksjson::Json(1), 1, 1},
        {"upper bound", ksjson::Json(100), 100, 100},
        {"fraction cut toward zero", ksjson::Json(99.9), 99, 99},
        {"fraction to the bound", ksjson::Json(100.5), 100, 100},
        {"fraction below the range", ksjson::Json(0.9), -7, 1},
        {"below", ksjson::Json(-5), -7, 1},
        {"above", ksjson::Json(101), -7, 100},
        {"far above", ksjson::Json(1e300), -7, 100},
        {"far below", ksjson::Json(-1e300), -7, 1},
        {"infinity", ksjson::Json(inf), -7, 100},
        {"minus infinity", ksjson::Json(-inf), -7, 1},
        {"NaN", ksjson::Json(nan), -7, -7},
        {"text", ksjson::Json("5"), -7, -7},
        {"flag", ksjson::Json(true), -7, -7},
        {"missing", ksjson::Json(), -7, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksjson::Json o = ksjson::Json::object();
        // A Null row leaves the key unset, so "missing" tests an absent member rather than a
        // stored null.
        if (c.value.type != ksjson::Json::Null) o.set("n", c.value);
        EXPECT_EQ(intMember(o, "n", 1, 100, OutOfRange::Refuse, -7), c.refused);
        EXPECT_EQ(intMember(o, "n", 1, 100, OutOfRange::Saturate, -7), c.saturated);
    }
    // The ends of int, as the terminal size reads them.
    ksjson::Json o = ksjson::Json::object();
    // 3e9 lies past INT_MAX (2147483647), so Saturate gives INT_MAX; -3e9 gives INT_MIN under
    // Saturate and the fallback 0 under Refuse.
    o.set("n", 3e9);
    EXPECT_EQ(intMember(o, "n", INT_MIN, INT_MAX, OutOfRange::Saturate, 0), INT_MAX);
    o.set("n", -3e9);
    EXPECT_EQ(intMember(o, "n", INT_MIN, INT_MAX, OutOfRange::Saturate, 0), INT_MIN);
    EXPECT_EQ(intMember(o, "n", INT_MIN, INT_MAX, OutOfRange::Refuse, 0), 0);
}

// Leading blanks and one sign are accepted, and reading stops at the first non-digit, so "12abc"
// gives 12 and "1.9" gives 1. Text with no digits gives the fallback 40. "2147483648" is one past
// int, so Refuse gives 40 while Saturate in [1, 500] gives 500. Even text beyond int64 saturates
// to the bound on its side, as the rows of 26 nines show.
TEST(RequestReader, IntParamReadsLikeStringToInteger) {
    struct Case {
        const char* text;  // nullptr: no parameter
        int64_t refused;   // [INT_MIN, INT_MAX], fallback 40
        int64_t saturated;  // [1, 500], fallback 40
    };
    const std::vector<Case> cases = {
        {nullptr, 40, 40},
        {"", 40, 40},
        {"12", 12, 12},
        {"  \t\n12", 12, 12},
        {"+7", 7, 7},
        {"-3", -3, 1},
        {"12abc", 12, 12},
        {"abc", 40, 40},
        {"-", 40, 40},
        {"+-1", 40, 40},
        {" ", 40, 40},
        {"1.9", 1, 1},
        {"0", 0, 1},
        {"2147483647", 2147483647, 500},
        {"2147483648", 40, 500},
        {"-2147483648", INT_MIN, 1},
        {"-2147483649", 40, 1},
        {"9223372036854775808", 40, 500},
        {"-9223372036854775808", 40, 1},
        {"99999999999999999999999999", 40, 500},
        {"-99999999999999999999999999", 40, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        ksnet::Request req;
        // The parameter is set only when there is text, so the nullptr row tests an absent
        // parameter, apart from "".
        if (c.text) req.params["limit"] = c.text;
        EXPECT_EQ(intParam(req, "limit", INT_MIN, INT_MAX, OutOfRange::Refuse, 40), c.refused);
        EXPECT_EQ(intParam(req, "limit", 1, 500, OutOfRange::Saturate, 40), c.saturated);
    }
    // The whole int64 range: its ends are numbers, one past them is not.
    ksnet::Request req;
    const int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    req.params["n"] = "-9223372036854775808";
    EXPECT_EQ(intParam(req, "n", kMin, kMax, OutOfRange::Refuse, 0), kMin);
    req.params["n"] = "9223372036854775807";
    EXPECT_EQ(intParam(req, "n", kMin, kMax, OutOfRange::Refuse, 0), kMax);
    // One past int64 is refused, giving 0, but saturates to kMax, so text too long for int64 is
    // clamped rather than dropped under Saturate.
    req.params["n"] = "9223372036854775808";
    EXPECT_EQ(intParam(req, "n", kMin, kMax, OutOfRange::Refuse, 0), 0);
    EXPECT_EQ(intParam(req, "n", kMin, kMax, OutOfRange::Saturate, 0), kMax);
}

// ---- roots and repositories ------------------------------------------------------

TEST(RootPathFor, NamedRootElseTheFirst) {
    App app;
    // With no roots configured, every name gives "".
    EXPECT_EQ(rootPathFor(app, "a"), "");
    // Two roots are named "b"; the rows expect the first, "/p/b".
    app.workspace.config.roots = {makeRoot("a", "/p/a"), makeRoot("b", "/p/b"), makeRoot("b", "/p/b2")};
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {{"a", "/p/a"}, {"b", "/p/b"}, {"", "/p/a"}, {"zzz", "/p/a"}, {"B", "/p/a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rootPathFor(app, c.name), c.path);
        // The exact look-up has no fallback.
        EXPECT_EQ(app.rootPath(c.name), std::string(c.name) == "a" || std::string(c.name) == "b" ? c.path : "");
    }
}

// The first segment of the path names a root, and the rest is joined under that root's path with
// "." segments dropped. A ".." that climbs out of the root, an unknown or differently cased root
// name, and an empty path are refused.
TEST(AppResolveInside, WorkspacePathsStayInTheirRoot) {
    TempDir dir;
    const std::string root = dir.mkdir("r");
    dir.write("r/f.txt", "x");
    dir.write("outside/secret", "s");
    App app;
    app.workspace.config.roots = {makeRoot("r", root)};
    struct Case {
        const char* path;
        bool ok;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"r", true, root},
        {"r/f.txt", true, root + "/f.txt"},
        {"r/./f.txt", true, root + "/f.txt"},
        {"r/../outside/secret", false, ""},
        {"nope/f.txt", false, ""},
        {"R/f.txt", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The output is seeded first, so a refusal can be shown to leave it unwritten.
        std::string abs = "untouched";
        EXPECT_EQ(app.resolveInside(c.path, abs), c.ok);
        EXPECT_EQ(abs, c.ok ? c.expected : "untouched");
    }
    // The copy for file work sees the same roots.
    EXPECT_EQ(app.workspaceCopy().config.roots.size(), 1u);
}

TEST(GitRepoForRequest, OnlyListedRepositoriesAnswer) {
    GitRepo listed, unlisted;
    TempDir plain;
    // A folder two levels inside the listed repository, so the "sub" root lies within a listed
    // repository without being its top.
    const std::string sub = listed.dir().mkdir("work/src");
    App app;
    app.workspace.config.roots = {makeRoot("a", listed.root()), makeRoot("b", unlisted.root()),
                                  makeRoot("c", plain.path()), makeRoot("sub", sub)};
    // With no repository entries, even an unknown name gives "".
    EXPECT_EQ(gitRepoForRequest(app, "zzz"), "");
    app.repos = {{"a", listed.root()}, {"elsewhere", "/some/repo"}};
    struct Case {
        const char* name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a", listed.root()},         // the entry of that name
        {"elsewhere", "/some/repo"},  // an entry no root bears
        {"b", ""},                    // a root whose repository is not listed
        {"c", ""},                    // a root in no repository
        {"sub", listed.root()},       // a root inside a listed repository
        {"zzz", listed.root()},       // no such root: the first entry
        {"", listed.root()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gitRepoForRequest(app, c.name), c.expected);
    }
    // A folder maps to the listed repository that contains it. An unlisted repository and a folder
    // in no repository give "".
    EXPECT_EQ(listedRepoFor(app, sub), listed.root());
    EXPECT_EQ(listedRepoFor(app, unlisted.root()), "");
    EXPECT_EQ(listedRepoFor(app, plain.path()), "");
}
