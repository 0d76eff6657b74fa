#include "update_server.h"

#include "util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace kstest {

namespace {

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context carries the issuer and the subject, so "hash" and "keyid" values are computed
    // from their keys; an extension that cannot be built is left out.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// With no issuer the certificate is self-signed: the issuer name is its own subject and it signs
// itself. Version value 2 means X.509 v3. The validity runs from an hour ago to a day ahead, so a
// small clock difference does not reject it.
X509* makeCert(EVP_PKEY* key, long serial, const char* cn, X509* issuer, EVP_PKEY* issuerKey) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, key);
    X509* signer = issuer ? issuer : cert;
    addExt(cert, signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert, signer, NID_authority_key_identifier, "keyid");
        addExt(cert, signer, NID_basic_constraints, "CA:FALSE");
        addExt(cert, signer, NID_ext_key_usage, "serverAuth");
        addExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

bool sslWriteAll(SSL* ssl, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        int n = SSL_write(ssl, data.data() + done, int(data.size() - done));
        // Any failure, including a send timeout from SO_SNDTIMEO, ends the write.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        // Any other status gets a generic phrase.
        default: return "Status";
    }
}

}  // namespace

HttpsServer::HttpsServer() {
    ::signal(SIGPIPE, SIG_IGN);  // a client that gives up mid-body must not end the tests
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* leafKey = EVP_EC_gen("P-256");
    X509* ca = makeCert(caKey, 1, "Kestrova Test CA", nullptr, caKey);
    X509* leaf = makeCert(leafKey, 2, "127.0.0.1", ca, caKey);
    caFile_ = dir_.at("ca.pem");
    if (FILE* f = std::fopen(caFile_.c_str(), "w")) {
        PEM_write_X509(f, ca);
        std::fclose(f);
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so the local ones are freed
    // just after.
    SSL_CTX_use_certificate(ctx_, leaf);
    SSL_CTX_use_PrivateKey(ctx_, leafKey);
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(leafKey);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, so the kernel picks one, and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        // On any failure no thread starts and ok() reports false; the destructor then has nothing
        // to join.
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting the flag under the lock means a handler waiting in cv_.wait cannot miss it.
        stopping_ = true;
    }
    cv_.notify_all();
    // serve() blocks in poll with no timeout; the pipe byte is what wakes it.
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Connection threads are swapped out under the lock and joined outside it, because
        // handle() locks mutex_ itself. The acceptor is already joined, so no new ones appear.
        conns.swap(connections_);
    }
    for (auto& t : conns) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx_);
}

std::string HttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::set(const std::string& path, HttpsReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later set() for the same path replaces the reply for connections that look it up
    // afterwards.
    replies_[path] = std::move(reply);
}

void HttpsServer::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Never reset, so once released, every held reply that follows goes straight through.
        released_ = true;
    }
    cv_.notify_all();
}

std::vector<std::string> HttpsServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void HttpsServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Ten-second timeouts bound each read and write, so a silent client cannot keep a handler,
        // and the destructor's join, waiting forever.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread is added under the lock so the destructor's swap sees it.
        connections_.emplace_back([this, fd] { handle(fd); });
    }
}

void HttpsServer::handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
        char buf[4096];
        // Reads until the blank line ends the head or 64 KiB arrive; any body the client sends is
        // ignored.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, size_t(n));
        }
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        // The path lies between the first two spaces: "GET /u?x=1 HTTP/1.1" gives "/u?x=1".
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        HttpsReply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(path);
            auto it = replies_.find(path);
            if (it != replies_.end()) reply = it->second;
            else reply = HttpsReply{404, "not found", {}, true, std::string::npos};
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& h : reply.headers) out += h.first + ": " + h.second + "\r\n";
        // The length is that of the whole body, even when part of it is held back.
        if (reply.contentLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        // With holdAfter at npos nothing is held. A 100-byte body with holdAfter 10 sends 10
        // bytes, waits, then sends 90.
        size_t held = std::min(reply.holdAfter, reply.body.size());
        bool ok = sslWriteAll(ssl, out + reply.body.substr(0, held));
        if (ok && held < reply.body.size()) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return released_ || stopping_; });
            // When stopping, the rest of the body is not sent and no close_notify follows.
            bool go = !stopping_;
            lock.unlock();
            ok = go && sslWriteAll(ssl, reply.body.substr(held));
        }
        if (ok) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

SigningKey::SigningKey() { key = EVP_EC_gen("P-256"); }
SigningKey::~SigningKey() { EVP_PKEY_free(key); }

std::vector<unsigned char> SigningKey::recordBytes() const {
    unsigned char buf[65];
    size_t len = 0;
    // The public key comes as an uncompressed 65-byte point: 0x04, then X and Y. Any other result
    // gives an empty record.
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) || len != 65)
        return {};
    // The record is "ECS1", the bytes 32, 0, 0, 0, then X and Y without the 0x04, 72 bytes in all.
    std::vector<unsigned char> rec = {'E', 'C', 'S', '1', 32, 0, 0, 0};
    rec.insert(rec.end(), buf + 1, buf + 65);
    return rec;
}

std::string SigningKey::record() const {
    std::vector<unsigned char> rec = recordBytes();
    return ksutil::base64Encode(rec.data(), rec.size());
}

std::vector<unsigned char> SigningKey::rawSignature(const std::string& data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    // The first call gets the maximum size. The second fills the DER signature and sets len to its
    // true, shorter-or-equal length.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::vector<unsigned char> der(len);
    EVP_DigestSign(md, der.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    std::vector<unsigned char> raw(64);
    // r and s can be shorter than 32 bytes, so each is left-padded with zeros to a fixed 32 to
    // give a 64-byte r||s.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

std::string SigningKey::sign(const std::string& data) const {
    std::vector<unsigned char> raw = rawSignature(data);
    return ksutil::base64Encode(raw.data(), raw.size());
}

std::string sha256Hex(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    // Each digest byte becomes two lower-case digits: 0xab becomes "ab", so 32 bytes give 64
    // characters.
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

}  // namespace kstest
