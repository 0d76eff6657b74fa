/*
 * Tests ksjson::Json end to end. parse turns text into a value tree and can report success through
 * an optional flag, and the reason and byte offset of a failure through an optional ParseError.
 * dump and dumpTo write a compact canonical form, with object keys sorted bytewise, each integer
 * that fits in 64 bits written in full and other numbers in the shortest text that reads back as
 * the same double. Invalid UTF-8 is replaced with U+FFFD wherever text enters a value, and the
 * round-trip tests depend on that. SyntaxCheck judges a byte stream incrementally without building
 * a value.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "json.h"
#include "json_check.h"
#include "util.h"

using ksjson::Json;

namespace {

// dump is ignored when ok is false; a failed parse must instead yield a Null value.
struct ParseCase {
    std::string input;
    bool ok;
    std::string dump;  // compact form of the parsed value (when ok)
};

// Compares the dump rather than walking the tree, so one row states both what is accepted and how
// it is written back.
void checkParseTable(const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        // The flag starts as the opposite of the expected result, so a parse that never writes the
        // flag fails the check instead of passing by chance.
        bool ok = !c.ok;
        Json v = Json::parse(c.input, &ok);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(v.dump(), c.dump);
        } else {
            // A failed parse returns Null, never a partial value.
            EXPECT_EQ(v.type, Json::Null);
        }
    }
}

// Builds depth copies of open, then inner, then depth copies of close; for example nested("[",
// "]", 2, "1") gives "[[1]]". Each copy of open adds one nesting level.
std::string nested(const std::string& open, const std::string& close, int depth, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

}  // namespace

// Any value may stand at the top level. Only space, tab, CR and LF count as whitespace. A leading
// byte-order mark is skipped, but a mark with nothing after it is an empty document. Any
// non-whitespace text after the value fails, comments included.
TEST(JsonParse, TopLevelAndWhitespace) {
    const std::string bom = "\xEF\xBB\xBF";
    checkParseTable({
        {"42", true, "42"},
        {"true", true, "true"},
        {"false", true, "false"},
        {"null", true, "null"},
        {"\"lone\"", true, "\"lone\""},
        {"", false, ""},
        {"   \t\r\n", false, ""},
        {bom + "{}", true, "{}"},
        {bom, false, ""},
        {"[1]  \n", true, "[1]"},
        {" \t[ 1 , 2 ]\r\n", true, "[1,2]"},
        {"{} x", false, ""},
        {"\f1", false, ""},   // form feed is not whitespace
        {"1\v", false, ""},   // nor is vertical tab
        {"// c\n1", false, ""},
        {"[1,2]]", false, ""},
    });
}

// Trailing or leading commas, missing colons and unquoted keys are refused. A repeated key keeps
// its last value. Keys are written in byte order, so "B" comes before "a" because upper-case
// letters have the lower byte values.
TEST(JsonParse, LiteralsArraysObjects) {
    checkParseTable({
        {"truex", false, ""},
        {"[truex]", false, ""},
        {"tru", false, ""},
        {"nul", false, ""},
        {"[1,]", false, ""},
        {"[,1]", false, ""},
        {"[1 2]", false, ""},
        {"[", false, ""},
        {"[1", false, ""},
        {"[]", true, "[]"},
        {"[ ]", true, "[]"},
        {"{\"a\":1,}", false, ""},
        {"{,}", false, ""},
        {"{\"a\" 1}", false, ""},
        {"{a:1}", false, ""},
        {"{\"a\":}", false, ""},
        {"{\"a\":1", false, ""},
        {"{ }", true, "{}"},
        {"{\"a\":1,\"a\":2}", true, "{\"a\":2}"},
        {"{ \"x\" : [ {\"y\" : null } ] }", true, "{\"x\":[{\"y\":null}]}"},
        {"{\"b\":1,\"a\":2,\"B\":3,\"ab\":4}", true, "{\"B\":3,\"a\":2,\"ab\":4,\"b\":1}"},
    });
}

// Numbers are read more loosely than strict JSON. Leading zeros, a plus sign, a missing digit on
// either side of the point and an exponent with no digits are accepted. A result that overflows,
// or that underflows from a nonzero value, is refused, and so are NaN, Infinity, hex and doubled
// signs. "0e-999" is accepted because it is exactly zero.
TEST(JsonParse, Numbers) {
    struct Case {
        std::string input;
        bool ok;
        double value;
    };
    const std::vector<Case> cases = {
        {"007", true, 7},
        {"+1", true, 1},
        {".5", true, 0.5},
        {"5.", true, 5},
        {"-.5", true, -0.5},
        {"1e", true, 1},
        {"2E+", true, 2},
        {"1.5e3", true, 1500},
        {"-2.5E-1", true, -0.25},
        {"0e-999", true, 0},
        {"0.1", true, 0.1},
        {"1.7976931348623157e308", true, 1.7976931348623157e308},
        {"123456789012345678901234567890", true, 1.2345678901234568e29},
        {"-", false, 0},
        {".", false, 0},
        {"+.", false, 0},
        {"+", false, 0},
        {"e5", false, 0},
        {"NaN", false, 0},
        {"Infinity", false, 0},
        {"-Infinity", false, 0},
        {"1e999", false, 0},
        {"-1e999", false, 0},
        {"1e-400", false, 0},
        {"0x10", false, 0},
        {"1.2.3", false, 0},
        {"--1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        bool ok = !c.ok;
        Json v = Json::parse(c.input, &ok);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            // This is an ASSERT because number is meaningful only on a Number value.
            ASSERT_EQ(v.type, Json::Number);
            EXPECT_EQ(v.number, c.value);
        }
    }
    // A dangling exponent inside an array adds nothing to the number.
    checkParseTable({{"[1e]", true, "[1]"}, {"[2E+,3]", true, "[2,3]"}});
}

// The UTF-8 bytes of U+FFFD, the replacement character these cases expect.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonParse, StringsAndEscapes) {
    checkParseTable({
        {R"("\ud83d\ude00")", true, "\"\xF0\x9F\x98\x80\""},
        {R"("\uD83D\uDE00")", true, "\"\xF0\x9F\x98\x80\""},
        // A lone surrogate names no character: it becomes one U+FFFD.
        {R"("\ud800")", true, "\"" + kFFFD + "\""},
        {R"("\ud83d")", true, "\"" + kFFFD + "\""},
        {R"("\ud83dx")", true, "\"" + kFFFD + "x\""},
        {R"("\ude00")", true, "\"" + kFFFD + "\""},
        {R"("\udfff\udbff")", true, "\"" + kFFFD + kFFFD + "\""},
        {R"("\ud83d\u0041")", true, "\"" + kFFFD + "A\""},
        {R"("\ud83d\ud83d\ude00")", true, "\"" + kFFFD + "\xF0\x9F\x98\x80\""},
        {"\"\\ud800\xC3\xA9\"", true, "\"" + kFFFD + "\xC3\xA9\""},
        {R"("\u00e9\u20ac")", true, "\"\xC3\xA9\xE2\x82\xAC\""},
        {R"("\u0041\u007f")", true, "\"A\x7F\""},
        {R"("\"\\\/\b\f\n\r\t")", true, R"("\"\\/\b\f\n\r\t")"},
        {R"("\x")", false, ""},
        {R"("\u12")", false, ""},
        {R"("\u12g4")", false, ""},
        {R"("\u")", false, ""},
        {R"("abc)", false, ""},
        {R"("abc\")", false, ""},
        {"\"a\tb\x01" "c\"", true, "\"a\\tb\\u0001c\""},
    });

    // \u0000 puts a NUL byte into the text; raw control bytes are taken unchanged.
    Json nul = Json::parse(R"("a\u0000b")");
    // The explicit length is needed because a string built from the literal alone would stop at
    // the NUL.
    EXPECT_EQ(nul.asString(), std::string("a\0b", 3));
    Json raw = Json::parse("\"\t\x01\"");
    EXPECT_EQ(raw.asString(), "\t\x01");
}

TEST(JsonParse, NestingLimitFailsCleanly) {
    // 512 levels are taken, one more is refused, a huge depth never touches
    // the stack limit.
    struct Case {
        int depth;
        bool ok;
    };
    // The cases are one level, exactly kMaxDepth (512), one past it, and two very large depths.
    // Each depth is tried as arrays, as objects and as a mix of both.
    for (const Case& c : std::vector<Case>{{1, true}, {ksjson::kMaxDepth, true}, {ksjson::kMaxDepth + 1, false},
                                           {100000, false}, {2000000, false}}) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        bool ok = !c.ok;
        Json::parse(nested("[", "]", c.depth, "1"), &ok);
        EXPECT_EQ(ok, c.ok);
        ok = !c.ok;
        Json::parse(nested("{\"k\":", "}", c.depth, "1"), &ok);
        EXPECT_EQ(ok, c.ok);
        ok = !c.ok;
        // Each repetition here nests an array and an object, so depth/2 repetitions make depth/2*2
        // levels. For 513 that is 256*2 = 512, which is accepted, so the expected result is
        // computed rather than taken from c.ok.
        Json::parse(nested("[{\"k\":", "}]", c.depth / 2, "1"), &ok);
        EXPECT_EQ(ok, c.depth / 2 * 2 <= ksjson::kMaxDepth);
    }
    // Unclosed deep input fails as well.
    bool ok = true;
    // Five million opening brackets with nothing closed must still return a failure.
    Json::parse(std::string(5000000, '['), &ok);
    EXPECT_FALSE(ok);
}

TEST(JsonParse, DeepestAcceptedDocumentRoundTripsOnAWorkerThread) {
    // Handlers parse on connection threads; the deepest accepted document must
    // parse, dump and be destroyed there too.
    std::string text = nested("[", "]", ksjson::kMaxDepth, "\"x\"");
    bool ok = false;
    std::string back;
    std::thread t([&] {
        Json v = Json::parse(text, &ok);
        back = v.dump();
    });
    t.join();
    EXPECT_TRUE(ok);
    // The dump equals the input exactly because the nested text has no whitespace and only a
    // string leaf, so it is already canonical.
    EXPECT_EQ(back, text);
}

// Integral doubles are written without an exponent up to at least 1e19, while 1e21 and 1e300
// switch to exponent form. Negative zero keeps its sign, and exponents have at least two digits
// ("2.5e-07"). NaN and both infinities are written as null, since JSON has no token for them.
TEST(JsonDump, NumberFormat) {
    struct Case {
        double value;
        std::string text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {0, "0"},
        {-0.0, "-0"},
        {3.0, "3"},
        {-42, "-42"},
        {0.5, "0.5"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {2.5e-7, "2.5e-07"},
        {1e-5, "1e-05"},
        {1e17, "100000000000000000"},
        {9.199999999999999e18, "9199999999999998976"},
        {-9.199999999999999e18, "-9199999999999998976"},
        {9.2e18, "9200000000000000000"},
        {-9.2e18, "-9200000000000000000"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {1e19, "10000000000000000000"},
        {18446744073709549568.0, "18446744073709549568"},  // the largest double below 2^64
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {123456.789, "123456.789"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("expected " + c.text);
        EXPECT_EQ(Json(c.value).dump(), c.text);
    }
    // The integer constructors use the same writer; 4000000000 shows that an unsigned value above
    // the int range is not written as negative.
    EXPECT_EQ(Json(7).dump(), "7");
    EXPECT_EQ(Json(static_cast<long long>(-5)).dump(), "-5");
    EXPECT_EQ(Json(static_cast<unsigned>(4000000000u)).dump(), "4000000000");
}

TEST(JsonDump, StringEscapes) {
    struct Case {
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\x1F/\x7F\xC3\xA9", "\"\\u001f/\x7F\xC3\xA9\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t\x0B", "\"\\b\\f\\n\\r\\t\\u000b\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("expected " + c.json);
        EXPECT_EQ(Json(c.text).dump(), c.json);
        std::string out = "prefix:";
        // dumpString appends to out rather than replacing it, which the prefix checks.
        Json::dumpString(c.text, out);
        EXPECT_EQ(out, "prefix:" + c.json);
        // Every string written comes back as the same bytes.
        bool ok = false;
        EXPECT_EQ(Json::parse(c.json, &ok).asString(), c.text);
        EXPECT_TRUE(ok);
    }
}

// Invalid UTF-8 never leaves the writer: each maximal invalid piece becomes
// one U+FFFD, valid characters around it stay as they are.
TEST(JsonDump, InvalidUtf8BecomesReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string name, text, expected;
    };
    // A stray byte and a lone continuation byte are each one piece. A sequence cut off by the end,
    // or by an ASCII byte, is one piece. The overlong form, the encoded surrogate and the value
    // above U+10FFFF give one replacement per byte (2, 3 and 4), since no prefix of them begins a
    // valid character.
    const std::vector<Case> cases = {
        {"stray byte", "bad-\xFF.txt", "bad-" + r + ".txt"},
        {"two strays", "\xFF\xFE", r + r},
        {"lone continuation", "a\x80" "b", "a" + r + "b"},
        {"cut at end", "x\xE2\x82", "x" + r},
        {"cut before ascii", "\xF0\x9F\x98z", r + "z"},
        {"overlong", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"valid kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"escape after repair", "\xFF\"\n", r + "\\\"\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Json(c.text).dump(), "\"" + c.expected + "\"");
        // ksutil::validUtf8 must repair exactly as the writer does: its result equals what the
        // repaired dump parses back to.
        EXPECT_EQ(ksutil::validUtf8(c.text), Json::parse("\"" + c.expected + "\"").asString());
    }
    // Keys go through the same rule.
    Json obj = Json::object();
    // set repairs the key on entry, so the dump writes the replacement character in the key.
    obj.set("k\xFF", Json(1));
    EXPECT_EQ(obj.dump(), "{\"k" + r + "\":1}");
}

TEST(JsonRoundTrip, DumpOfParseIsCanonical) {
    struct Case {
        std::string input;
        std::string canonical;
    };
    const std::vector<Case> cases = {
        {"{ \"z\" : 1 , \"a\" : [ true , false , null ] , \"m\" : { } }",
         "{\"a\":[true,false,null],\"m\":{},\"z\":1}"},
        {"[1.0, 2.50, -0, 1e2, 1E-2]", "[1,2.5,-0,100,0.01]"},
        {"{\"k\":1,\"k\":{\"x\":[]}}", "{\"k\":{\"x\":[]}}"},
        {"\"\\u00E9\\/\"", "\"\xC3\xA9/\""},
        {"[\"\\u001F\"]", "[\"\\u001f\"]"},
        {"{\"\xC3\xA9\":1,\"z\":2,\"\":3}", "{\"\":3,\"z\":2,\"\xC3\xA9\":1}"},
        {"{\"a\\tb\":[\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\", 18446744073709551615, -1.5e-300, \"\"]}",
         "{\"a\\tb\":[\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\",18446744073709551615,-1.5e-300,\"\"]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        bool ok = false;
        Json v = Json::parse(c.input, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(v.dump(), c.canonical);
        // What a dump's buffer is reserved for, exactly.
        EXPECT_EQ(v.dumpSize(), c.canonical.size());
        // The canonical form is a fixed point.
        Json again = Json::parse(c.canonical, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(again.dump(), c.canonical);
    }
}

// A value holds valid UTF-8 from the start, keys included: invalid bytes are
// replaced where they enter (parse, constructors, set), so keys that differ
// only in invalid bytes are one key, and what is written reads back the same.
TEST(JsonRoundTrip, InvalidBytesInKeysMakeOneKey) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string name, input, canonical;
    };
    // In each case the raw keys repair to the same key, so the later value wins. In the second
    // case the cut character and the stray byte both become one replacement key holding 2, and "z"
    // sorts ahead of it because the replacement character's bytes are above 0x7F.
    const std::vector<Case> cases = {
        // The input the fuzz target stopped on: two keys, one written key.
        {"raw bytes", "{\"a\xFF\":1,\"a\xFE\":2}", "{\"a" + r + "\":2}"},
        {"cut character against a stray", "{\"\xE2\x82\":1,\"\x80\":2,\"z\":3}", "{\"z\":3,\"" + r + "\":2}"},
        {"lone surrogates", R"({"\ud800":1,"\udbff":2})", "{\"" + r + "\":2}"},
        {"nested and in values", "[{\"k\xC0\":\"v\xFF\",\"k\xC1\":[\"\xED\xA0\x80\"]}]",
         "[{\"k" + r + "\":[\"" + r + r + r + "\"]}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        Json v = Json::parse(c.input, &ok);
        ASSERT_TRUE(ok);
        const std::string first = v.dump();
        EXPECT_EQ(first, c.canonical);
        Json back = Json::parse(first, &ok);
        ASSERT_TRUE(ok);
        // A second round trip changes nothing, so the repair happens once, at entry.
        EXPECT_EQ(back.dump(), first);
    }
    // What parse keeps is already the repaired text.
    Json parsed = Json::parse("{\"k\xFF\":\"v\xFE\"}");
    ASSERT_EQ(parsed.size(), 1u);
    // The stored key is already repaired right after parse, not only when dumped.
    EXPECT_EQ(parsed.asObject().begin()->first, "k" + r);
    EXPECT_EQ(parsed["k" + r].asString(), "v" + r);
}

// Constructors repair their text as well; a character cut short at the end becomes a single
// replacement.
TEST(JsonValue, BuiltValuesHoldValidUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(Json(std::string("x\xFFy")).asString(), "x" + r + "y");
    EXPECT_EQ(Json("\xF0\x9F\x98").asString(), r);
    EXPECT_EQ(Json(std::string("\xC3\xA9 ok")).asString(), "\xC3\xA9 ok");

    Json obj = Json::object();
    obj.set("name\xFF", 1);
    obj.set("name\xFE", 2);  // the same key once repaired: it replaces
    ASSERT_EQ(obj.size(), 1u);
    EXPECT_EQ(obj.dump(), "{\"name" + r + "\":2}");
    // A lookup by the raw key finds what a set by the raw key stored.
    EXPECT_TRUE(obj.has("name\xFF"));
    // "name\xFE" repairs to the same key, so the lookup finds the value the second set stored.
    EXPECT_EQ(obj["name\xFE"].number, 2);
    // Two invalid bytes become two replacements, which make a different key, so nothing is found.
    EXPECT_TRUE(obj["name\xFF\xFF"].isNull());

    Json copy = Json::parse(obj.dump());
    EXPECT_EQ(copy.dump(), obj.dump());
}

TEST(JsonRoundTrip, NumbersSurviveDumpAndParse) {
    // Each value is dumped and parsed back and must compare equal. The list covers subnormals, the
    // smallest normal, denorm_min and both extremes.
    for (double d : {0.1, 1.0 / 3, 2.5e-7, 9.2e18, 1e300, -1e-300, 2.2250738585072014e-308,
                     123456789.125, 9007199254740993.0, 5e-324, -5e-324, 1e-310, -1e-320,
                     2.225073858507201e-308, std::numeric_limits<double>::denorm_min(),
                     std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()}) {
        SCOPED_TRACE(Json(d).dump());
        bool ok = false;
        Json back = Json::parse(Json(d).dump(), &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(back.number, d);
    }
}

// What is read and written again keeps its value: an integer that 64 bits
// hold (signed or unsigned) every digit, any other number the shortest text
// that reads back as the same double.
TEST(JsonRoundTrip, NumbersKeepTheirValueAndIntegersEveryDigit) {
    checkParseTable({
        {"0.1", true, "0.1"},
        {"0.30000000000000004", true, "0.30000000000000004"},
        {"4.35", true, "4.35"},
        {"123456.789", true, "123456.789"},
        {"9007199254740993", true, "9007199254740993"},  // 2^53 + 1
        {"-9007199254740993", true, "-9007199254740993"},
        {"9223372036854775807", true, "9223372036854775807"},    // int64 max
        {"-9223372036854775808", true, "-9223372036854775808"},  // int64 min
        {"18446744073709551615", true, "18446744073709551615"},  // uint64 max
        // Past 64 bits the nearest double is written, here 2^64 and -2^63.
        {"18446744073709551616", true, "18446744073709551616"},
        {"18446744073709551617", true, "18446744073709551616"},
        {"-9223372036854775809", true, "-9223372036854775808"},
        {"12345678901234567890123", true, "1.2345678901234568e+22"},
        {"9007199254740993.0", true, "9007199254740993"},
        {"90071992547409930e-1", true, "9007199254740993"},
        {"1e19", true, "10000000000000000000"},
        {"1.5e3", true, "1500"},
        {"100e-2", true, "1"},
        {"007", true, "7"},
        {"0", true, "0"},
        {"-0", true, "-0"},
        {"-0.0e5", true, "-0"},
        {"0e-999", true, "0"},
        {"1e-7", true, "1e-07"},
        {"1.5e-7", true, "1.5e-07"},
        {"1e21", true, "1e+21"},
        {"1e308", true, "1e+308"},
        {"1.7976931348623157e308", true, "1.7976931348623157e+308"},
        {"-1.7976931348623157e308", true, "-1.7976931348623157e+308"},
        {"2.2250738585072014e-308", true, "2.2250738585072014e-308"},
        // Subnormals: the C library flags them as a range error, yet they
        // are finite doubles and read back as themselves.
        {"5e-324", true, "5e-324"},
        {"-5e-324", true, "-5e-324"},
        {"4e-324", true, "5e-324"},
        {"1e-310", true, "1e-310"},
        {"-1e-320", true, "-1e-320"},
        {"2.225073858507201e-308", true, "2.225073858507201e-308"},
        {"[4.9406564584124654e-324,1e-323]", true, "[5e-324,1e-323]"},
        {"1e99999999999999999999", false, ""},
        {"1e400", false, ""},
        {"1e-400", false, ""},  // underflows: refused like an overflow
        {"2e-324", false, ""},  // below half the least subnormal: nothing but zero is left
        {"-1e-330", false, ""},
        {"[1,9007199254740993,{\"id\":18446744073709551615}]", true,
         "[1,9007199254740993,{\"id\":18446744073709551615}]"},
    });
    // Values made in the program are written by the same rules.
    struct Built {
        Json value;
        std::string text;
    };
    // Json(0.1f) widens the float to a double, so the shortest text for that double is written,
    // not "0.1". 1e20 is past the 64-bit range and takes exponent form, while 2^64
    // (18446744073709551616.0) still prints every digit.
    const std::vector<Built> built = {
        {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Json(int64_t(9007199254740993)), "9007199254740993"},
        {Json(-0.0), "-0"},
        {Json(0.1), "0.1"},
        {Json(1e19), "10000000000000000000"},
        {Json(18446744073709551616.0), "18446744073709551616"},
        {Json(1e20), "1e+20"},
        {Json(0.1f), "0.10000000149011612"},
    };
    for (const Built& b : built) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(b.value.dump(), b.text);
        bool ok = false;
        EXPECT_EQ(Json::parse(b.text, &ok).dump(), b.text);
        EXPECT_TRUE(ok);
    }
    // Readers of the double see the nearest one.
    EXPECT_EQ(Json::parse("9007199254740993").number, 9007199254740992.0);
    EXPECT_EQ(Json::parse("18446744073709551615").number, 18446744073709551616.0);
}

// A failed parse says why and where, for replies that name the fault.
TEST(JsonParse, FailuresSayWhyAndWhere) {
    struct Case {
        std::string input;
        std::string text;
    };
    // A range error points at the byte where the number starts: byte 4 in "[1, -1e-400]" is the
    // minus sign. A depth error points at the first opening bracket past the limit: 513 brackets
    // put it at byte 512. In the object case the prefix "{\"a\":" is 5 bytes and each nested
    // "{\"k\":" is 5 more, giving 5 + 5*511 = 2560. An end error points one past the last byte,
    // and an escape error points at its backslash.
    const std::vector<Case> cases = {
        {"1e400", "number out of range at byte 0"},
        {"[1, -1e-400]", "number out of range at byte 4"},
        {nested("[", "]", ksjson::kMaxDepth + 1, ""), "nested deeper than 512 levels at byte 512"},
        {"{\"a\":" + nested("{\"k\":", "}", ksjson::kMaxDepth, "1") + "}",
         "nested deeper than 512 levels at byte " + std::to_string(5 + 5 * (ksjson::kMaxDepth - 1))},
        {"", "unexpected end at byte 0"},
        {"[1,", "unexpected end at byte 3"},
        {"\"abc", "unexpected end at byte 4"},
        {"[1 2]", "unexpected character at byte 3"},
        {"{\"a\" 1}", "unexpected character at byte 5"},
        {"{1:2}", "unexpected character at byte 1"},
        {"[tru]", "unexpected character at byte 1"},
        {"1 x", "unexpected character at byte 2"},
        {"-", "unexpected character at byte 0"},
        {"\"a\\x\"", "invalid escape at byte 2"},
        {"\"\\u12G4\"", "invalid escape at byte 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input: " + c.input.substr(0, 40));
        bool ok = true;
        ksjson::ParseError error;
        EXPECT_TRUE(Json::parse(c.input, &ok, &error).isNull());
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.text(), c.text);
    }
    // A successful parse clears a ParseError that is passed in, so a reused error object never
    // keeps an old reason.
    bool ok = false;
    ksjson::ParseError error;
    error.reason = "stale";
    Json::parse("[1]", &ok, &error);
    EXPECT_TRUE(ok);
    EXPECT_EQ(error.reason, "");
}

// A missing key, an index past either end, a string key on an Array, an index on an Object and any
// lookup on Null all return the same shared Null, and none of them adds a member.
TEST(JsonValue, LookupsNeverInsert) {
    Json obj = Json::parse("{\"a\":1,\"arr\":[10,20]}");
    EXPECT_TRUE(obj["missing"].isNull());
    EXPECT_EQ(obj.size(), 2u);
    EXPECT_FALSE(obj.has("missing"));
    EXPECT_EQ(&obj["missing"], &obj["other"]);  // one shared Null

    EXPECT_EQ(obj["arr"][1].number, 20);
    EXPECT_TRUE(obj["arr"][2].isNull());
    EXPECT_TRUE(obj["arr"][-1].isNull());
    // Indexes of type long, size_t and unsigned all work the same way.
    EXPECT_EQ(obj["arr"][1L].number, 20);
    EXPECT_EQ(obj["arr"][std::size_t(0)].number, 10);
    EXPECT_EQ(obj["arr"][1u].number, 20);
    EXPECT_TRUE(obj["arr"]["x"].isNull());
    EXPECT_EQ(obj["arr"].size(), 2u);
    EXPECT_TRUE(obj[0].isNull());  // index on an Object
    EXPECT_TRUE(obj["a"]["b"]["c"][3].isNull());

    Json null;
    EXPECT_TRUE(null["x"].isNull());
    EXPECT_TRUE(null[0].isNull());
    EXPECT_EQ(null.type, Json::Null);
    EXPECT_EQ(null.size(), 0u);

    // The typed readers give shared empties for the wrong type.
    EXPECT_EQ(obj.asString(), "");
    EXPECT_TRUE(obj["a"].asArray().empty());
    EXPECT_TRUE(obj["arr"].asObject().empty());
    EXPECT_EQ(obj["arr"].asArray().size(), 2u);
    EXPECT_EQ(Json("s").asString(), "s");
    EXPECT_FALSE(Json("s").has("s"));
}

// set on anything but an Object turns it into an empty Object first, and push on anything but an
// Array turns it into an Array, so what was there is dropped.
TEST(JsonValue, BuildersAndCopies) {
    Json s("text");
    s.set("k", true);
    EXPECT_EQ(s.type, Json::Object);
    EXPECT_EQ(s.dump(), "{\"k\":true}");
    s.set("k", 2);
    EXPECT_EQ(s.dump(), "{\"k\":2}");

    Json n;
    n.push("x");
    EXPECT_EQ(n.dump(), "[\"x\"]");

    Json o = Json::object();
    o.set("a", 1);
    o.push(2);  // an Object becomes an Array, its members dropped
    EXPECT_EQ(o.dump(), "[2]");
    Json a = Json::array();
    a.push(1);
    a.set("x", Json::array());  // and the other way round
    EXPECT_EQ(a.dump(), "{\"x\":[]}");

    EXPECT_EQ(Json::array().dump(), "[]");
    EXPECT_EQ(Json::object().dump(), "{}");
    EXPECT_EQ(Json().dump(), "null");
    EXPECT_EQ(Json(nullptr).dump(), "null");
    EXPECT_EQ(Json(std::string("s")).dump(), "\"s\"");
    // A string literal must build a String and must not go to the bool constructor through pointer
    // conversion.
    EXPECT_EQ(Json("lit").type, Json::String);  // not a Bool

    // Copies are deep.
    Json base = Json::parse("{\"list\":[1,2]}");
    Json copy = base;
    // members is the object's map, reached directly; the push changes only the copy, which shows
    // the copy is deep.
    copy.members["list"].push(3);
    EXPECT_EQ(base.dump(), "{\"list\":[1,2]}");
    EXPECT_EQ(copy.dump(), "{\"list\":[1,2,3]}");

    std::string out = "x=";
    base.dumpTo(out);
    EXPECT_EQ(out, "x={\"list\":[1,2]}");
}

// Without a flag, parse still returns Null on failure. The descent parts start at pos and leave it
// just past what they took: parseValue skips leading whitespace but leaves trailing text,
// parseString stops after the closing quote (4 in "\"ab\"c"), and parseNumber stops at the comma
// (7).
TEST(JsonValue, ParseWithoutFlagAndPartsOfTheDescent) {
    EXPECT_EQ(Json::parse("[1]").dump(), "[1]");
    EXPECT_TRUE(Json::parse("[1,").isNull());

    std::string text = "  [1, \"a\"] tail";
    std::size_t pos = 0;
    bool ok = true;
    Json v = Json::parseValue(text, pos, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v.dump(), "[1,\"a\"]");
    EXPECT_EQ(text.substr(pos), " tail");

    text = "\"ab\"c";
    pos = 0;
    v = Json::parseString(text, pos, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v.asString(), "ab");
    EXPECT_EQ(pos, 4u);

    text = "-12.5e1,";
    pos = 0;
    v = Json::parseNumber(text, pos, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v.number, -125);
    EXPECT_EQ(pos, 7u);
}

TEST(JsonLocale, CommaDecimalLocaleChangesNothing) {
    // GTK sets the user's locale; numbers must keep the period both ways.
    kstest::TempDir dir;
    // localedef builds the de_DE locale into the temp directory, so the test does not depend on
    // locales installed on the machine; LOCPATH makes setlocale look there.
    if (kstest::sh("localedef -i de_DE -f UTF-8 '" + dir.path() + "/de_DE.UTF-8' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "cannot build a de_DE locale here";
    }
    const char* oldLocpath = std::getenv("LOCPATH");
    std::string saved = oldLocpath ? oldLocpath : "";
    setenv("LOCPATH", dir.path().c_str(), 1);
    const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (!set) {
        GTEST_SKIP() << "de_DE locale could not be selected";
    }
    char probe[32];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    // This proves the comma locale is in effect, so the checks below mean something.
    EXPECT_STREQ(probe, "1,5");  // the locale is really in force

    bool ok = false;
    Json v = Json::parse("[1.5,2.5e-7,0.1]", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v[0].number, 1.5);
    EXPECT_EQ(v.dump(), "[1.5,2.5e-07,0.1]");
    // A comma is never taken as a decimal mark: "1,5" is the number 1 followed by extra text.
    Json::parse("1,5", &ok);
    EXPECT_FALSE(ok);

    // Restores the C numeric locale and the caller's LOCPATH, or its absence, so later tests are
    // unaffected.
    std::setlocale(LC_NUMERIC, "C");
    if (oldLocpath) {
        setenv("LOCPATH", saved.c_str(), 1);
    } else {
        unsetenv("LOCPATH");
    }
}

// The syntax check: one JSON text, judged as the bytes arrive. A text that
// cannot be JSON is refused at its first byte that proves it, wherever the
// bytes are cut; a JSON prefix is never refused.
TEST(JsonSyntaxCheck, RefusesAtTheFirstByteThatCannotBeJson) {
    // Marks a case in which no byte is ever refused.
    constexpr size_t kNever = std::string::npos;
    struct Case {
        std::string text;
        bool whole;       // complete() after all of it
        size_t refusedAt; // index of the byte whose feed gives false
    };
    // The check is stricter than parse: "01", "+1" and ".5" are refused even though parse accepts
    // similar forms. "1e" is neither refused nor whole, since more digits could still come. Bytes
    // above 0x7F inside strings are not judged at all.
    const std::vector<Case> cases = {
        {"{}", true, kNever},
        {" \t\r\n[ ] \n", true, kNever},
        {"{\"a\":[1,-2.5e+3,0,0.0,1E9,true,false,null],\"b\":{\"c\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"}}", true,
         kNever},
        {"\"caf\xC3\xA9 \xFF\"", true, kNever},  // bytes above 0x7F are not judged
        {"-0", true, kNever},
        {"123", true, kNever},
        {nested("[", "]", 100, "{\"a\":[]}"), true, kNever},
        // Prefixes: nothing refused, nothing whole.
        {"", false, kNever},
        {"  ", false, kNever},
        {"{\"a\":1", false, kNever},
        {"[1,", false, kNever},
        {"\"open", false, kNever},
        {"\"\\u00", false, kNever},
        {"tru", false, kNever},
        {"-", false, kNever},
        {"1.", false, kNever},
        {"1e+", false, kNever},
        {"{\"a\"", false, kNever},
        // Refused where it goes wrong.
        {"{} x", false, 3},
        {"{}{}", false, 2},
        {"hello", false, 0},
        {"{\"a\":1}Content-Length: 3", false, 7},
        {"[1,]", false, 3},
        {"[1 2]", false, 3},
        {"{\"a\" 1}", false, 5},
        {"{\"a\":1,}", false, 7},
        {"{a:1}", false, 1},
        {"{,}", false, 1},
        {"[}", false, 1},
        {"{]", false, 1},
        {"[1}", false, 2},
        {"01", false, 1},
        {"-a", false, 1},
        {"+1", false, 0},
        {"1.e5", false, 2},
        {".5", false, 0},
        {"1e", false, kNever},
        {"1ee", false, 2},
        {"truth", false, 3},
        {"nul!", false, 3},
        {"\"a\nb\"", false, 2},      // a raw line end inside a string
        {std::string("\"a\0\"", 4), false, 2},
        {"\"\\x\"", false, 2},
        {"\"\\u00g0\"", false, 5},
        {"]", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        ksjson::SyntaxCheck whole;
        // Feeding the whole text at once must return false exactly when some byte is refused.
        EXPECT_EQ(whole.feed(c.text.data(), c.text.size()), c.refusedAt == kNever);
        EXPECT_EQ(whole.complete(), c.whole);
        ksjson::SyntaxCheck bytes;
        size_t refused = kNever;
        // Feeding one byte at a time finds the first refused index, which must equal the expected
        // index, so the check keeps its state across any cut.
        for (size_t i = 0; i < c.text.size() && refused == kNever; ++i)
            if (!bytes.feed(c.text.data() + i, 1)) refused = i;
        EXPECT_EQ(refused, c.refusedAt);
        EXPECT_EQ(bytes.complete(), c.whole);
        // Once refused, always refused; reset starts over.
        if (refused != kNever) {
            EXPECT_FALSE(bytes.feed("{}", 2));
        }
        // After reset, a fresh document is accepted and completes, whatever came before.
        bytes.reset();
        EXPECT_TRUE(bytes.feed("[1]", 3));
        EXPECT_TRUE(bytes.complete());
        // What the check takes whole, the parser reads.
        if (c.whole) {
            bool ok = false;
            Json::parse(c.text, &ok);
            EXPECT_TRUE(ok);
        }
    }
}
