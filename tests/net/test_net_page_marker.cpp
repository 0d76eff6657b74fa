// The page's marker: the reply to the page asked for with the session token
// sets a cookie that marks the page's later requests without the token (its
// scripts, styles and images), so that those are answered even while
// strangers hold their whole share of the connections. The marker opens
// nothing: no route, no WebSocket, no body. A flood that has learnt it
// (it reaches every port of 127.0.0.1) still leaves the user's API room.
#include <gtest/gtest.h>

#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "loopback.h"
#include "net.h"
#include "stranger_flood.h"
#include "ws_client.h"

#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace {

const std::string kToken = "7a1e7a1e7a1e7a1e7a1e7a1e7a1e7a1e7a1e7a1e7a1e7a1e";
const std::string kPage = "<!doctype html><html><body>page</body></html>";
constexpr int kCap = 32;

struct PageMarker : ::testing::Test, kstest::FloodPageServer {
    void SetUp() override {
        start(kToken, kCap);
        ASSERT_GT(port, 0);
    }
    // The cookie the page's reply sets, as "name=value"; "" without one.
    std::string marker() {
        const kstest::HttpReply page = kstest::httpGet(port, "/?token=" + kToken, {}, kstest::kWaitMs);
        const std::string set = page.header("set-cookie");
        return set.substr(0, set.find(';'));
    }
};

}  // namespace

TEST_F(PageMarker, ThePageSetsAMarkerThatIsNotTheTokenAndOpensNothing) {
    const kstest::HttpReply page = kstest::httpGet(port, "/?token=" + kToken, {}, kstest::kWaitMs);
    ASSERT_EQ(page.status, 200);
    const std::string set = page.header("set-cookie");
    const std::string prefix = "kestrova_page_" + std::to_string(port) + "=";
    ASSERT_EQ(set.compare(0, prefix.size(), prefix), 0) << set;
    const std::string value = set.substr(prefix.size(), set.find(';') - prefix.size());
    EXPECT_EQ(value.size(), 48u) << set;
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << set;
    EXPECT_NE(value, kToken);
    EXPECT_EQ(set.substr(set.find(';')), "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(page.header("cache-control"), "no-store");
    // One marker for the whole session; only a request with the token gets it.
    EXPECT_EQ(kstest::httpGet(port, "/", {{"X-Kestrova-Token", kToken}}).header("set-cookie"), set);
    EXPECT_EQ(kstest::httpGet(port, "/").header("set-cookie"), "");
    EXPECT_EQ(kstest::httpGet(port, "/?token=wrong").header("set-cookie"), "");
    EXPECT_EQ(kstest::httpGet(port, "/api/ping", {{"X-Kestrova-Token", kToken}}).header("set-cookie"), "");

    const std::string cookie = prefix + value;
    struct Case {
        const char* name;
        std::string request;
    } refused[] = {
        {"a route", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n"},
        {"a route, the marker as the token's cookie",
         "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kestrova_token=" + value + "\r\n\r\n"},
        {"a route, the marker as the token",
         "GET /api/ping?token=" + value + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"a body", "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                       "\r\nContent-Length: 2\r\n\r\nhi"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        kstest::HttpClient client(port);
        ASSERT_TRUE(client.sendRaw(c.request));
        const kstest::HttpReply reply = client.readReply(kstest::kWaitMs);
        EXPECT_EQ(reply.status, 401) << reply.body;
        EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"invalid or missing session token\"}");
    }
    kstest::WsClient ws;
    EXPECT_FALSE(ws.connect(port, "", {{"Cookie", cookie}}));
    EXPECT_EQ(ws.status(), 401);
}

namespace {

struct FloodCase {
    const char* name;
    bool carriesMarker;  // the flood has learnt the page's marker
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

struct PageMarkerUnderFlood : PageMarker, ::testing::WithParamInterface<FloodCase> {};

// A request past the strangers' share is turned away: the server closes its
// connection, after a 503 or, when the connection was closed to make room
// (refused ones go first), with no reply at all. Never answered, never held.
::testing::AssertionResult turnedAway(int port, const std::map<std::string, std::string>& headers) {
    kstest::HttpClient client(port);
    if (!client.connected()) return ::testing::AssertionFailure() << "could not connect";
    client.sendRaw(kstest::buildRequest("GET", "/big.js", "", headers));  // it may be closed already
    std::string got;
    if (!client.waitClosed(kstest::kCloseMs, &got))
        return ::testing::AssertionFailure() << "still open after " << got.size() << " bytes: " << got.substr(0, 200);
    if (!got.empty() && got.rfind("HTTP/1.1 503 ", 0) != 0)
        return ::testing::AssertionFailure() << "answered: " << got.substr(0, 200);
    return ::testing::AssertionSuccess();
}

}  // namespace

// Past the cap, each connection asks for the 4 MiB file and reads 4 KiB every
// 2 s: the strangers' share is held the whole time.
TEST_P(PageMarkerUnderFlood, ThePagesFilesAndTheUsersRequestsAreAnswered) {
    const std::string cookie = marker();
    EXPECT_FALSE(cookie.empty()) << "no marker";
    kstest::FloodOptions options;
    options.sockets = kCap + 8;
    options.request = "GET /big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      (GetParam().carriesMarker ? "Cookie: " + cookie + "\r\n" : std::string()) + "\r\n";
    options.ration = 4096;
    options.periodMs = 2000;
    options.lifetimeMs = 6 * kstest::kWaitMs;
    kstest::StrangerFlood flood(port, options);
    // Without the marker the flood holds the strangers' share; with it, a
    // little more, and no further.
    const int held = GetParam().carriesMarker ? kCap - kCap / 8 : server.strangerShare();
    ASSERT_TRUE(kstest::eventually([&] { return strangersAnswered() >= held && flood.reopened() > kCap; }))
        << strangersAnswered() << " answered, " << flood.reopened() << " reopened";
    EXPECT_LE(strangersAnswered(), held);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(kstest::httpGet(port, "/api/ping", {{"X-Kestrova-Token", kToken}}, kstest::kWaitMs).status, 200);
        const kstest::HttpReply page = kstest::httpGet(port, "/?token=" + kToken, {}, kstest::kWaitMs);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, kPage);
        if (GetParam().carriesMarker) continue;
        // The page's file, with its marker, arrives whole; a stranger's, or
        // one with a marker of another session, is turned away.
        const kstest::HttpReply file = kstest::httpGet(port, "/big.js", {{"Cookie", "a=b; " + cookie}}, kstest::kWaitMs);
        EXPECT_EQ(file.status, 200);
        EXPECT_TRUE(file.body == big) << file.body.size() << " bytes";
        EXPECT_TRUE(turnedAway(port, {}));
        std::string stale = cookie.empty() ? "x=0" : cookie;
        stale.back() = stale.back() == '0' ? '1' : '0';
        EXPECT_TRUE(turnedAway(port, {{"Cookie", stale}}));
    }
    EXPECT_LE(strangersAnswered(), held);
}

INSTANTIATE_TEST_SUITE_P(Floods, PageMarkerUnderFlood,
                         ::testing::Values(FloodCase{"Strangers", false}, FloodCase{"StrangersWithTheMarker", true}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });
