// ksjson: the one JSON value type of the program.
//
// A plain structure with every payload side by side; `type` says which one
// counts. Parsing never throws: invalid text gives Null and a false flag.
// Objects keep their members sorted by key (byte order), so dumps are
// deterministic. Numbers are doubles, parsed and printed without the process
// locale (GTK sets it from the user's environment); an integer that 64 bits
// hold is kept exactly beside its double, so that ids and sizes passed on
// keep every digit. A number is written as the shortest text that reads
// back as the same double, an integer of 64 bits with all its digits.
//
// Every string a value holds, keys included, is valid UTF-8: bytes that are
// no UTF-8 (a file name from the disk, a child's output) are replaced with
// U+FFFD where they enter, in parse, the constructors and set. Repairing only
// when writing would let two keys that differ only in such bytes become the
// same written key, and the written object would read back different.
#pragma once

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util.h"

namespace ksjson {

// Deeper nesting fails the parse instead of exhausting the caller's stack.
// Far beyond anything the program, the interface or its peers exchange.
constexpr int kMaxDepth = 512;
constexpr const char* kTooDeep = "nested deeper than 512 levels";
static_assert(kMaxDepth == 512, "kTooDeep names the limit");

// Why a parse failed: what was wrong, and the byte offset in the text where
// it was found. The reason is empty after a parse that succeeded.
struct ParseError {
    std::string reason;
    std::size_t at = 0;
    // "<reason> at byte <offset>", for an error reply.
    std::string text() const { return reason + " at byte " + std::to_string(at); }
};

struct Json {
    enum Type : std::uint32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    Type type = Null;
    bool boolean = false;
    double number = 0;
    // Written only through the constructors, set and parse, which keep them
    // valid UTF-8: the writer relies on it and does not test them again.
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
    // A Number that is an integer 64 bits hold, signed or unsigned, as read
    // or made: its sign and magnitude, written digit for digit. `number`
    // holds the nearest double, which is what readers of numbers use. Set
    // only by the integer constructors and parse, together with `number`.
    bool exact = false;
    bool negative = false;
    std::uint64_t magnitude = 0;

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : type(Bool), boolean(b) {}
    Json(double d) : type(Number), number(d) {}
    Json(float d) : type(Number), number(d) {}
    template <class T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                               int>::type = 0>
    Json(T n) : type(Number), number(static_cast<double>(n)), exact(true) {
        if constexpr (std::is_signed<T>::value) {
            negative = n < 0;
            // Through unsigned arithmetic: the magnitude of the minimum has no signed form.
            magnitude = negative ? std::uint64_t(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        } else {
            magnitude = n;
        }
    }
    Json(std::string s) : type(String), text(std::move(s)) { repair(text); }
    // Without this a string literal would pick the bool constructor.
    Json(const char* s) : type(String), text(s ? s : "") { repair(text); }

    Json(const Json&) = default;
    Json(Json&&) noexcept = default;
    Json& operator=(const Json&) = default;
    Json& operator=(Json&&) noexcept = default;

    static Json array() {
        Json j;
        j.type = Array;
        return j;
    }
    static Json object() {
        Json j;
        j.type = Object;
        return j;
    }

    bool isNull() const { return type == Null; }
    bool isBool() const { return type == Bool; }
    bool isNumber() const { return type == Number; }
    bool isString() const { return type == String; }
    bool isArray() const { return type == Array; }
    bool isObject() const { return type == Object; }

    // Makes the receiver an Object (dropping other members) when it is not
    // one, then sets the member.
    void set(const std::string& key, Json value) {
        if (type != Object) {
            *this = object();
        }
        if (ksutil::isValidUtf8(key))
            members[key] = std::move(value);
        else
            members[ksutil::validUtf8(key)] = std::move(value);
    }
    // Makes the receiver an Array when it is not one, then appends.
    void push(Json value) {
        if (type != Array) {
            *this = array();
        }
        items.push_back(std::move(value));
    }

    // Lookups never insert: a missing member or element gives a shared Null.
    // A key with invalid bytes finds the member that set stored under it.
    const Json& operator[](const std::string& key) const {
        if (type != Object) return nullForKey();
        auto it = findMember(key);
        return it == members.end() ? nullForKey() : it->second;
    }
    const Json& operator[](std::size_t index) const {
        if (type != Array || index >= items.size()) return nullForIndex();
        return items[index];
    }
    // Any other integer index (j[0], j[i] with an int or long), kept
    // unambiguous against the key overload; negative indexes give Null.
    template <class T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                                   !std::is_same<T, std::size_t>::value,
                                               int>::type = 0>
    const Json& operator[](T index) const {
        if (index < 0) return nullForIndex();
        return (*this)[static_cast<std::size_t>(index)];
    }

    const std::string& asString() const { return type == String ? text : emptyString(); }
    const std::vector<Json>& asArray() const { return type == Array ? items : emptyArray(); }
    const std::map<std::string, Json>& asObject() const { return type == Object ? members : emptyObject(); }
    bool has(const std::string& key) const { return type == Object && findMember(key) != members.end(); }
    std::size_t size() const {
        if (type == Array) return items.size();
        if (type == Object) return members.size();
        return 0;
    }

    std::string dump() const {
        std::string out;
        dumpTo(out);
        return out;
    }
    inline void dumpTo(std::string& out) const;
    // The exact size of what dumpTo writes: reserved first, a dump of a big
    // value is made in one allocation of its own size.
    inline std::size_t dumpSize() const;
    // The size escapeTo writes for text.
    static inline std::size_t escapedSize(const std::string& text);
    // Any text as a quoted JSON string; invalid UTF-8 is repaired first.
    static inline void dumpString(const std::string& text, std::string& out);
    // Text known to be valid UTF-8 (what a value holds) as a quoted JSON string.
    static inline void escapeTo(const std::string& text, std::string& out);
    // A double: the shortest text that reads back as it; an integer that
    // 64 bits hold, all its digits; NaN and the infinities, null.
    static inline void dumpNumber(double value, std::string& out);
    // An integer given by its sign and magnitude, every digit.
    static inline void dumpInteger(bool negative, std::uint64_t magnitude, std::string& out);

    // With error given, a failure says there why and where (the reason
    // stays empty on success).
    static inline Json parse(const std::string& text, bool* ok = nullptr, ParseError* error = nullptr);
    // The recursive descent. Each advances pos past what it consumed and may
    // only clear ok; the first failure is described in error when given.
    // depth counts the arrays and objects open around the value.
    static inline Json parseValue(const std::string& text, std::size_t& pos, bool& ok, int depth = 0,
                                  ParseError* error = nullptr);
    static inline Json parseObject(const std::string& text, std::size_t& pos, bool& ok, int depth = 0,
                                   ParseError* error = nullptr);
    static inline Json parseArray(const std::string& text, std::size_t& pos, bool& ok, int depth = 0,
                                  ParseError* error = nullptr);
    static inline Json parseString(const std::string& text, std::size_t& pos, bool& ok, int depth = 0,
                                   ParseError* error = nullptr);
    static inline Json parseNumber(const std::string& text, std::size_t& pos, bool& ok, int depth = 0,
                                   ParseError* error = nullptr);

    // Replaces what is no UTF-8 in text with U+FFFD; valid text is left as it is.
    static void repair(std::string& text) {
        if (!ksutil::isValidUtf8(text)) text = ksutil::validUtf8(text);
    }
    std::map<std::string, Json>::const_iterator findMember(const std::string& key) const {
        auto it = members.find(key);
        if (it == members.end() && !ksutil::isValidUtf8(key)) it = members.find(ksutil::validUtf8(key));
        return it;
    }

    // Shared read-only fallbacks, made once on first use.
    static const Json& nullForKey() {
        static const Json kNull;
        return kNull;
    }
    static const Json& nullForIndex() {
        static const Json kNull;
        return kNull;
    }
    static const std::string& emptyString() {
        static const std::string kEmpty;
        return kEmpty;
    }
    static const std::vector<Json>& emptyArray() {
        static const std::vector<Json> kEmpty;
        return kEmpty;
    }
    static const std::map<std::string, Json>& emptyObject() {
        static const std::map<std::string, Json> kEmpty;
        return kEmpty;
    }
};

namespace detail {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void skipSpace(const std::string& text, std::size_t& pos) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
}

inline locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads four hex digits at pos; -1 when they are not there.
inline long readHex4(const std::string& text, std::size_t pos) {
    if (text.size() < 4 || pos > text.size() - 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hexValue(text[pos + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Clears ok and, for the first failure only, says why and where.
inline Json fail(bool& ok, ParseError* error, const char* reason, std::size_t at) {
    if (ok && error) {
        error->reason = reason;
        error->at = at;
    }
    ok = false;
    return Json();
}

constexpr const char* kUnexpectedEnd = "unexpected end";
constexpr const char* kUnexpectedCharacter = "unexpected character";

// Whether the text parseNumber took (an optional sign, digits with at most
// one period, an optional exponent) stands for an integer that 64 bits hold:
// an int64 when negative, a uint64 otherwise. A negative zero is no such
// integer: it reads back as the double -0.
inline bool exactInteger(const std::string& run, bool& negative, std::uint64_t& magnitude) {
    std::size_t i = 0;
    const std::size_t n = run.size();
    negative = i < n && run[i] == '-';
    if (i < n && (run[i] == '-' || run[i] == '+')) ++i;
    std::string digits;  // the digits without leading zeros and the period
    long exponent = 0;   // of the last digit
    bool fraction = false;
    for (; i < n && ((run[i] >= '0' && run[i] <= '9') || run[i] == '.'); ++i) {
        if (run[i] == '.') {
            fraction = true;
            continue;
        }
        if (!digits.empty() || run[i] != '0') digits += run[i];
        if (fraction) --exponent;
    }
    if (i < n && (run[i] == 'e' || run[i] == 'E')) {
        ++i;
        const bool down = i < n && run[i] == '-';
        if (i < n && (run[i] == '-' || run[i] == '+')) ++i;
        long e = 0;
        // Beyond a few digits the number is out of reach anyway.
        for (; i < n && run[i] >= '0' && run[i] <= '9'; ++i)
            if (e < 100000) e = e * 10 + (run[i] - '0');
        exponent += down ? -e : e;
    }
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits.empty()) {
        magnitude = 0;
        return !negative;
    }
    if (exponent < 0 || long(digits.size()) + exponent > 20) return false;
    std::uint64_t value = 0;
    for (long k = 0; k < long(digits.size()) + exponent; ++k) {
        const unsigned d = k < long(digits.size()) ? unsigned(digits[std::size_t(k)] - '0') : 0u;
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    if (negative && value > (std::uint64_t(1) << 63)) return false;
    magnitude = value;
    return true;
}

inline void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace detail

inline Json Json::parse(const std::string& text, bool* ok, ParseError* error) {
    std::size_t pos = 0;
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        pos = 3;
    }
    if (error) *error = ParseError();
    bool good = true;
    Json value = parseValue(text, pos, good, 0, error);
    if (good) {
        detail::skipSpace(text, pos);
        if (pos != text.size()) detail::fail(good, error, detail::kUnexpectedCharacter, pos);
    }
    if (ok) *ok = good;
    return good ? value : Json();
}

inline Json Json::parseValue(const std::string& text, std::size_t& pos, bool& ok, int depth, ParseError* error) {
    detail::skipSpace(text, pos);
    if (pos >= text.size()) return detail::fail(ok, error, detail::kUnexpectedEnd, pos);
    auto literal = [&](const char* word, Json value) -> Json {
        std::size_t n = std::strlen(word);
        if (text.compare(pos, n, word) != 0) {
            // A text that ends inside the word ends too early; anything else differs.
            const std::size_t left = text.size() - pos;
            const bool cut = left < n && text.compare(pos, left, word, left) == 0;
            return detail::fail(ok, error, cut ? detail::kUnexpectedEnd : detail::kUnexpectedCharacter,
                                cut ? text.size() : pos);
        }
        pos += n;
        return value;
    };
    switch (text[pos]) {
    case '"': return parseString(text, pos, ok, depth, error);
    case '[': return parseArray(text, pos, ok, depth, error);
    case '{': return parseObject(text, pos, ok, depth, error);
    case 't': return literal("true", Json(true));
    case 'f': return literal("false", Json(false));
    case 'n': return literal("null", Json());
    default: return parseNumber(text, pos, ok, depth, error);
    }
}

inline Json Json::parseNumber(const std::string& text, std::size_t& pos, bool& ok, int, ParseError* error) {
    std::size_t start = pos;
    std::size_t i = pos;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return detail::fail(ok, error, detail::kUnexpectedCharacter, start);
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    }
    pos = i;
    // strtod_l stops by itself before a dangling exponent marker ("1e", "2E+").
    std::string run = text.substr(start, i - start);
    errno = 0;
    char* end = nullptr;
    double value = strtod_l(run.c_str(), &end, detail::cLocale());
    // The C library flags a subnormal result as a range error too, though
    // it is a finite double that the writer produces and must read back:
    // only a result that overflowed, or that underflowed to zero, is out of
    // range.
    if (end == run.c_str() || (errno == ERANGE && (std::isinf(value) || value == 0)))
        return detail::fail(ok, error, "number out of range", start);
    Json result(value);
    result.exact = detail::exactInteger(run, result.negative, result.magnitude);
    if (!result.exact) result.negative = false;
    return result;
}

inline Json Json::parseString(const std::string& text, std::size_t& pos, bool& ok, int, ParseError* error) {
    Json result(std::string{});
    std::string& out = result.text;
    const std::size_t n = text.size();
    std::size_t i = pos + 1;  // past the opening quote
    // Set once a raw byte above 0x7F went in: only then can the text need
    // repair (escapes always give valid UTF-8).
    unsigned char high = 0;
    while (true) {
        std::size_t runStart = i;
        while (i < n && text[i] != '"' && text[i] != '\\') high |= static_cast<unsigned char>(text[i++]);
        out.append(text, runStart, i - runStart);
        if (i >= n) return detail::fail(ok, error, detail::kUnexpectedEnd, n);
        if (text[i] == '"') {
            pos = i + 1;
            if (high & 0x80) repair(out);
            return result;
        }
        // backslash
        if (i + 1 >= n) return detail::fail(ok, error, detail::kUnexpectedEnd, n);
        char e = text[i + 1];
        i += 2;
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            long cp = detail::readHex4(text, i);
            if (cp < 0) return detail::fail(ok, error, "invalid escape", i - 2);
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i] == '\\' && text[i + 1] == 'u') {
                long low = detail::readHex4(text, i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
                    i += 6;
                }
            }
            // A lone surrogate names no character: it stands for one, U+FFFD.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            detail::appendUtf8(out, static_cast<unsigned long>(cp));
            break;
        }
        default: return detail::fail(ok, error, "invalid escape", i - 2);
        }
    }
}

inline Json Json::parseArray(const std::string& text, std::size_t& pos, bool& ok, int depth, ParseError* error) {
    if (depth >= kMaxDepth) return detail::fail(ok, error, kTooDeep, pos);
    Json result = array();
    ++pos;  // '['
    detail::skipSpace(text, pos);
    if (pos < text.size() && text[pos] == ']') {
        ++pos;
        return result;
    }
    while (true) {
        Json item = parseValue(text, pos, ok, depth + 1, error);
        if (!ok) return Json();
        result.items.push_back(std::move(item));
        detail::skipSpace(text, pos);
        if (pos >= text.size()) return detail::fail(ok, error, detail::kUnexpectedEnd, pos);
        char c = text[pos++];
        if (c == ']') return result;
        if (c != ',') return detail::fail(ok, error, detail::kUnexpectedCharacter, pos - 1);
    }
}

inline Json Json::parseObject(const std::string& text, std::size_t& pos, bool& ok, int depth, ParseError* error) {
    if (depth >= kMaxDepth) return detail::fail(ok, error, kTooDeep, pos);
    Json result = object();
    ++pos;  // '{'
    detail::skipSpace(text, pos);
    if (pos < text.size() && text[pos] == '}') {
        ++pos;
        return result;
    }
    while (true) {
        detail::skipSpace(text, pos);
        if (pos >= text.size()) return detail::fail(ok, error, detail::kUnexpectedEnd, pos);
        if (text[pos] != '"') return detail::fail(ok, error, detail::kUnexpectedCharacter, pos);
        Json key = parseString(text, pos, ok, depth, error);
        if (!ok) return Json();
        detail::skipSpace(text, pos);
        if (pos >= text.size()) return detail::fail(ok, error, detail::kUnexpectedEnd, pos);
        if (text[pos] != ':') return detail::fail(ok, error, detail::kUnexpectedCharacter, pos);
        ++pos;
        Json value = parseValue(text, pos, ok, depth + 1, error);
        if (!ok) return Json();
        result.members[std::move(key.text)] = std::move(value);  // the last duplicate wins
        detail::skipSpace(text, pos);
        if (pos >= text.size()) return detail::fail(ok, error, detail::kUnexpectedEnd, pos);
        char c = text[pos++];
        if (c == '}') return result;
        if (c != ',') return detail::fail(ok, error, detail::kUnexpectedCharacter, pos - 1);
    }
}

inline void Json::dumpNumber(double value, std::string& out) {
    if (std::isnan(value) || std::isinf(value)) {
        out += "null";
        return;
    }
    // A whole double in [-2^63, 2^64), but not -0, is such an integer.
    if (std::floor(value) == value && value >= -9223372036854775808.0 && value < 18446744073709551616.0 &&
        !(value == 0 && std::signbit(value))) {
        if (value < 0)
            dumpInteger(true, std::uint64_t(0) - static_cast<std::uint64_t>(static_cast<std::int64_t>(value)), out);
        else
            dumpInteger(false, static_cast<std::uint64_t>(value), out);
        return;
    }
    // Without a precision: the shortest text that reads back as the same double.
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

inline void Json::dumpInteger(bool negative, std::uint64_t magnitude, std::string& out) {
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, magnitude);
    if (negative && magnitude != 0) out += '-';
    out.append(buf, r.ptr);
}

// Text from outside a value gets the repair that values get where strings
// enter them, so whatever is written is valid UTF-8.
inline void Json::dumpString(const std::string& text, std::string& out) {
    if (ksutil::isValidUtf8(text))
        escapeTo(text, out);
    else
        escapeTo(ksutil::validUtf8(text), out);
}

inline void Json::escapeTo(const std::string& text, std::string& out) {
    static const char kHexDigits[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t runStart = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
            break;
        }
    }
    out.append(text, runStart, n - runStart);
    out += '"';
}

inline std::size_t Json::escapedSize(const std::string& text) {
    std::size_t size = text.size() + 2;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Two bytes for the short escapes, six for \u00XX.
        const bool shortForm = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        size += shortForm ? 1 : 5;
    }
    return size;
}

inline std::size_t Json::dumpSize() const {
    switch (type) {
    case Null: return 4;
    case Bool: return boolean ? 4 : 5;
    case Number: {
        std::string text;
        dumpTo(text);
        return text.size();
    }
    case String: return escapedSize(text);
    case Array: {
        std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
        for (const Json& item : items) size += item.dumpSize();
        return size;
    }
    case Object: {
        std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
        for (const auto& m : members) size += escapedSize(m.first) + 1 + m.second.dumpSize();
        return size;
    }
    }
    return 0;
}

inline void Json::dumpTo(std::string& out) const {
    switch (type) {
    case Null: out += "null"; break;
    case Bool: out += boolean ? "true" : "false"; break;
    case Number:
        if (exact)
            dumpInteger(negative, magnitude, out);
        else
            dumpNumber(number, out);
        break;
    case String: escapeTo(text, out); break;
    case Array: {
        out += '[';
        bool first = true;
        for (const Json& item : items) {
            if (!first) out += ',';
            first = false;
            item.dumpTo(out);
        }
        out += ']';
        break;
    }
    case Object: {
        out += '{';
        bool first = true;
        for (const auto& m : members) {
            if (!first) out += ',';
            first = false;
            escapeTo(m.first, out);
            out += ':';
            m.second.dumpTo(out);
        }
        out += '}';
        break;
    }
    }
}

}  // namespace ksjson
