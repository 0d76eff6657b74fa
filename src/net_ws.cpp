// The WebSocket layer: the wire format, one peer's sends, the frame loop of
// an upgraded connection, and broadcast to every peer.
#include "net_ws.h"

#include "net.h"
#include "net_io.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <sys/socket.h>

namespace ksnet {

namespace {
const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}  // namespace

// ---- wire format --------------------------------------------------------------------

namespace ws {

std::string handshakeReply(const std::string& key) {
    unsigned char digest[20];
    ksutil::sha1(key + kWsGuid, digest);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           ksutil::base64Encode(digest, sizeof digest) + "\r\n\r\n";
}

HeadState parseFrameHead(const unsigned char* data, std::size_t size, FrameHead& out, std::size_t& need) {
    need = 2;
    if (size < need) return HeadState::NeedMore;
    out.opcode = data[0] & 0x0F;
    out.masked = (data[1] & 0x80) != 0;
    std::uint64_t length = data[1] & 0x7F;
    std::size_t ext = length == 126 ? 2 : length == 127 ? 8 : 0;
    need += ext;
    if (size < need) return HeadState::NeedMore;
    if (ext) {
        length = 0;
        for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | data[2 + i];
    }
    if (length > kMaxFrameBytes) return HeadState::TooLarge;
    out.length = length;
    if (out.masked) {
        need += 4;
        if (size < need) return HeadState::NeedMore;
        std::copy(data + need - 4, data + need, out.mask);
    } else {
        std::fill(out.mask, out.mask + 4, 0);
    }
    out.size = need;
    return HeadState::Complete;
}

void unmask(std::string& payload, const unsigned char mask[4]) {
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
}

std::size_t encodeFrameHead(int opcode, std::uint64_t length, unsigned char head[10]) {
    head[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
    if (length <= 125) {
        head[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 65535) {
        head[1] = 126;
        head[2] = static_cast<unsigned char>(length >> 8);
        head[3] = static_cast<unsigned char>(length);
        return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    return 10;
}

}  // namespace ws

// ---- one peer -----------------------------------------------------------------------

void WsConnection::sendFrame(int opcode, const void* data, std::uint64_t length) {
    unsigned char head[10];
    std::size_t headLen = ws::encodeFrameHead(opcode, length, head);
    const char* bytes = static_cast<const char*>(data);
    std::lock_guard<std::mutex> lock(sendMutex);
    if (!open) return;
    // The whole frame gets one bounded wait, so a stalled peer holds a
    // producer up once, for kWsSendTimeoutMs, and is then dropped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWsSendTimeoutMs);
    bool ok;
    if (length <= kIoChunk) {
        // Small frames leave in one send.
        std::string frame(reinterpret_cast<const char*>(head), headLen);
        frame.append(bytes, static_cast<std::size_t>(length));
        ok = io::sendAllBy(fd, frame.data(), frame.size(), deadline);
    } else {
        ok = io::sendAllBy(fd, reinterpret_cast<const char*>(head), headLen, deadline) &&
             io::sendAllBy(fd, bytes, length, deadline);
    }
    if (!ok) {
        if (open) noteFailure("websocket send", "failed or timed out, peer dropped");
        close();
    }
}

void WsConnection::sendText(const std::string& text) { sendFrame(ws::kOpText, text.data(), text.size()); }

void WsConnection::close() {
    std::lock_guard<std::mutex> lock(closeMutex);
    if (open.exchange(false)) ::shutdown(fd, SHUT_RDWR);
}

// ---- an upgraded connection -------------------------------------------------------

bool Server::handleWebSocket(std::uint64_t fd64, const Request& req) {
    int fd = static_cast<int>(fd64);
    std::string key = req.header("sec-websocket-key");
    if (key.empty()) return false;
    std::string reply = ws::handshakeReply(key);
    if (!io::sendAll(fd, reply.data(), reply.size())) {
        noteFailure("websocket handshake", "not sent", errno);
        return false;
    }

    auto peer = std::make_shared<WsConnection>();
    peer->fd = fd;
    peer->open = true;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const std::weak_ptr<WsConnection>& w) { return w.expired(); }),
                      clients.end());
        clients.push_back(peer);
    }
    // However the frame loop ends, an exception included, the peer is closed
    // and no send to it is in progress before the connection thread closes
    // the socket: wait for a send (it fails at once on the shut-down socket)
    // and for a concurrent close.
    struct Retire {
        WsConnection& peer;
        ~Retire() {
            peer.close();
            { std::lock_guard<std::mutex> lock(peer.sendMutex); }
            { std::lock_guard<std::mutex> lock(peer.closeMutex); }
        }
    } retire{*peer};
    // stop may have closed every peer between our start and the append.
    if (!running) peer->close();

    // The head arrives in the steps parseFrameHead asks for; false when the
    // stream ends first.
    auto readHead = [fd](ws::FrameHead& frame, ws::HeadState& state) {
        unsigned char head[ws::kMaxFrameHead];
        std::size_t have = 0, need = 2;
        do {
            if (!io::recvExact(fd, reinterpret_cast<char*>(head) + have, need - have)) return false;
            have = need;
            state = ws::parseFrameHead(head, have, frame, need);
        } while (state == ws::HeadState::NeedMore);
        return true;
    };

    std::string payload;
    while (running && peer->open) {
        ws::FrameHead frame;
        ws::HeadState state;
        if (!readHead(frame, state)) break;
        if (state == ws::HeadState::TooLarge) {
            noteFailure("websocket", "frame above the size limit");
            break;
        }
        if (frame.opcode != ws::kOpClose && frame.opcode != ws::kOpPing) {
            // Messages from the page are read and dropped.
            if (!io::recvDiscard(fd, frame.length)) break;
            continue;
        }
        payload.clear();
        if (!io::recvUntil(fd, payload, static_cast<std::size_t>(frame.length))) break;
        if (frame.masked) ws::unmask(payload, frame.mask);
        if (frame.opcode == ws::kOpClose) {
            peer->sendFrame(ws::kOpClose, payload.data(), payload.size());
            peer->close();
            break;
        }
        peer->sendFrame(ws::kOpPong, payload.data(), payload.size());
    }
    return true;
}

void Server::broadcast(const std::string& text) {
    std::vector<std::shared_ptr<WsConnection>> peers;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto peer = clients[i].lock();
            if (!peer || !peer->open) continue;  // released or closed: drop it
            peers.push_back(peer);
            if (kept != i) clients[kept] = std::move(clients[i]);
            ++kept;
        }
        clients.resize(kept);
    }
    for (auto& peer : peers) peer->sendText(text);
}

}  // namespace ksnet
