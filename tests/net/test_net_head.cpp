// HEAD through the application's real routes: the head that GET would get
// (status, Content-Type, Content-Length) and no body, so that a request
// pipelined after it reads its own reply.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "eventually.h"
#include "http_client.h"

#include <map>
#include <string>

namespace {

struct Case {
    const char* target;
    bool token;
    int status;
};

}  // namespace

TEST(NetHead, HeadGetsTheHeadOfGetAndNoBody) {
    kstest::AppFixture fx;
    fx.dir().write("web/index.html", "<!doctype html><p>home</p>");
    fx.dir().write("vendor/lib.js", std::string(100000, 'v'));  // beyond one send with its head
    const Case cases[] = {
        {"/", false, 200},
        {"/vendor/lib.js", false, 200},
        {"/vendor/missing.js", false, 404},
        {"/api/presence", true, 200},
        {"/api/presence", false, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.token ? " with the token" : " without the token"));
        std::map<std::string, std::string> headers;
        if (c.token) headers["X-Kestrova-Token"] = fx.token();
        const kstest::HttpReply get = kstest::httpRequest(fx.port(), "GET", c.target, "", headers, kstest::kWaitMs);
        ASSERT_EQ(get.status, c.status) << get.body;
        ASSERT_FALSE(get.body.empty());

        // HEAD, then a GET in the same packet.
        kstest::HttpClient client(fx.port());
        ASSERT_TRUE(client.sendRaw(kstest::buildRequest("HEAD", c.target, "", headers) +
                                   kstest::buildRequest("GET", c.target, "", headers)));
        const kstest::HttpReply head = client.readReply(kstest::kWaitMs, true);
        ASSERT_TRUE(head.ok);
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.header("content-type"), get.header("content-type"));
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
        EXPECT_EQ(head.header("connection"), "keep-alive");
        const kstest::HttpReply after = client.readReply(kstest::kWaitMs);
        EXPECT_EQ(after.statusLine.compare(0, 9, "HTTP/1.1 "), 0) << "the GET read: " << after.statusLine.substr(0, 40);
        EXPECT_EQ(after.status, get.status);
        EXPECT_EQ(after.body, get.body);
        // Nothing more comes on the connection: no body was sent late.
        EXPECT_EQ(client.pending(), "");
    }
}

namespace {

const char kUpgradeLines[] =
    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

struct Refusal {
    const char* name;
    std::string target;
    std::string headers;  // header lines, each with its CRLF
    std::string after;    // bytes after the head (a body, or chunks)
    bool upgrade;         // asks for a WebSocket as well
    int status;
    bool keeps;           // the connection stays open after the reply
};

std::string requestText(const std::string& method, const Refusal& r, bool withUpgrade) {
    return method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + r.headers +
           (withUpgrade ? kUpgradeLines : "") + "\r\n" + r.after;
}

}  // namespace

// A HEAD that is refused, or that asks for a WebSocket, gets the head GET
// would get and not one byte of body: where the connection ends, the head
// is all that came before the end; where it stays open, the reply to the
// GET pipelined behind it comes right after the head. Only GET upgrades.
TEST(NetHead, RefusalsAndUpgradesAnswerHeadWithoutABody) {
    kstest::AppFixture fx;
    fx.dir().write("web/index.html", "<!doctype html><p>home</p>");
    const std::string token = "X-Kestrova-Token: " + fx.token() + "\r\n";
    const std::string chunked = token + "Transfer-Encoding: chunked\r\n";
    const Refusal rows[] = {
        {"a huge Content-Length", "/", token + "Content-Length: 99999999999\r\n", "", false, 413, false},
        {"Content-Length 5x", "/", token + "Content-Length: 5x\r\n", "", false, 400, false},
        {"two different lengths", "/", token + "Content-Length: 1\r\nContent-Length: 2\r\n", "", false, 400, false},
        {"a transfer coding not supported", "/", token + "Transfer-Encoding: gzip\r\n", "", false, 501, false},
        {"both framings", "/", chunked + "Content-Length: 3\r\n", "", false, 400, false},
        {"a folded header line", "/", token + "X-A: 1\r\n folded\r\n", "", false, 400, false},
        {"a malformed chunk", "/", chunked, "zz\r\n", false, 400, false},
        {"a chunk past the body cap", "/", chunked, "4000001\r\n", false, 413, false},
        {"a body without the token", "/", "Content-Length: 5\r\n", "hello", false, 401, false},
        {"an upgrade with the token", "/ws?token=" + fx.token(), "", "", true, 404, true},
        {"an upgrade without the token", "/ws", "", "", true, 404, true},
        {"an upgrade to a route", "/api/presence?token=" + fx.token(), "", "", true, 200, true},
    };
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.name);
        // What GET would get (a GET that asks to upgrade is a WebSocket).
        kstest::HttpClient twin(fx.port());
        ASSERT_TRUE(twin.sendRaw(requestText("GET", r, false)));
        const kstest::HttpReply get = twin.readReply(kstest::kWaitMs);
        ASSERT_TRUE(get.ok);
        ASSERT_EQ(get.status, r.status) << get.body;
        ASSERT_FALSE(get.body.empty());

        kstest::HttpClient client(fx.port());
        ASSERT_TRUE(client.sendRaw(requestText("HEAD", r, r.upgrade) + kstest::buildRequest("GET", "/")));
        const kstest::HttpReply head = client.readReply(kstest::kWaitMs, true);
        ASSERT_TRUE(head.ok);
        EXPECT_EQ(head.status, r.status) << head.statusLine;
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
        EXPECT_EQ(head.header("connection"), r.keeps ? "keep-alive" : "close");
        if (r.keeps) {
            const kstest::HttpReply after = client.readReply(kstest::kWaitMs);
            EXPECT_EQ(after.statusLine.compare(0, 9, "HTTP/1.1 "), 0) << "read as the GET: " << after.statusLine.substr(0, 40);
            EXPECT_EQ(after.status, 200);
            EXPECT_EQ(after.body, "<!doctype html><p>home</p>");
            EXPECT_EQ(client.pending(), "");
        } else {
            std::string extra;
            EXPECT_TRUE(client.waitClosed(kstest::kWaitMs, &extra));
            EXPECT_EQ(extra, "") << "bytes after the head";
        }
    }
}
