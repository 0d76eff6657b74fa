// Shared by the server's fuzz targets: one ksnet::Server for the whole run
// (a token-checked route, an open route, a small static folder), and one
// loopback connection per input that sends the bytes, ends its sending side
// and reads until the server closes, so every input is parsed in full by the
// real connection code before the next one starts.
#pragma once

#include "net.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ksfuzz {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::size_t kMaxInput = 65536;  // stays below the socket buffers: no send stalls

inline std::string& staticDir() {
    static std::string dir;
    return dir;
}

inline void removeStaticDir() {
    const std::string& dir = staticDir();
    if (dir.empty()) return;
    std::remove((dir + "/index.html").c_str());
    std::remove((dir + "/app.js").c_str());
    ::rmdir(dir.c_str());
}

inline void writeFile(const std::string& path, const std::string& text) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// The server, started once; never destroyed, so no exit-time order matters.
inline int serverPort() {
    static int port = [] {
        char tmpl[] = "/tmp/ks-net-fuzz-XXXXXX";
        if (::mkdtemp(tmpl)) {
            staticDir() = tmpl;
            writeFile(staticDir() + "/index.html", "<h1>fuzz</h1>");
            writeFile(staticDir() + "/app.js", "console.log(1);");
            std::atexit(removeStaticDir);
        }
        auto* server = new ksnet::Server;
        server->staticRoot = staticDir();
        server->token = kToken;
        server->route("/api/", [](const ksnet::Request& req, ksnet::Response& res) {
            res = ksnet::Response::json("{\"ok\":true,\"n\":" + std::to_string(req.body.size()) + "}");
            return true;
        }, true);
        server->route("/api/pass", [](const ksnet::Request&, ksnet::Response&) { return false; }, true);
        server->route("/vendor/", [server](const ksnet::Request& req, ksnet::Response& res) {
            res = server->serveFile(req, staticDir(), req.path.substr(8));
            return true;
        }, false);
        int p = server->start(0);
        if (p == 0) {
            std::fprintf(stderr, "fuzz: could not start the server\n");
            std::abort();
        }
        return p;
    }();
    return port;
}

// Sends the bytes on a fresh connection, ends the sending side and reads
// until the server closes.
inline void exchange(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(serverPort()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char sink[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) {
                std::fprintf(stderr, "fuzz: the server kept the connection open\n");
                std::abort();
            }
            if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
        }
    }
    ::close(fd);
}

}  // namespace ksfuzz
