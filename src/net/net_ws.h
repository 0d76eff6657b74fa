// The WebSocket wire format as pure functions: the handshake reply, frame
// heads read from a client and written to it, and unmasking. The frame loop
// of the server feeds socket bytes through these; tests and the fuzz target
// feed them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ksnet {
struct Request;
struct Response;
namespace ws {

// The fixed reply to an upgrade without a valid token, or from another origin.
constexpr char kRefusedReply[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The 101 reply for a client's Sec-WebSocket-Key.
std::string handshakeReply(const std::string& key);

// Whether an upgrade request may be answered with a 101: HTTP/1.1,
// "Connection" listing "upgrade", "Sec-WebSocket-Version: 13" and a key that
// is the base64 of 16 bytes. False with the reply in `refusal` otherwise:
// 426 naming the version spoken for another version, 400 for the rest.
bool handshakeAcceptable(const Request& req, const std::string& version, Response& refusal);

// Opcodes the server acts on; every other frame from the page is dropped.
constexpr int kOpText = 1;
constexpr int kOpClose = 8;
constexpr int kOpPing = 9;
constexpr int kOpPong = 10;

constexpr std::size_t kMaxFrameHead = 14;  // 2 + 8 length bytes + 4 mask bytes
constexpr std::uint64_t kMaxControlPayload = 125;  // a close, ping or pong carries at most this
constexpr int kCloseProtocolError = 1002;          // close status for a frame that breaks the rules

struct FrameHead {
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    std::uint64_t length = 0;
    unsigned char mask[4] = {0, 0, 0, 0};
    std::size_t size = 0;  // bytes of the head
};

enum class HeadState { Complete, NeedMore, TooLarge, BadControl, Unmasked, ReservedBits };

// Reads the head of a client's frame from the first `size` bytes. NeedMore
// sets `need` to the byte count to have before calling again: the head is
// read in steps (2 bytes, the extended length, the mask) so that a frame
// announcing more than kMaxFrameBytes is refused as soon as its length is
// known. Judged as soon as the first two bytes are in: a frame with a
// reserved bit set is ReservedBits (no extension is agreed), one without
// the mask bit is Unmasked (a client masks every frame), and a control
// frame (opcode 8 and above) longer than kMaxControlPayload or without FIN
// is BadControl.
HeadState parseFrameHead(const unsigned char* data, std::size_t size, FrameHead& out, std::size_t& need);

// XORs the payload with the client's mask.
void unmask(std::string& payload, const unsigned char mask[4]);

// Writes the head of one unfragmented, unmasked frame; its size (2, 4 or 10).
std::size_t encodeFrameHead(int opcode, std::uint64_t length, unsigned char out[10]);

}  // namespace ws
}  // namespace ksnet
