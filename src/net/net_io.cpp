// Socket helpers of the server and its failure notes.
#include "net_io.h"

#include "net.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ksnet {

bool failuresShown() {
    // The lambda runs once, on the first call, under the static-local initialisation rule. Later
    // changes to the variable are not seen.
    static const bool shown = [] {
        const char* v = std::getenv(kDebugNetEnv);
        // Unset, empty or exactly "0" means quiet. Any other value, "1" or even "00", turns
        // printing on.
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return shown;
}

std::string failureLine(const char* where, const std::string& what, int err) {
    std::string line = "kestrova net: ";
    line += where;
    if (!what.empty()) {
        line += ": ";
        // Bytes below 0x20 and DEL become spaces, so a newline inside `what` cannot split the
        // note. The newline appended at the end is the line's only line end.
        for (char c : what) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    // An err of 0 means no errno text and no third ": " part.
    if (err != 0) {
        char text[128];
        // GNU strerror_r: the text may or may not be in `text`.
        const char* s = ::strerror_r(err, text, sizeof text);
        line += ": ";
        line += s;
    }
    line += '\n';
    return line;
}

namespace {

// Only a write interrupted before it wrote anything is retried. The count written is otherwise not
// looked at.
void writeLine(const std::string& line) {
    // One write per line, so lines from several threads do not interleave.
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

}  // namespace

void noteFailure(const char* where, const char* what, int err) noexcept {
    // Checked before failureLine builds its string, so a quiet run allocates nothing here.
    if (!failuresShown()) return;
    // failureLine allocates, and a bad_alloc must not leave a noexcept function, which would end
    // the process.
    try {
        writeLine(failureLine(where, what, err));
    } catch (...) {
        // No memory for the line: the failure goes unprinted.
    }
}

void noteThrown(const char* where, std::exception_ptr thrown, const std::string* before) noexcept {
    if (!failuresShown()) return;
    try {
        // The optional text goes first: "GET /x" before a thrown "boom" gives "GET /x: boom".
        std::string what = before ? *before + ": " : std::string();
        try {
            // Rethrowing is how an exception_ptr's contents are reached. A std::exception gives
            // its what(), anything else a fixed text.
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            what += e.what();
        } catch (...) {
            what += "unknown exception";
        }
        writeLine(failureLine(where, what));
    } catch (...) {
    }
}

namespace io {

// Sends in pieces of at most kIoChunk and resumes after partial sends, blocking as the socket
// does. False on an error or a send of 0 bytes.
bool sendAll(int fd, const char* data, std::uint64_t length) {
    while (length > 0) {
        // The min is taken in 64 bits first, so the cast only ever sees a value no larger than
        // kIoChunk, whatever the length.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kIoChunk));
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::uint64_t>(sent);
    }
    return true;
}

// The reading twin of sendAll: false when the peer closes (recv returns 0) before `length` bytes
// have arrived.
bool recvExact(int fd, char* buffer, std::uint64_t length) {
    while (length > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kIoChunk));
        ssize_t got = ::recv(fd, buffer, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        length -= static_cast<std::uint64_t>(got);
    }
    return true;
}

bool sendAllBy(int fd, const char* data, std::uint64_t length, std::chrono::steady_clock::time_point deadline) {
    while (length > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kIoChunk));
        // MSG_DONTWAIT makes only this call non-blocking, leaving the socket's own flags
        // unchanged.
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The time left is recomputed each time the socket is full, so every wait shares the
            // one deadline. The cast truncates, so under 1 ms left counts as passed.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            // A poll interrupted by a signal loops back and tries the send again. An error or
            // hang-up makes poll ready, and the next send reports it.
            if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
            continue;
        }
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::uint64_t>(sent);
    }
    return true;
}

// Reads through a stack buffer of kRecvChunk bytes, so memory stays fixed however large `length`
// is.
bool recvDiscard(int fd, std::uint64_t length) {
    char scratch[kRecvChunk];
    while (length > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof scratch));
        if (!recvExact(fd, scratch, n)) return false;
        length -= n;
    }
    return true;
}

namespace {

// Waits until the socket has bytes (or its end) to read, for no longer
// than the receive time-out nor past the deadline.
bool readableBy(int fd, Deadline deadline) {
    // With no deadline this returns at once, and the recv that follows blocks up to SO_RCVTIMEO.
    if (deadline == kNoDeadline) return true;  // the receive itself waits, up to its time-out
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Each poll waits at most the receive time-out. So silence that lasts longer than that
        // fails even when the deadline is far off: a poll returning 0 gives false.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kRecvTimeoutSec * 1000LL)));
        if (ready < 0 && errno == EINTR) continue;
        // Hang-up and error also make poll ready, letting the following recv report the end.
        return ready > 0;
    }
}

}  // namespace

bool waitReadable(int fd, Deadline deadline) {
    // Without a deadline this polls for the time-out itself, because no recv follows here to do
    // the waiting.
    if (deadline != kNoDeadline) return readableBy(fd, deadline);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kRecvTimeoutSec * 1000);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

bool recvMore(int fd, std::string& buffer, Deadline deadline) {
    if (!readableBy(fd, deadline)) return false;
    std::size_t old = buffer.size();
    // The buffer grows by a full kRecvChunk before the read and shrinks back to what arrived. On
    // end of stream or an error it returns to its old size.
    buffer.resize(old + kRecvChunk);
    ssize_t got;
    do {
        got = ::recv(fd, &buffer[old], kRecvChunk, 0);
    } while (got < 0 && errno == EINTR);
    buffer.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
    return got > 0;
}

bool recvUntil(int fd, std::string& buffer, std::size_t need, Deadline deadline) {
    while (buffer.size() < need) {
        if (!readableBy(fd, deadline)) return false;
        std::size_t have = buffer.size();
        // Never asks for more than `need` minus what is held. With need 100 and 60 held, the read
        // is capped at 40 bytes, so bytes after `need` stay in the socket.
        buffer.resize(have + std::min(kRecvChunk, need - have));
        ssize_t got;
        do {
            got = ::recv(fd, &buffer[have], buffer.size() - have, 0);
        } while (got < 0 && errno == EINTR);
        buffer.resize(have + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got <= 0) return false;
    }
    return true;
}

std::int64_t nowMs() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    // Clamped to at least 1, because a stored 0 means no write in progress: the destructor stores
    // 0.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(ms));
}

ReplySender::ReplySender(int fd, int stallMs, std::atomic<std::int64_t>* progress)
    : fd_(fd), stallMs_(stallMs), flags_(::fcntl(fd, F_GETFL)), progress_(progress) {
    // The old flags are kept for the destructor to restore. If F_GETFL failed (-1), the socket is
    // left as it was.
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    // Starts the stall clock, so the first wait gets the full stallMs.
    moved();
}

ReplySender::~ReplySender() {
    // Later reads on the same connection see the socket's former blocking mode again.
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
    if (progress_) progress_->store(0);
}

void ReplySender::moved() {
    lastMove_ = std::chrono::steady_clock::now();
    if (progress_) progress_->store(nowMs());
}

bool ReplySender::waitForRoom() {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastMove_ + std::chrono::milliseconds(stallMs_) - std::chrono::steady_clock::now()).count();
        // The limit counts from the last progress, not from this call: with stallMs 5000 and the
        // last move 4000 ms ago, 1000 ms remain.
        if (left <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        // Wakes at least every kProgressProbeMs to inspect the send queue, even when the stall
        // limit is farther off.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kProgressProbeMs)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) return ready > 0;  // room, or an end the next send reports
        // No room yet: has the peer taken any of what the socket holds?
        int queued = 0;
        // A failed SIOCOUTQ query just polls again. The stall limit still ends the loop.
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) continue;
        // A smaller queue than at the last look means the peer took bytes, which counts as
        // progress though no send succeeded. With queued_ at -1 the first look only sets a
        // baseline.
        if (queued_ >= 0 && queued < queued_) moved();
        queued_ = queued;
    }
}

bool ReplySender::send(const char* data, std::uint64_t length) {
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kIoChunk));
        // No MSG_DONTWAIT is needed: the constructor set O_NONBLOCK, so a full socket yields
        // EAGAIN.
        const ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitForRoom()) return false;
            continue;
        }
        if (sent <= 0) return false;
        moved();
        // Bytes just added grow the queue, so the old reading no longer compares with the next
        // one.
        queued_ = -1;
        data += sent;
        length -= static_cast<std::uint64_t>(sent);
    }
    return true;
}

bool ReplySender::sendFile(int fileFd, std::uint64_t length) {
    // The kernel advances `offset` itself and leaves the file descriptor's own position untouched,
    // so the file is always sent from its start.
    off_t offset = 0;
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendFileChunk));
        const ssize_t sent = ::sendfile(fd_, fileFd, &offset, n);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitForRoom()) return false;
            continue;
        }
        // 0: the file shrank meanwhile; the promised length cannot be kept.
        if (sent <= 0) return false;
        moved();
        queued_ = -1;
        length -= static_cast<std::uint64_t>(sent);
    }
    return true;
}

void setTimeout(int fd, int option, int ms) {
    timeval tv{};
    // For example, 2500 ms becomes 2 s and 500000 µs.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Half-closes first so the peer reads end of stream after the reply. It then drops what the peer
// still sends, for at most kGracefulDrainReads reads, stopping at the peer's close, an error or a
// time-out.
void closeGracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    // Replaces the connection's receive time-out, so each drain read waits at most this long.
    setTimeout(fd, SO_RCVTIMEO, kGracefulTimeoutMs);
    char scratch[kGracefulDrainChunk];
    for (int i = 0; i < kGracefulDrainReads; ++i) {
        ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
        if (got <= 0) break;
    }
}

}  // namespace io
}  // namespace ksnet
