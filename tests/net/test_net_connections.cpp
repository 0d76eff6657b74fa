// The cap on open connections: any local process can open connections
// without the token, so past the cap the oldest one that has asked without
// it is closed, then one that has sent nothing, then the user's between
// requests; the user's connection in a request is never closed, and when
// every one is in a request the new one is refused. The cap is lowered
// from its 512 for the test.
#include <gtest/gtest.h>

#include "eventually.h"
#include "http_client.h"
#include "loopback.h"
#include "net.h"

#include <atomic>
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
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held == n; });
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
            EXPECT_TRUE(kstest::waitPeerClosed(idle[i], 5000, nullptr));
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
    EXPECT_TRUE(between.waitClosed(kstest::kWaitMs));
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
    EXPECT_TRUE(refused.waitClosed(kstest::kWaitMs));
    letGo();
    EXPECT_EQ(a.readReply().status, 200);
    EXPECT_EQ(b.readReply().status, 200);
    // Room again: a and b wait between requests, and one of them makes way.
    kstest::HttpClient later(port);
    EXPECT_EQ(later.request("GET", "/ok").status, 200);
}

// Any local process can open connections without the token and keep them
// in a request; those all make way before any of the user's, those that
// asked without the token before those that have not asked yet, and the
// user's connections in a request (a handler running, a body arriving)
// never do.
TEST_F(TokenServer, ConnectionsWithoutTheTokenMakeWayFirst) {
    server.maxConnections = 7;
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
    kstest::HttpClient strangerWaiting(port);
    ASSERT_EQ(strangerWaiting.request("GET", "/ok").status, 200);
    kstest::HttpClient strangerHead(port);
    ASSERT_TRUE(strangerHead.sendRaw("GET /ok HTTP/1.1\r\nX-Slow: "));
    kstest::HttpClient strangerSilent(port);
    ASSERT_TRUE(kstest::eventually([&] { return serving() == 7 && allRead(); }));

    // Each newcomer is the user's once answered; it takes the place of the
    // next one in this order.
    struct Step {
        const char* name;
        kstest::HttpClient* closed;
    } steps[] = {
        {"a stranger between requests", &strangerWaiting},
        {"a stranger in a request", &strangerBusy},
        {"a head begun without the token", &strangerHead},
        {"a connection that sent nothing", &strangerSilent},
        {"the user's oldest between requests", &userWaiting},
    };
    std::vector<std::unique_ptr<kstest::HttpClient>> newcomers;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        newcomers.push_back(std::make_unique<kstest::HttpClient>(port));
        EXPECT_EQ(newcomers.back()->request("GET", "/ok", "", withToken()).status, 200);
        EXPECT_TRUE(step.closed->waitClosed(kstest::kWaitMs));
    }
    EXPECT_FALSE(closedNow(userBusy.fd()));
    EXPECT_FALSE(closedNow(userUploading.fd()));
    for (const auto& n : newcomers) EXPECT_FALSE(closedNow(n->fd()));
    ASSERT_TRUE(userUploading.sendRaw(upload.substr(upload.size() / 2)));
    EXPECT_EQ(userUploading.readReply().status, 200);
    letGo();
    EXPECT_EQ(userBusy.readReply().status, 200);
}

// A local process floods the server with connections that each ask for
// something without the token and stay open, and opens more. The user's
// new connection, which has not sent its request yet, outlasts them: a
// connection that has shown it lacks the token makes way before one that
// has not spoken.
TEST_F(TokenServer, UsersNewConnectionOutlastsATokenlessFlood) {
    server.maxConnections = 12;
    std::vector<std::unique_ptr<kstest::HttpClient>> flood;
    auto strangerAsks = [&] {
        flood.push_back(std::make_unique<kstest::HttpClient>(port));
        return flood.back()->request("GET", "/ok").status == 200;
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
    EXPECT_TRUE(flood[0]->waitClosed(kstest::kWaitMs));
    EXPECT_FALSE(closedNow(flood.back()->fd()));
}
