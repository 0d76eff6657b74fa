/*
 * Implements a test WebSocket client over a loopback socket. connect() sends the upgrade request
 * and checks for 101 and, when it made the key, the accept value. Every read goes through fill(),
 * which honours pauseReads() and paceReads() and appends to buffer_. readFrame() parses frames
 * from the front of that buffer. Bytes that arrive after the handshake head stay there as the
 * start of the first frame. sendFrame() builds whole frames, masked with random keys unless asked
 * otherwise. close() drops both the socket and the buffer.
 */
#include "ws_client.h"
#include "allowance.h"
#include "loopback.h"

#include "util.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kstest {

namespace {

unsigned char randomByte() {
    // Each thread seeds its own generator once; the key and the masks only need to vary.
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<unsigned char>(gen() & 0xFF);
}

}  // namespace

WsClient::~WsClient() { close(); }

void WsClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Clearing the buffer keeps leftover bytes from being parsed as frames of the next connection.
    buffer_.clear();
}

std::string WsClient::acceptFor(const std::string& key) {
    unsigned char digest[20];
    // The key plus the fixed RFC 6455 GUID is hashed with SHA-1 and Base64-encoded.
    ksutil::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", digest);
    return ksutil::base64Encode(digest, sizeof digest);
}

bool WsClient::connect(int port, const std::string& token, const std::map<std::string, std::string>& headers,
                       const std::string& path, int receiveBuffer) {
    close();
    // A new connection starts with status 0 and an empty reply until a head arrives.
    status_ = 0;
    reply_.clear();
    fd_ = connectLoopback(port, receiveBuffer);
    if (fd_ < 0) return false;

    unsigned char raw[16];
    for (auto& b : raw) b = randomByte();
    std::string key = ksutil::base64Encode(raw, sizeof raw);
    std::string target = path;
    // For example, "/ws?a=1" gets "&token=..." and "/ws" gets "?token=...".
    if (!token.empty()) target += (path.find('?') == std::string::npos ? "?token=" : "&token=") + token;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    bool keyGiven = false;
    for (const auto& h : headers) {
        // A caller's key, matched in any case, replaces the generated one, and the accept check is
        // then skipped.
        keyGiven = keyGiven || lowerAscii(h.first) == "sec-websocket-key";
        req += h.first + ": " + h.second + "\r\n";
    }
    if (!keyGiven) req += "Sec-WebSocket-Key: " + key + "\r\n";
    req += "\r\n";
    if (!sendRaw(req)) return false;

    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(msLeft(deadline))) return false;
    // Only the head is taken; whatever follows it stays in buffer_ for readFrame().
    reply_ = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    std::size_t sp = reply_.find(' ');
    // Parses the number after the first space: "HTTP/1.1 101 Switching Protocols" gives 101.
    if (sp != std::string::npos) status_ = std::atoi(reply_.c_str() + sp + 1);
    if (status_ != 101) return false;
    if (keyGiven) return true;
    return reply_.find("\r\nSec-WebSocket-Accept: " + acceptFor(key) + "\r\n") != std::string::npos;
}

bool WsClient::sendRaw(const std::string& bytes) {
    return sendAll(fd_, bytes);
}

bool WsClient::sendFrame(int opcode, const std::string& payload, bool masked) {
    std::string frame;
    // FIN is always set, so each message goes out as a single frame.
    frame += static_cast<char>(0x80 | (opcode & 0x0F));
    unsigned char maskBit = masked ? 0x80 : 0;
    std::uint64_t n = payload.size();
    // Lengths up to 125 fit in the second byte, up to 65535 use 126 plus two big-endian bytes, and
    // larger ones use 127 plus eight. For example, 300 sends 126, 0x01, 0x2C.
    if (n <= 125) {
        frame += static_cast<char>(maskBit | n);
    } else if (n <= 65535) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    if (!masked) return sendRaw(frame + payload);
    unsigned char mask[4];
    for (auto& b : mask) b = randomByte();
    frame.append(reinterpret_cast<const char*>(mask), 4);
    std::size_t start = frame.size();
    frame += payload;
    // Each payload byte is XORed with the mask byte at its position modulo 4.
    for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    return sendRaw(frame);
}

bool WsClient::sendClose(std::uint16_t code, const std::string& reason) {
    std::string payload;
    // The code is big-endian: 1000 gives 0x03 0xE8.
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    return sendFrame(8, payload + reason);
}

void WsClient::paceReads(std::size_t bytesPerSecond) {
    pace_ = bytesPerSecond;
    // Starting from now means the first paced read is not delayed.
    nextRead_ = Clock::now();
}

void WsClient::pauseReads(int ms) { pausedUntil_ = Clock::now() + std::chrono::milliseconds(ms); }

bool WsClient::fill(int timeoutMs) {
    // A pause is the reader's own behaviour, not a wait for a fact.
    std::this_thread::sleep_until(pausedUntil_);
    if (pace_ == 0) return readSome(fd_, buffer_, timeoutMs);
    // The pace of a slow reader, not a wait for a fact: after a read of n
    // bytes (at most 64 KiB) the next comes n / pace later, so time spent
    // waiting for data gives no burst afterwards.
    std::this_thread::sleep_until(nextRead_);
    const std::size_t before = buffer_.size();
    const bool ok = readSome(fd_, buffer_, timeoutMs);
    // The delay follows the bytes just read: 8000 bytes at 4000 bytes a second puts the next read
    // 2 s later.
    nextRead_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(double(buffer_.size() - before) / double(pace_)));
    return ok;
}

WsFrame WsClient::readFrame(int timeoutMs) {
    WsFrame frame;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto need = [&](std::size_t n) {
        while (buffer_.size() < n)
            if (!fill(msLeft(deadline))) return false;
        return true;
    };
    // On a timeout ok stays false and the partial bytes stay buffered, so a later call can
    // complete the frame.
    if (!need(2)) return frame;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    frame.masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
        if (!need(4)) return frame;
        length = (std::uint64_t(byte(2)) << 8) | byte(3);
        header = 4;
    } else if (length == 127) {
        if (!need(10)) return frame;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        header = 10;
    }
    std::size_t maskAt = header;
    // The mask key follows the length field, so it adds four bytes to the header.
    if (frame.masked) header += 4;
    if (!need(header + length)) return frame;
    frame.payload = buffer_.substr(header, length);
    // Unmasking uses the key still in the buffer, so it must happen before the erase.
    if (frame.masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ buffer_[maskAt + i % 4]);
    frame.headerBytes = header;
    buffer_.erase(0, header + length);
    frame.ok = true;
    return frame;
}

bool WsClient::readText(std::string& out, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        WsFrame f = readFrame(msLeft(deadline));
        // Pongs and other non-text frames are skipped until the deadline; a close frame ends the
        // wait.
        if (!f.ok || f.opcode == 8) return false;
        if (f.opcode == 1) {
            out = std::move(f.payload);
            return true;
        }
    }
}

// A client with no socket counts as closed at once.
bool WsClient::waitClosed(int timeoutMs) { return fd_ < 0 || waitPeerClosed(fd_, timeoutMs, nullptr); }

}  // namespace kstest
