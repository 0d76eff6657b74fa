// Search matcher: finds the hits of one pattern (a literal byte string or a
// regular expression) in a text, and expands `$`-style replacement templates.
//
// Regular expressions run on PCRE2 in byte mode with JIT, set up to behave like
// ECMAScript: ASCII-only case folding, `^` and `$` only at the ends of the whole
// text, `.` stops at \n and \r, `[^]` matches any byte, \uXXXX escapes, and a
// back-reference to a group that took no part matches the empty string.
// Match, depth, heap and JIT-stack limits bound every search: a pattern that
// hits one ends the search with `failed()` true and `lastError` set, which the
// caller turns into an error reply. (std::regex is not used: it overflows the
// stack on long lines and backtracks without bound.)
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

#include <chrono>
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

// Work limits of regular-expression searching. The engine's limits count per
// start position, so `next` also tries start positions in windows of
// kWindow and gives up once one call has run for kTimeBudgetMs: a pattern that
// is slow at every position of a long text ends with an error, not a hang.
constexpr uint32_t kMatchLimit = 1000000;       // backtracking steps per start position
constexpr uint32_t kDepthLimit = 250000;        // nested backtracking frames (interpreter)
constexpr uint32_t kHeapLimitKiB = 64 * 1024;   // interpreter backtracking memory
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 64 * 1024 * 1024;  // reserved, committed as used
constexpr uint64_t kWindow = 256;               // start positions per engine call
constexpr int64_t kTimeBudgetMs = 3000;         // per `next` call

constexpr const char* kTooComplexPrefix = "pattern too complex for this text: ";

namespace detail {

inline std::string pcreMessage(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), size_t(n));
}

inline bool isWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Per-matcher search state: match data, match context with the limits, JIT stack.
struct Scratch {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jitStack = nullptr;
    ~Scratch() {
        if (data) pcre2_match_data_free(data);
        if (context) pcre2_match_context_free(context);
        if (jitStack) pcre2_jit_stack_free(jitStack);
    }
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

    Matcher() = default;
    Matcher(const Matcher& o) { *this = o; }
    Matcher& operator=(const Matcher& o) {
        if (this != &o) {
            pattern = o.pattern;
            options = o.options;
            expression = o.expression;
            ready = o.ready;
            startsAtLines_ = o.startsAtLines_;
            anchored_ = o.anchored_;
            lastMatch = Groups();
            lastWasRegex = false;
            lastError.clear();
            scratch_.reset();
        }
        return *this;
    }
    Matcher(Matcher&&) = default;
    Matcher& operator=(Matcher&&) = default;

    bool compile(const std::string& pat, const Options& opts, std::string& error) {
        pattern = pat;
        options = opts;
        ready = false;
        error.clear();
        expression.reset();
        startsAtLines_ = false;
        anchored_ = false;
        scratch_.reset();
        lastMatch = Groups();
        lastWasRegex = false;
        lastError.clear();
        if (pat.empty()) {
            error = "nothing to search for";
            return false;
        }
        if (opts.regex) {
            uint32_t flags = PCRE2_USE_OFFSET_LIMIT | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY |
                             PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
            if (!opts.caseSensitive) flags |= PCRE2_CASELESS;
            pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
            if (!cc) {
                error = "invalid pattern: out of memory";
                return false;
            }
            pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
            int code = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), flags, &code,
                                           &offset, cc);
            pcre2_compile_context_free(cc);
            if (!re) {
                error = "invalid pattern: " + detail::pcreMessage(code);
                return false;
            }
            // Without JIT support the interpreter runs, under the same limits.
            pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
            expression.reset(re, detail::CodeDeleter());
            uint32_t firstType = 0;
            pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODETYPE, &firstType);
            startsAtLines_ = firstType == 2;
            uint32_t all = 0;
            pcre2_pattern_info(re, PCRE2_INFO_ALLOPTIONS, &all);
            anchored_ = (all & PCRE2_ANCHORED) != 0;
        }
        ready = true;
        return true;
    }

    // The first hit starting at or after `from`. False when there is none, for
    // `from` past the end, for a matcher that is not ready, and when a regex
    // search hits a work limit (then `failed()` is true).
    bool next(const std::string& text, uint64_t from, Match& match) const {
        lastError.clear();
        if (!ready || from > text.size()) return false;
        if (options.regex) return nextRegex(text, from, match);
        const size_t plen = pattern.size();
        const size_t n = text.size();
        const char* s = text.data();
        size_t start = size_t(from);
        for (;;) {
            size_t p;
            if (!findLiteral(s, n, start, p)) return false;
            if (options.wholeWord &&
                ((p > 0 && detail::isWordByte(static_cast<unsigned char>(s[p - 1]))) ||
                 (p + plen < n && detail::isWordByte(static_cast<unsigned char>(s[p + plen]))))) {
                start = p + 1;
                continue;
            }
            match.pos = p;
            match.len = plen;
            lastWasRegex = false;
            return true;
        }
    }

    // True when the last `next` ended on an engine limit or error.
    bool failed() const { return !lastError.empty(); }

    // The replacement text for the last hit: `$$`, `$&` and `$0`..`$9` are
    // expanded after a regex hit; literal replacements are returned as given.
    std::string expand(const std::string& replacement) const {
        if (!options.regex || !lastWasRegex) return replacement;
        const size_t groups = lastMatch.offsets.size() / 2;
        std::string out;
        out.reserve(replacement.size());
        for (size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            if (c != '$' || i + 1 >= replacement.size()) {
                out += c;
                continue;
            }
            char d = replacement[i + 1];
            if (d == '$') {
                out += '$';
                ++i;
            } else if (d == '&' || (d >= '0' && d <= '9')) {
                size_t g = d == '&' ? 0 : size_t(d - '0');
                if (g < groups) appendGroup(out, g);
                ++i;
            } else {
                out += '$';
            }
        }
        return out;
    }

private:
    mutable std::unique_ptr<detail::Scratch> scratch_;
    // The pattern can only match at the start of the text or right after a
    // line break (it begins with `.*`); windows then skip to line starts.
    bool startsAtLines_ = false;
    // The pattern can only match at the position the search starts from (it
    // begins with `^` or \A): one engine call decides.
    bool anchored_ = false;

    void appendGroup(std::string& out, size_t g) const {
        PCRE2_SIZE a = lastMatch.offsets[2 * g], b = lastMatch.offsets[2 * g + 1];
        if (a == PCRE2_UNSET || b == PCRE2_UNSET || !lastMatch.text || b < a) return;
        out.append(lastMatch.text + a, b - a);
    }

    bool findLiteral(const char* s, size_t n, size_t start, size_t& at) const {
        const size_t plen = pattern.size();
        if (plen > n || start > n - plen) return false;
        const char* pat = pattern.data();
        if (options.caseSensitive) {
            const void* hit = ::memmem(s + start, n - start, pat, plen);
            if (!hit) return false;
            at = size_t(static_cast<const char*>(hit) - s);
            return true;
        }
        // First-byte scan for both case forms of the first pattern byte, then
        // an ASCII-folded compare of the rest; nothing is copied.
        const unsigned char lo = static_cast<unsigned char>(ksutil::lowerAscii(pat[0]));
        const unsigned char up = (lo >= 'a' && lo <= 'z') ? lo - 32 : lo;
        const size_t lastStart = n - plen;  // candidates lie in [start, lastStart]
        const size_t span = lastStart + 1;
        auto scan = [&](unsigned char c, size_t from) -> size_t {
            if (from > lastStart) return SIZE_MAX;
            const void* h = std::memchr(s + from, c, span - from);
            return h ? size_t(static_cast<const char*>(h) - s) : SIZE_MAX;
        };
        size_t a = scan(lo, start);
        size_t b = up != lo ? scan(up, start) : SIZE_MAX;
        for (;;) {
            size_t p = a < b ? a : b;
            if (p == SIZE_MAX) return false;
            size_t k = 1;
            while (k < plen && ksutil::lowerAscii(s[p + k]) == ksutil::lowerAscii(pat[k]))
                ++k;
            if (k == plen) {
                at = p;
                return true;
            }
            if (p == a) a = scan(lo, p + 1);
            if (p == b) b = scan(up, p + 1);
        }
    }

    detail::Scratch* scratch() const {
        if (scratch_) return scratch_.get();
        auto sc = std::make_unique<detail::Scratch>();
        sc->data = pcre2_match_data_create_from_pattern(expression.get(), nullptr);
        sc->context = pcre2_match_context_create(nullptr);
        if (!sc->data || !sc->context) return nullptr;
        pcre2_set_match_limit(sc->context, kMatchLimit);
        pcre2_set_depth_limit(sc->context, kDepthLimit);
        pcre2_set_heap_limit(sc->context, kHeapLimitKiB);
        sc->jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        if (sc->jitStack) pcre2_jit_stack_assign(sc->context, nullptr, sc->jitStack);
        scratch_ = std::move(sc);
        return scratch_.get();
    }

    bool nextRegex(const std::string& text, uint64_t from, Match& match) const {
        detail::Scratch* sc = scratch();
        if (!sc) {
            lastError = std::string(kTooComplexPrefix) + "out of memory";
            return false;
        }
        // The whole text is the subject, so `^` cannot match at from > 0 and
        // \b and look-behind see the bytes before `from`. The leftmost hit is
        // found window by window: a window's start positions are tried only
        // when every earlier one failed.
        const PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        const uint64_t n = text.size();
        const auto started = std::chrono::steady_clock::now();
        uint64_t start = from;
        int rc;
        for (;;) {
            const uint64_t last = (!anchored_ && n - start > kWindow) ? start + kWindow - 1 : n;
            pcre2_set_offset_limit(sc->context, PCRE2_SIZE(last));
            rc = pcre2_match(expression.get(), subject, n, PCRE2_SIZE(start), 0, sc->data, sc->context);
            if (rc != PCRE2_ERROR_NOMATCH || last >= n) break;
            start = last + 1;
            if (startsAtLines_) {
                // Only positions right after a line break can match from here on.
                auto afterBreak = [&](uint64_t p) { return text[size_t(p - 1)] == '\n' || text[size_t(p - 1)] == '\r'; };
                while (start < n && !afterBreak(start)) ++start;
                if (start == n && !afterBreak(start)) return false;
            }
            if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kTimeBudgetMs)) {
                lastError = std::string(kTooComplexPrefix) + "time limit exceeded";
                return false;
            }
        }
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) {
            lastError = std::string(kTooComplexPrefix) + detail::pcreMessage(rc);
            return false;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(sc->data);
        const uint32_t pairs = pcre2_get_ovector_count(sc->data);
        uint32_t groups = 0;
        pcre2_pattern_info(expression.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
        groups += 1;
        if (groups > pairs) groups = pairs;
        lastMatch.offsets.assign(ov, ov + 2 * groups);
        // Groups beyond the highest one that took part are reported unset.
        for (uint32_t g = uint32_t(rc); g < groups; ++g)
            lastMatch.offsets[2 * g] = lastMatch.offsets[2 * g + 1] = PCRE2_UNSET;
        lastMatch.text = text.data();
        lastMatch.from = from;
        lastWasRegex = true;
        match.pos = ov[0];
        match.len = ov[1] >= ov[0] ? ov[1] - ov[0] : 0;  // \K can put the end first
        return true;
    }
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
