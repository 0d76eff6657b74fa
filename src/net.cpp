// The local HTTP/1.1 + WebSocket server. One accept thread, one thread per
// connection; every socket is closed by the thread that serves it, other
// threads only shut sockets down.
#include "net.h"

#include "filetype.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace ksnet {

namespace {

// Appended to the client's Sec-WebSocket-Key before hashing with SHA-1. The base64 of that 20-byte
// digest is the Sec-WebSocket-Accept value that the WebSocket handshake expects back.
const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Sent as is to an upgrade request that fails the origin or token check. It has no body, and
// Connection: close tells the client that the socket ends after it.
const char kWsRefused[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// ---- socket helpers -------------------------------------------------------

bool sendAll(int fd, const char* data, std::uint64_t length) {
    // Blocking send in pieces of at most kIoChunk bytes. A short send moves the pointer on and
    // loops, EINTR retries, and an error or a zero-byte send returns false with part of the data
    // possibly gone.
    while (length > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kIoChunk));
        // MSG_NOSIGNAL turns a send to a peer that has gone into an error return (EPIPE) instead
        // of a SIGPIPE that would end the process.
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::uint64_t>(sent);
    }
    return true;
}

bool recvExact(int fd, char* buffer, std::uint64_t length) {
    // Fills exactly length bytes or fails. A peer that closes (recv gives 0), an error, or an
    // SO_RCVTIMEO time-out (recv gives -1) returns false, leaving a partial read in the buffer.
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

// sendAll with one deadline for the whole of it: a peer that takes no data
// for that long fails the send, however the bytes trickle out.
bool sendAllBy(int fd, const char* data, std::uint64_t length, std::chrono::steady_clock::time_point deadline) {
    while (length > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kIoChunk));
        // MSG_DONTWAIT keeps send itself from blocking, so all waiting happens in poll below and
        // stays bounded by the deadline.
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Whole milliseconds left, truncated: 2.7 ms left becomes 2, and anything under 1 ms
            // becomes 0, which counts as expired.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            // A time-out (0) or a poll error fails. Readiness or EINTR loops back to retry the
            // send, and the time left is recomputed on the next EAGAIN.
            if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
            continue;
        }
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::uint64_t>(sent);
    }
    return true;
}

// Reads and drops up to n bytes; false when the stream ends first.
bool recvDiscard(int fd, std::uint64_t length) {
    char scratch[kRecvChunk];
    while (length > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof scratch));
        // Each step reads exactly n bytes, so length counts down by whole pieces. A 10-byte
        // remainder is one recvExact of 10 bytes, and nothing beyond length is taken from the
        // stream.
        if (!recvExact(fd, scratch, n)) return false;
        length -= n;
    }
    return true;
}

// Appends up to kRecvChunk bytes to the buffer; false on end of stream,
// error or time-out.
bool recvMore(int fd, std::string& buffer) {
    std::size_t old = buffer.size();
    // The buffer grows by a full chunk for recv to write into and is then cut back to what
    // arrived. On failure it ends at its old size, with no junk bytes left behind.
    buffer.resize(old + kRecvChunk);
    ssize_t got;
    do {
        got = ::recv(fd, &buffer[old], kRecvChunk, 0);
    } while (got < 0 && errno == EINTR);
    buffer.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
    return got > 0;
}

// Receives until the buffer holds `need` bytes, in reads of kRecvChunk. The
// buffer grows with what arrives, so an announced length alone commits no
// memory. False when the stream ends or fails first.
bool recvUntil(int fd, std::string& buffer, std::size_t need) {
    while (buffer.size() < need) {
        std::size_t have = buffer.size();
        // Each read asks only for the bytes still missing, so nothing past need is consumed. With
        // need 100 and 90 bytes held, at most 10 are requested, which leaves a pipelined next
        // request on the socket.
        buffer.resize(have + std::min(kRecvChunk, need - have));
        ssize_t got;
        do {
            got = ::recv(fd, &buffer[have], buffer.size() - have, 0);
        } while (got < 0 && errno == EINTR);
        buffer.resize(have + (got > 0 ? static_cast<std::size_t>(got) : 0));
        // The buffer was already trimmed back to the bytes received, so a caller sees a partial
        // buffer, not zero padding.
        if (got <= 0) return false;
    }
    return true;
}

// Converts milliseconds to a timeval: 2500 ms becomes 2 s plus 500000 µs. A value of 0 gives a
// zero timeval, which for SO_RCVTIMEO means wait without limit. A setsockopt failure is ignored.
void setTimeout(int fd, int option, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Disables Nagle's algorithm so small replies and frames leave at once instead of waiting to be
// merged with later data.
void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sends what is left, then lets the peer read it before the socket goes:
// stop sending, and drain what the peer still sends for a short while.
// The connection thread closes the socket afterwards.
void closeGracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    // Each recv below waits at most kGracefulTimeoutMs, and at most kGracefulDrainReads reads are
    // made. A peer that keeps sending can therefore hold the thread here only for a bounded time.
    setTimeout(fd, SO_RCVTIMEO, kGracefulTimeoutMs);
    char scratch[kGracefulDrainChunk];
    for (int i = 0; i < kGracefulDrainReads; ++i) {
        ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
        // Zero means the peer has closed its side too. A negative value means an error or the
        // time-out. Either way, draining stops.
        if (got <= 0) break;
    }
}

// ---- small text helpers -----------------------------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trimmed [b, e) of s.
void trimRange(const std::string& s, std::size_t& b, std::size_t& e) {
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
}

// Only ASCII A–Z change. Bytes at or above 0x80 pass through untouched. The argument is taken by
// value, so the caller's string is not altered.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Gives -1 for any byte that is not a hex digit. urlDecode uses this to leave a malformed escape
// as literal text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Content-Length read like strtoull in base 10: leading blanks and a sign
// accepted, digits up to the first other byte, a negative number wraps.
// No digits gives 0. A value beyond 64 bits is too large (it must not be
// taken as an empty body, whose bytes would then be read as requests).
std::uint64_t parseLength(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        unsigned d = static_cast<unsigned>(text[i] - '0');
        // Stops before value * 10 + d would pass UINT64_MAX. For example, the 20 digits
        // "99999999999999999999" return UINT64_MAX rather than a wrapped small number.
        if (value > (UINT64_MAX - d) / 10) return UINT64_MAX;
        value = value * 10 + d;
    }
    if (!digits) return 0;
    // Two's-complement negation as strtoull does it: "-1" gives UINT64_MAX, and "-0" gives 0.
    return negative ? (~value + 1) : value;
}

const char* reasonPhrase(int status) {
    // Any status not listed, 200 included, gets the phrase OK. For example, 201 or 502 would also
    // go out as OK.
    switch (status) {
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "OK";
    }
}

void appendDecimal(std::string& out, std::uint64_t v) {
    // Digits are collected least significant first and then pushed in reverse. The do-while writes
    // "0" for 0, and 24 bytes hold the 20 digits of UINT64_MAX.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) out.push_back(digits[--n]);
}

// The whole reply (head, and the body when it is short) goes out in one send.
bool writeReply(int fd, const Response& res, bool keep) {
    // 204 and 304 get no Content-Type, no Content-Length and no body bytes, even when res.body is
    // set.
    bool hasBody = res.status != 204 && res.status != 304;
    std::string out;
    out.reserve(160 + res.contentType.size() + (hasBody && res.body.size() <= kInlineBodyBytes ? res.body.size() : 0));
    out += "HTTP/1.1 ";
    // A negative status is written as 0, while reasonPhrase still sees the original value.
    appendDecimal(out, static_cast<std::uint64_t>(res.status < 0 ? 0 : res.status));
    out += ' ';
    out += reasonPhrase(res.status);
    out += "\r\n";
    if (hasBody) {
        out += "Content-Type: ";
        out += res.contentType;
        out += "\r\nContent-Length: ";
        appendDecimal(out, res.body.size());
        out += "\r\n";
    }
    out += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    // Extra headers follow the generated ones without any merging. A handler that adds its own
    // Content-Length or Connection header would send that name twice.
    for (const auto& h : res.headers) {
        out += h.first;
        out += ": ";
        out += h.second;
        out += "\r\n";
    }
    out += "\r\n";
    if (!hasBody) return sendAll(fd, out.data(), out.size());
    if (res.body.size() <= kInlineBodyBytes) {
        out += res.body;
        return sendAll(fd, out.data(), out.size());
    }
    // A large body goes in a second send, straight from res.body, so it is never copied into out.
    return sendAll(fd, out.data(), out.size()) && sendAll(fd, res.body.data(), res.body.size());
}

void parseQuery(const std::string& query, std::map<std::string, std::string>& params) {
    // Splits on '&', then at the first '=' of each piece, and url-decodes both sides. For example,
    // "a=1&b&&c=x=y" gives a→1, b→"", c→"x=y", and the empty piece between "&&" is skipped. A
    // repeated key keeps its last value.
    std::size_t start = 0;
    // The <= lets one pass run after the last '&' for the final piece. An empty query makes one
    // pass that adds nothing, and start = size + 1 ends the loop.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        if (amp > start) {
            std::size_t eq = query.find('=', start);
            if (eq != std::string::npos && eq < amp)
                params[urlDecode(query.substr(start, eq - start))] = urlDecode(query.substr(eq + 1, amp - eq - 1));
            else
                params[urlDecode(query.substr(start, amp - start))] = std::string();
        }
        start = amp + 1;
    }
}

}  // namespace

// ---- messages -----------------------------------------------------------------

std::string Request::header(const std::string& name) const {
    // The lookup is by exact key. serveOne stores header names lowercased, so callers must ask in
    // lowercase, for example "content-type".
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

Response Response::json(const std::string& body) {
    // Only the body is set. Status, content type and headers keep the default member values of
    // Response.
    Response res;
    res.body = body;
    return res;
}

Response Response::error(int status, const std::string& message) {
    // Builds {"ok":false,"error":"<message>"} with the message escaped as a JSON string.
    static const char kHex[] = "0123456789abcdef";
    Response res;
    res.status = status;
    std::string& out = res.body;
    out.reserve(message.size() + 32);
    out += "{\"ok\":false,\"error\":\"";
    for (char ch : message) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        // A newline becomes a plain space rather than the \n escape.
        case '\n': out += ' '; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += "\"}";
    return res;
}

std::string urlDecode(const std::string& text) {
    // '+' becomes a space, and %XX with two hex digits becomes that byte. A lone '%' or "%zz" is
    // copied as is. For example, "a%2Fb+c" gives "a/b c".
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string mimeTypeFor(const std::string& path) {
    // Only the last path component is looked at. Its key is matched against kstype::kRules in
    // table order, and the first equal ext wins. After that come wasm, then
    // application/octet-stream.
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string key = kstype::extensionOf(name);
    if (!key.empty())
        for (const auto& rule : kstype::kRules)
            if (key == rule.ext) return rule.mime;
    if (ksutil::extension(path) == "wasm") return "application/wasm";
    return "application/octet-stream";
}

// ---- lifecycle ------------------------------------------------------------------

Server::Server() = default;

// Stopping in the destructor ensures no accept or connection thread still uses this object once it
// is destroyed.
Server::~Server() { stop(); }

int Server::start(int wantedPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(wantedPort));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
        ::close(fd);
        return 0;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return 0;
    }
    // port and listenFd are set before running and before the thread starts, so acceptLoop and
    // originAllowed see final values.
    port = ntohs(addr.sin_port);
    listenFd = fd;
    running = true;
    try {
        // Creating a thread can throw (std::system_error). The catch then undoes every field set
        // above.
        acceptThread = std::thread([this] { acceptLoop(); });
    } catch (...) {
        running = false;
        listenFd = -1;
        port = 0;
        ::close(fd);
        return 0;
    }
    return port;
}

void Server::stop() {
    // exchange makes stop run once only. A second call, such as the destructor after an explicit
    // stop, returns at once.
    if (!running.exchange(false)) return;
    // Shut the listener down first so accept returns, and close it only after
    // the accept thread is gone: it must never see a reused descriptor.
    if (listenFd != -1) ::shutdown(static_cast<int>(listenFd), SHUT_RDWR);
    if (acceptThread.joinable()) acceptThread.join();
    if (listenFd != -1) {
        ::close(static_cast<int>(listenFd));
        listenFd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        // Shutting down each live WebSocket wakes its blocking recv, so its frame loop ends and
        // its connection thread can be joined below.
        for (auto& weak : clients)
            if (auto peer = weak.lock()) peer->close();
        clients.clear();
    }
    // Workers are moved out under the lock and joined outside it. finishConnection needs
    // workersMutex, so joining while holding it would deadlock.
    std::vector<std::unique_ptr<Worker>> taken;
    {
        std::lock_guard<std::mutex> lock(workersMutex);
        for (auto& w : workers)
            if (!w->finished) ::shutdown(w->fd, SHUT_RDWR);
        taken.swap(workers);
    }
    for (auto& w : taken)
        if (w->thread.joinable()) w->thread.join();
}

void Server::acceptLoop() {
    while (running) {
        int fd = ::accept4(static_cast<int>(listenFd), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // stop shuts the listener down, which makes accept fail. With running already false,
            // the loop ends.
            if (!running) break;
            // Out of descriptors or memory: pause instead of spinning, the
            // condition only clears when connections end.
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptBackoffMs));
            continue;
        }
        setNoDelay(fd);
        std::lock_guard<std::mutex> lock(workersMutex);
        // Finished threads are reaped each time a connection arrives. Their join is short because
        // such a thread has nothing left to do but close its socket and return.
        for (auto it = workers.begin(); it != workers.end();) {
            if ((*it)->finished) {
                if ((*it)->thread.joinable()) (*it)->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        // self stays valid after the push because the Worker lives in its own heap allocation.
        // Records are erased only after their thread is joined.
        Worker* self = nullptr;
        try {
            auto record = std::make_unique<Worker>();
            record->fd = fd;
            self = record.get();
            workers.push_back(std::move(record));
            // The thread is assigned while workersMutex is held. The new thread's finishConnection
            // waits for that lock, so it cannot mark the record finished before the record is
            // complete.
            self->thread = std::thread([this, fd, self] { serveConnection(static_cast<std::uint64_t>(fd), self); });
        } catch (...) {
            // No thread for this one: drop the connection, keep serving others.
            if (!workers.empty() && workers.back().get() == self) workers.pop_back();
            ::close(fd);
        }
    }
}

void Server::finishConnection(int fd, Worker* self) {
    {
        // finished is set under the lock before close. stop tests finished under the same lock, so
        // it never shuts down a descriptor number that this thread has already released.
        std::lock_guard<std::mutex> lock(workersMutex);
        self->finished = true;
    }
    ::close(fd);
}

void Server::serveConnection(std::uint64_t fd64, Worker* self) {
    int fd = static_cast<int>(fd64);
    // An idle keep-alive connection, or a head that arrives too slowly, makes recvMore fail after
    // kRecvTimeoutSec seconds and ends the connection.
    setTimeout(fd, SO_RCVTIMEO, kRecvTimeoutSec * 1000);
    // The buffer lives across requests, so bytes of a pipelined next request left by serveOne are
    // parsed on the next pass.
    std::string buffer;
    try {
        while (running) {
            std::size_t headEnd = buffer.find("\r\n\r\n");
            std::size_t searched = 0;
            bool alive = true;
            while (headEnd == std::string::npos) {
                // The limit is checked before each read, so the buffer can pass kMaxHeadBytes by
                // at most one chunk before the connection is dropped.
                if (buffer.size() > kMaxHeadBytes) {
                    alive = false;
                    break;
                }
                // The search resumes 3 bytes before the old end, so a "\r\n\r\n" split across
                // reads is still found. For example, a buffer ending in "\r\n\r" is completed by a
                // following "\n".
                searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
                if (!recvMore(fd, buffer)) {
                    alive = false;
                    break;
                }
                headEnd = buffer.find("\r\n\r\n", searched);
            }
            if (!alive || !serveOne(fd64, buffer, headEnd)) break;
        }
    } catch (...) {
        // Out of memory for a body, a reply or a frame: this connection ends,
        // the process and the other connections go on.
    }
    finishConnection(fd, self);
}

// ---- one request ------------------------------------------------------------------

bool Server::serveOne(std::uint64_t fd64, std::string& buffer, std::uint64_t headEnd64) {
    // Handles the one request at the front of buffer, whose head ends at headEnd, the index of
    // "\r\n\r\n". It returns true only when the connection stays open, with any following bytes
    // still in buffer.
    int fd = static_cast<int>(fd64);
    std::size_t headEnd = static_cast<std::size_t>(headEnd64);
    Request req;

    // Request line: the first line of the head, trimmed, split at single spaces.
    std::size_t lineEnd = buffer.find('\n');
    // A head with no '\n' is treated as all request line.
    if (lineEnd == std::string::npos || lineEnd > headEnd) lineEnd = headEnd;
    std::size_t b = 0, e = lineEnd;
    trimRange(buffer, b, e);
    std::size_t sp1 = buffer.find(' ', b);
    // A request line without a space ends the connection with no reply at all.
    if (sp1 == std::string::npos || sp1 >= e) return false;
    req.method.assign(buffer, b, sp1 - b);
    std::size_t sp2 = buffer.find(' ', sp1 + 1);
    // For example, "GET /a?x=1 HTTP/1.1" gives method GET, target "/a?x=1" and version "HTTP/1.1".
    // "GET /a" leaves the version empty, which makes keep-alive opt-in below.
    if (sp2 == std::string::npos || sp2 > e) sp2 = e;
    std::string target(buffer, sp1 + 1, sp2 - sp1 - 1);
    std::string version;
    if (sp2 < e) {
        std::size_t sp3 = buffer.find(' ', sp2 + 1);
        if (sp3 == std::string::npos || sp3 > e) sp3 = e;
        version.assign(buffer, sp2 + 1, sp3 - sp2 - 1);
    }

    // The query is split off before decoding, so an encoded "%3F" stays inside the path and does
    // not start a query.
    std::size_t q = target.find('?');
    if (q != std::string::npos) {
        req.query = target.substr(q + 1);
        target.resize(q);
        parseQuery(req.query, req.params);
    }
    req.path = urlDecode(target);

    // Header lines.
    std::size_t pos = lineEnd < headEnd ? lineEnd + 1 : headEnd;
    while (pos < headEnd) {
        std::size_t nl = buffer.find('\n', pos);
        if (nl == std::string::npos || nl > headEnd) nl = headEnd;
        std::size_t lb = pos, le = nl;
        // Lines may end in "\n" or "\r\n"; trimming removes the '\r' together with surrounding
        // blanks.
        trimRange(buffer, lb, le);
        pos = nl + 1;
        if (lb == le) continue;
        std::size_t colon = buffer.find(':', lb);
        // Lines without a colon are skipped rather than rejected.
        if (colon == std::string::npos || colon >= le) continue;
        std::size_t nb = lb, ne = colon, vb = colon + 1, ve = le;
        trimRange(buffer, nb, ne);
        trimRange(buffer, vb, ve);
        // Names are lowercased, and values keep their case. A repeated header name keeps only its
        // last value.
        req.headers[lowerAscii(buffer.substr(nb, ne - nb))] = buffer.substr(vb, ve - vb);
    }

    // The upgrade is checked before any body is read. The value must be exactly "websocket" in any
    // case.
    if (lowerAscii(req.header("upgrade")) == "websocket") {
        // The connection never returns to HTTP; bytes after the head are dropped.
        buffer.clear();
        if (!originAllowed(req) || !authorised(req)) {
            sendAll(fd, kWsRefused, sizeof kWsRefused - 1);
            closeGracefully(fd);
            return false;
        }
        // Zero removes the receive time-out, so a quiet WebSocket stays open. Its end comes from
        // the peer or from WsConnection::close.
        setTimeout(fd, SO_RCVTIMEO, 0);
        // Both outcomes return false so that serveConnection closes the socket.
        handleWebSocket(fd64, req);
        return false;
    }

    std::uint64_t length = 0;
    auto cl = req.headers.find("content-length");
    // Without Content-Length the body is empty and any following bytes are taken as the next
    // request.
    if (cl != req.headers.end()) length = parseLength(cl->second);
    if (length > kMaxBodyBytes) {
        // This reply is built by hand with Connection: close, because the unread body bytes could
        // not be told apart from a next request.
        std::string body = Response::error(413, "request body too large").body;
        std::string out = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: ";
        appendDecimal(out, body.size());
        out += "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
        out += body;
        sendAll(fd, out.data(), out.size());
        closeGracefully(fd);
        return false;
    }
    std::size_t bodyStart = headEnd + 4;
    std::size_t need = bodyStart + static_cast<std::size_t>(length);
    // The rest of the body, never past it.
    if (!recvUntil(fd, buffer, need)) return false;
    // When the buffer ends exactly at the body and the body is large, the prefix is erased and the
    // buffer is swapped in whole. The connection's buffer is then left empty for the next head.
    if (buffer.size() == need && length > kRecvChunk) {
        // Nothing follows a large body: hand the buffer over instead of copying it.
        buffer.erase(0, bodyStart);
        req.body.swap(buffer);
        buffer.clear();
    } else {
        // Otherwise the body is copied out and the request is cut from the front, keeping any
        // pipelined bytes that follow.
        req.body.assign(buffer, bodyStart, static_cast<std::size_t>(length));
        buffer.erase(0, need);
    }

    Response res;
    bool failed = false;
    // An exception from a handler becomes a 500, and the connection closes after the reply.
    try {
        dispatch(req, res);
    } catch (...) {
        failed = true;
        res = Response::error(500, "internal server error");
    }

    std::string connection = lowerAscii(req.header("connection"));
    // HTTP/1.1 stays open unless the header says "close". Any other version, an empty one
    // included, closes unless the header says "keep-alive". Values are compared whole, so
    // "keep-alive, upgrade" counts as neither.
    bool keep = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
    if (failed) keep = false;
    if (!writeReply(fd, res, keep)) return false;
    if (!keep) {
        closeGracefully(fd);
        return false;
    }
    return true;
}

// ---- routes and the token ------------------------------------------------------------

void Server::route(std::string prefix, Handler handler, bool requireAuth) {
    // Longest prefix first, so "/api/files/" is tried before "/api/". The sort is stable, so
    // prefixes of equal length keep their order of registration.
    routes.push_back(Route{std::move(prefix), std::move(handler), requireAuth});
    std::stable_sort(routes.begin(), routes.end(),
                     [](const Route& a, const Route& b) { return a.prefix.size() > b.prefix.size(); });
}

bool Server::authorised(const Request& req) const {
    // With no token set, every request passes. Otherwise the token may come as the token query
    // parameter, as the x-kestrova-token header, or inside the Cookie header.
    if (token.empty()) return true;
    auto p = req.params.find("token");
    if (p != req.params.end() && p->second == token) return true;
    auto h = req.headers.find("x-kestrova-token");
    if (h != req.headers.end() && h->second == token) return true;
    auto c = req.headers.find("cookie");
    // The cookie test is a substring search for "kestrova_token=" followed by the token anywhere
    // in the header value.
    if (c != req.headers.end() && c->second.find("kestrova_token=" + token) != std::string::npos) return true;
    return false;
}

// A page from another site may send requests to 127.0.0.1 too; only our own
// page (or a client that sends no Origin at all) may use the API.
bool Server::originAllowed(const Request& req) const {
    // A request with no Origin header passes.
    auto it = req.headers.find("origin");
    if (it == req.headers.end()) return true;
    std::string own = "http://127.0.0.1:";
    appendDecimal(own, static_cast<std::uint64_t>(port.load()));
    return it->second == own;
}

void Server::dispatch(const Request& req, Response& res) const {
    // The origin check covers only paths that start with "/api/". Other paths, static files
    // included, are served whatever the Origin.
    if (req.path.compare(0, 5, "/api/") == 0 && !originAllowed(req)) {
        res = Response::error(403, "cross-origin request refused");
        return;
    }
    for (const Route& r : routes) {
        // Matching is a plain string prefix, so a prefix "/api" also matches "/apix".
        if (req.path.size() < r.prefix.size() || req.path.compare(0, r.prefix.size(), r.prefix) != 0) continue;
        // Auth fails on the first matching route that needs it, even if a later, shorter route
        // would not need a token.
        if (r.requireAuth && !authorised(req)) {
            res = Response::error(401, "invalid or missing session token");
            return;
        }
        // A handler that returns false passes the request on to the next matching route. If none
        // accepts it, the request falls through to the static files.
        if (r.handler && r.handler(req, res)) return;
    }
    res = serveStatic(req);
}

// ---- static files --------------------------------------------------------------------------

Response Server::serveStatic(const Request& req) const {
    if (staticRoot.empty()) return Response::error(404, "not found");
    std::string rel = req.path;
    // An empty path or "/" serves index.html from the static root.
    if (rel.empty() || rel == "/") rel = "/index.html";
    return serveFile(req, staticRoot, rel);
}

Response Server::serveFile(const Request& req, const std::string& root, const std::string& rel) const {
    // Both paths are made canonical before the containment check, so ".." in rel cannot escape the
    // root.
    std::string base = ksutil::canonical(root);
    std::string full = ksutil::canonical(ksutil::pathJoin(base, rel));
    // The byte after the base must be '/'. For base "/srv/www", "/srv/wwwx/a" is refused, while
    // "/srv/www/a" is accepted. When the base is "/", every path is inside.
    bool inside = full == base || (full.size() > base.size() && full.compare(0, base.size(), base) == 0 &&
                                   (base == "/" || full[base.size()] == '/'));
    if (!inside) return Response::error(403, "path escapes static root");

    struct stat st{};
    // A missing path or a directory both give 404.
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Response::error(404, "not found: " + rel);
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t mtimeNs = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                            static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    // The ETag is a hex size and hex mtime in nanoseconds. For example, size 255 and mtime 16 ns
    // give "ff-10" in quotes. A file rewritten with the same size and mtime keeps its tag.
    char tag[48];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtimeNs));

    Response res;
    res.contentType = mimeTypeFor(full);
    res.headers["Cache-Control"] = "no-cache";
    res.headers["ETag"] = tag;
    auto inm = req.headers.find("if-none-match");
    // If-None-Match must equal the tag exactly. A list of tags or a weak W/ form gets the full
    // file.
    if (inm != req.headers.end() && inm->second == tag) {
        res.status = 304;
        return res;
    }

    // The cache is keyed by canonical path. An entry is used only while its size and mtime match
    // the stat taken above, so an edited file is read again.
    std::shared_ptr<const std::string> body;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = cache.find(full);
        if (it != cache.end() && it->second.size == size && it->second.mtimeNs == mtimeNs) body = it->second.body;
    }
    if (!body) {
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Response::error(500, "read failed: " + rel);
        struct stat fst{};
        if (::fstat(fd, &fst) != 0 || S_ISDIR(fst.st_mode)) {
            ::close(fd);
            return Response::error(500, "read failed: " + rel);
        }
        auto data = std::make_shared<std::string>();
        // The first read is sized from fstat, and the buffer grows by 64 KiB whenever it fills. A
        // file that grew since the stat is read to its end, and one that shrank is cut back below.
        data->resize(static_cast<std::size_t>(fst.st_size));
        std::size_t got = 0;
        for (;;) {
            if (got == data->size()) data->resize(got + 65536);
            ssize_t n = ::read(fd, &(*data)[got], data->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return Response::error(500, "read failed: " + rel);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        data->resize(got);
        body = data;
        // The lock is taken again because another thread may have stored this path in the
        // meantime. The old entry's bytes are subtracted before it is erased.
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = cache.find(full);
        if (it != cache.end()) {
            cacheBytes -= it->second.body ? it->second.body->size() : 0;
            cache.erase(it);
        }
        // A file that would push the total past kCacheCapBytes is served but not cached. Other
        // entries are not evicted to make room for it.
        if (body->size() + cacheBytes <= kCacheCapBytes) {
            cache[full] = CachedFile{size, mtimeNs, body};
            cacheBytes += body->size();
        }
    }
    // The cached string is copied into the response, so the cache entry stays unchanged whatever
    // happens to res.
    res.body = *body;
    return res;
}

// ---- WebSocket -----------------------------------------------------------------------------

void WsConnection::sendFrame(int opcode, const void* data, std::uint64_t length) {
    // FIN is always set, so each message is one frame. Server frames are unmasked. Lengths: 100
    // fits in one byte; 300 becomes 126 then 0x01 0x2C; 70000 becomes 127 then 8 big-endian bytes.
    unsigned char head[10];
    std::size_t headLen = 2;
    head[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
    if (length <= 125) {
        head[1] = static_cast<unsigned char>(length);
    } else if (length <= 65535) {
        head[1] = 126;
        head[2] = static_cast<unsigned char>(length >> 8);
        head[3] = static_cast<unsigned char>(length);
        headLen = 4;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
        headLen = 10;
    }
    const char* bytes = static_cast<const char*>(data);
    // sendMutex keeps frames from broadcast and from the reader thread's pongs from interleaving
    // their bytes.
    std::lock_guard<std::mutex> lock(sendMutex);
    // open is rechecked under sendMutex, so nothing is sent after close, and Retire can wait on
    // this lock.
    if (!open) return;
    // The whole frame gets one bounded wait, so a stalled peer holds a
    // producer up once, for kWsSendTimeoutMs, and is then dropped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWsSendTimeoutMs);
    bool ok;
    if (length <= kIoChunk) {
        // Small frames leave in one send.
        std::string frame(reinterpret_cast<const char*>(head), headLen);
        frame.append(bytes, static_cast<std::size_t>(length));
        ok = sendAllBy(fd, frame.data(), frame.size(), deadline);
    } else {
        ok = sendAllBy(fd, reinterpret_cast<const char*>(head), headLen, deadline) &&
             sendAllBy(fd, bytes, length, deadline);
    }
    // A failed or late send closes the peer, so later frames return at once instead of waiting
    // again.
    if (!ok) close();
}

// Opcode 1 marks a text frame.
void WsConnection::sendText(const std::string& text) { sendFrame(1, text.data(), text.size()); }

void WsConnection::close() {
    // Only the first close shuts the socket down. The descriptor itself is closed by the
    // connection thread; shutting it down wakes that thread's blocking recv.
    std::lock_guard<std::mutex> lock(closeMutex);
    if (open.exchange(false)) ::shutdown(fd, SHUT_RDWR);
}

bool Server::handleWebSocket(std::uint64_t fd64, const Request& req) {
    int fd = static_cast<int>(fd64);
    std::string key = req.header("sec-websocket-key");
    // Without a key, no reply is sent. serveOne still returns false, so the socket is closed.
    if (key.empty()) return false;
    unsigned char digest[20];
    ksutil::sha1(key + kWsGuid, digest);
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        ksutil::base64Encode(digest, sizeof digest) + "\r\n\r\n";
    if (!sendAll(fd, reply.data(), reply.size())) return false;

    auto peer = std::make_shared<WsConnection>();
    peer->fd = fd;
    peer->open = true;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        // Expired entries are pruned whenever a client joins, so clients does not grow with
        // connections that are gone.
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
        // The reference stays valid because peer was declared before retire and is destroyed after
        // it.
        WsConnection& peer;
        ~Retire() {
            peer.close();
            { std::lock_guard<std::mutex> lock(peer.sendMutex); }
            { std::lock_guard<std::mutex> lock(peer.closeMutex); }
        }
    } retire{*peer};
    // stop may have closed every peer between our start and the append.
    if (!running) peer->close();

    std::string payload;
    // The loop also ends when the peer is closed from another thread, after the blocking recv it
    // shut down returns.
    while (running && peer->open) {
        unsigned char h[2];
        if (!recvExact(fd, reinterpret_cast<char*>(h), 2)) break;
        int opcode = h[0] & 0x0F;
        // The low 7 bits give the length directly. 126 means a 16-bit length follows, and 127
        // means a 64-bit length follows.
        std::uint64_t length = h[1] & 0x7F;
        if (length == 126) {
            unsigned char ext[2];
            if (!recvExact(fd, reinterpret_cast<char*>(ext), 2)) break;
            length = (static_cast<std::uint64_t>(ext[0]) << 8) | ext[1];
        } else if (length == 127) {
            unsigned char ext[8];
            if (!recvExact(fd, reinterpret_cast<char*>(ext), 8)) break;
            length = 0;
            for (unsigned char byte : ext) length = (length << 8) | byte;
            // Only the 64-bit form is checked against kMaxFrameBytes. 16-bit lengths are at most
            // 65535.
            if (length > kMaxFrameBytes) break;
        }
        unsigned char mask[4] = {0, 0, 0, 0};
        bool masked = (h[1] & 0x80) != 0;
        if (masked && !recvExact(fd, reinterpret_cast<char*>(mask), 4)) break;
        // Only close (8) and ping (9) are acted on. Text, binary, pong and continuation payloads
        // are skipped byte for byte.
        if (opcode != 8 && opcode != 9) {
            // Messages from the page are read and dropped.
            if (!recvDiscard(fd, length)) break;
            continue;
        }
        payload.clear();
        // recvUntil grows the payload only as bytes arrive, so a large announced length commits no
        // memory up front.
        if (!recvUntil(fd, payload, static_cast<std::size_t>(length))) break;
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        if (opcode == 8) {
            // The close payload is echoed back before the socket is shut down.
            peer->sendFrame(8, payload.data(), payload.size());
            peer->close();
            break;
        }
        // A ping is answered with a pong (10) carrying the same payload.
        peer->sendFrame(10, payload.data(), payload.size());
    }
    return true;
}

void Server::broadcast(const std::string& text) {
    // Live peers are collected and the list compacted under the lock. The sends happen outside it,
    // so a slow peer does not block new clients or stop.
    std::vector<std::shared_ptr<WsConnection>> peers;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto peer = clients[i].lock();
            if (!peer || !peer->open) continue;  // released or closed: drop it
            peers.push_back(peer);
            // The compaction is in place: each kept entry moves down to index kept, and the tail
            // is cut off by resize.
            if (kept != i) clients[kept] = std::move(clients[i]);
            ++kept;
        }
        clients.resize(kept);
    }
    // Each send waits at most kWsSendTimeoutMs, and a peer that misses the deadline is closed and
    // dropped on the next broadcast.
    for (auto& peer : peers) peer->sendText(text);
}

}  // namespace ksnet
