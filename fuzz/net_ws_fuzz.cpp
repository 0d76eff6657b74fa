// libFuzzer target: arbitrary bytes as the client's frames after an accepted
// WebSocket handshake, through the real server.
#include "net_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > ksfuzz::kMaxInput) return 0;
    std::string bytes = std::string("GET /ws?token=") + ksfuzz::kToken +
                        " HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    bytes.append(reinterpret_cast<const char*>(data), size);
    ksfuzz::exchange(bytes);
    return 0;
}
