// Search matcher: RE2 and PCRE2 give the same hits and groups for every
// pattern that runs on RE2; what RE2 cannot express stays on PCRE2; the
// literal finder agrees with a plain scan.
#include "match.h"
#include "match_re2.h"

#include <gtest/gtest.h>

#include "printable.h"

#include <cstdio>
#include <random>

namespace {

ksmatch::Options regexOptions(bool caseSensitive) {
    ksmatch::Options o;
    o.caseSensitive = caseSensitive;
    o.regex = true;
    return o;
}

using kstest::printable;

// Every hit from `from` on, each with its groups as the expansion sees them.
std::string hitsWithGroups(const ksmatch::Matcher& m, const std::string& text, uint64_t from = 0) {
    std::string out;
    ksmatch::Match h;
    for (; m.next(text, from, h); from = ksmatch::nextStart(text, h)) {
        out += std::to_string(h.pos) + "+" + std::to_string(h.len) + "[" + m.expand("$1|$2|$3") + "] ";
        if (out.size() > 20000) return out + "runaway";
    }
    if (m.failed()) out += "failed: " + m.lastError;
    return out;
}

struct Pair {
    ksmatch::Matcher re2, pcre2;
};

// Compiles on both engines; false (with a test failure) when either refuses.
bool compileBoth(const std::string& pattern, bool caseSensitive, Pair& p) {
    std::string e1, e2;
    bool a = p.re2.compile(pattern, regexOptions(caseSensitive), e1);
    bool b = p.pcre2.compile(pattern, regexOptions(caseSensitive), e2, ksmatch::Engine::Pcre2Only);
    EXPECT_EQ(a, b) << e1 << " / " << e2;
    EXPECT_EQ(e1, e2);
    return a && b;
}

const std::vector<std::string> kTexts = {
    "",
    "a",
    "abc ABC aBc",
    "foo_bar foo-bar (foo) foo1 FOO",
    "line one\nline two\r\nline three\rend",
    "x\x0by\tz\fw\n v",  // \v, \t, \f between letters
    "\xc3\x9cn\xc3\xaf" "code \xc3\xbc\xc3\x9c UNICODE unicode",  // Ünïcode
    "caf\xc3\xa9 na\xc3\xafve \xe2\x82\xac" "5 \xc3\xa9t\xc3\xa9",
    "aaa\nbbb\naaa",
    "PM_SUSPEND X_SUSPEND_Y _SUSPEND \xc3\xa9SUSPEND_SUSPEND",
    "\n\n\r\r\n",
    "A0 b1 C2 d3 Z9 \x7f\xff\x80",
};

}  // namespace

// Each row is a rewrite of the translation; both engines must agree on every
// text, and the pattern must actually run on RE2.
TEST(MatchEngines, TranslatedPatternsAgree) {
    const std::vector<std::string> patterns = {
        // dot against \n and \r; [^] and []
        ".", "a.c", ".+", "e.*", "[^]", "a[^]b", "[]", "x[]?y", "[^]+",
        // ASCII-only case folding (case-insensitive rows are below as well)
        "unicode", "\xc3\x9cn", "\xc3\xaf" "code", "[a-z]+", "[A-Z]+", "[^a-z]+", "[Z-a]", "[\\x41-\\x5a]+",
        // \s with \v, and the other classes
        "\\s", "\\S+", "[\\s]", "[^\\s]+", "\\w+", "\\W", "[\\w-]+", "\\d", "\\D+", "[^\\d\\s]+",
        // word boundaries next to UTF-8 bytes
        "\\b", "\\B", "\\bfoo\\b", "\\b\\w+\\b", "\\Bn", "\\bSUSPEND", "\\b[A-Z]+_SUSPEND\\b", "[A-Z]+_SUSPEND",
        // empty matches and anchors
        "x*", "a*", "a?", "^", "$", "^a", "a$", "\\Aa", "c\\z", "^$", "e$", "^line", "d$",
        // alternation, groups, lazy and counted repetition
        "foo|bar", "a|ab|abc", "(a|ab)(c|bcd)?", "(f)(o+)", "(?:o)+", "(?<n>o)(o)", "a+?", "(a+?)(a*)",
        "a{2}", "a{1,2}", "a{2,}", "(ab){1,3}", "(a|b)*c", "(?:(a)|b)+", "(a)|b", "o{0,2}?b",
        // escapes
        "\\u0041", "\\u00e9", "\\x41", "\\xc3\\xa9", "\\n", "\\r\\n", "\\t|\\f", "\\.", "\\(foo\\)", "\\-",
        "[\\u0041-\\u0043]", "[\\n\\r]", "[\\b]", "[.]", "[]a]", "[a-]", "[-a]", "[\\]]", "a{", "}", "]",
    };
    int onRe2 = 0;
    for (bool cs : {true, false}) {
        for (const auto& pattern : patterns) {
            SCOPED_TRACE(printable(pattern) + (cs ? "" : " (case-insensitive)"));
            Pair p;
            if (!compileBoth(pattern, cs, p)) continue;
            onRe2 += p.re2.usesRe2();
            for (const auto& text : kTexts) {
                SCOPED_TRACE(printable(text));
                EXPECT_EQ(hitsWithGroups(p.re2, text), hitsWithGroups(p.pcre2, text));
                if (text.size() > 3) {
                    EXPECT_EQ(hitsWithGroups(p.re2, text, 3), hitsWithGroups(p.pcre2, text, 3));
                }
            }
        }
    }
    // All but the two rows PCRE2 reads as text ("a{" and "x[]?y" is fine).
    EXPECT_GE(onRe2, int(2 * patterns.size()) - 2);
}

TEST(MatchEngines, UntranslatablePatternsStayOnPcre2) {
    const std::vector<std::string> patterns = {
        "(a)\\1",     "(?=a)",     "(?!a)b",   "(?<=a)b",  "(?<!a)b",  "a++",      "(?>a+)",  "(?i)a",
        "a\\Z",       "\\Ka",      "\\Gab",    "\\v",      "\\h",      "\\R",      "\\N",     "(a*)*",
        "(a|)+",      "(a?){2,}",  "\\0",      "\\cA",     "\\Qa.b\\E", "[[:alpha:]]", "(*UCP)a", "(?|(a)|(b))",
        "\\p{L}",     "\\x{41}",   "\\u0100",  "a{1001}",  "\\k<n>",   "a{,3}",    "[\\d-z]", "(?#c)a",
        // RE2 mishandles a shared non-ASCII prefix of neighbouring alternatives.
        "a\xc3\xa9" "b|a\xc3\xa9", "\\xe9a|\\xe9",
    };
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern);
        ksmatch::Matcher m;
        std::string error;
        if (!m.compile(pattern, regexOptions(true), error)) continue;  // PCRE2 itself refuses some
        EXPECT_FALSE(m.usesRe2());
    }
}

// What the search learns from the translation: the literal every hit holds
// and whether a hit can cross a line feed.
TEST(MatchEngines, RequiredLiteral) {
    struct Case {
        std::string pattern;
        std::string required;
        bool crossesLines;
        bool pureLiteral;
    };
    const std::vector<Case> cases = {
        {"\\b[A-Z]+_SUSPEND\\b", "_SUSPEND", false, false},
        {"foo", "foo", false, true},
        {"fo+bar", "bar", false, false},
        {"(abc)+x", "abc", false, false},
        {"a{3}b", "aaab", false, true},
        {"x\\d+yz", "yz", false, false},
        {"a|b", "", false, false},
        {"a\\sb", "a", true, false},
        {"a[^x]b", "a", true, false},
        {"a.b", "a", false, false},
        {"^foo", "foo", false, false},
        {"(foo)", "foo", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        ksmatch::detail::Re2Translation t;
        ASSERT_TRUE(ksmatch::detail::translateForRe2(c.pattern, true, t));
        EXPECT_EQ(t.required, c.required);
        EXPECT_EQ(t.crossesLines, c.crossesLines);
        EXPECT_EQ(t.pureLiteral, c.pureLiteral);
    }
}

// Random patterns over a small alphabet against random texts: any pattern
// that runs on RE2 must give PCRE2's hits and groups.
TEST(MatchEngines, RandomPatternsAgree) {
    std::mt19937 rng(20240611);
    const std::vector<std::string> atoms = {"a", "b", "A", ".", "\\n", "\\s", "\\w", "\\b", "\\B", "^", "$",
                                            "[ab]", "[^a]", "[^\\n]", "\\xc3", "\xc3\xa9", " ", "_", "\\r", "[^]", "\\W", "\\S", "[a-z]", "\\d", "ab", "Ab"};
    const std::vector<std::string> quantifiers = {"", "", "", "*", "+", "?", "{2}", "{1,2}", "*?", "+?", "??"};
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    std::function<std::string(int)> gen = [&](int depth) {
        std::string out;
        const int parts = 1 + int(rng() % 4);
        for (int i = 0; i < parts; ++i) {
            std::string atom;
            const unsigned r = rng() % 10;
            if (depth < 2 && r < 2) {
                atom = "(" + gen(depth + 1) + ")";
            } else if (depth < 2 && r < 3) {
                atom = "(?:" + gen(depth + 1) + "|" + gen(depth + 1) + ")";
            } else {
                atom = pick(atoms);
            }
            out += atom + pick(quantifiers);
        }
        return out;
    };
    const std::string alphabet[] = {"a", "b", "A", " ", "\n", "\r", "_", "\xc3\xa9", "\xc3\x89", "\x0b"};
    int compared = 0;
    for (int round = 0; round < 1500; ++round) {
        const std::string pattern = gen(0);
        const bool cs = rng() % 2;
        Pair p;
        std::string e1, e2;
        if (!p.pcre2.compile(pattern, regexOptions(cs), e2, ksmatch::Engine::Pcre2Only)) continue;
        ASSERT_TRUE(p.re2.compile(pattern, regexOptions(cs), e1)) << pattern;
        if (!p.re2.usesRe2()) continue;
        for (int t = 0; t < 6; ++t) {
            std::string text;
            const int len = int(rng() % 16);
            for (int k = 0; k < len; ++k) text += alphabet[rng() % (sizeof alphabet / sizeof alphabet[0])];
            const uint64_t from = text.empty() ? 0 : rng() % (text.size() + 1);
            const std::string expected = hitsWithGroups(p.pcre2, text, from);
            if (expected.find("failed: ") != std::string::npos) continue;  // PCRE2's limits, not a difference
            ASSERT_EQ(hitsWithGroups(p.re2, text, from), expected)
                << "pattern " << printable(pattern) << (cs ? "" : " (case-insensitive)") << " text "
                << printable(text) << " from " << from;
            ++compared;
        }
    }
    EXPECT_GT(compared, 3000);
}

// The literal finder (literal mode and the regex prefilter) against a plain
// scan, with needles of every length near both ends of the text.
TEST(MatchEngines, LiteralFinderAgreesWithPlainScan) {
    std::mt19937 rng(7);
    const char alphabet[] = {'a', 'b', 'A', 'B', '_', '@', '\xc3', '\xa9', '\xe1', '\xc1'};
    auto foldEq = [](char x, char y) { return ksutil::lowerAscii(x) == ksutil::lowerAscii(y); };
    for (int round = 0; round < 400; ++round) {
        std::string text, needle;
        const size_t n = rng() % 200;
        for (size_t k = 0; k < n; ++k) text += alphabet[rng() % sizeof alphabet];
        const size_t len = 1 + rng() % 6;
        if (n >= len && rng() % 2) {
            needle = text.substr(rng() % (n - len + 1), len);
        } else {
            for (size_t k = 0; k < len; ++k) needle += alphabet[rng() % 4];
        }
        for (bool fold : {false, true}) {
            ksmatch::detail::LiteralFinder f;
            f.prepare(needle, fold);
            const size_t start = n ? rng() % (n + 1) : 0;
            size_t expected = SIZE_MAX;
            for (size_t p = start; p + len <= n && expected == SIZE_MAX; ++p) {
                size_t k = 0;
                while (k < len && (fold ? foldEq(text[p + k], needle[k]) : text[p + k] == needle[k])) ++k;
                if (k == len) expected = p;
            }
            ASSERT_EQ(f.find(text.data(), text.size(), start), expected)
                << printable(needle) << " in " << printable(text) << " from " << start << (fold ? " folded" : "");
        }
    }
}
