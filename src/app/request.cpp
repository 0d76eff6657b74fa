#include "request.h"

#include <cmath>

#include "net.h"
#include "util.h"

namespace {

// An integer past one end of [lo, hi] under the field's rule; below tells
// which end.
int64_t outOfRange(bool below, int64_t lo, int64_t hi, OutOfRange rule, int64_t fallback) {
    if (rule == OutOfRange::Refuse) return fallback;
    return below ? lo : hi;
}

int64_t keptInRange(int64_t value, int64_t lo, int64_t hi, OutOfRange rule, int64_t fallback) {
    if (value < lo) return outOfRange(true, lo, hi, rule, fallback);
    if (value > hi) return outOfRange(false, lo, hi, rule, fallback);
    return value;
}

}  // namespace

ksjson::Json parseBody(const ksnet::Request& request) {
    bool ok = true;
    // Json::parse skips a byte order mark and allows trailing blanks only.
    ksjson::Json value = ksjson::Json::parse(request.body, &ok);
    if (!ok) return ksjson::Json::object();
    return value;
}

std::string badBytesRefusal(const ksnet::Request& request, const std::vector<std::string>& names) {
    if (ksutil::isValidUtf8(request.body)) return std::string();
    for (const std::string& name : names)
        if (name.find(ksutil::Utf8Stream::kReplacement) != std::string::npos)
            return "the request names " + name + " with bytes that are not valid UTF-8";
    return std::string();
}

// ---- members ------------------------------------------------------------------

std::string textMember(const ksjson::Json& object, const std::string& key, const std::string& fallback) {
    const ksjson::Json& v = object[key];
    return v.isString() ? v.asString() : fallback;
}

std::vector<std::string> textItems(const ksjson::Json& object, const std::string& key) {
    std::vector<std::string> texts;
    for (const ksjson::Json& item : object[key].asArray()) texts.push_back(item.asString());
    return texts;
}

bool flagMember(const ksjson::Json& object, const std::string& key, bool fallback) {
    const ksjson::Json& v = object[key];
    return v.isBool() ? v.boolean : fallback;
}

int64_t intMember(const ksjson::Json& object, const std::string& key, int64_t lo, int64_t hi, OutOfRange rule,
                  int64_t fallback) {
    const ksjson::Json& v = object[key];
    if (!v.isNumber() || std::isnan(v.number)) return fallback;
    int64_t n = 0;
    if (wholeNumber(v.number, lo, hi, n)) return n;
    // At or below the lower bound as a double: that end (the exact compare
    // is wholeNumber's).
    return outOfRange(std::trunc(v.number) <= double(lo), lo, hi, rule, fallback);
}

bool wholeNumber(double value, int64_t lo, int64_t hi, int64_t& out) {
    if (!std::isfinite(value)) return false;
    const double whole = std::trunc(value);
    // Compared as doubles first: a cast of a double outside int64 is undefined
    // (2^63 itself is not an int64, while double(INT64_MAX) rounds up to it).
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return false;
    if (whole < double(lo) || whole > double(hi)) return false;
    out = int64_t(whole);
    return out >= lo && out <= hi;
}

// ---- query parameters ------------------------------------------------------------

int64_t intParam(const ksnet::Request& request, const std::string& key, int64_t lo, int64_t hi, OutOfRange rule,
                 int64_t fallback) {
    int64_t value = 0;
    bool negative = false;
    switch (ksutil::readLeadingInteger(request.param(key), value, negative)) {
    case ksutil::LeadingInteger::None:
        return fallback;
    case ksutil::LeadingInteger::TooLarge:
        return outOfRange(negative, lo, hi, rule, fallback);
    case ksutil::LeadingInteger::Read:
        break;
    }
    return keptInRange(value, lo, hi, rule, fallback);
}
