// libFuzzer target: arbitrary bytes as the start of an HTTP connection (heads,
// pipelined requests, bodies, upgrades) through the real server.
#include "net_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > ksfuzz::kMaxInput) return 0;
    ksfuzz::exchange(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
