// A flood of slow local clients for the tests of the server's connection
// share: a fixed number of sockets of its own (each with a small receive
// buffer), each sending one request as it opens and then reading a ration
// of its reply now and then (or nothing); each socket that the server ends
// is replaced by a new one. It is bounded in connections and in time and
// stops by itself.
#pragma once

#include "fixture.h"
#include "net.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace kstest {

struct FloodOptions {
    std::size_t sockets = 0;
    std::string request;       // sent whole on each new connection
    std::size_t ration = 0;    // bytes read from each socket every periodMs; 0 reads nothing
    int periodMs = 1000;
    int receiveBuffer = 4096;
    long connects = 20000;     // every connection it opens, reopened ones included
    int lifetimeMs = 60000;    // it stops by itself after this
};

class StrangerFlood {
public:
    StrangerFlood(int port, FloodOptions options);
    ~StrangerFlood();
    StrangerFlood(const StrangerFlood&) = delete;
    StrangerFlood& operator=(const StrangerFlood&) = delete;

    // How many of its connections the server has ended so far.
    long reopened() const { return reopened_.load(); }

private:
    void run();
    int open();
    bool ended(int fd, bool readNow);

    int port_;
    FloodOptions options_;
    long connects_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

// What the flood tests serve: a page, a public 4 MiB script ("/big.js")
// and one API route, "/api/ping", behind the token.
struct FloodPageServer {
    TempDir dir;
    ksnet::Server server;
    std::string big;  // the script's bytes
    int port = 0;

    // Starts on a free port; port stays 0 when it could not.
    void start(const std::string& token, int maxConnections);
    // Connections whose request is being answered now.
    int strangersAnswered();
};

}  // namespace kstest
