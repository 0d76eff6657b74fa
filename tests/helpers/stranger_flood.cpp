/*
 * Serves a small page and a generated 4 MiB script from a temporary folder through a
 * ksnet::Server, and runs a background flood of slow loopback clients against it. StrangerFlood
 * starts its thread in the constructor. run() keeps a fixed array of sockets. For each slot,
 * ended() checks for a hang-up and reads a ration when one is due, and open() connects and sends
 * the request. Only that thread touches the sockets and connects_. The destructor sets stop_ and
 * joins.
 */
#include "stranger_flood.h"

#include "loopback.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kstest {

void FloodPageServer::start(const std::string& token, int maxConnections) {
    big.assign(4u << 20, '\0');
    // The letter changes with every byte and shifts once per 4096-byte block: i=0 gives 'a', i=1
    // gives 'n', and i=4096 gives 'b' (53248 is a multiple of 26).
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 13 + i / 4096) % 26);
    dir.write("web/index.html", "<!doctype html><html><body>page</body></html>");
    dir.write("web/big.js", big);
    server.staticRoot = dir.at("web");
    server.token = token;
    server.maxConnections = maxConnections;
    server.route("/api/ping", [](const ksnet::Request&, ksnet::Response& res) {
        res = ksnet::Response::json("{\"ok\":true}");
        return true;
    }, true);
    // Port 0 lets the server choose a free port.
    port = server.start(0);
}

int FloodPageServer::strangersAnswered() {
    // The workers list is shared with the server's threads, so it is read under their mutex.
    std::lock_guard<std::mutex> lock(server.workersMutex);
    int n = 0;
    for (const auto& w : server.workers)
        if (!w->finished && w->state.load() == ksnet::Server::Busy) ++n;
    return n;
}

StrangerFlood::StrangerFlood(int port, FloodOptions options) : port_(port), options_(std::move(options)) {
    // thread_ is declared last, so every member run() uses is built before the thread starts.
    thread_ = std::thread([this] { run(); });
}

StrangerFlood::~StrangerFlood() {
    stop_ = true;
    thread_.join();
}

int StrangerFlood::open() {
    // Once the connect budget is spent, every call returns -1, and the emptied slots stay empty.
    if (connects_ >= options_.connects) return -1;
    ++connects_;
    const int fd = connectLoopback(port_, options_.receiveBuffer);
    if (fd >= 0 && !sendAll(fd, options_.request)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has ended the connection; the socket takes its ration
// of the reply on the way when it is time to read.
bool StrangerFlood::ended(int fd, bool readNow) {
    // A zero timeout makes this a check that never blocks; POLLHUP and POLLERR are reported even
    // when they are not requested.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    if (!readNow || options_.ration == 0) return false;
    std::vector<char> buf(options_.ration);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // A return of 0 is an orderly close; EAGAIN only means no bytes are waiting yet.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void StrangerFlood::run() {
    std::vector<int> fds(options_.sockets, -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.lifetimeMs);
    auto nextRead = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.periodMs);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        const auto now = std::chrono::steady_clock::now();
        // One flag for the whole pass, so each socket reads at most one ration per period.
        const bool readNow = now >= nextRead;
        if (readNow) nextRead = now + std::chrono::milliseconds(options_.periodMs);
        for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
            if (fds[i] >= 0 && !ended(fds[i], readNow)) continue;
            if (fds[i] >= 0) {
                ::close(fds[i]);
                ++reopened_;
            }
            // A failed open leaves -1 in the slot, which is retried on the next pass.
            fds[i] = open();
        }
        ::poll(nullptr, 0, 20);  // the flood's own pace
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace kstest
