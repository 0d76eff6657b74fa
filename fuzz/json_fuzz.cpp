// libFuzzer target: arbitrary bytes as JSON text. What parses is written,
// and the written text parses again to a value that writes the same text;
// every written text is valid UTF-8, whatever bytes the strings held.
#include "json.h"
#include "util.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool fact) {
    if (!fact) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    ksjson::Json value = ksjson::Json::parse(text, &ok);
    // Raw bytes as one string value go through the writer too.
    std::string asString = ksjson::Json(text).dump();
    check(ksutil::validUtf8(asString) == asString);
    if (!ok) return 0;
    std::string first = value.dump();
    check(ksutil::validUtf8(first) == first);
    bool again = false;
    ksjson::Json back = ksjson::Json::parse(first, &again);
    check(again);
    check(back.dump() == first);
    return 0;
}
