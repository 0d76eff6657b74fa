// Search matcher: literal and regex hits, options, expansion, limits.
#include "match.h"

#include <gtest/gtest.h>

#include "printable.h"

#include <cstdio>
#include <thread>

namespace {

// Builds matcher options from the three flags. The constants below name the six combinations the
// tables use, and the Ci forms switch case sensitivity off.
ksmatch::Options opts(bool caseSensitive, bool wholeWord, bool regex) {
    ksmatch::Options o;
    o.caseSensitive = caseSensitive;
    o.wholeWord = wholeWord;
    o.regex = regex;
    return o;
}

const ksmatch::Options kLit = opts(true, false, false);
const ksmatch::Options kLitCi = opts(false, false, false);
const ksmatch::Options kWord = opts(true, true, false);
const ksmatch::Options kWordCi = opts(false, true, false);
const ksmatch::Options kRe = opts(true, false, true);
const ksmatch::Options kReCi = opts(false, false, true);

// Compiles through EXPECT rather than ASSERT, so a pattern that fails is reported with its error
// text and the unready matcher is still returned. Later checks on it then see no hit instead of
// the test stopping.
ksmatch::Matcher compiled(const std::string& pattern, const ksmatch::Options& o,
                          ksmatch::Engine engine = ksmatch::Engine::Automatic) {
    ksmatch::Matcher m;
    std::string error;
    EXPECT_TRUE(m.compile(pattern, o, error, engine)) << pattern << ": " << error;
    return m;
}

// Regex tables run twice: on the engine the matcher picks (RE2 for most
// patterns) and on PCRE2 alone; both must give the same hits.
const ksmatch::Engine kEngines[] = {ksmatch::Engine::Automatic, ksmatch::Engine::Pcre2Only};
// Used for SCOPED_TRACE labels only. Any engine other than Automatic prints as pcre2, which is
// right for the two in kEngines.
const char* engineName(ksmatch::Engine e) { return e == ksmatch::Engine::Automatic ? "automatic" : "pcre2"; }

// All hits as "pos+len" items, stepping past empty hits the documented way.
std::string allHits(const ksmatch::Matcher& m, const std::string& text) {
    std::string out;
    ksmatch::Match h;
    // Each search resumes at nextStart. After a hit of length n at p it resumes at p+n; after an
    // empty hit it moves past one whole UTF-8 character. This keeps a pattern like x* advancing
    // instead of matching at the same place forever.
    for (uint64_t from = 0; m.next(text, from, h); from = ksmatch::nextStart(text, h)) {
        if (!out.empty()) out += ' ';
        out += std::to_string(h.pos) + "+" + std::to_string(h.len);
        // Caps the output so that a loop which stops advancing ends the test with "runaway" rather
        // than hanging.
        if (out.size() > 10000) return "runaway";
    }
    return out;
}

using kstest::printable;

}  // namespace

// ---------------------------------------------------------------- compile

TEST(MatchCompile, Errors) {
    struct Case {
        std::string pattern;
        ksmatch::Options o;
        std::string errorStart;
    };
    // Empty patterns fail in both literal and regex mode. For the invalid regexes only the
    // "invalid pattern: " prefix is checked; the rest of the message is not.
    const std::vector<Case> cases = {
        {"", kLit, "nothing to search for"},
        {"", kRe, "nothing to search for"},
        {"(", kRe, "invalid pattern: "},
        {"a{2,1}", kRe, "invalid pattern: "},
        {"[z-a]", kRe, "invalid pattern: "},
        {"(*UTF)x", kRe, "invalid pattern: "},  // always byte mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        ksmatch::Matcher m;
        // Preset so the check below shows a failed compile overwrites the error string instead of
        // leaving it as it was.
        std::string error = "stale";
        EXPECT_FALSE(m.compile(c.pattern, c.o, error));
        EXPECT_EQ(error.compare(0, c.errorStart.size(), c.errorStart), 0) << error;
        if (c.errorStart == "nothing to search for") {
            EXPECT_EQ(error, c.errorStart);
        }
        EXPECT_FALSE(m.ready);
        ksmatch::Match h;
        // The text even contains the bytes of the rejected pattern, yet an unready matcher finds
        // nothing.
        EXPECT_FALSE(m.next("anything ( here", 0, h));
    }
}

// The order matters here. A failed compile after a good one must also drop the earlier regex, so
// "b" is no longer found in "abc". A literal compile after that must give a working matcher again
// and clear the error.
TEST(MatchCompile, FailedCompileLeavesMatcherUnusable) {
    ksmatch::Matcher m;
    std::string error;
    ksmatch::Match h;
    EXPECT_FALSE(m.next("abc", 0, h));  // never compiled
    ASSERT_TRUE(m.compile("b", kRe, error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(m.next("abc", 0, h));
    EXPECT_FALSE(m.compile("(", kRe, error));
    EXPECT_FALSE(m.ready);
    EXPECT_FALSE(m.next("abc", 0, h));
    ASSERT_TRUE(m.compile("c", kLit, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(m.pattern, "c");
    EXPECT_TRUE(m.next("abc", 0, h));
    EXPECT_EQ(h.pos, 2u);
}

// ---------------------------------------------------------------- first hit

struct HitCase {
    const char* name;
    std::string pattern;
    ksmatch::Options o;
    std::string text;
    uint64_t from;
    // Signed only so that -1 can mean no hit; len is not checked in that case.
    int64_t pos;  // -1: no hit
    uint64_t len;
};

TEST(MatchNext, Table) {
    // In "fold both forms of first byte", "ab" against "aXAb" fails at 0 because X follows the a,
    // then matches "Ab" at 2. In "word overlapping", "aa" in "aaa aa" is rejected at 0 and at 1
    // because a word byte touches it, so the hit is at 4.
    const std::vector<HitCase> cases = {
        // literal, case-sensitive
        {"literal", "abc", kLit, "xxabcabc", 0, 2, 3},
        {"literal from", "abc", kLit, "xxabcabc", 3, 5, 3},
        {"literal at from", "abc", kLit, "xxabcabc", 5, 5, 3},
        {"literal case differs", "ABC", kLit, "abc", 0, -1, 0},
        {"literal at text end", "x", kLit, "ax", 2, -1, 0},
        {"literal from past end", "a", kLit, "a", 2, -1, 0},
        {"literal longer than text", "abcd", kLit, "abc", 0, -1, 0},
        {"literal not regex", "a.c", kLit, "abc a.c", 0, 4, 3},
        {"literal with NUL", std::string("a\0b", 3), kLit, std::string("aa\0b", 4), 0, 1, 3},
        // literal, ASCII case folding
        {"fold abc", "ABC", kLitCi, "xabc", 0, 1, 3},
        {"fold aBc", "ABC", kLitCi, "aBc", 0, 0, 3},
        {"fold first byte no letter", "_x1", kLitCi, "__X1", 0, 1, 3},
        {"fold both forms of first byte", "ab", kLitCi, "aXAb", 0, 2, 2},
        {"fold non-ASCII never", "\xc3\x89", kLitCi, "\xc3\xa9", 0, -1, 0},
        {"fold non-ASCII equal", "\xc3\xa9T\xc3\xa9", kLitCi, "x\xc3\xa9t\xc3\xa9", 0, 1, 5},
        {"fold near end", "bc", kLitCi, "abC", 0, 1, 2},
        {"fold too short tail", "bcd", kLitCi, "abC", 0, -1, 0},
        // whole word
        {"word foo_bar", "foo", kWord, "foo_bar", 0, -1, 0},
        {"word foo1", "foo", kWord, "foo1", 0, -1, 0},
        {"word foo-bar", "foo", kWord, "foo-bar", 0, 0, 3},
        {"word (foo)", "foo", kWord, "(foo)", 0, 1, 3},
        {"word resumes after rejection", "foo", kWord, "xfoo foo", 0, 5, 3},
        {"word after non-ASCII", "foo", kWord, "\xc3\xa9" "foo", 0, 2, 3},
        {"word overlapping", "aa", kWord, "aaa aa", 0, 4, 2},
        {"word folded", "FOO", kWordCi, "xfoo Foo", 0, 5, 3},
        {"word whole text", "foo", kWord, "foo", 0, 0, 3},
        // regular expressions
        {"regex ignores wholeWord", "foo", opts(true, true, true), "foobar", 0, 0, 3},
        {"regex x* at end", "x*", kRe, "abc", 3, 3, 0},
        {"regex from past end", "x*", kRe, "abc", 4, -1, 0},
        {"regex ^ not at from", "^a", kRe, "aa", 1, -1, 0},
        {"regex ^ at start", "^a", kRe, "aa", 0, 0, 1},
        {"regex \\A not at from", "\\Aa", kRe, "xa", 1, -1, 0},
        {"regex ^ alternatives", "^x|a", kRe, "ba", 0, 1, 1},
        {"regex \\b sees byte before from", "\\bb", kRe, "ab", 1, -1, 0},
        {"regex \\b after space", "\\bb", kRe, "a b", 1, 2, 1},
        {"regex ^ not multiline", "^b", kRe, "a\nb", 0, -1, 0},
        {"regex $ not multiline", "a$", kRe, "a\nb", 0, -1, 0},
        {"regex $ not before final newline", "a$", kRe, "a\n", 0, -1, 0},
        {"regex $ at end", "a$", kRe, "ba", 0, 1, 1},
        {"regex look-behind before from", "(?<=a)b", kRe, "ab", 1, 1, 1},
        {"regex leftmost first alternative", "ab|abc", kRe, "xabc", 0, 1, 2},
        {"regex dot stops at LF", "a.b", kRe, "a\nb", 0, -1, 0},
        {"regex dot stops at CR", "a.b", kRe, "a\rb", 0, -1, 0},
        {"regex dot any byte", "a.b", kRe, "a\xc3" "b", 0, 0, 3},
        {"regex [^] any", "a[^]b", kRe, "a\nb", 0, 0, 3},
        {"regex \\u escape", "\\u0041", kRe, "xA", 0, 1, 1},
        {"regex unset back-reference", "(a)?\\1b", kRe, "b", 0, 0, 1},
        {"regex \\w is ASCII", "\\w", kRe, "\xc3\xa9z", 0, 2, 1},
        {"regex \\d", "\\d+", kRe, "ab 123", 0, 3, 3},
        {"regex fold ASCII", "abc", kReCi, "xABC", 0, 1, 3},
        {"regex fold not non-ASCII", "\xc3\xa9", kReCi, "\xc3\x89", 0, -1, 0},
        {"regex class fold", "[a-c]+", kReCi, "xBCa", 0, 1, 3},
        {"regex case-sensitive", "abc", kRe, "ABC", 0, -1, 0},
        {"regex empty match at from", "a*", kRe, "baa", 0, 0, 0},
        {"regex CRLF text", "b\\r$", kRe, "a\r\nb\r", 0, 3, 2},
    };
    for (auto engine : kEngines)
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + engineName(engine));
        auto m = compiled(c.pattern, c.o, engine);
        ksmatch::Match h;
        // Preset to a value no case produces, so the no-hit branch can show that next leaves the
        // match untouched.
        h.pos = 777;
        h.len = 777;
        bool hit = m.next(c.text, c.from, h);
        // Every case is small, so failed() must stay false whether or not there is a hit.
        EXPECT_FALSE(m.failed()) << m.lastError;
        if (c.pos < 0) {
            EXPECT_FALSE(hit) << "hit at " << h.pos;
            EXPECT_EQ(h.pos, 777u);  // untouched
            continue;
        }
        ASSERT_TRUE(hit);
        EXPECT_EQ(h.pos, uint64_t(c.pos));
        EXPECT_EQ(h.len, c.len);
        // lastWasRegex tells which path served the search. It is true for every regex case,
        // including the one with wholeWord set, and false for the literal and whole-word ones.
        EXPECT_EQ(m.lastWasRegex, c.o.regex);
    }
}

// ---------------------------------------------------------------- all hits, empty matches

TEST(MatchNext, SteppingPastEmptyHits) {
    struct Case {
        std::string pattern;
        ksmatch::Options o;
        std::string text, hits;
    };
    // Trace of "a*" on "baa": an empty hit at 0 before b, and nextStart gives 1. Then "aa" at 1+2,
    // and nextStart gives 3. Then an empty hit 3+0 at the end; nextStart gives 4, past the end, so
    // next finds nothing. Literal hits never overlap: "aa" in "aaaaa" resumes at 2 and then at 4,
    // where a single a is too short.
    const std::vector<Case> cases = {
        {"x*", kRe, "", "0+0"},
        {"x*", kRe, "abc", "0+0 1+0 2+0 3+0"},
        {"a*", kRe, "baa", "0+0 1+2 3+0"},
        {"x*", kRe, "x\xc3\xa9y", "0+1 1+0 3+0 4+0"},  // never inside a UTF-8 character
        {"\\b", kRe, "ab cd", "0+0 2+0 3+0 5+0"},
        {"(?=b)", kRe, "abb", "1+0 2+0"},
        {"aa", kLit, "aaaaa", "0+2 2+2"},
        {"AA", kLitCi, "aAaaa", "0+2 2+2"},
        {"a", kWord, "a a_a a", "0+1 6+1"},
    };
    for (auto engine : kEngines)
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + printable(c.text) + ", " + engineName(engine));
        auto m = compiled(c.pattern, c.o, engine);
        EXPECT_EQ(allHits(m, c.text), c.hits);
    }
}

TEST(MatchNext, NextStart) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac" "b";  // a, é, €, b
    struct Case {
        uint64_t pos, len, next;
    };
    // Byte layout: a at 0, é at 1-2, € at 3-5, b at 6, end at 7. An empty hit steps over the whole
    // character it sits on (1 to 3, 3 to 6), one byte past ASCII, and one byte past the end (7 to
    // 8). A non-empty hit resumes at pos+len (1+5 gives 6).
    const std::vector<Case> cases = {
        {0, 1, 1}, {0, 0, 1}, {1, 0, 3}, {3, 0, 6}, {6, 0, 7}, {7, 0, 8}, {1, 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.len));
        ksmatch::Match h;
        h.pos = c.pos;
        h.len = c.len;
        EXPECT_EQ(ksmatch::nextStart(text, h), c.next);
    }
}

// A replace loop built the documented way ends and keeps characters whole.
TEST(MatchNext, ReplaceLoopWithEmptyHits) {
    auto m = compiled("x*", kRe);
    const std::string text = "a\xc3\xa9x";
    std::string out;
    uint64_t copied = 0;
    ksmatch::Match h;
    // Trace: the empty hit at 0 writes "[]". The empty hit at 1 first copies "a". nextStart then
    // skips to 3, so é is copied whole before "[x]". The empty hit at 4 adds the last "[]", and
    // from 5 there is nothing more.
    for (uint64_t from = 0; m.next(text, from, h); from = ksmatch::nextStart(text, h)) {
        out.append(text, size_t(copied), size_t(h.pos - copied));
        out += m.expand("[$&]");
        // Marks how far the original text has been written out, so each span between hits is
        // appended exactly once.
        copied = h.pos + h.len;
    }
    out.append(text, size_t(copied), std::string::npos);
    EXPECT_EQ(out, "[]a[]\xc3\xa9[x][]");
}

// ---------------------------------------------------------------- expand

TEST(MatchExpand, Table) {
    struct Case {
        std::string pattern;
        ksmatch::Options o;
        std::string text, replacement, expected;
    };
    // For "(a)(b)?" matching "a": $1 is a, while the unset $2 and the absent $3 give nothing. $$
    // gives one dollar, $& gives the whole hit, and $x stays as written. "$12" with a single group
    // reads as $1 followed by 2. A literal matcher returns the replacement unchanged.
    const std::vector<Case> cases = {
        {"(a)(b)?", kRe, "a", "$1-$2-$3-$$-$&-$x", "a---$-a-$x"},
        {"(x)", kRe, "x", "$12", "x2"},
        {"(x)", kRe, "x", "$0|$&", "x|x"},
        {"(x)", kRe, "x", "end$", "end$"},
        {"(x)", kRe, "x", "$`$'", "$`$'"},
        {"(x)", kRe, "x", "$$1", "$1"},
        {"x", kRe, "x", "$1", ""},
        {"(\\w+)@(\\w+)", kRe, "mail bob@host now", "$2 at $1 ($&)", "host at bob (bob@host)"},
        {"b", kLit, "abc", "$&", "$&"},
        {"b", kLit, "abc", "$1 $$", "$1 $$"},
        {"(?<y>\\d{4})-(\\d\\d)", kRe, "on 2024-05", "$2/$1", "05/2024"},
    };
    for (auto engine : kEngines)
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.replacement + ", " + engineName(engine));
        auto m = compiled(c.pattern, c.o, engine);
        ksmatch::Match h;
        ASSERT_TRUE(m.next(c.text, 0, h));
        EXPECT_EQ(m.expand(c.replacement), c.expected);
    }
}

// A later hit replaces the groups; a search without a hit keeps them.
TEST(MatchExpand, FollowsLastHit) {
    // Groups come from the last successful next: first "1", then "2". The failed third search
    // leaves "2" in place.
    auto m = compiled("(\\d)", kRe);
    const std::string text = "a1b2";
    ksmatch::Match h;
    ASSERT_TRUE(m.next(text, 0, h));
    EXPECT_EQ(m.expand("<$1>"), "<1>");
    ASSERT_TRUE(m.next(text, ksmatch::nextStart(text, h), h));
    EXPECT_EQ(m.expand("<$1>"), "<2>");
    EXPECT_FALSE(m.next(text, ksmatch::nextStart(text, h), h));
    EXPECT_EQ(m.expand("<$1>"), "<2>");
}

// ---------------------------------------------------------------- long texts and limits

TEST(MatchLimits, LongSingleLine) {
    // A 1 MiB line of q with "SOME_SUSPEND" written 20 bytes before the end, leaving 8 q after it.
    // The expected lengths below count from this layout.
    std::string line(1 << 20, 'q');
    line.replace(line.size() - 20, 12, "SOME_SUSPEND");
    struct Case {
        std::string pattern;
        int64_t pos;
        uint64_t len;
    };
    // "(?:q|x)*S" stops at the first S, 19 bytes from the end. "[A-Z]+_S" starts at that S and
    // takes "SOME_S", a length of 6.
    const std::vector<Case> cases = {
        {".*", 0, line.size()},
        {".*SUSPEND", 0, line.size() - 8},
        {"\\w+_SUSPEND", 0, line.size() - 8},
        {"(?:q|x)*S", 0, line.size() - 19},
        {".*nowhere", -1, 0},
        {"[A-Z]+_S", int64_t(line.size()) - 20, 6},
    };
    for (auto engine : kEngines)
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + ", " + engineName(engine));
        auto m = compiled(c.pattern, kRe, engine);
        ksmatch::Match h;
        bool hit = m.next(line, 0, h);
        EXPECT_FALSE(m.failed()) << m.lastError;
        if (c.pos < 0) {
            EXPECT_FALSE(hit);
            continue;
        }
        ASSERT_TRUE(hit);
        EXPECT_EQ(h.pos, uint64_t(c.pos));
        EXPECT_EQ(h.len, c.len);
    }
    // Quadratic in the line's length: it may give up with an error under
    // load, but it never finds a hit that is not there, and never hangs.
    auto m = compiled("q*nowhere", kRe);
    ksmatch::Match h;
    EXPECT_FALSE(m.next(line, 0, h));
}

// Lines are found again after windows with no hit, also for patterns that can
// only start at a line start.
TEST(MatchLimits, HitsFarIntoManyLines) {
    std::string text;
    // 20000 numbered lines put the needle far into the text, and the final line "end" follows a
    // CRLF.
    for (int i = 0; i < 20000; ++i) text += "line number " + std::to_string(i) + "\n";
    text += "the needle is here\r\nend";
    const uint64_t needle = text.find("needle");
    struct Case {
        std::string pattern;
        uint64_t pos;
    };
    // A dot never crosses LF, so ".*needle" starts right after the last LF before the needle, at
    // its line start.
    const std::vector<Case> cases = {
        {".*needle", text.rfind('\n', needle) + 1},
        {"needle", needle},
        {"n[e]+dle", needle},
        {"(?<=the )\\w+", needle},
        {".*\\r$", text.size() - 3 - 20},
    };
    for (auto engine : kEngines)
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + ", " + engineName(engine));
        auto m = compiled(c.pattern, kRe, engine);
        ksmatch::Match h;
        if (c.pattern == ".*\\r$") {
            // $ only at the very end: no hit, the text ends with "end".
            EXPECT_FALSE(m.next(text, 0, h));
            EXPECT_FALSE(m.failed());
            continue;
        }
        ASSERT_TRUE(m.next(text, 0, h));
        EXPECT_EQ(h.pos, c.pos);
    }
    auto m = compiled(".*end", kRe);
    ksmatch::Match h;
    // A search starting at 1 still reaches the final line. ".*end" begins after the last LF, three
    // bytes before the end.
    ASSERT_TRUE(m.next(text, 1, h));
    EXPECT_EQ(h.pos, text.size() - 3);
}

// On PCRE2 a catastrophic pattern ends with an error; where RE2 runs it, it
// answers in linear time instead.
TEST(MatchLimits, CatastrophicPatternEndsWithError) {
    // 30000 bytes of a followed by one b, 30001 bytes in all.
    const std::string aaab = std::string(30000, 'a') + "b";
    const std::string qLine(1 << 20, 'q');
    struct Case {
        std::string pattern;
        ksmatch::Options o;
        const std::string& text;
        int64_t re2Pos;  // the hit RE2 gives; -1: none, -2: stays on PCRE2
    };
    const std::vector<Case> cases = {
        {"(a+)+$", kRe, aaab, -1},
        {"(a|aa)+$", kRe, aaab, -1},
        {"(A|a)*$", kReCi, aaab, 30001},
        // Moderate work at every start position of a long text.
        {"a{0,60}a{0,60}a{0,60}(?=b)(?=c)", kRe, aaab, -2},
        // Deep backtracking state over a 1 MB line.
        {"(?:qq|q)+z", kRe, qLine, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // On PCRE2 alone, each case must give up with an error whose message starts with
        // kTooComplexPrefix, and it must leave h untouched.
        auto m = compiled(c.pattern, c.o, ksmatch::Engine::Pcre2Only);
        ksmatch::Match h;
        h.pos = 5;
        EXPECT_FALSE(m.next(c.text, 0, h));
        EXPECT_TRUE(m.failed());
        EXPECT_EQ(m.lastError.rfind(ksmatch::kTooComplexPrefix, 0), 0u) << m.lastError;
        EXPECT_EQ(h.pos, 5u);
        // The next search starts clean.
        m.next("xyz", 0, h);
        // failed() reflects only the latest search, so one plain search clears it.
        EXPECT_FALSE(m.failed());

        // The automatic choice puts every case on RE2 except the one with lookaheads, which is
        // marked -2. For "(A|a)*$", RE2 answers with the empty hit at 30001, the end of the text,
        // since $ matches only there.
        auto automatic = compiled(c.pattern, c.o);
        EXPECT_EQ(automatic.usesRe2(), c.re2Pos != -2);
        if (c.re2Pos == -2) continue;
        h.pos = 5;
        EXPECT_EQ(automatic.next(c.text, 0, h), c.re2Pos >= 0);
        EXPECT_FALSE(automatic.failed()) << automatic.lastError;
        EXPECT_EQ(h.pos, c.re2Pos >= 0 ? uint64_t(c.re2Pos) : 5u);
    }
}

// One 4 MiB line: RE2 answers at once where PCRE2 would retry every start.
TEST(MatchLimits, LongLineOnRe2) {
    // A 4 MiB line of a. Every pattern must compile onto RE2 and answer without an error.
    // "\\ba+\\b" on the line plus " b" covers the whole line, bounded by the text start and the
    // space.
    const std::string line(4 << 20, 'a');
    struct Case {
        std::string pattern, text;
        int64_t pos;
        uint64_t len;
    };
    const std::vector<Case> cases = {
        {"a+$", line, 0, line.size()},
        {"a+$", line + "\n", -1, 0},  // $ only at the very end
        {"a+b", line, -1, 0},
        {"\\ba+\\b", line + " b", 0, line.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + std::to_string(c.text.size()) + " bytes");
        auto m = compiled(c.pattern, kRe);
        EXPECT_TRUE(m.usesRe2());
        ksmatch::Match h;
        bool hit = m.next(c.text, 0, h);
        EXPECT_FALSE(m.failed()) << m.lastError;
        ASSERT_EQ(hit, c.pos >= 0);
        if (hit) {
            EXPECT_EQ(h.pos, uint64_t(c.pos));
            EXPECT_EQ(h.len, c.len);
        }
    }
}

// ---------------------------------------------------------------- copies and threads

TEST(MatchThreads, CopiesSearchIndependently) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "item" + std::to_string(i) + " ";
    // By the pattern, group 1 ends in 7. So expand("$1") in each thread checks that its copy holds
    // its own groups; a "!" would mark a hit with foreign groups and break equality with expected.
    auto proto = compiled("item(\\d*7) ", kRe);
    const std::string expected = allHits(proto, text);
    ASSERT_FALSE(expected.empty());

    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread searches with its own copy, and the shared proto is only read.
            ksmatch::Matcher mine = proto;
            std::string got;
            ksmatch::Match h;
            for (uint64_t from = 0; mine.next(text, from, h); from = ksmatch::nextStart(text, h)) {
                if (!got.empty()) got += ' ';
                got += std::to_string(h.pos) + "+" + std::to_string(h.len);
                if (mine.expand("$1").back() != '7') got += "!";
            }
            results[t] = got;
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);

    // A matcher that has been moved into must keep the compiled pattern and give the same hits.
    ksmatch::Matcher moved = std::move(proto);
    EXPECT_EQ(allHits(moved, text), expected);
}
