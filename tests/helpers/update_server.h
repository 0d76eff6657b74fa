// Stand-ins for an update server: an HTTPS server on 127.0.0.1 whose
// certificate comes from a certificate authority made at start (the CA file
// is handed to the updater), and a P-256 signing key made here.
#pragma once

#include "fixture.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;

namespace kstest {

// What the server answers for one path.
struct HttpsReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // false: no Content-Length; the body ends when the connection closes.
    bool contentLength = true;
    // When set, only this many body bytes go out until release() is called.
    size_t holdAfter = std::string::npos;
};

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    // "https://127.0.0.1:PORT"
    std::string base() const;
    const std::string& caFile() const { return caFile_; }
    // Sets the answer for a path (the request's path and query).
    void set(const std::string& path, HttpsReply reply);
    // Lets held replies finish.
    void release();
    // The paths asked for so far, in order.
    std::vector<std::string> requests();

private:
    void serve();
    void handle(int fd);

    TempDir dir_;
    std::string caFile_;
    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    // Guards replies_, requests_, released_, stopping_ and connections_.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, HttpsReply> replies_;
    std::vector<std::string> requests_;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<std::thread> connections_;
};

// A P-256 key pair, with the public half as the updater's Base64 "ECS1"
// record and a signer giving Base64 of raw r||s.
struct SigningKey {
    EVP_PKEY* key = nullptr;
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::vector<unsigned char> recordBytes() const;
    std::string record() const;
    std::vector<unsigned char> rawSignature(const std::string& data) const;
    std::string sign(const std::string& data) const;
};

// SHA-256 of a text in lower-case hexadecimal.
std::string sha256Hex(const std::string& data);

}  // namespace kstest
