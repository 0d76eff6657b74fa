// libFuzzer target: arbitrary bytes as JSON text. What parses is written,
// and the written text parses again to a value that writes the same text;
// every written text is valid UTF-8, whatever bytes the strings held. A
// failed parse says why, at an offset inside the text; every number keeps
// its double, and an integer kept exactly has that double as its nearest.
// The size a dump is reserved for is the size it writes.
#include "json.h"
#include "util.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool fact) {
    if (!fact) std::abort();
}

// Every number of a value: its exact integer, when kept, rounds to its double.
void checkNumbers(const ksjson::Json& value) {
    if (value.isNumber() && value.exact) {
        const double nearest = double(value.magnitude);
        check(value.number == (value.negative ? -nearest : nearest));
        check(!value.negative || value.magnitude <= (std::uint64_t(1) << 63));
    }
    for (const ksjson::Json& item : value.asArray()) checkNumbers(item);
    for (const auto& member : value.asObject()) checkNumbers(member.second);
}

// Two values are the same: numbers by their double (and their sign) and
// exact integers, the rest by their written text.
void checkSame(const ksjson::Json& a, const ksjson::Json& b) {
    check(a.type == b.type);
    if (a.isNumber()) {
        check(a.number == b.number && std::signbit(a.number) == std::signbit(b.number));
        if (a.exact && b.exact) check(a.negative == b.negative && a.magnitude == b.magnitude);
        return;
    }
    check(a.size() == b.size());
    for (std::size_t i = 0; i < a.asArray().size(); ++i) checkSame(a[i], b[i]);
    for (const auto& member : a.asObject()) checkSame(member.second, b[member.first]);
    if (!a.isArray() && !a.isObject()) check(a.dump() == b.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    ksjson::ParseError why;
    ksjson::Json value = ksjson::Json::parse(text, &ok, &why);
    check(ok == why.reason.empty());
    check(why.at <= text.size());
    // Raw bytes as one string value go through the writer too.
    std::string asString = ksjson::Json(text).dump();
    check(ksutil::validUtf8(asString) == asString);
    if (!ok) return 0;
    checkNumbers(value);
    std::string first = value.dump();
    check(ksutil::validUtf8(first) == first);
    check(value.dumpSize() == first.size());
    bool again = false;
    ksjson::Json back = ksjson::Json::parse(first, &again);
    check(again);
    check(back.dump() == first);
    checkSame(value, back);
    return 0;
}
