// A WebSocket client for tests: the opening handshake with the session token,
// masked (or, on request, unmasked) frames to the server, and frames from the
// server read with a time limit.
#pragma once

#include "allowance.h"
#include "loopback.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace kstest {

struct WsFrame {
    bool ok = false;        // a whole frame was read in time
    bool fin = false;
    int opcode = -1;
    bool masked = false;    // the server set the mask bit (it never should)
    std::size_t headerBytes = 0;  // size of the frame header on the wire
    std::string payload;
};

class WsClient {
public:
    WsClient() = default;
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to 127.0.0.1:port and sends the upgrade request for `path`
    // (with "?token=..." appended when token is not empty) and the extra
    // headers. True when the server answered 101 with the right accept value.
    // receiveBuffer > 0 sets a small socket receive buffer before connecting.
    bool connect(int port, const std::string& token, const std::map<std::string, std::string>& headers = {},
                 const std::string& path = "/ws", int receiveBuffer = 0);
    // Status code of the handshake reply (0 when none came) and its raw head.
    int status() const { return status_; }
    const std::string& reply() const { return reply_; }
    int fd() const { return fd_; }
    void close();

    bool sendFrame(int opcode, const std::string& payload, bool masked = true);
    bool sendText(const std::string& text) { return sendFrame(1, text); }
    bool ping(const std::string& payload) { return sendFrame(9, payload); }
    // A close frame carrying the status code (big-endian) and the reason.
    bool sendClose(std::uint16_t code, const std::string& reason = "");
    // Writes bytes as they are (hand-made frames).
    bool sendRaw(const std::string& bytes);

    // The next frame from the server.
    WsFrame readFrame(int timeoutMs = kWaitMs);
    // The next text message, skipping pongs; false on time-out, close or error.
    bool readText(std::string& out, int timeoutMs = kWaitMs);
    // True when the server ends the stream within the time (frames before the
    // end are read and dropped).
    bool waitClosed(int timeoutMs = kWaitMs);

    // From now on reads no faster than this many bytes a second (0: as fast
    // as they come): a page that keeps reading at its own steady pace.
    void paceReads(std::size_t bytesPerSecond);
    // Reads nothing for this long from now: a page busy elsewhere.
    void pauseReads(int ms);

    // The accept value of RFC 6455 for a key.
    static std::string acceptFor(const std::string& key);

private:
    bool fill(int timeoutMs);
    int fd_ = -1;
    int status_ = 0;
    std::string reply_;
    std::string buffer_;
    std::size_t pace_ = 0;       // bytes a second; 0: no pace
    Clock::time_point nextRead_;  // with a pace: the next read is not due before
    Clock::time_point pausedUntil_;  // no read before this
};

}  // namespace kstest
