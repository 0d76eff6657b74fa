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
