// The WebSocket layer: the wire format, one peer's sends, the frame loop of
// an upgraded connection, and broadcast to every peer.
#include "net_ws.h"

#include "net.h"
#include "net_io.h"
#include "util.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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

namespace {

// Whether a comma-separated header value lists `token`, in any case.
bool listsToken(const std::string& value, const char* token) {
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::size_t b = start, e = comma;
        while (b < e && ksutil::isBlank(value[b])) ++b;
        while (e > b && ksutil::isBlank(value[e - 1])) --e;
        if (ksutil::lowerAscii(value.substr(b, e - b)) == token) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

bool handshakeAcceptable(const Request& req, const std::string& version, Response& refusal) {
    if (version != "HTTP/1.1") {
        refusal = Response::error(400, "a WebSocket opens over HTTP/1.1 only");
        return false;
    }
    if (!listsToken(req.header("connection"), "upgrade")) {
        refusal = Response::error(400, "a WebSocket upgrade needs \"Connection: Upgrade\"");
        return false;
    }
    if (req.header("sec-websocket-version") != "13") {
        refusal = Response::error(426, "WebSocket version 13 only");
        refusal.headers["Sec-WebSocket-Version"] = "13";
        return false;
    }
    // The key is 16 bytes in base64, spelled as the encoder spells them.
    const std::string key = req.header("sec-websocket-key");
    const std::vector<unsigned char> raw = ksutil::base64Decode(key);
    if (raw.size() != 16 || ksutil::base64Encode(raw.data(), raw.size()) != key) {
        refusal = Response::error(400, "missing or malformed Sec-WebSocket-Key");
        return false;
    }
    return true;
}

HeadState parseFrameHead(const unsigned char* data, std::size_t size, FrameHead& out, std::size_t& need) {
    need = 2;
    if (size < need) return HeadState::NeedMore;
    out.opcode = data[0] & 0x0F;
    out.fin = (data[0] & 0x80) != 0;
    out.masked = (data[1] & 0x80) != 0;
    // No extension is agreed at the handshake, so no reserved bit may be set.
    if ((data[0] & 0x70) != 0) return HeadState::ReservedBits;
    if (!out.masked) return HeadState::Unmasked;
    std::uint64_t length = data[1] & 0x7F;
    // 126 and 127 announce a longer length, already too long for control.
    if ((out.opcode & 0x08) != 0 && (!out.fin || length > kMaxControlPayload)) return HeadState::BadControl;
    std::size_t ext = length == 126 ? 2 : length == 127 ? 8 : 0;
    need += ext;
    if (size < need) return HeadState::NeedMore;
    if (ext) {
        length = 0;
        for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | data[2 + i];
    }
    if (length > kMaxFrameBytes) return HeadState::TooLarge;
    out.length = length;
    need += 4;
    if (size < need) return HeadState::NeedMore;
    std::copy(data + need - 4, data + need, out.mask);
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

OutFrame makeFrame(int opcode, std::shared_ptr<const std::string> payload) {
    OutFrame frame;
    frame.headSize = static_cast<std::uint8_t>(ws::encodeFrameHead(opcode, payload->size(), frame.head));
    frame.payload = std::move(payload);
    return frame;
}

WsConnection::~WsConnection() {
    if (behind && room) room->behind(false);
    if (wakeFd >= 0) ::close(wakeFd);
}

void WsConnection::judgeRoom() {
    const std::uint64_t unsent = unsentBytes();
    if (mostWaiting) {
        std::uint64_t most = mostWaiting->load();
        while (unsent > most && !mostWaiting->compare_exchange_weak(most, unsent)) {
        }
    }
    const bool now = open && unsent > roomBytes;
    if (now == behind || !room) return;
    behind = now;
    room->behind(now);
}

bool WsConnection::enqueue(OutFrame frame) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!open || ending) return false;
        // Never refused for its size: what waits is bounded by the room
        // the children's readers wait for.
        if (queue.empty()) lastProgress = std::chrono::steady_clock::now();
        queuedBytes += frame.size();
        queue.push_back(std::move(frame));
        judgeRoom();
    }
    std::uint64_t one = 1;
    ssize_t rc = ::write(wakeFd, &one, sizeof one);
    (void)rc;  // a full counter already wakes the thread
    return true;
}

void WsConnection::sendFrame(int opcode, const void* data, std::uint64_t length) {
    enqueue(makeFrame(opcode, std::make_shared<const std::string>(static_cast<const char*>(data),
                                                                  static_cast<std::size_t>(length))));
}

void WsConnection::close() {
    std::lock_guard<std::mutex> lock(closeMutex);
    if (open.exchange(false)) {
        {
            // A peer gone holds nobody's output back.
            std::lock_guard<std::mutex> queued(queueMutex);
            judgeRoom();
        }
        ::shutdown(fd, SHUT_RDWR);
        std::uint64_t one = 1;
        ssize_t rc = ::write(wakeFd, &one, sizeof one);
        (void)rc;
    }
}

// ---- an upgraded connection -------------------------------------------------------

namespace {

// The peer's side of its connection thread: writes queued frames, several
// per call, and reads the client's frames without ever blocking on either.
class PeerLoop {
public:
    PeerLoop(WsConnection& peer) : peer_(peer) {}

    // Writes what the socket takes now; false when the peer is gone.
    bool writeSome() {
        OutFrame batch[kWsWriteFrames];
        std::size_t count = 0;
        std::uint64_t sentOfFront = 0;
        {
            std::lock_guard<std::mutex> lock(peer_.queueMutex);
            sentOfFront = peer_.sentOfFront;
            for (auto it = peer_.queue.begin(); it != peer_.queue.end() && count < kWsWriteFrames; ++it)
                batch[count++] = *it;
        }
        if (count == 0) return true;
        // Each frame is its head and its shared payload, side by side.
        iovec iov[2 * kWsWriteFrames];
        std::size_t parts = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t skip = i == 0 ? sentOfFront : 0;
            const OutFrame& f = batch[i];
            if (skip < f.headSize) {
                iov[parts].iov_base = const_cast<unsigned char*>(f.head + skip);
                iov[parts++].iov_len = f.headSize - skip;
                skip = 0;
            } else {
                skip -= f.headSize;
            }
            if (skip < f.payload->size()) {
                iov[parts].iov_base = const_cast<char*>(f.payload->data() + skip);
                iov[parts++].iov_len = f.payload->size() - skip;
            }
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = parts;
        ssize_t n = ::sendmsg(peer_.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        std::uint64_t done = sentOfFront + static_cast<std::uint64_t>(n);
        std::lock_guard<std::mutex> lock(peer_.queueMutex);
        while (!peer_.queue.empty() && done >= peer_.queue.front().size()) {
            done -= peer_.queue.front().size();
            peer_.queuedBytes -= peer_.queue.front().size();
            peer_.queue.pop_front();
        }
        peer_.sentOfFront = done;
        if (n > 0) peer_.lastProgress = std::chrono::steady_clock::now();
        peer_.judgeRoom();
        return true;
    }

    // Handles the frames in what has arrived; false ends the connection.
    // Messages from the page are skipped as they arrive, never stored.
    bool takeInput(const char* data, std::size_t size) {
        if (skip_ > 0) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size));
            skip_ -= take;
            data += take;
            size -= take;
        }
        in_.append(data, size);
        std::size_t pos = 0;
        for (;;) {
            if (skip_ > 0) {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in_.size() - pos));
                pos += take;
                skip_ -= take;
                if (skip_ > 0) break;
            }
            if (!haveHead_) {
                std::size_t need = 0;
                ws::HeadState state = ws::parseFrameHead(reinterpret_cast<const unsigned char*>(in_.data()) + pos,
                                                         in_.size() - pos, frame_, need);
                if (state == ws::HeadState::NeedMore) break;
                if (state == ws::HeadState::TooLarge) {
                    noteFailure("websocket", "frame above the size limit");
                    return false;
                }
                if (state != ws::HeadState::Complete) {
                    // A frame that breaks the protocol's rules. Nothing of its
                    // payload is read: the close goes out and no more input
                    // is taken.
                    noteFailure("websocket", state == ws::HeadState::BadControl
                                                 ? "control frame fragmented or over 125 bytes"
                                             : state == ws::HeadState::Unmasked ? "unmasked frame from the client"
                                                                                : "frame with a reserved bit set");
                    const unsigned char status[2] = {ws::kCloseProtocolError >> 8, ws::kCloseProtocolError & 0xFF};
                    peer_.sendFrame(ws::kOpClose, status, sizeof status);
                    std::lock_guard<std::mutex> lock(peer_.queueMutex);
                    peer_.ending = true;
                    in_.clear();
                    return true;
                }
                pos += frame_.size;
                if (frame_.opcode != ws::kOpClose && frame_.opcode != ws::kOpPing) {
                    skip_ = frame_.length;
                    continue;
                }
                haveHead_ = true;
            }
            if (in_.size() - pos < frame_.length) break;
            std::string payload = in_.substr(pos, static_cast<std::size_t>(frame_.length));
            pos += static_cast<std::size_t>(frame_.length);
            haveHead_ = false;
            ws::unmask(payload, frame_.mask);
            if (frame_.opcode == ws::kOpClose) {
                // Echo the close after what is queued, then end once it is out.
                peer_.sendFrame(ws::kOpClose, payload.data(), payload.size());
                std::lock_guard<std::mutex> lock(peer_.queueMutex);
                peer_.ending = true;
                in_.clear();
                return true;
            }
            peer_.sendFrame(ws::kOpPong, payload.data(), payload.size());
        }
        in_.erase(0, pos);
        return true;
    }

private:
    WsConnection& peer_;
    std::string in_;               // received bytes not yet handled
    ws::FrameHead frame_;
    bool haveHead_ = false;        // frame_ is a control frame whose payload is awaited
    std::uint64_t skip_ = 0;       // bytes of a dropped message still to come
};

}  // namespace

bool Server::handleWebSocket(std::uint64_t fd64, const Request& req) {
    int fd = static_cast<int>(fd64);
    std::string key = req.header("sec-websocket-key");
    if (key.empty()) return false;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        noteFailure("websocket", "no wake-up descriptor", errno);
        return false;
    }

    // The peer joins the broadcast before the 101 is written, so that every
    // event published after the client sees the 101 reaches it. Frames
    // queued meanwhile wait: only this thread writes to the socket, and it
    // writes the 101 first.
    auto peer = std::make_shared<WsConnection>();
    peer->fd = fd;
    peer->wakeFd = wake;
    peer->room = room;
    peer->roomBytes = wsRoomBytes.load();
    peer->mostWaiting = &wsMostWaiting;
    peer->open = true;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const std::weak_ptr<WsConnection>& w) { return w.expired(); }),
                      clients.end());
        clients.push_back(peer);
    }
    // However the loop ends, an exception included, the peer is closed
    // before the connection thread closes the socket, so that no close()
    // from another thread can reach a reused descriptor. Producers may still
    // hold the peer: they only queue and wake it, which stays harmless.
    struct Retire {
        WsConnection& peer;
        ~Retire() {
            peer.close();
            { std::lock_guard<std::mutex> lock(peer.closeMutex); }
        }
    } retire{*peer};
    // stop may have closed every peer between our start and the append.
    if (!running) peer->close();

    std::string reply = ws::handshakeReply(key);
    if (!io::sendAll(fd, reply.data(), reply.size())) {
        noteFailure("websocket handshake", "not sent", errno);
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return true;

    PeerLoop loop(*peer);
    char chunk[kWsReadChunk];
    // The peer's state as the loop last saw it.
    bool pending = false, ending = false;
    std::chrono::steady_clock::time_point since;
    auto look = [&] {
        std::lock_guard<std::mutex> lock(peer->queueMutex);
        pending = !peer->queue.empty();
        ending = peer->ending;
        since = peer->lastProgress;
    };
    while (running && peer->open) {
        look();
        if (ending && !pending) break;  // the close echo is out
        int timeout = -1;
        if (pending) {
            // Frames wait: however slowly, the peer must keep taking them.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                since + std::chrono::milliseconds(wsStallMs.load()) - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // This thread may have been kept from writing while the peer
                // read: one more try before the peer is judged.
                if (!loop.writeSome()) break;
                const auto before = since;
                look();
                if (!pending || since != before) continue;
                noteFailure("websocket send", "nothing taken within the time-out, peer dropped");
                break;
            }
            timeout = static_cast<int>(left.count()) + 1;
        }
        pollfd fds[2] = {{fd, static_cast<short>((ending ? 0 : POLLIN) | (pending ? POLLOUT : 0)), 0},
                         {wake, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            ssize_t rc = ::read(wake, &count, sizeof count);
            (void)rc;
        }
        if (fds[0].revents & POLLNVAL) break;
        if (pending && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) && !loop.writeSome()) break;
        if (!ending && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                break;
            }
            if (!loop.takeInput(chunk, static_cast<std::size_t>(got))) break;
        }
    }
    return true;
}

void Server::broadcast(std::string text) {
    const OutFrame frame = makeFrame(ws::kOpText, std::make_shared<const std::string>(std::move(text)));
    std::lock_guard<std::mutex> lock(clientsMutex);
    // Queued under the one lock, so every peer gets the messages of
    // concurrent producers in the same order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto peer = clients[i].lock();
        if (!peer || !peer->open) continue;  // released or closed: drop it
        peer->enqueue(frame);
        if (kept != i) clients[kept] = std::move(clients[i]);
        ++kept;
    }
    clients.resize(kept);
}

}  // namespace ksnet
