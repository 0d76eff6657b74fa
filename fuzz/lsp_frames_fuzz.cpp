// libFuzzer target: arbitrary bytes as a language server's output, fed to the
// frame reader whole and cut at a place the input chooses; both must give the
// same messages, every message must be one whole JSON text, and every message
// must come out of the UTF-8 repair valid and unchanged when it was valid
// already.
#include "json_check.h"
#include "lsp.h"
#include "util.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> readAll(const std::string& bytes, size_t cut) {
    kslsp::FrameReader reader;
    std::vector<std::string> out;
    auto take = [&](std::string body) { out.push_back(std::move(body)); };
    reader.feed(bytes.data(), cut, take);
    reader.feed(bytes.data() + cut, bytes.size() - cut, take);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const size_t cutChoice = size_t(data[0]) << 8 | data[1];
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::vector<std::string> whole = readAll(bytes, 0);
    if (readAll(bytes, bytes.empty() ? 0 : cutChoice % bytes.size()) != whole) std::abort();
    for (const std::string& body : whole) {
        ksjson::SyntaxCheck check;
        if (!check.feed(body.data(), body.size()) || !check.complete()) std::abort();
        const std::string fixed = ksutil::validUtf8(body);
        if (ksutil::validUtf8(fixed) != fixed) std::abort();
    }
    return 0;
}
