// libFuzzer target: arbitrary bytes as git's listings (a -z status, a
// numstat, the refs and the graph), cut into records whole and in two
// pieces at a place the input chooses; both must give the same records.
// Each parser must keep its bounds: at most kStatusMaxFiles paths, sorted,
// and at most kGraphMaxRefs refs.
#include "git.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Records = std::vector<std::pair<std::string, bool>>;

Records cut(const std::string& bytes, char separator, size_t at) {
    Records out;
    ksgit::RecordReader reader(separator, 64, [&](std::string_view rec, bool wasCut) {
        out.emplace_back(std::string(rec), wasCut);
    });
    reader.feed(bytes.data(), at);
    reader.feed(bytes.data() + at, bytes.size() - at);
    reader.finish();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const size_t cutChoice = size_t(data[0]) << 8 | data[1];
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t at = bytes.empty() ? 0 : cutChoice % bytes.size();
    for (char separator : {'\0', '\n'})
        if (cut(bytes, separator, at) != cut(bytes, separator, 0)) std::abort();

    ksgit::Status st;
    ksgit::parseStatus(bytes, st);
    if (st.files.size() > ksgit::kStatusMaxFiles || st.filesOmitted < 0) std::abort();
    for (size_t i = 1; i < st.files.size(); ++i)
        if (st.files[i].path < st.files[i - 1].path) std::abort();
    ksgit::parseNumstat(bytes);
    if (ksgit::parseRefs(bytes).size() > ksgit::kGraphMaxRefs) std::abort();
    for (const ksgit::GraphCommit& c : ksgit::parseGraph(bytes))
        if (c.refsOmitted < 0) std::abort();
    return 0;
}
