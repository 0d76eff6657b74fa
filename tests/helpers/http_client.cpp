/*
 * Runs a test HTTP client over one loopback connection. buildRequest makes the bytes and sendRaw
 * writes them. readReply parses one reply out of buffer_, refilling it through readSome until the
 * head and body are complete. Bytes past one reply stay in buffer_ for the next call, which lets
 * pipelined replies be read one by one. close() drops the socket and the buffer together, and
 * connect() closes first.
 */
#include "http_client.h"
#include "loopback.h"
#include "net.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kstest {

// Ties kCloseMs to the server's idle limit at compile time, so changing either cannot let the idle
// end pass for the close a test expects.
static_assert(kCloseMs < ksnet::kRecvTimeoutSec * 1000, "a close looked for must come before the idle end");

namespace {

std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}


}  // namespace

std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string buildRequest(const std::string& method, const std::string& target, const std::string& body,
                         const std::map<std::string, std::string>& headers) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    // Host and Content-Length are matched case-insensitively, so a caller's own header, even a
    // deliberately wrong one, replaces the default instead of doubling it.
    bool hasHost = false, hasLength = false;
    for (const auto& h : headers) {
        std::string name = lowerAscii(h.first);
        hasHost = hasHost || name == "host";
        hasLength = hasLength || name == "content-length";
    }
    if (!hasHost) out += "Host: 127.0.0.1\r\n";
    for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
    // A POST with no body still gets "Content-Length: 0"; other methods get the header only when
    // they carry a body.
    if (!hasLength && (!body.empty() || method == "POST")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

HttpClient::HttpClient(int port) { connect(port); }

HttpClient::~HttpClient() { close(); }

bool HttpClient::connect(int port) {
    close();
    fd_ = connectLoopback(port);
    return fd_ >= 0;
}

void HttpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

bool HttpClient::sendRaw(const std::string& bytes) {
    return sendAll(fd_, bytes);
}

bool HttpClient::fill(int timeoutMs) {
    return readSome(fd_, buffer_, timeoutMs);
}

HttpReply HttpClient::readReply(int timeoutMs, bool headOnly) {
    HttpReply reply;
    // One deadline covers both head and body, so timeoutMs bounds the whole reply, not each read.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(msLeft(deadline))) return reply;
    reply.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);

    std::size_t lineEnd = reply.head.find("\r\n");
    reply.statusLine = reply.head.substr(0, lineEnd);
    std::size_t sp = reply.statusLine.find(' ');
    // Takes the number after the first space: "HTTP/1.1 404 Not Found" gives 404, and a line
    // without a space leaves 0.
    if (sp != std::string::npos) reply.status = std::atoi(reply.statusLine.c_str() + sp + 1);
    std::size_t pos = lineEnd + 2;
    while (pos < end) {
        std::size_t nl = reply.head.find("\r\n", pos);
        std::string line = reply.head.substr(pos, nl - pos);
        pos = nl + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // A repeated header name keeps only its last value.
        reply.headers[lowerAscii(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
    }

    // Integer division catches every 1xx: 100 / 100 and 199 / 100 are both 1.
    bool noBody = headOnly || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
    if (!noBody) {
        auto cl = reply.headers.find("content-length");
        if (cl != reply.headers.end()) {
            std::size_t length = std::strtoull(cl->second.c_str(), nullptr, 10);
            while (buffer_.size() < length)
                if (!fill(msLeft(deadline))) return reply;
            reply.body = buffer_.substr(0, length);
            // Bytes past the body stay buffered as the start of the next pipelined reply.
            buffer_.erase(0, length);
        } else {
            // With no Content-Length the body runs until fill fails, whether at end of stream, on
            // an error or at the deadline; the reply is still marked ok.
            while (fill(msLeft(deadline))) {
            }
            reply.body.swap(buffer_);
            buffer_.clear();
        }
    }
    reply.ok = true;
    return reply;
}

HttpReply HttpClient::request(const std::string& method, const std::string& target, const std::string& body,
                              const std::map<std::string, std::string>& headers, int timeoutMs) {
    if (!sendRaw(buildRequest(method, target, body, headers))) return HttpReply();
    // A reply to HEAD may announce a Content-Length with no body after it, so only its head is
    // read.
    return readReply(timeoutMs, method == "HEAD");
}

bool HttpClient::waitClosed(int timeoutMs, std::string* extra) {
    if (fd_ < 0) return true;
    // Bytes that arrive go into buffer_, so pending() shows them afterwards.
    if (!waitPeerClosed(fd_, timeoutMs, &buffer_)) return false;
    if (extra) *extra = buffer_;
    return true;
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                      const std::map<std::string, std::string>& headers, int timeoutMs) {
    // The connection closes in client's destructor once the reply is read.
    HttpClient client(port);
    return client.request(method, target, body, headers, timeoutMs);
}

}  // namespace kstest
