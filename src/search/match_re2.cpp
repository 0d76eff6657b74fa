// Translation of search patterns into RE2 syntax, and the RE2 search.
//
// RE2 runs in Latin-1 mode, so every byte is one character, and
// case-sensitive: RE2's own folding would also fold the Latin-1 letters
// 0xC0-0xFE and so corrupt UTF-8 text. Every character and class is
// therefore rendered as an explicit byte set: `.` without \n and \r, \s with
// \v, ASCII letters in both cases when folding. Anything whose meaning is not
// plainly the same on both engines is refused, and PCRE2 runs the pattern.
#include "match_re2.h"

#include <re2/re2.h>

#include <bitset>
#include <cstring>

namespace ksmatch {
namespace detail {

namespace {

using ByteSet = std::bitset<256>;

constexpr int kMaxRepeat = 1000;  // RE2's limit for counted repetition
constexpr size_t kMaxRequired = 64;

ByteSet rangeSet(int lo, int hi) {
    ByteSet s;
    for (int c = lo; c <= hi; ++c) s.set(size_t(c));
    return s;
}

ByteSet digitSet() { return rangeSet('0', '9'); }
ByteSet wordSet() { return rangeSet('0', '9') | rangeSet('A', 'Z') | rangeSet('a', 'z') | rangeSet('_', '_'); }
// PCRE2's \s in byte mode: space, \t, \n, \v, \f, \r.
ByteSet spaceSet() { return rangeSet(9, 13) | rangeSet(' ', ' '); }

ByteSet foldAscii(ByteSet s) {
    for (int c = 'a'; c <= 'z'; ++c) {
        if (s.test(size_t(c)) || s.test(size_t(c - 32))) {
            s.set(size_t(c));
            s.set(size_t(c - 32));
        }
    }
    return s;
}

void appendByte(std::string& out, int c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        out += char(c);
        return;
    }
    static const char* hex = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

std::string renderSet(const ByteSet& s) {
    if (s.count() == 1) {
        for (int c = 0; c < 256; ++c) {
            if (s.test(size_t(c))) {
                std::string out;
                appendByte(out, c);
                return out;
            }
        }
    }
    if (s.none()) return "[^\\x00-\\xff]";
    std::string out = "[";
    for (int c = 0; c < 256;) {
        if (!s.test(size_t(c))) {
            ++c;
            continue;
        }
        int e = c;
        while (e + 1 < 256 && s.test(size_t(e + 1))) ++e;
        appendByte(out, c);
        if (e > c) {
            out += '-';
            appendByte(out, e);
        }
        c = e + 1;
    }
    return out + "]";
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What a part of the pattern matches, as far as the search needs to know.
struct Piece {
    std::string re;        // RE2 syntax, one atom when it came from parseAtom
    bool nullable = false;  // can match the empty string
    bool zeroWidth = false;  // an assertion: consumes nothing
    bool exact = false;     // matches exactly `text` (ASCII-folded when case-insensitive)
    std::string text;
    std::string required;   // every match contains it
    bool newline = false;   // can consume a line feed
    std::string lead;       // the literal text a match starts with, as far as known
};

// RE2 (2022-06) factors a literal prefix shared by neighbouring alternatives
// and then loses the Latin-1 flag on it: a shared prefix holding a byte of
// 0x80 or above matches the wrong bytes. Such alternations are refused.
bool sharesNonAsciiPrefix(const std::string& a, const std::string& b) {
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
        if (ksutil::lowerAscii(a[k]) != ksutil::lowerAscii(b[k])) return false;
        if (static_cast<unsigned char>(a[k]) >= 0x80) return true;
    }
    return false;
}

struct Refused {};

class Translator {
public:
    Translator(const std::string& p, bool fold) : p_(p), fold_(fold) {}

    bool run(Re2Translation& out) {
        try {
            Piece all = parseAlternation();
            if (i_ != p_.size()) return false;  // a stray ')' (PCRE2 would have refused it)
            out.pattern = all.re;
            out.groups = groups_;
            out.required = all.exact ? all.text : all.required;
            if (out.required.size() > kMaxRequired) out.required.clear();
            out.crossesLines = all.newline;
            out.pureLiteral = all.exact && !assertions_ && groups_ == 0 && !all.text.empty() &&
                              all.text.size() <= kMaxRequired;
            return true;
        } catch (const Refused&) {
            return false;
        }
    }

private:
    const std::string& p_;
    bool fold_;
    size_t i_ = 0;
    int groups_ = 0;
    bool assertions_ = false;

    [[noreturn]] static void refuse() { throw Refused(); }
    bool atEnd() const { return i_ >= p_.size(); }
    unsigned char peek(size_t ahead = 0) const {
        return i_ + ahead < p_.size() ? static_cast<unsigned char>(p_[i_ + ahead]) : 0;
    }

    Piece parseAlternation() {
        Piece first = parseSequence();
        if (atEnd() || peek() != '|') return first;
        Piece alt = first;
        alt.exact = false;
        alt.required.clear();
        std::string previousLead = first.lead;
        alt.lead.clear();
        while (!atEnd() && peek() == '|') {
            ++i_;
            Piece b = parseSequence();
            if (sharesNonAsciiPrefix(previousLead, b.lead)) refuse();
            previousLead = b.lead;
            alt.re += "|" + b.re;
            alt.nullable = alt.nullable || b.nullable;
            alt.zeroWidth = alt.zeroWidth && b.zeroWidth;
            alt.newline = alt.newline || b.newline;
        }
        return alt;
    }

    Piece parseSequence() {
        Piece seq;
        seq.nullable = true;
        seq.zeroWidth = true;
        seq.exact = true;
        std::string run;  // the current stretch of exact text
        bool leading = true;  // still within the text the sequence starts with
        auto keepBest = [&](const std::string& s) {
            if (s.size() > seq.required.size()) seq.required = s;
        };
        while (!atEnd() && peek() != '|' && peek() != ')') {
            Piece q = parseQuantified();
            seq.re += q.re;
            seq.nullable = seq.nullable && q.nullable;
            seq.zeroWidth = seq.zeroWidth && q.zeroWidth;
            seq.newline = seq.newline || q.newline;
            if (q.zeroWidth) continue;  // an assertion does not break a stretch of text
            if (q.exact) {
                run += q.text;
                seq.text += q.text;
                if (leading) seq.lead += q.text;
                continue;
            }
            if (leading) seq.lead += q.lead;
            leading = false;
            seq.exact = false;
            keepBest(run);
            run.clear();
            keepBest(q.required);
        }
        keepBest(run);
        return seq;
    }

    Piece parseQuantified() {
        Piece a = parseAtom();
        if (atEnd()) return a;
        int lo, hi;  // hi -1: unbounded
        const unsigned char c = peek();
        if (c == '*') {
            lo = 0, hi = -1;
            ++i_;
        } else if (c == '+') {
            lo = 1, hi = -1;
            ++i_;
        } else if (c == '?') {
            lo = 0, hi = 1;
            ++i_;
        } else if (c == '{') {
            if (!parseBraces(lo, hi)) refuse();
        } else {
            return a;
        }
        std::string suffix;
        if (peek() == '?') {
            suffix = "?";
            ++i_;
        } else if (peek() == '+') {
            refuse();  // possessive
        }
        if (!atEnd() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) refuse();
        if (a.zeroWidth) refuse();
        // A repeated body that can match empty iterates differently in the two
        // engines (PCRE2 stops a loop on an empty iteration).
        if (a.nullable && !(lo == 0 && hi == 1)) refuse();
        if (lo > kMaxRepeat || hi > kMaxRepeat) refuse();
        Piece q;
        q.re = a.re;
        if (lo == 0 && hi == -1) {
            q.re += "*";
        } else if (lo == 1 && hi == -1) {
            q.re += "+";
        } else if (lo == 0 && hi == 1) {
            q.re += "?";
        } else {
            q.re += "{" + std::to_string(lo) + (hi == lo ? "" : "," + (hi < 0 ? "" : std::to_string(hi))) + "}";
        }
        q.re += suffix;
        q.nullable = lo == 0 || a.nullable;
        q.newline = a.newline;
        if (lo >= 1) {
            q.lead = a.lead;
            if (a.exact) {
                for (int k = 0; k < lo && q.required.size() + a.text.size() <= kMaxRequired; ++k) q.required += a.text;
                if (q.required.empty()) q.required = a.text;
                q.exact = hi == lo;
                if (q.exact) {
                    for (int k = 0; k < lo; ++k) q.text += a.text;
                }
            } else {
                q.required = a.required;
            }
        }
        return q;
    }

    // {n}, {n,} or {n,m}; anything else is left to PCRE2, which reads it as text.
    bool parseBraces(int& lo, int& hi) {
        size_t j = i_ + 1;
        auto number = [&](int& v) {
            size_t start = j;
            v = 0;
            while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
                v = v * 10 + (p_[j] - '0');
                if (v > 100000) return false;
                ++j;
            }
            return j > start;
        };
        if (!number(lo)) return false;
        hi = lo;
        if (j < p_.size() && p_[j] == ',') {
            ++j;
            if (j < p_.size() && p_[j] == '}') {
                hi = -1;
            } else if (!number(hi)) {
                return false;
            }
        }
        if (j >= p_.size() || p_[j] != '}') return false;
        if (hi >= 0 && hi < lo) return false;
        i_ = j + 1;
        return true;
    }

    Piece setPiece(ByteSet s) {
        Piece a;
        if (fold_) s = foldAscii(s);
        a.re = renderSet(s);
        a.newline = s.test('\n');
        return a;
    }

    Piece charPiece(unsigned char c) {
        Piece a = setPiece(rangeSet(c, c));
        a.exact = true;
        a.text = std::string(1, char(c));
        a.lead = a.text;
        return a;
    }

    Piece assertion(const char* re) {
        Piece a;
        a.re = re;
        a.nullable = true;
        a.zeroWidth = true;
        assertions_ = true;
        return a;
    }

    Piece parseAtom() {
        const unsigned char c = peek();
        switch (c) {
        case '(':
            return parseGroup();
        case '[':
            return setPiece(parseClass());
        case '.': {
            ++i_;
            ByteSet s;
            s.set();
            s.reset('\n');
            s.reset('\r');
            return setPiece(s);
        }
        case '^':
            ++i_;
            return assertion("\\A");
        case '$':
            ++i_;
            return assertion("\\z");
        case '\\':
            return parseEscape();
        case '*':
        case '+':
        case '?':
        case '{':
            refuse();  // a quantifier without an atom, or `{` as text
        default:
            ++i_;
            return charPiece(c);
        }
    }

    Piece parseGroup() {
        ++i_;  // (
        bool capture = true;
        if (peek() == '*') refuse();  // verbs
        if (peek() == '?') {
            const unsigned char k = peek(1);
            if (k == ':') {
                capture = false;
                i_ += 2;
            } else if ((k == '<' && peek(2) != '=' && peek(2) != '!') || k == '\'' || (k == 'P' && peek(2) == '<')) {
                // A named group is numbered like any other.
                const char close = k == '\'' ? '\'' : '>';
                size_t end = p_.find(close, i_ + 2 + (k == 'P' ? 1 : 0));
                if (end == std::string::npos) refuse();
                i_ = end + 1;
            } else {
                refuse();  // look-around, atomic groups, options, conditionals, ...
            }
        }
        if (capture) ++groups_;
        Piece inner = parseAlternation();
        if (atEnd() || peek() != ')') refuse();
        ++i_;
        inner.re = (capture ? "(" : "(?:") + inner.re + ")";
        if (capture) inner.exact = false;  // keeps the group out of pure literals
        if (capture && inner.required.empty() && !inner.text.empty()) inner.required = inner.text;
        return inner;
    }

    // A byte given by \xHH or \u00HH at i_ (which points after the letter).
    int hexEscape(int digits) {
        int v = 0;
        for (int k = 0; k < digits; ++k) {
            int h = hexValue(char(peek(size_t(k))));
            if (h < 0) refuse();
            v = v * 16 + h;
        }
        if (v > 0xFF) refuse();
        i_ += size_t(digits);
        return v;
    }

    // The byte of a simple escape such as \n or \x41, or -1 for a class escape
    // such as \d (then `set` holds it). `inClass` makes \b a backspace.
    int escapeByte(bool inClass, ByteSet& set) {
        ++i_;  // the backslash
        if (atEnd()) refuse();
        const unsigned char e = peek();
        ++i_;
        switch (e) {
        case 'd': set = digitSet(); return -1;
        case 'D': set = ~digitSet(); return -1;
        case 'w': set = wordSet(); return -1;
        case 'W': set = ~wordSet(); return -1;
        case 's': set = spaceSet(); return -1;
        case 'S': set = ~spaceSet(); return -1;
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'f': return '\f';
        case 'e': return 0x1B;
        case 'a': return 0x07;
        case 'x': return hexEscape(2);
        case 'u': return hexEscape(4);
        case 'b':
            if (inClass) return 0x08;
            refuse();
        default:
            if (e < 0x80 && !isAsciiAlnum(e)) return e;  // escaped punctuation is itself
            refuse();
        }
    }

    Piece parseEscape() {
        const unsigned char e = peek(1);
        if (e == 'b' || e == 'B' || e == 'A' || e == 'z') {
            i_ += 2;
            return assertion(e == 'b' ? "\\b" : e == 'B' ? "\\B" : e == 'A' ? "\\A" : "\\z");
        }
        ByteSet set;
        int b = escapeByte(false, set);
        if (b < 0) return setPiece(set);
        return charPiece(static_cast<unsigned char>(b));
    }

    ByteSet parseClass() {
        ++i_;  // [
        bool negate = false;
        if (peek() == '^') {
            negate = true;
            ++i_;
        }
        ByteSet s;
        // An empty class matches nothing; [^] matches any byte.
        while (!atEnd() && peek() != ']') {
            ByteSet items;
            int lo = classMember(items);
            if (lo < 0) {
                s |= items;
                if (peek() == '-' && peek(1) != ']') refuse();  // a class escape as a range end
                continue;
            }
            if (peek() == '-' && peek(1) != ']' && i_ + 1 < p_.size()) {
                ++i_;
                ByteSet other;
                int hi = classMember(other);
                if (hi < 0 || hi < lo) refuse();
                s |= rangeSet(lo, hi);
            } else {
                s.set(size_t(lo));
            }
        }
        if (atEnd()) refuse();
        ++i_;  // ]
        if (fold_) s = foldAscii(s);
        if (negate) s = ~s;
        return s;
    }

    int classMember(ByteSet& set) {
        const unsigned char c = peek();
        if (c == '\\') return escapeByte(true, set);
        if (c == '[' && (peek(1) == ':' || peek(1) == '.' || peek(1) == '=')) refuse();  // POSIX classes
        ++i_;
        return c;
    }
};

}  // namespace

bool translateForRe2(const std::string& pattern, bool caseSensitive, Re2Translation& out) {
    out = Re2Translation();
    return Translator(pattern, !caseSensitive).run(out);
}

Re2Program::~Re2Program() = default;

std::shared_ptr<const Re2Program> buildRe2Program(const std::string& pattern, bool caseSensitive,
                                                  const pcre2_code* compiled) {
    uint32_t count = 0;
    pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &count);
    const int groups = int(count);
    auto prog = std::make_shared<Re2Program>();
    if (!translateForRe2(pattern, caseSensitive, prog->plan) || prog->plan.groups != groups) return nullptr;
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(true);
    o.set_log_errors(false);
    o.set_max_mem(kRe2MaxMem);
    prog->re = std::make_unique<RE2>(prog->plan.pattern, o);
    if (!prog->re->ok() || prog->re->NumberOfCapturingGroups() != groups) return nullptr;
    prog->required.prepare(prog->plan.required, !caseSensitive);
    return prog;
}

}  // namespace detail

bool Matcher::nextRe2(const std::string& text, uint64_t from, Match& match) const {
    const detail::Re2Program& prog = *re2_;
    const char* s = text.data();
    const size_t n = text.size();
    const int subs = prog.plan.groups + 1;
    re2::StringPiece found[10];
    std::vector<re2::StringPiece> many;
    re2::StringPiece* sub = found;
    if (subs > 10) {
        many.resize(size_t(subs));
        sub = many.data();
    }
    const re2::StringPiece whole(s, n);
    // The leftmost hit starting at or after `start` (the range's context is
    // always the whole text, so ^, $ and \b see the bytes around it).
    auto search = [&](size_t start) {
        if (prog.plan.required.empty()) return prog.re->Match(whole, start, n, RE2::UNANCHORED, sub, subs);
        const size_t len = prog.required.size();
        for (size_t at = start;;) {
            const size_t c = prog.required.find(s, n, at);
            if (c == SIZE_MAX) return false;
            if (prog.plan.pureLiteral) {
                sub[0] = re2::StringPiece(s + c, len);
                return true;
            }
            // Somewhere at or after the first candidate; one search decides.
            if (prog.plan.crossesLines) return prog.re->Match(whole, start, n, RE2::UNANCHORED, sub, subs);
            // A hit holding this candidate lies on its line.
            size_t lineStart = start;
            if (c > lineStart) {
                const void* lf = ::memrchr(s + lineStart, '\n', c - lineStart);
                if (lf) lineStart = size_t(static_cast<const char*>(lf) - s) + 1;
            }
            const void* lf = std::memchr(s + c + len, '\n', n - (c + len));
            const size_t lineEnd = lf ? size_t(static_cast<const char*>(lf) - s) : n;
            if (prog.re->Match(whole, lineStart, lineEnd, RE2::UNANCHORED, sub, subs)) return true;
            at = lineEnd + 1;
            if (at > n) return false;
        }
    };
    if (!search(size_t(from))) return false;
    const size_t p = size_t(sub[0].data() - s);
    // PCRE2 may not start a match between \r and \n after failing before
    // them (its bump-along and line-start optimisations skip that place,
    // depending on the pattern): it decides such a hit.
    if (p > from && p < n && s[p] == '\n' && s[p - 1] == '\r') return nextPcre2(text, from, match);
    lastMatch.offsets.assign(size_t(2 * subs), PCRE2_UNSET);
    for (int g = 0; g < subs; ++g) {
        if (!sub[g].data()) continue;
        lastMatch.offsets[size_t(2 * g)] = PCRE2_SIZE(sub[g].data() - s);
        lastMatch.offsets[size_t(2 * g + 1)] = PCRE2_SIZE(sub[g].data() - s + sub[g].size());
    }
    lastMatch.text = s;
    lastMatch.from = from;
    lastWasRegex = true;
    match.pos = uint64_t(sub[0].data() - s);
    match.len = sub[0].size();
    return true;
}

}  // namespace ksmatch
