// Socket helpers of the server, and the one path for the transport failures
// it survives (a peer gone mid-request, a handler that threw, no thread for a
// connection): quiet unless KESTROVA_DEBUG_NET asks for a line on stderr per
// failure. Internal to src/net/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace ksnet {

// Set to anything but "" or "0" to have every failure noted on stderr.
constexpr char kDebugNetEnv[] = "KESTROVA_DEBUG_NET";

// Whether failures are printed (the variable is read once).
bool failuresShown();
// One line: "kestrova net: <where>: <what>[: <errno text>]\n"; control
// bytes in `what` become spaces so that a failure stays one line.
std::string failureLine(const char* where, const std::string& what, int err = 0);
// Prints failureLine when failuresShown(), else does nothing. Never throws
// and allocates nothing when quiet: it runs in handlers of out-of-memory
// failures too.
void noteFailure(const char* where, const char* what, int err = 0) noexcept;
// The same for what was thrown, with an optional text before it.
void noteThrown(const char* where, std::exception_ptr thrown, const std::string* before = nullptr) noexcept;

namespace io {

bool sendAll(int fd, const char* data, std::uint64_t length);
// sendAll with one deadline for the whole of it: a peer that takes no data
// for that long fails the send, however the bytes trickle out.
bool sendAllBy(int fd, const char* data, std::uint64_t length, std::chrono::steady_clock::time_point deadline);
bool recvExact(int fd, char* buffer, std::uint64_t length);
// Reads and drops `length` bytes; false when the stream ends first.
bool recvDiscard(int fd, std::uint64_t length);
// The moment by which a whole request must have arrived; none (the
// default) leaves each read to the socket's receive time-out alone.
using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// Waits until the socket has bytes (or its end) to read: false after the
// receive time-out, or past the deadline.
bool waitReadable(int fd, Deadline deadline = kNoDeadline);
// Appends up to kRecvChunk bytes to the buffer; false on end of stream,
// error, time-out or a deadline passed.
bool recvMore(int fd, std::string& buffer, Deadline deadline = kNoDeadline);
// Receives until the buffer holds `need` bytes, in reads of kRecvChunk. The
// buffer grows with what arrives, so an announced length alone commits no
// memory. False when the stream ends or fails first, or the deadline passes.
bool recvUntil(int fd, std::string& buffer, std::size_t need, Deadline deadline = kNoDeadline);
// The steady clock in milliseconds, never 0.
std::int64_t nowMs();

// Writes one reply without letting a peer that takes nothing hold the
// thread: sends never block, and between them the thread waits for room,
// looking every kProgressProbeMs whether the peer has taken bytes the
// socket held (its send queue shrank). A peer that takes nothing for
// `stallMs` fails the write, however long the whole reply takes. Each time
// the peer takes bytes, `progress` (when given) gets the moment; it is
// cleared when the writer goes.
class ReplySender {
public:
    ReplySender(int fd, int stallMs, std::atomic<std::int64_t>* progress);
    ~ReplySender();
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    bool send(const char* data, std::uint64_t length);
    // `length` bytes of an open file from its start, copied by the kernel.
    bool sendFile(int fileFd, std::uint64_t length);

private:
    // Until the socket takes bytes again; false once the peer has taken
    // nothing for the stall limit.
    bool waitForRoom();
    void moved();

    int fd_;
    int stallMs_;
    int flags_;
    std::atomic<std::int64_t>* progress_;
    std::chrono::steady_clock::time_point lastMove_;
    long queued_ = -1;  // what the send queue held at the last look, -1 after bytes were added
};

void setTimeout(int fd, int option, int ms);
void setNoDelay(int fd);
// Sends what is left, then lets the peer read it before the socket goes:
// stop sending, and drain what the peer still sends for a short while.
// The connection thread closes the socket afterwards.
void closeGracefully(int fd);

}  // namespace io
}  // namespace ksnet
