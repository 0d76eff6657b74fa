// The cap on open connections: any local process can open connections
// without the token, so past the cap the oldest one that was refused is
// closed, then one that has sent nothing (or part of a head), then one
// between requests, then a stranger's whose reply has stalled, the user's
// last; a connection whose request is being answered otherwise, with the
// token or not, is never closed, and when every one is in a request the
// new one is refused. Strangers being answered hold at most a share of the
// cap. The cap is lowered from its 512 for the test.
#include <gtest/gtest.h>

#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "loopback.h"
#include "net.h"
#include "net_io.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

struct CappedServer : ::testing::Test {
    ksnet::Server server;
    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;          // requests waiting in /hold
    bool release = false;  // lets them answer

    void SetUp() override {
        server.route("/hold", [this](const ksnet::Request&, ksnet::Response& res) {
            std::unique_lock<std::mutex> lock(mutex);
            ++held;
            changed.notify_all();
            changed.wait(lock, [this] { return release; });
            res = ksnet::Response::json("{\"held\":true}");
            return true;
        }, false);
        server.route("/ok", [](const ksnet::Request&, ksnet::Response& res) {
            res = ksnet::Response::json("{\"ok\":true}");
            return true;
        }, false);
        // A reply far larger than the socket buffers of a peer that reads
        // nothing.
        server.route("/big", [](const ksnet::Request&, ksnet::Response& res) {
            res = ksnet::Response::json(std::string(4u << 20, ' '));
            return true;
        }, false);
        server.route("/private", [](const ksnet::Request&, ksnet::Response& res) {
            res = ksnet::Response::json("{\"private\":true}");
            return true;
        }, true);
        port = server.start(0);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        letGo();
        server.stop();
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    bool heldCount(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kstest::kWaitMs), [&] { return held == n; });
    }
    // Whether the server's threads have read every byte sent to them so far
    // (a connection with bytes waiting is about to start a request).
    bool allRead() {
        std::lock_guard<std::mutex> lock(server.workersMutex);
        for (const auto& w : server.workers) {
            pollfd p{w->fd, POLLIN, 0};
            if (!w->finished && ::poll(&p, 1, 0) != 0) return false;
        }
        return true;
    }
    // Connections waiting between requests: their replies are written and
    // their threads have marked them so (a reply read is not yet that).
    std::size_t betweenRequests() {
        std::lock_guard<std::mutex> lock(server.workersMutex);
        std::size_t n = 0;
        for (const auto& w : server.workers)
            if (!w->finished && (w->state.load() & ~ksnet::Server::Trusted) == ksnet::Server::Waiting) ++n;
        return n;
    }
    // Connections the server has taken and not yet closed.
    std::size_t serving() {
        std::lock_guard<std::mutex> lock(server.workersMutex);
        std::size_t n = 0;
        for (const auto& w : server.workers)
            if (!w->finished && w->state.load() != ksnet::Server::Evicted) ++n;
        return n;
    }
};

// True when the server has closed the connection (checked without waiting).
bool closedNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The same server with a session token: connections that have shown it are
// the user's.
struct TokenServer : CappedServer {
    void SetUp() override {
        server.token = kToken;
        CappedServer::SetUp();
    }
    std::map<std::string, std::string> withToken() const { return {{"X-Kestrova-Token", kToken}}; }
};

}  // namespace

TEST_F(CappedServer, OldestIdleConnectionsAreClosedFirst) {
    server.maxConnections = 8;
    kstest::HttpClient busy(port);
    ASSERT_TRUE(busy.sendRaw(kstest::buildRequest("GET", "/hold")));
    ASSERT_TRUE(heldCount(1));
    kstest::HttpClient between(port);  // has had its answer and stays open
    EXPECT_EQ(between.request("GET", "/ok").status, 200);

    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(kstest::connectLoopback(port));
        ASSERT_GE(idle.back(), 0);
    }
    // Taken one by one, in order: the seventh to tenth closed the first four.
    EXPECT_TRUE(kstest::eventually([&] { return serving() == 8 && closedNow(idle[3]); }));
    kstest::HttpClient fresh(port);
    EXPECT_EQ(fresh.request("GET", "/ok").status, 200);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        if (i < 5) {
            EXPECT_TRUE(kstest::waitPeerClosed(idle[i], kstest::kCloseMs, nullptr));
        } else {
            EXPECT_FALSE(closedNow(idle[i]));
        }
    }
    // Next come connections between requests; the one in a request stays.
    for (int i = 5; i < 10; ++i) ::close(idle[i]);
    EXPECT_TRUE(kstest::eventually([&] { return serving() == 3; }));
    server.maxConnections = 3;
    kstest::HttpClient another(port);
    EXPECT_EQ(another.request("GET", "/ok").status, 200);
    EXPECT_TRUE(between.waitClosed());
    EXPECT_FALSE(closedNow(fresh.fd()));
    letGo();
    kstest::HttpReply held = busy.readReply();
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body, "{\"held\":true}");
}

TEST_F(CappedServer, NewConnectionRefusedWhenEveryOneIsInARequest) {
    server.maxConnections = 2;
    kstest::HttpClient a(port), b(port);
    ASSERT_TRUE(a.sendRaw(kstest::buildRequest("GET", "/hold")));
    ASSERT_TRUE(b.sendRaw(kstest::buildRequest("GET", "/hold")));
    ASSERT_TRUE(heldCount(2));
    kstest::HttpClient refused(port);
    EXPECT_TRUE(refused.waitClosed());
    letGo();
    EXPECT_EQ(a.readReply().status, 200);
    EXPECT_EQ(b.readReply().status, 200);
    // Room again once a and b wait between requests: one of them makes way.
    ASSERT_TRUE(kstest::eventually([&] { return betweenRequests() == 2; }))
        << "the server did not mark the answered connections as between requests";
    kstest::HttpClient later(port);
    EXPECT_EQ(later.request("GET", "/ok").status, 200);
}

// Any local process can open connections without the token. Those that
// were refused make way first, then those that have sent nothing or only
// part of a head, then a stranger's between requests, then a stranger's
// whose reply its peer has taken nothing of for a while, and the user's
// between requests last; one whose request is being answered otherwise
// never does, with the token (a handler running, a body arriving) or
// without it (a public route).
TEST_F(TokenServer, RefusedThenSilentThenIdleThenStalledMakeWay) {
    server.maxConnections = 9;
    server.stalledReplyMs = 300;
    kstest::HttpClient userBusy(port);
    ASSERT_TRUE(userBusy.sendRaw(kstest::buildRequest("GET", "/hold", "", withToken())));
    ASSERT_TRUE(heldCount(1));
    kstest::HttpClient userUploading(port);
    const std::string upload = kstest::buildRequest("POST", "/ok", std::string(100000, 'u'), withToken());
    ASSERT_TRUE(userUploading.sendRaw(upload.substr(0, upload.size() / 2)));
    kstest::HttpClient userWaiting(port);
    ASSERT_EQ(userWaiting.request("GET", "/ok", "", withToken()).status, 200);
    kstest::HttpClient strangerBusy(port);
    ASSERT_TRUE(strangerBusy.sendRaw(kstest::buildRequest("GET", "/hold")));
    ASSERT_TRUE(heldCount(2));
    // Asks for a large reply through a small window and reads nothing.
    const int strangerStalled = kstest::connectLoopback(port, 4096);
    ASSERT_GE(strangerStalled, 0);
    ASSERT_TRUE(kstest::sendAll(strangerStalled, kstest::buildRequest("GET", "/big")));
    kstest::HttpClient strangerWaiting(port);
    ASSERT_EQ(strangerWaiting.request("GET", "/ok").status, 200);
    kstest::HttpClient strangerHead(port);
    ASSERT_TRUE(strangerHead.sendRaw("GET /ok HTTP/1.1\r\nX-Slow: "));
    kstest::HttpClient strangerSilent(port);
    kstest::HttpClient strangerRefused(port);
    ASSERT_EQ(strangerRefused.request("GET", "/private").status, 401);
    ASSERT_TRUE(kstest::eventually([&] { return serving() == 9 && allRead(); }));
    // The big reply has stalled for longer than the limit.
    ASSERT_TRUE(kstest::eventually([&] {
        std::lock_guard<std::mutex> lock(server.workersMutex);
        for (const auto& w : server.workers) {
            const std::int64_t progress = w->progressMs.load();
            if (!w->finished && progress != 0 && ksnet::io::nowMs() - progress > 600) return true;
        }
        return false;
    }));

    // Each newcomer is the user's once answered; it takes the place of the
    // next one in this order. The stalled reply, once its connection is
    // closed, ends short of its length.
    auto closed = [](kstest::HttpClient& c) { return [&c] { return c.waitClosed(); }; };
    struct Step {
        const char* name;
        std::function<bool()> closed;
    } steps[] = {
        {"a stranger that was refused", closed(strangerRefused)},
        {"a head begun without the token", closed(strangerHead)},
        {"a connection that sent nothing", closed(strangerSilent)},
        {"a stranger between requests", closed(strangerWaiting)},
        {"a stranger whose reply stalled",
         [&] {
             std::string got;
             return kstest::waitPeerClosed(strangerStalled, kstest::kCloseMs, &got) && got.size() < (4u << 20);
         }},
        {"the user's oldest between requests", closed(userWaiting)},
    };
    std::vector<std::unique_ptr<kstest::HttpClient>> newcomers;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        newcomers.push_back(std::make_unique<kstest::HttpClient>(port));
        EXPECT_EQ(newcomers.back()->request("GET", "/ok", "", withToken()).status, 200);
        EXPECT_TRUE(step.closed());
    }
    ::close(strangerStalled);
    EXPECT_FALSE(closedNow(userBusy.fd()));
    EXPECT_FALSE(closedNow(userUploading.fd()));
    EXPECT_FALSE(closedNow(strangerBusy.fd()));
    for (const auto& n : newcomers) EXPECT_FALSE(closedNow(n->fd()));
    ASSERT_TRUE(userUploading.sendRaw(upload.substr(upload.size() / 2)));
    EXPECT_EQ(userUploading.readReply().status, 200);
    letGo();
    EXPECT_EQ(userBusy.readReply().status, 200);
    EXPECT_EQ(strangerBusy.readReply().status, 200);
}

// Requests without the token being answered at once hold at most three
// quarters of the cap: past that a stranger is answered 503 and its
// connection ends, while the user's requests are answered as before.
TEST_F(TokenServer, StrangersHoldAtMostAShareOfTheCap) {
    server.maxConnections = 8;
    std::vector<std::unique_ptr<kstest::HttpClient>> strangers;
    for (int i = 0; i < 6; ++i) {
        strangers.push_back(std::make_unique<kstest::HttpClient>(port));
        ASSERT_TRUE(strangers.back()->sendRaw(kstest::buildRequest("GET", "/hold")));
    }
    ASSERT_TRUE(heldCount(6));
    kstest::HttpClient seventh(port);
    const kstest::HttpReply turnedAway = seventh.request("GET", "/ok");
    EXPECT_EQ(turnedAway.status, 503);
    EXPECT_EQ(turnedAway.header("connection"), "close");
    EXPECT_TRUE(seventh.waitClosed());
    kstest::HttpClient user(port);
    EXPECT_EQ(user.request("GET", "/ok", "", withToken()).status, 200);
    letGo();
    for (auto& s : strangers) EXPECT_EQ(s->readReply().status, 200);
    // Their requests answered, strangers are let in again.
    kstest::HttpClient later(port);
    EXPECT_EQ(later.request("GET", "/ok").status, 200);
}

// A local process floods the server with connections that each ask for
// something without the token, are refused and stay open, and opens more.
// The user's new connection, which has not sent its request yet, outlasts
// them: a connection that was refused makes way before one that has not
// spoken.
TEST_F(TokenServer, UsersNewConnectionOutlastsATokenlessFlood) {
    server.maxConnections = 12;
    std::vector<std::unique_ptr<kstest::HttpClient>> flood;
    auto strangerAsks = [&] {
        flood.push_back(std::make_unique<kstest::HttpClient>(port));
        return flood.back()->request("GET", "/private").status == 401;
    };
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(strangerAsks());
    kstest::HttpClient user(port);
    // Taken by the server (a stranger made way), and silent so far.
    ASSERT_TRUE(kstest::eventually([&] {
        std::lock_guard<std::mutex> lock(server.workersMutex);
        for (const auto& w : server.workers)
            if (!w->finished && w->state.load() == ksnet::Server::Fresh) return true;
        return false;
    }));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(strangerAsks()) << i;
    EXPECT_FALSE(closedNow(user.fd()));
    EXPECT_EQ(user.request("GET", "/ok", "", withToken()).status, 200);
    // The strangers that went were the oldest.
    EXPECT_TRUE(flood[0]->waitClosed());
    EXPECT_FALSE(closedNow(flood.back()->fd()));
}

// A process without the token keeps the server at its cap with silent
// connections and partial heads, opening a new one for each the server
// closes, while the user's page loads a public 8 MiB script without the
// token, as a <script src> does. The download, being answered, is never
// the one closed: it arrives whole while the flood goes on making the
// server close its own connections.
TEST_F(TokenServer, PublicFileArrivesWholeUnderASilentFlood) {
    kstest::TempDir dir;
    std::string script(8u << 20, '\0');
    for (std::size_t i = 0; i < script.size(); ++i) script[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    dir.write("web/vendor/big.js", script);
    server.staticRoot = dir.at("web");
    constexpr int kCap = 16;
    server.maxConnections = kCap;

    // The flood: at most kCap + 4 sockets of its own, each replaced when the
    // server closes it, until the download ends or its time is up.
    std::atomic<bool> stop{false};
    std::atomic<long> replaced{0};
    std::thread flood([&] {
        std::vector<int> fds;
        auto open = [&](std::size_t i) {
            int fd = kstest::connectLoopback(port);
            // Every other one starts a head it never finishes.
            if (fd >= 0 && i % 2) kstest::sendAll(fd, "GET /vendor/big.js HTTP/1.1\r\nX-Slow: ");
            return fd;
        };
        for (std::size_t i = 0; i < kCap + 4; ++i) fds.push_back(open(i));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kstest::kWaitMs);
        while (!stop && replaced < 50000 && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> polled;
            for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (polled[i].revents == 0 && fds[i] >= 0) continue;
                if (fds[i] >= 0) ::close(fds[i]);
                fds[i] = open(i);
                ++replaced;
            }
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, flood};
    ASSERT_TRUE(kstest::eventually([&] { return serving() == kCap && replaced > 0; }));

    // A small receive buffer keeps the reply in the server's hands while
    // the flood goes on: the server waits for the reader, mid-file.
    int fd = kstest::connectLoopback(port, 65536);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kstest::sendAll(fd, "GET /vendor/big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string received;
    std::size_t nextSlice = 0;
    bool ended = false;
    while (!ended && received.size() < script.size() + 200) {
        if (received.size() >= nextSlice) {
            // Every half MiB, the flood makes the server close more of its
            // connections before reading on.
            nextSlice += 512 * 1024;
            const long before = replaced.load();
            ASSERT_TRUE(kstest::eventually([&] { return replaced >= before + 4; }));
        }
        ended = !kstest::readSome(fd, received, kstest::kWaitMs);
        const std::size_t headEnd = received.find("\r\n\r\n");
        if (headEnd != std::string::npos && received.size() - headEnd - 4 >= script.size()) break;
    }
    ::close(fd);
    const std::size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << "closed before any reply";
    EXPECT_EQ(received.compare(0, 15, "HTTP/1.1 200 OK"), 0) << received.substr(0, headEnd);
    const std::string body = received.substr(headEnd + 4);
    EXPECT_EQ(body.size(), script.size()) << "cut after " << body.size() << " bytes";
    EXPECT_TRUE(body == script);
    EXPECT_GT(replaced.load(), 4 * 16);
}
