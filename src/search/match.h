// Search matcher: finds the hits of one pattern (a literal byte string or a
// regular expression) in a text, and expands `$`-style replacement templates.
//
// Regular expressions follow PCRE2 in byte mode, set up to behave like
// ECMAScript: ASCII-only case folding, `^` and `$` only at the ends of the whole
// text, `.` stops at \n and \r, `[^]` matches any byte, \uXXXX escapes, and a
// back-reference to a group that took no part matches the empty string.
// Every pattern is compiled by PCRE2 (which decides validity and the error
// text). A pattern whose meaning RE2 can express exactly is then translated
// and searched by RE2 in Latin-1 (byte) mode: linear time, no limits needed.
// The rest (back-references, look-around, ...) runs on PCRE2 with JIT under
// match, depth, heap and JIT-stack limits: a pattern that hits one ends the
// search with `failed()` true and `lastError` set, which the caller turns into
// an error reply. (std::regex is not used: it overflows the stack on long
// lines and backtracks without bound.)
//
// Literal patterns, and the literal every hit of a regex must contain, are
// found by a vector scan for two rare bytes of the literal; a regex that
// cannot match a line feed then runs only on the lines holding a candidate.
//
// Typical loop, which steps past empty hits so a pattern such as `x*` ends:
//
//   ksmatch::Match m;
//   for (uint64_t from = 0; matcher.next(text, from, m); from = ksmatch::nextStart(text, m)) { ... }
//   if (matcher.failed()) { /* error reply with matcher.lastError */ }
//
// A Matcher keeps its last hit, so use one per thread; copying a compiled
// matcher is cheap (the compiled pattern is shared, read-only).
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif

#include <pcre2.h>

#include "util.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ksmatch {

struct Options {
    bool caseSensitive = false;
    bool wholeWord = false;  // literal mode only
    bool regex = false;
};

struct Match {
    uint64_t pos = 0;
    uint64_t len = 0;
};

// Which engine may run a regular expression. `Automatic` picks RE2 when the
// pattern translates exactly, PCRE2 otherwise; `Pcre2Only` is for checking
// that both give the same hits.
enum class Engine { Automatic, Pcre2Only };

// Work limits of PCRE2 searching. The engine's limits count per start
// position, so `next` also tries start positions in windows of kWindow and
// gives up once one call has run for kTimeBudgetMs: a pattern that is slow
// at every position of a long text ends with an error, not a hang.
constexpr uint32_t kMatchLimit = 1000000;       // backtracking steps per start position
constexpr uint32_t kDepthLimit = 250000;        // nested backtracking frames (interpreter)
constexpr uint32_t kHeapLimitKiB = 64 * 1024;   // interpreter backtracking memory
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 64 * 1024 * 1024;  // reserved, committed as used
constexpr uint64_t kWindow = 256;               // start positions per engine call
constexpr int64_t kTimeBudgetMs = 3000;         // per `next` call
constexpr int64_t kRe2MaxMem = 64 << 20;        // RE2's compiled program and DFA caches

constexpr const char* kTooComplexPrefix = "pattern too complex for this text: ";

namespace detail {

inline bool isWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds a byte string, optionally with ASCII letters matched in either case,
// by scanning for two of its rarest bytes at once and comparing the rest.
class LiteralFinder {
public:
    void prepare(const std::string& needle, bool foldCase);
    // The first occurrence starting in [start, n - needle length], or SIZE_MAX.
    size_t find(const char* s, size_t n, size_t start) const;
    size_t size() const { return needle_.size(); }

private:
    std::string needle_;
    bool fold_ = false;
    // The two probe offsets, and for each the value that (byte | mask) must
    // equal: mask 0x20 folds an ASCII letter.
    size_t at1_ = 0, at2_ = 0;
    unsigned char want1_ = 0, mask1_ = 0, want2_ = 0, mask2_ = 0;
    bool equalAt(const char* p) const;
};

struct Re2Program;  // match_re2.cpp

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Per-matcher PCRE2 search state: match data, match context with the limits, JIT stack.
struct Scratch {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jitStack = nullptr;
    ~Scratch();
};

}  // namespace detail

class Matcher {
public:
    std::string pattern;
    Options options;
    std::shared_ptr<pcre2_code> expression;  // regex mode only; shared by copies
    bool ready = false;
    // Groups of the last regex hit as byte offsets into the text last searched
    // (PCRE2_UNSET for a group that took no part), plus that text and the
    // start of the searched range.
    struct Groups {
        std::vector<PCRE2_SIZE> offsets;  // start, end per group
        const char* text = nullptr;
        uint64_t from = 0;
    };
    mutable Groups lastMatch;
    mutable bool lastWasRegex = false;
    // Why the last `next` stopped without a hit, when it was not simply the
    // absence of one (a work limit of the regex engine). Empty otherwise.
    mutable std::string lastError;

    Matcher();
    ~Matcher();
    Matcher(const Matcher& o);
    Matcher& operator=(const Matcher& o);
    Matcher(Matcher&&) noexcept;
    Matcher& operator=(Matcher&&) noexcept;

    bool compile(const std::string& pat, const Options& opts, std::string& error) {
        return compile(pat, opts, error, Engine::Automatic);
    }
    bool compile(const std::string& pat, const Options& opts, std::string& error, Engine engine);

    // The first hit starting at or after `from`. False when there is none, for
    // `from` past the end, for a matcher that is not ready, and when a regex
    // search hits a work limit (then `failed()` is true).
    bool next(const std::string& text, uint64_t from, Match& match) const;

    // True when the last `next` ended on an engine limit or error.
    bool failed() const { return !lastError.empty(); }

    // True when regular expressions of this matcher run on RE2.
    bool usesRe2() const { return re2_ != nullptr; }

    // The replacement text for the last hit: `$$`, `$&` and `$0`..`$9` are
    // expanded after a regex hit; literal replacements are returned as given.
    std::string expand(const std::string& replacement) const;

private:
    mutable std::unique_ptr<detail::Scratch> scratch_;
    std::shared_ptr<const detail::Re2Program> re2_;  // shared by copies
    detail::LiteralFinder literal_;                  // literal mode
    // The pattern can only match at the start of the text or right after a
    // line break (it begins with `.*`); windows then skip to line starts.
    bool startsAtLines_ = false;
    // The pattern can only match at the position the search starts from (it
    // begins with `^` or \A): one engine call decides.
    bool anchored_ = false;

    void reset();
    void appendGroup(std::string& out, size_t g) const;
    bool nextLiteral(const std::string& text, uint64_t from, Match& match) const;
    detail::Scratch* scratch() const;
    bool nextPcre2(const std::string& text, uint64_t from, Match& match) const;
    bool nextRe2(const std::string& text, uint64_t from, Match& match) const;
};

// Where to search next after hit `m` in `text`: right after a non-empty hit;
// after an empty hit, at the start of the next UTF-8 character, so that a
// pattern such as `x*` advances (and a replace never splits a character).
// Past the end after an empty hit at the end, so `next` then gives false.
inline uint64_t nextStart(const std::string& text, const Match& m) {
    if (m.len > 0) return m.pos + m.len;
    uint64_t p = m.pos + 1;
    while (p < text.size() && (static_cast<unsigned char>(text[size_t(p)]) & 0xC0) == 0x80) ++p;
    return p;
}

}  // namespace ksmatch
