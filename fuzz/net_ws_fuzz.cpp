// libFuzzer target: arbitrary bytes as the frames a client sends after the
// WebSocket handshake, read with the frame-head parser of the server's frame
// loop. Each control frame is unmasked and its reply head is encoded and read
// back (with the mask bit a client sets); a frame with a reserved bit, one
// without the mask bit, and a control frame that is fragmented or too long
// are refused on their first two bytes. The same bytes are also read as a
// Sec-WebSocket-Key.
#include "net.h"
#include "net_ws.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool fact) {
    if (!fact) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ws = ksnet::ws;
    if (size <= 64) {
        std::string reply = ws::handshakeReply(std::string(reinterpret_cast<const char*>(data), size));
        check(reply.size() == 129 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0);
    }
    std::size_t pos = 0;
    while (pos < size) {
        ws::FrameHead frame;
        std::size_t need = 0;
        ws::HeadState state = ws::parseFrameHead(data + pos, size - pos, frame, need);
        if (state == ws::HeadState::NeedMore) {
            check(need > size - pos && need <= ws::kMaxFrameHead);
            break;
        }
        if (state == ws::HeadState::TooLarge) break;
        if (state == ws::HeadState::ReservedBits) {
            check(size - pos >= 2 && (data[pos] & 0x70) != 0);
            break;
        }
        if (state == ws::HeadState::Unmasked) {
            check(size - pos >= 2 && (data[pos + 1] & 0x80) == 0);
            break;
        }
        if (state == ws::HeadState::BadControl) {
            // Refused on its first two bytes: a control opcode, and no FIN or a long length.
            check(size - pos >= 2 && (data[pos] & 0x08) != 0 &&
                  ((data[pos] & 0x80) == 0 || std::uint64_t(data[pos + 1] & 0x7F) > ws::kMaxControlPayload));
            break;
        }
        check(frame.masked && (data[pos] & 0x70) == 0);
        check(frame.size >= 6 && frame.size <= ws::kMaxFrameHead && frame.length <= ksnet::kMaxFrameBytes);
        if (frame.opcode >= ws::kOpClose) check(frame.fin && frame.length <= ws::kMaxControlPayload);
        pos += frame.size;
        if (frame.length > size - pos) break;
        std::size_t length = static_cast<std::size_t>(frame.length);
        if (frame.opcode == ws::kOpClose || frame.opcode == ws::kOpPing) {
            std::string payload(reinterpret_cast<const char*>(data) + pos, length);
            std::string clear = payload;
            ws::unmask(clear, frame.mask);
            ws::unmask(clear, frame.mask);
            check(clear == payload);
            ws::unmask(payload, frame.mask);
            // The reply frame's head is never masked; with the mask bit and a
            // mask added it reads back as what was written.
            int opcode = frame.opcode == ws::kOpClose ? ws::kOpClose : ws::kOpPong;
            unsigned char head[ws::kMaxFrameHead] = {};
            std::size_t headLen = ws::encodeFrameHead(opcode, payload.size(), head);
            check((head[1] & 0x80) == 0);
            head[1] |= 0x80;
            ws::FrameHead back;
            check(ws::parseFrameHead(head, headLen + 4, back, need) == ws::HeadState::Complete);
            check(back.opcode == opcode && back.length == payload.size() && back.size == headLen + 4);
        }
        pos += length;
        if (frame.opcode == ws::kOpClose) break;
    }
    return 0;
}
