// A raw HTTP/1.1 client over loopback for tests: one TCP connection, requests
// written byte for byte (so pipelining and malformed input are possible), and
// replies read one at a time exactly as they arrive.
#pragma once

#include "allowance.h"

#include <map>
#include <string>

namespace kstest {

struct HttpReply {
    bool ok = false;            // a whole reply was read
    int status = 0;             // status code from the status line
    std::string statusLine;     // without the line end
    std::map<std::string, std::string> headers;  // lower-case names, trimmed values
    std::string head;           // the raw head, blank line included
    std::string body;

    // The header's value or "" (name lower-case).
    std::string header(const std::string& name) const;
};

// Builds a request: the request line, "Host", the given headers, a
// Content-Length when there is a body (or when a POST), and the body.
std::string buildRequest(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {});

// How long a test waits for the server to close a connection for a reason
// of its own (an error reply, "Connection: close", a connection made way for
// another): a little less than the 15 s after which the server ends any
// silent connection (ksnet::kRecvTimeoutSec, checked in http_client.cpp), so
// that this idle end never passes for the close that is looked for. A close
// that is due comes within a second even on a loaded machine.
constexpr int kCloseMs = 14000;

class HttpClient {
public:
    HttpClient() = default;
    // Connects to 127.0.0.1:port.
    explicit HttpClient(int port);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool connect(int port);
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    // Writes the bytes as they are.
    bool sendRaw(const std::string& bytes);
    // Reads one reply. A 1xx, 204 or 304 reply, or any reply to a HEAD
    // request (headOnly), has no body; otherwise Content-Length bytes, or
    // everything up to the end of the stream when there is no Content-Length.
    HttpReply readReply(int timeoutMs = kWaitMs, bool headOnly = false);
    // Sends one request (buildRequest) and reads its reply.
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {}, int timeoutMs = kWaitMs);
    // True when the server closes the connection (end of stream or reset)
    // within the time; bytes that came before the end stay in pending() and
    // are copied to `extra` when given.
    bool waitClosed(int timeoutMs = kCloseMs, std::string* extra = nullptr);
    // Bytes received but not yet consumed by readReply.
    const std::string& pending() const { return buffer_; }

private:
    bool fill(int timeoutMs);  // appends what arrives; false on end, error or time-out
    int fd_ = -1;
    std::string buffer_;
};

// One request on a fresh connection.
HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {}, int timeoutMs = kWaitMs);
inline HttpReply httpGet(int port, const std::string& target, const std::map<std::string, std::string>& headers = {},
                         int timeoutMs = kWaitMs) {
    return httpRequest(port, "GET", target, "", headers, timeoutMs);
}

}  // namespace kstest
