// Search matcher: compile, literal search, the PCRE2 path and expansion.
// The RE2 translation and search live in match_re2.cpp.
#include "match.h"
#include "match_re2.h"

#include <chrono>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ksmatch {

namespace detail {

namespace {

// Turns a PCRE2 error code into its message text. A negative return means the library could not
// word the code, and the number is reported instead. On success n is the message length without
// its terminator.
std::string pcreMessage(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), size_t(n));
}

// How common each byte is in source text, on a log scale (0 = never seen):
// the finder probes for the rarest bytes of a literal.
constexpr unsigned char kByteFrequency[256] = {
      0,   0,   0,   0,   0,   0,   0,   0,   0, 206, 206,   0,  29,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    233, 150, 179, 185, 140, 153, 167, 142, 188, 188, 188, 156, 194, 186, 178, 182,
    208, 191, 189, 182, 179, 174, 173, 168, 176, 166, 169, 188, 165, 183, 179, 127,
    147, 201, 184, 201, 196, 202, 193, 187, 184, 198, 134, 178, 196, 192, 195, 192,
    196, 165, 200, 200, 200, 184, 181, 174, 184, 177, 153, 161, 155, 161, 117, 219,
    131, 201, 185, 199, 201, 212, 197, 186, 187, 206, 146, 178, 196, 192, 204, 199,
    194, 165, 204, 203, 207, 194, 185, 176, 194, 176, 158, 173, 154, 173, 132,   1,
    123, 119, 119, 113, 118, 110, 108, 108, 112, 109, 108, 108, 117, 107, 101, 112,
    107, 101,  94,  98, 107, 108, 107, 106, 109, 107, 116, 105, 117, 107,  99, 103,
    110, 108, 101,  98, 108, 108, 105, 103, 115,  96, 102,  98, 101, 105, 113, 114,
    110,  97,  94, 100, 102,  94, 106, 100, 120, 104, 113, 114, 118, 112, 102, 109,
      0,   0,  75,  89,  18,  58,   1,   0,   0,   0,   0,   0,   0,   0,  36,  32,
     54,  52,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,  91, 125, 127, 135, 130, 126, 123, 118,  92, 107, 110,  93,   0, 111,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
};

// OR-ing 0x20 maps 'A'..'Z' onto 'a'..'z' and leaves lowercase as it is, so one range test covers
// both cases. For example 'Q' (0x51) becomes 'q' (0x71), while '[' (0x5B) becomes '{' (0x7B),
// which lies outside the range.
bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The frequency of a byte as the finder will probe it: both case forms of a
// folded letter count.
int probeFrequency(unsigned char c, bool fold) {
    if (fold && isAsciiLetter(c)) {
        // c | 0x20 is the lowercase form and c & ~0x20 the uppercase form of the letter; a folded
        // probe accepts either.
        int a = kByteFrequency[c | 0x20], b = kByteFrequency[c & ~0x20];
        return (a > b ? a : b) + 4;  // the sum on a log scale: a little above the larger
    }
    return kByteFrequency[c];
}

#if defined(__x86_64__)
// Candidate starts p in [from, last] are probed 32 (or 16) at a time; each
// set bit of the mask is then compared whole. Returns SIZE_MAX or the first
// hit, and sets `done` to the first start not yet probed.
struct Probe {
    // The haystack, the two probe offsets inside the needle, and for each probe the want/mask pair
    // copied from the finder, so the scan helpers need no access to its private fields.
    const char* s;
    size_t at1, at2;
    unsigned char want1, mask1, want2, mask2;
};

// The first start of the probed block (one bit per start in `mask`) where
// the whole literal is; SIZE_MAX when none is.
inline size_t firstWhole(uint32_t mask, size_t p, const Probe& pr, const LiteralFinder& f,
                         bool (*check)(const LiteralFinder&, const char*)) {
    // mask &= mask - 1 clears the lowest set bit, so candidates are confirmed in ascending order
    // and the first confirmed one is the leftmost hit of the block; the trailing-zero count is its
    // offset from p.
    for (; mask; mask &= mask - 1) {
        const size_t q = p + size_t(__builtin_ctz(mask));
        if (check(f, pr.s + q)) return q;
    }
    return SIZE_MAX;
}

// The target attribute enables AVX2 instructions for this function alone, so it may only run when
// kHaveAvx2 is true. A block runs only while p + 31 <= last, so every load ends at or before last
// + at < n. For example, with n = 100 and a needle of 5, last is 95: the blocks start at 0, 32 and
// 64, and done becomes 96.
__attribute__((target("avx2"))) size_t scanAvx2(const Probe& pr, size_t from, size_t last, size_t& done,
                                                 const LiteralFinder& f, bool (*check)(const LiteralFinder&, const char*)) {
    // Each probe byte is OR-ed with its mask and then compared with want. Mask 0x20 makes both
    // cases of a letter equal, and mask 0 demands the exact byte.
    const __m256i w1 = _mm256_set1_epi8(char(pr.want1)), m1 = _mm256_set1_epi8(char(pr.mask1));
    const __m256i w2 = _mm256_set1_epi8(char(pr.want2)), m2 = _mm256_set1_epi8(char(pr.mask2));
    size_t p = from;
    for (; p + 31 <= last; p += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pr.s + p + pr.at1));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pr.s + p + pr.at2));
        // A lane is all ones only when both probe bytes fit. movemask then gives one bit per
        // candidate start.
        __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, m1), w1),
                                      _mm256_cmpeq_epi8(_mm256_or_si256(b, m2), w2));
        const size_t q = firstWhole(uint32_t(_mm256_movemask_epi8(eq)), p, pr, f, check);
        if (q != SIZE_MAX) return q;
    }
    // done is written only when no hit was found. It is the first start not covered by a whole
    // block, and the scalar loop in find checks the starts from there.
    done = p;
    return SIZE_MAX;
}

// The same scan as scanAvx2, 16 starts at a time. SSE2 belongs to every x86-64 CPU, so this
// version needs no runtime check.
size_t scanSse2(const Probe& pr, size_t from, size_t last, size_t& done, const LiteralFinder& f,
                bool (*check)(const LiteralFinder&, const char*)) {
    const __m128i w1 = _mm_set1_epi8(char(pr.want1)), m1 = _mm_set1_epi8(char(pr.mask1));
    const __m128i w2 = _mm_set1_epi8(char(pr.want2)), m2 = _mm_set1_epi8(char(pr.mask2));
    size_t p = from;
    for (; p + 15 <= last; p += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pr.s + p + pr.at1));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pr.s + p + pr.at2));
        __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m1), w1), _mm_cmpeq_epi8(_mm_or_si128(b, m2), w2));
        const size_t q = firstWhole(uint32_t(_mm_movemask_epi8(eq)), p, pr, f, check);
        if (q != SIZE_MAX) return q;
    }
    done = p;
    return SIZE_MAX;
}

// Set up before main: the CPU model must be read explicitly that early.
const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

}  // namespace

// Must run before find. It stores the needle, drops folding when the needle holds no ASCII letter,
// and picks the two probe offsets with the lowest probeFrequency. It then precomputes the
// want/mask pair of each probe.
void LiteralFinder::prepare(const std::string& needle, bool foldCase) {
    needle_ = needle;
    fold_ = foldCase;
    // A needle without letters needs no folding: plain compares are faster.
    if (fold_) {
        bool letters = false;
        for (unsigned char c : needle_) letters = letters || isAsciiLetter(c);
        fold_ = letters;
    }
    at1_ = at2_ = 0;
    // 1 << 20 is above any probeFrequency, which is at most 255 + 4, so the first byte always
    // becomes best1.
    int best1 = 1 << 20, best2 = 1 << 20;
    // One pass keeps the two lowest frequencies, and a strictly lower value demotes the old best
    // to second; ties keep the earlier offset. For example, with frequencies 50, 30 and 40 the
    // probes land on offsets 1 and 2.
    for (size_t i = 0; i < needle_.size(); ++i) {
        int f = probeFrequency(static_cast<unsigned char>(needle_[i]), fold_);
        if (f < best1) {
            best2 = best1;
            at2_ = at1_;
            best1 = f;
            at1_ = i;
        } else if (f < best2) {
            best2 = f;
            at2_ = i;
        }
    }
    // A one-byte needle has no second offset, so both probes test the same byte.
    if (needle_.size() < 2) at2_ = at1_;
    auto setProbe = [&](size_t at, unsigned char& want, unsigned char& mask) {
        // Guards the index for an empty needle; find refuses that needle anyway.
        unsigned char c = needle_.empty() ? 0 : static_cast<unsigned char>(needle_[at]);
        // want is the lowercase form of a folded letter. Only that letter's two case forms OR to
        // it: for 'K' (0x4B), want is 0x6B, and only 0x4B and 0x6B give 0x6B.
        mask = (fold_ && isAsciiLetter(c)) ? 0x20 : 0;
        want = c | mask;
    };
    setProbe(at1_, want1_, mask1_);
    setProbe(at2_, want2_, mask2_);
}

// The caller guarantees that p has at least needle-length bytes. The folding path compares byte by
// byte through lowerAscii.
bool LiteralFinder::equalAt(const char* p) const {
    const size_t n = needle_.size();
    if (!fold_) return std::memcmp(p, needle_.data(), n) == 0;
    for (size_t k = 0; k < n; ++k) {
        if (ksutil::lowerAscii(p[k]) != ksutil::lowerAscii(needle_[k])) return false;
    }
    return true;
}

size_t LiteralFinder::find(const char* s, size_t n, size_t start) const {
    const size_t len = needle_.size();
    // len > n is tested before n - len is computed, so that subtraction cannot wrap. For example,
    // with n = 10 and len = 3, last is 7 and a start of 8 gives SIZE_MAX.
    if (len == 0 || len > n || start > n - len) return SIZE_MAX;
    const size_t last = n - len;  // the last possible start
    // A single exact byte needs no probes: any byte memchr finds is a valid start.
    if (!fold_ && len == 1) {
        const void* h = std::memchr(s + start, needle_[0], n - start);
        return h ? size_t(static_cast<const char*>(h) - s) : SIZE_MAX;
    }
    size_t p = start;
#if defined(__x86_64__)
    const Probe pr{s, at1_, at2_, want1_, mask1_, want2_, mask2_};
    // A captureless lambda written inside the member may call the private equalAt, and it converts
    // to the plain function pointer that the scan helpers take.
    auto check = [](const LiteralFinder& f, const char* at) { return f.equalAt(at); };
    // p is passed both as from and as done. When nothing is found it advances past the whole
    // blocks, and the loop below resumes there.
    size_t hit = kHaveAvx2 ? scanAvx2(pr, p, last, p, *this, check) : scanSse2(pr, p, last, p, *this, check);
    if (hit != SIZE_MAX) return hit;
#endif
    // Covers the tail of fewer than a full block, or every start off x86-64. The two probe bytes
    // are checked before the full compare.
    for (; p <= last; ++p) {
        const unsigned char a = static_cast<unsigned char>(s[p + at1_]), b = static_cast<unsigned char>(s[p + at2_]);
        if ((a | mask1_) == want1_ && (b | mask2_) == want2_ && equalAt(s + p)) return p;
    }
    return SIZE_MAX;
}

// Each member is freed only if it was created. scratch() can drop a half-built Scratch, for
// example one without a JIT stack.
Scratch::~Scratch() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (jitStack) pcre2_jit_stack_free(jitStack);
}

}  // namespace detail

Matcher::Matcher() = default;
Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

// Members are default-initialised first, then the copy assignment fills them in.
Matcher::Matcher(const Matcher& o) { *this = o; }

// Copies only compiled state; the compiled PCRE2 code and the RE2 program are shared through
// shared_ptr. The last hit, error and scratch are cleared, so each copy builds its own match data
// and copies never share mutable search state.
Matcher& Matcher::operator=(const Matcher& o) {
    if (this != &o) {
        pattern = o.pattern;
        options = o.options;
        expression = o.expression;
        ready = o.ready;
        re2_ = o.re2_;
        literal_ = o.literal_;
        startsAtLines_ = o.startsAtLines_;
        anchored_ = o.anchored_;
        lastMatch = Groups();
        lastWasRegex = false;
        lastError.clear();
        scratch_.reset();
    }
    return *this;
}

// Leaves pattern and options alone, because compile stores them just before calling reset.
void Matcher::reset() {
    ready = false;
    expression.reset();
    re2_.reset();
    literal_ = detail::LiteralFinder();
    startsAtLines_ = false;
    anchored_ = false;
    scratch_.reset();
    lastMatch = Groups();
    lastWasRegex = false;
    lastError.clear();
}

bool Matcher::compile(const std::string& pat, const Options& opts, std::string& error, Engine engine) {
    pattern = pat;
    options = opts;
    error.clear();
    reset();
    // An empty pattern is refused here, in both literal and regex mode.
    if (pat.empty()) {
        error = "nothing to search for";
        return false;
    }
    // Literal mode builds only the finder; PCRE2 is never involved.
    if (!opts.regex) {
        literal_.prepare(pat, !opts.caseSensitive);
        ready = true;
        return true;
    }
    // PCRE2 always compiles the pattern: it decides what is valid and words
    // the errors, and it runs whatever RE2 cannot express exactly.
    uint32_t flags = PCRE2_USE_OFFSET_LIMIT | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY |
                     PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
    if (!opts.caseSensitive) flags |= PCRE2_CASELESS;
    // The compile context exists only to set the newline convention. It is freed right after
    // pcre2_compile, whatever the outcome.
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc) {
        error = "invalid pattern: out of memory";
        return false;
    }
    // ANYCRLF makes both \r and \n line breaks for PCRE2, which is what keeps `.` off either byte.
    pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), flags, &code, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!re) {
        error = "invalid pattern: " + detail::pcreMessage(code);
        return false;
    }
    // CodeDeleter frees the code when the last copy of the matcher lets go of it.
    expression.reset(re, detail::CodeDeleter());
    // buildRe2Program gives null when the translation is refused or the group counts differ. re2_
    // then stays null and next uses PCRE2.
    if (engine == Engine::Automatic) re2_ = detail::buildRe2Program(pat, opts.caseSensitive, re);
    // PCRE2 stays ready for the RE2 path too, which hands it a rare case.
    // Without JIT support the interpreter runs, under the same limits.
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    uint32_t firstType = 0;
    pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODETYPE, &firstType);
    // In PCRE2, first-code type 2 means a match can start only at the subject start or after a
    // newline.
    startsAtLines_ = firstType == 2;
    uint32_t all = 0;
    pcre2_pattern_info(re, PCRE2_INFO_ALLOPTIONS, &all);
    anchored_ = (all & PCRE2_ANCHORED) != 0;
    ready = true;
    return true;
}

// lastError is cleared first, so failed() reflects only this call. from == text.size() is allowed,
// so a pattern such as `$` can still hit at the end.
bool Matcher::next(const std::string& text, uint64_t from, Match& match) const {
    lastError.clear();
    if (!ready || from > text.size()) return false;
    if (!options.regex) return nextLiteral(text, from, match);
    return re2_ ? nextRe2(text, from, match) : nextPcre2(text, from, match);
}

// A hit that fails the whole-word test is retried one byte later. For example, "cat" in "cats cat"
// is found at 0, rejected because 's' follows, and then found again at 5.
bool Matcher::nextLiteral(const std::string& text, uint64_t from, Match& match) const {
    const size_t plen = pattern.size();
    const size_t n = text.size();
    const char* s = text.data();
    size_t start = size_t(from);
    for (;;) {
        size_t p = literal_.find(s, n, start);
        if (p == SIZE_MAX) return false;
        if (options.wholeWord && ((p > 0 && detail::isWordByte(static_cast<unsigned char>(s[p - 1]))) ||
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

// Offsets refer to lastMatch.text, so call this only while the text of the last hit is alive and
// unchanged. For example, after `(a)(b)` matches "ab", "$2$1$$x$" gives "ba$x$". A group number at
// or past the group count expands to nothing.
std::string Matcher::expand(const std::string& replacement) const {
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
            // Only the '$' is copied; the byte after it is handled on the next iteration.
            out += '$';
        }
    }
    return out;
}

void Matcher::appendGroup(std::string& out, size_t g) const {
    PCRE2_SIZE a = lastMatch.offsets[2 * g], b = lastMatch.offsets[2 * g + 1];
    // Skips groups that took no part, a missing text, and an end before the start, which \K can
    // give.
    if (a == PCRE2_UNSET || b == PCRE2_UNSET || !lastMatch.text || b < a) return;
    out.append(lastMatch.text + a, b - a);
}

// Built lazily on the first PCRE2 search and cached in the mutable scratch_, so the const next
// reuses it. If the match data or context cannot be made, sc's destructor frees whatever was
// created, and the next call tries again. A failed JIT stack is tolerated: the context then simply
// has none assigned.
detail::Scratch* Matcher::scratch() const {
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

bool Matcher::nextPcre2(const std::string& text, uint64_t from, Match& match) const {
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
        // Unless the pattern is anchored, the offset limit lets one call start matches only within
        // kWindow positions. For example, with from = 0 and n = 1000 the windows end at 255, 511
        // and 767, and from start 768 the rest (232 positions) fits, so last becomes n.
        const uint64_t last = (!anchored_ && n - start > kWindow) ? start + kWindow - 1 : n;
        pcre2_set_offset_limit(sc->context, PCRE2_SIZE(last));
        rc = pcre2_match(expression.get(), subject, n, PCRE2_SIZE(start), 0, sc->data, sc->context);
        // Ends on a hit, on an error, or when the window reached the end of the text.
        if (rc != PCRE2_ERROR_NOMATCH || last >= n) break;
        start = last + 1;
        if (startsAtLines_) {
            // Only positions right after a line break can match from here on.
            auto afterBreak = [&](uint64_t p) {
                return text[size_t(p - 1)] == '\n' || text[size_t(p - 1)] == '\r';
            };
            while (start < n && !afterBreak(start)) ++start;
            // At the end with no break before it, nothing can start there. After a break, one more
            // call may still match the empty text at the end.
            if (start == n && !afterBreak(start)) return false;
        }
        // Checked only between windows, so one slow window can run past the budget.
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kTimeBudgetMs)) {
            lastError = std::string(kTooComplexPrefix) + "time limit exceeded";
            return false;
        }
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Negative codes other than no-match are work limits or engine errors, and they are reported
    // as a too-complex pattern.
    if (rc < 0) {
        lastError = std::string(kTooComplexPrefix) + detail::pcreMessage(rc);
        return false;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(sc->data);
    const uint32_t pairs = pcre2_get_ovector_count(sc->data);
    uint32_t groups = 0;
    pcre2_pattern_info(expression.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
    groups += 1;
    // Clipped to the ovector size of the match data, so the copy never reads past it. For example,
    // `(a)|(b)` on "a" gives rc 2, and group 2 is then marked unset.
    if (groups > pairs) groups = pairs;
    lastMatch.offsets.assign(ov, ov + 2 * groups);
    // Groups beyond the highest one that took part are reported unset.
    for (uint32_t g = uint32_t(rc); g < groups; ++g)
        lastMatch.offsets[2 * g] = lastMatch.offsets[2 * g + 1] = PCRE2_UNSET;
    // A raw pointer into the caller's string; expand reads the group text through it.
    lastMatch.text = text.data();
    lastMatch.from = from;
    lastWasRegex = true;
    match.pos = ov[0];
    match.len = ov[1] >= ov[0] ? ov[1] - ov[0] : 0;  // \K can put the end first
    return true;
}

}  // namespace ksmatch
