// The local HTTP server: the request reader on bytes alone, then through real
// sockets: parsing, keep-alive and pipelining, limits, routes and the session
// token, stop, and the failure notes.
#include <gtest/gtest.h>

#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "json.h"
#include "loopback.h"
#include "net.h"
#include "net_http.h"
#include "net_io.h"
#include "proc.h"
#include "reply.h"
#include "util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <memory>
#include <stdexcept>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using kstest::HttpClient;
using kstest::HttpReply;

namespace {

// The session token the fixture gives the server. Requests to token routes show it in the
// X-Kestrova-Token header, the token query parameter or the kestrova_token cookie. TokenPlaces
// builds its wrong variants from it by dropping the first character or appending one.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Answers with what the server parsed.
bool echo(const ksnet::Request& req, ksnet::Response& res) {
    // Turns the parsed request back into JSON, so a test can check through a real socket what the
    // server made of it. params and headers are maps, so a repeated name shows only the one value
    // the server kept.
    ksjson::Json params = ksjson::Json::object(), headers = ksjson::Json::object();
    for (const auto& p : req.params) params.set(p.first, ksjson::Json(p.second));
    for (const auto& h : req.headers) headers.set(h.first, ksjson::Json(h.second));
    ksjson::Json out = ksjson::Json::object();
    out.set("method", ksjson::Json(req.method));
    out.set("path", ksjson::Json(req.path));
    out.set("query", ksjson::Json(req.query));
    out.set("params", params);
    out.set("headers", headers);
    // JSON numbers here are doubles. Tests therefore compare bodySize with values such as 40000 or
    // kMaxBodyBytes cast to double.
    out.set("bodySize", ksjson::Json(static_cast<double>(req.body.size())));
    // Bodies over 1024 bytes come back as an empty string. The 40000-byte and kMaxBodyBytes tests
    // therefore check bodySize and not body.
    out.set("body", ksjson::Json(req.body.size() <= 1024 ? req.body : std::string()));
    // Response::json defaults to status 200, as ErrorReplyEscapesAndStaysJson checks. Returning
    // true ends the request here; a handler returning false hands it on (see
    // HandlerPassingOnReachesShorterRouteThenStaticFiles).
    res = ksnet::Response::json(out.dump());
    return true;
}

// A short alias for kstest::parseJson, so the many body checks read as parse(r.body)[...].
ksjson::Json parse(const std::string& text) { return kstest::parseJson(text); }

// A server on a free port with the echo route and a static folder.
struct ServerFixture : ::testing::Test {
    // Holds web/index.html, the file that static requests and the empty-target request get back as
    // "<h1>home</h1>".
    kstest::TempDir dir;
    // Started in SetUp. Tests that need more routes call stop, add them and start again, which
    // gives a new port that they store back into port.
    ksnet::Server server;
    int port = 0;

    // The third route argument marks a route as needing the token: TokenPlaces shows /api/echo
    // refusing a request without it, while /echo serves one with a wrong token. start(0) returns
    // the port it listens on, and 0 when it cannot listen, as
    // StartOnBusyPortFailsAndStopIsRepeatable shows.
    void SetUp() override {
        dir.write("web/index.html", "<h1>home</h1>");
        server.staticRoot = dir.at("web");
        server.token = kToken;
        // Routes match by prefix, so /echo/1, /echo/next and /echo/a%2Fb+c all reach this handler.
        server.route("/echo", echo, false);
        server.route("/api/echo", echo, true);
        port = server.start(0);
        ASSERT_GT(port, 0);
    }
    // Query text carrying the token, for targets that add the "?" themselves.
    std::string tokenQuery() const { return "token=" + kToken; }
};

}  // namespace

// ---- messages ---------------------------------------------------------------

TEST(NetMessages, UrlDecode) {
    // Each case is raw text and its decoded form. '+' becomes a space and %XX with two hex digits
    // becomes that byte. A '%' without two hex digits after it stays as it is, so "%%41" gives
    // "%A" and "end%4" is unchanged.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"/a%2Fb+c", "/a/b c"},   {"%41%6a", "Aj"},   {"100%", "100%"}, {"end%4", "end%4"},
        {"%zz%g1", "%zz%g1"},     {"%%41", "%A"},     {"a%00b", std::string("a\0b", 3)},
        {"", ""},
    };
    // The "a%00b" case expects a three-byte string built with an explicit length, so the NUL byte
    // in the middle is compared and not cut off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ksnet::urlDecode(c.in), c.out);
    }
}

TEST(NetMessages, ErrorReplyEscapesAndStaysJson) {
    ksnet::Response r = ksnet::Response::error(409, "a\"b\\c\nd\te\x01");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"a\\\"b\\\\c d\\te\\u0001\"}");
    ksjson::Json j = parse(r.body);
    EXPECT_EQ(j["error"].asString(), "a\"b\\c d\te\x01");
    // "ok" must be a JSON boolean, not the string "false".
    EXPECT_EQ(j["ok"].type, ksjson::Json::Bool);

    // Response::json keeps the text it is given as the body, unchanged.
    ksnet::Response ok = ksnet::Response::json("{\"ok\":true}");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"ok\":true}");
}

TEST(NetMessages, MimeTypes) {
    // The extension's case does not matter (.MJS), and only the last extension counts (.js.map is
    // JSON). The two dot files differ: .gitignore is plain text while .bashrc falls back to
    // application/octet-stream, as does Makefile with no dot at all.
    struct Case {
        const char* path;
        const char* mime;
    } cases[] = {
        {"/w/app.js", "text/javascript; charset=utf-8"},
        {"/w/mod.MJS", "text/javascript; charset=utf-8"},
        {"/w/x.ts", "text/plain; charset=utf-8"},
        {"/w/data.json", "application/json; charset=utf-8"},
        {"/w/app.js.map", "application/json; charset=utf-8"},
        {"/w/app.wasm", "application/wasm"},
        {"/w/.gitignore", "text/plain; charset=utf-8"},
        {"/w/.bashrc", "application/octet-stream"},
        {"/w/Makefile", "application/octet-stream"},
        {"/w/index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ksnet::mimeTypeFor(c.path), c.mime);
    }
}

// ---- the request reader, without sockets ------------------------------------------

TEST(NetHttpParse, HeadsTable) {
    using Headers = std::map<std::string, std::string>;
    // Each case is a head without its blank line, whether parseHead accepts it, and the expected
    // method, path, query, version and header map. Header names are lower-cased, and a later line
    // with the same name replaces the earlier value, as the CONTENT-type case shows.
    struct Case {
        std::string head;  // without the blank line
        bool ok;
        std::string method, path, query, version;
        Headers headers;
    } cases[] = {
        {"GET /a HTTP/1.1", true, "GET", "/a", "", "HTTP/1.1", {}},
        // Blanks around the request line go, the words split at single spaces.
        {" \tPOST /x?q=1 HTTP/1.0 \r\nA: b", true, "POST", "/x", "q=1", "HTTP/1.0", {{"a", "b"}}},
        {"GET /a HTTP/1.1 extra", true, "GET", "/a", "", "HTTP/1.1", {}},
        {"GET /only", true, "GET", "/only", "", "", {}},
        {"GET  /x HTTP/1.1", true, "GET", "", "", "/x", {}},  // two spaces: an empty target
        {"GET ", false, "", "", "", "", {}},
        {"M T V\nLf-Only: yes\nX:\n:empty-name", true, "M", "T", "", "V",
         {{"lf-only", "yes"}, {"x", ""}, {"", "empty-name"}}},
        {"GET /%3F?a%3D=b%26 HTTP/1.1", true, "GET", "/?", "a%3D=b%26", "HTTP/1.1", {}},
        {"GET / HTTP/1.1\r\nContent-Type : text/a ; x\r\n  \r\nCONTENT-type: last", true, "GET", "/", "",
         "HTTP/1.1", {{"content-type", "last"}}},
        {"GET", false, "", "", "", "", {}},
        {"", false, "", "", "", "", {}},
        {"\r\nGET / HTTP/1.1", false, "", "", "", "", {}},
        {"GET\r\nHost: a b", false, "", "", "", "", {}},  // the space of a later line does not count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        ksnet::Request req;
        // Starting from "stale" makes an accepted head with no version word, such as "GET /only",
        // prove that parseHead clears version instead of leaving the old value.
        std::string version = "stale";
        ASSERT_EQ(ksnet::http::parseHead(c.head, req, version), c.ok);
        // For a refused head only the return value is compared.
        if (!c.ok) continue;
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.path, c.path);
        EXPECT_EQ(req.query, c.query);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(req.headers, c.headers);
    }
    ksnet::Request req;
    std::string version;
    // The raw query is split at '&' and then at the first '=', and each side is URL-decoded. So
    // "a%3D=b%26" gives the name "a=" and the value "b&", "c" gets an empty value, "=v" an empty
    // name, the empty piece between "&&" is dropped, and "d=x=y" keeps its second '=' in the
    // value.
    ASSERT_TRUE(ksnet::http::parseHead("GET /?a%3D=b%26&a=2&c&=v&&d=x=y HTTP/1.1", req, version));
    EXPECT_EQ(req.params, (Headers{{"a=", "b&"}, {"a", "2"}, {"c", ""}, {"", "v"}, {"d", "x=y"}}));
}

// A Content-Length is digits only; a list of the same number (a repeated
// header joins its values into one) is that number, anything else has no
// length. A value beyond 64 bits saturates: far past the body cap, never
// taken as a short body.
TEST(NetHttpParse, ContentLengthText) {
    // Each case is header text, whether it is accepted and the length it gives. The three
    // UINT64_MAX cases show saturation: 18446744073709551615 is the largest 64-bit value, and one
    // past it, or a list of 23-digit numbers, is clamped to it rather than wrapped.
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"12", true, 12},
        {"0", true, 0},
        {"007", true, 7},
        {"15, 15", true, 15},
        {"15,15 ,\t15", true, 15},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", true, UINT64_MAX},
        {"99999999999999999999999, 99999999999999999999999", true, UINT64_MAX},
        {"", false, 0},
        {" ", false, 0},
        {"12x", false, 0},
        {"15abc", false, 0},
        {"+5", false, 0},
        {"-0", false, 0},
        {"- 5", false, 0},
        {"0x10", false, 0},
        {"1 2", false, 0},
        {"\v12", false, 0},
        {"15, 16", false, 0},
        {"15,", false, 0},
        {",15", false, 0},
        {"15, 015", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 12345 is a value no case expects, so a success that left value untouched would show.
        // After a refusal the value is not compared.
        std::uint64_t value = 12345;
        EXPECT_EQ(ksnet::http::parseContentLength(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// Feeds bytes in pieces of `piece`, as a slow peer sends them, and reports
// each request read ("METHOD path body") and the step the reading ends on.
static std::vector<std::string> readRequests(const std::string& bytes, std::size_t piece) {
    using Step = ksnet::http::RequestReader::Step;
    // seen gets one entry per request read ("METHOD path body") and a last entry naming the step
    // the stream stopped on.
    std::vector<std::string> seen;
    // One reader serves the whole stream, as on a connection. It keeps its state between calls,
    // and each finished request leaves the buffer, which is why buffer.empty() tells an idle
    // stream from a partial head.
    ksnet::http::RequestReader reader;
    std::string buffer;
    std::size_t fed = 0;
    for (;;) {
        ksnet::Request req;
        std::string version;
        // A fresh Request and version each round, so a field left over from the previous request
        // cannot pass as parsed.
        Step step = reader.next(buffer, req, version);
        // The reader is asked before any byte is fed, so "nothing" ends at once as idle. With
        // pieces of 1, 3 or 7 bytes this branch runs many times per request. That checks that the
        // state carried between calls gives the same result as one whole read.
        if ((step == Step::NeedHead || step == Step::NeedBody) && fed < bytes.size()) {
            std::size_t n = std::min(piece, bytes.size() - fed);
            buffer.append(bytes, fed, n);
            fed += n;
            continue;
        }
        switch (step) {
        // Ready goes on without feeding more, since the buffer may already hold the next pipelined
        // request.
        case Step::Ready: seen.push_back(req.method + " " + req.path + " " + req.body); continue;
        case Step::NeedHead: seen.push_back(buffer.empty() ? "idle" : "partial head"); break;
        case Step::NeedBody:
            // need() is the total the buffer must reach, head plus body. "POST /
            // HTTP/1.1\r\nContent-Length: 5\r\n\r\n" is 38 bytes, so a 5-byte body gives "body to
            // 43", however many body bytes have already come.
            seen.push_back(reader.chunked() ? "more chunks" : "body to " + std::to_string(reader.need()));
            break;
        // A non-empty buffer after an upgrade shows as "leftover". "upgrade drops what follows"
        // expects none, even with frame bytes sent behind the head.
        case Step::Upgrade: seen.push_back("upgrade " + req.path + (buffer.empty() ? "" : " leftover")); break;
        case Step::HeadTooLarge: seen.push_back("head too large"); break;
        case Step::BadRequestLine: seen.push_back("bad request line"); break;
        case Step::BodyTooLarge: seen.push_back("body too large"); break;
        case Step::BadChunk: seen.push_back("bad chunk"); break;
        case Step::BothLengths: seen.push_back("both lengths"); break;
        case Step::UnknownCoding: seen.push_back("unknown coding"); break;
        case Step::BadFieldLine: seen.push_back("bad field line"); break;
        case Step::BadLength: seen.push_back("bad length"); break;
        case Step::CodingInOldVersion: seen.push_back("coding in HTTP/1.0"); break;
        }
        // Every other step ends the trace, and so do NeedHead and NeedBody once all bytes have
        // been fed.
        return seen;
    }
}

TEST(NetHttpParse, ReaderStepsWhateverThePieces) {
    using V = std::vector<std::string>;
    // Ten bytes longer than ksnet::kRecvChunk, so "large body handed over" reads a body longer
    // than that constant.
    const std::string big(ksnet::kRecvChunk + 10, 'b');
    // A head of exactly kMaxHeadBytes before its blank line.
    std::string atLimit = "GET /a HTTP/1.1\r\nX: ";
    // atLimit is the request line plus an "X: " header, padded with 'h' to exactly kMaxHeadBytes
    // bytes. Adding "\r\n\r\n" gives a head at the limit; adding "x" before it gives a head one
    // byte past.
    atLimit += std::string(ksnet::kMaxHeadBytes - atLimit.size(), 'h');
    // For "largest body announced", the head "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n"
    // is 45 bytes, so the reader waits for 45 + kMaxBodyBytes, while 67108865 is refused at once.
    // The chunked cases reach the same cap: 0x4000000 is 67108864, so 1 + 0x4000000 is one byte
    // past it.
    struct Case {
        const char* name;
        std::string bytes;
        V steps;
    } cases[] = {
        {"nothing", "", {"idle"}},
        {"pipelined", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\n",
         {"POST /a xyz", "GET /b ", "idle"}},
        {"large body handed over", "PUT /c HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         {"PUT /c " + big, "idle"}},
        {"head unfinished", "GET /a HTTP/1.1\r\nHost: x\r\n\r", {"partial head"}},
        {"body unfinished", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", {"body to 43"}},
        {"upgrade drops what follows", "GET /ws HTTP/1.1\r\nUpgrade: WebSocket\r\n\r\n\x81\x80garbage",
         {"upgrade /ws"}},
        {"upgrade after a request", "GET /a HTTP/1.1\r\n\r\nGET /ws HTTP/1.1\r\nupgrade: websocket\r\n\r\n",
         {"GET /a ", "upgrade /ws"}},
        {"only GET upgrades", "HEAD /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\nPOST /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
         {"HEAD /ws ", "POST /ws ", "idle"}},
        {"bad request line", "GET\r\n\r\nGET / HTTP/1.1\r\n\r\n", {"bad request line"}},
        {"body too large", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", {"body too large"}},
        {"largest body announced", "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n",
         {"body to " + std::to_string(45 + ksnet::kMaxBodyBytes)}},
        {"chunked then pipelined",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n"
         "0\r\nT: 1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
         {"POST /a abc0123456789", "GET /b ", "idle"}},
        {"chunked unfinished", "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nab", {"more chunks"}},
        {"chunk without its line end", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n",
         {"bad chunk"}},
        {"chunks past the cap", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n4000000\r\n",
         {"body too large"}},
        {"gzip", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", {"unknown coding"}},
        {"both lengths", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", {"both lengths"}},
        {"blank before a colon", "GET /a HTTP/1.1\r\nHost : x\r\n\r\nGET /b HTTP/1.1\r\n\r\n", {"bad field line"}},
        {"folded line", "GET /a HTTP/1.1\r\nA: 1\r\n  2\r\n\r\n", {"bad field line"}},
        {"blank inside a name", "GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n", {"bad field line"}},
        {"head at the limit", atLimit + "\r\n\r\n", {"GET /a ", "idle"}},
        {"head one byte past the limit", atLimit + "x\r\n\r\n", {"head too large"}},
        {"folded upgrade", "GET /ws HTTP/1.1\r\nUpgrade: x\r\n websocket\r\n\r\n", {"bad field line"}},
        {"two lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", {"bad length"}},
        {"one length twice", "POST /a HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab",
         {"POST /a ab", "idle"}},
        {"HTTP/1.0 chunked", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {"coding in HTTP/1.0"}},
        {"chunked twice", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         {"unknown coding"}},
    };
    for (const auto& c : cases) {
        // Each case runs four ways. The first is one piece holding everything (size + 1 is never
        // reached). The others use pieces of 1, 3 and 7 bytes, which split heads, chunk size lines
        // and line ends at many different points. All must give the same steps.
        for (std::size_t piece : {c.bytes.size() + 1, std::size_t(1), std::size_t(3), std::size_t(7)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(readRequests(c.bytes, piece), c.steps);
        }
    }
}

TEST(NetHttpParse, HeadLimitIsOnBytesWithoutTheBlankLine) {
    using ksnet::http::HeadScan;
    // Exactly kMaxHeadBytes bytes with no line end are still Incomplete, and one more byte makes
    // them TooLarge. So the limit counts the bytes before the blank line and allows equality.
    std::string at(ksnet::kMaxHeadBytes, 'a');
    EXPECT_EQ(ksnet::http::scanHead(at, 0).state, HeadScan::Incomplete);
    EXPECT_EQ(ksnet::http::scanHead(at + "a", 0).state, HeadScan::TooLarge);
    // end is the offset where the terminating "\r\n\r\n" starts, so "more" after it is not part of
    // the head. For "GET / HTTP/1.1\r\n\r\n" that is 14, the length of the request line.
    HeadScan found = ksnet::http::scanHead(at + "\r\n\r\nmore", 0);
    EXPECT_EQ(found.state, HeadScan::Complete);
    EXPECT_EQ(found.end, ksnet::kMaxHeadBytes);
    // Past the limit, the head is too large whether its end has arrived or not.
    EXPECT_EQ(ksnet::http::scanHead(at + "a\r\n\r\n", 0).state, HeadScan::TooLarge);
    // A head at the limit whose blank line has only begun may still end in time.
    for (const char* begun : {"\r", "\r\n", "\r\n\r"}) {
        SCOPED_TRACE(std::string(begun).size());
        EXPECT_EQ(ksnet::http::scanHead(at + begun, 0).state, HeadScan::Incomplete);
    }
    // The search resumes where a blank line split across reads may begin.
    HeadScan part = ksnet::http::scanHead("GET / HTTP/1.1\r\n\r", 0);
    EXPECT_EQ(part.state, HeadScan::Incomplete);
    EXPECT_EQ(ksnet::http::scanHead("GET / HTTP/1.1\r\n\r\n", part.resume).end, 14u);
}

// ---- the failure notes ----------------------------------------------------------

TEST(NetFailures, OneLinePerFailure) {
    // failureLine writes "kestrova net: ", then the what, then ": " and the detail, ending with
    // one newline. Each control byte in the detail becomes a space, so "thing\r\x7f" ends as
    // "thing" and two spaces.
    EXPECT_EQ(ksnet::failureLine("handler failed", "GET /x: bad\nthing\r\x7f", 0),
              "kestrova net: handler failed: GET /x: bad thing  \n");
    // With an empty detail and a nonzero errno, the system message for that errno takes the
    // detail's place.
    EXPECT_EQ(ksnet::failureLine("accept", "", EMFILE), "kestrova net: accept: Too many open files\n");
    EXPECT_EQ(ksnet::failureLine("reply not sent", "", EPIPE), "kestrova net: reply not sent: Broken pipe\n");
}

// Run only as the child of PrintedOnlyWhenAsked: a handler throws.
TEST(NetFailures, ChildServesAThrowingHandler) {
    // Only PrintedOnlyWhenAsked sets this variable, for its child, so in an ordinary run this test
    // is skipped.
    if (!std::getenv("KS_NET_FAILURE_CHILD")) GTEST_SKIP() << "runs as a child of PrintedOnlyWhenAsked";
    ksnet::Server server;
    server.route("/boom", [](const ksnet::Request&, ksnet::Response&) -> bool {
        throw std::runtime_error("handler bug");
    }, false);
    int port = server.start(0);
    ASSERT_GT(port, 0);
    // The reply to the throwing handler is a 500 with a fixed message. The exception text is not
    // in it, and goes only to the failure note on stderr when notes are asked for.
    HttpReply r = kstest::httpGet(port, "/boom");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"internal server error\"}");
    server.stop();
}

TEST(NetFailures, PrintedOnlyWhenAsked) {
    char exe[4096];
    // readlink adds no terminating NUL, so one byte of the buffer is kept free and n is used to
    // place it.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    const std::string line = "kestrova net: handler failed: GET /boom: handler bug\n";
    // Only "1" turns the notes on. "0" and the empty value must leave stderr with no "kestrova
    // net:" line, while "1" must give exactly the one line for the throwing handler.
    for (const char* value : {"1", "0", ""}) {
        SCOPED_TRACE(std::string(ksnet::kDebugNetEnv) + "=" + value);
        ksproc::Options options;
        // The child is this same test binary run with a filter. The server and its handler
        // therefore run in a separate process whose stderr is captured whole.
        options.env = {{"KS_NET_FAILURE_CHILD", "1"}, {ksnet::kDebugNetEnv, value}};
        ksproc::Result res =
            ksproc::run(ksproc::quote(exe) + " --gtest_filter=NetFailures.ChildServesAThrowingHandler", options);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.exitCode, 0) << res.out;
        // A skipped child would also exit 0. The summary line shows the child's test really ran
        // and passed.
        EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
        if (std::string(value) == "1") {
            // Exact equality also shows the note is a single line, with nothing else written to
            // stderr.
            EXPECT_EQ(res.err, line);
        } else {
            EXPECT_EQ(res.err.find("kestrova net:"), std::string::npos) << res.err;
        }
    }
}

// ---- parsing and connections -----------------------------------------------------

TEST_F(ServerFixture, ParsesTargetQueryAndHeaders) {
    // The request mixes forms the reader must handle. It has x twice (the later "2" is kept), an
    // empty pair between "&&" and "y" with no value. It also has a line without a colon, and "x-a"
    // repeated with other case and padding, where the later, trimmed value wins.
    HttpClient c(port);
    ASSERT_TRUE(c.sendRaw("GET /echo/a%2Fb+c?x=1&x=2&&y HTTP/1.1\r\nX-A: 1\r\nno colon here\r\n"
                          "x-a:   2  \r\nHost: localhost\r\n\r\n"));
    HttpReply r = c.readReply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("connection"), "keep-alive");
    ksjson::Json j = parse(r.body);
    // The path is URL-decoded, '%2F' and '+' included, while query keeps its raw text.
    EXPECT_EQ(j["path"].asString(), "/echo/a/b c");
    EXPECT_EQ(j["query"].asString(), "x=1&x=2&&y");
    EXPECT_EQ(j["params"].dump(), "{\"x\":\"2\",\"y\":\"\"}");
    EXPECT_EQ(j["headers"]["x-a"].asString(), "2");
    EXPECT_EQ(j["headers"].size(), 2u);  // x-a and host; the line without ':' is skipped
    EXPECT_EQ(j["method"].asString(), "GET");
}

TEST_F(ServerFixture, KeepAliveRules) {
    // HTTP/1.1 keeps the connection unless "Connection: close" is given, in any letter case.
    // HTTP/1.0, or no version word at all, closes it unless "Connection: keep-alive" is given. A
    // version word that is no known version acts like HTTP/1.0.
    struct Case {
        const char* request;
        bool kept;
    } cases[] = {
        {"GET /echo HTTP/1.1\r\n\r\n", true},
        {"GET /echo HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"GET /echo\r\n\r\n", false},
        // Two spaces: empty target, "/echo" taken as the version.
        {"GET  /echo HTTP/1.1\r\n\r\n", false},
        {"GET  /echo HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        HttpClient client(port);
        ASSERT_TRUE(client.sendRaw(c.request));
        HttpReply r = client.readReply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.header("connection"), c.kept ? "keep-alive" : "close");
        // A kept connection must serve a second request; a closed one must be shut by the server,
        // which waitClosed checks.
        if (c.kept) {
            HttpReply again = client.request("GET", "/echo");
            EXPECT_TRUE(again.ok);
            EXPECT_EQ(again.status, 200);
        } else {
            EXPECT_TRUE(client.waitClosed());
        }
    }
}

TEST_F(ServerFixture, EmptyTargetServesIndex) {
    HttpClient c(port);
    // The two spaces give an empty target, which is served as the static index.
    ASSERT_TRUE(c.sendRaw("GET  /x HTTP/1.1\r\n\r\n"));
    HttpReply r = c.readReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<h1>home</h1>");
}

TEST_F(ServerFixture, PipelinedRequestsAnsweredInOrder) {
    HttpClient c(port);
    // The POSTs carry the token because a body is read only from a request that shows it
    // (BodyReadOnlyWithTheToken). The GETs have no body and need none.
    const std::map<std::string, std::string> token = {{"X-Kestrova-Token", kToken}};
    std::string batch = kstest::buildRequest("POST", "/echo/1", "first body", token) +
                        kstest::buildRequest("GET", "/echo/2") +
                        kstest::buildRequest("POST", "/echo/3", std::string(40000, 'z'), token) +
                        kstest::buildRequest("GET", "/index.html");
    ASSERT_TRUE(c.sendRaw(batch));
    // Replies are read in sending order. Each readReply must stop exactly at its reply's end, or
    // every later reply would be read from the wrong offset.
    HttpReply r1 = c.readReply(), r2 = c.readReply(), r3 = c.readReply(), r4 = c.readReply();
    ASSERT_TRUE(r1.ok && r2.ok && r3.ok && r4.ok);
    EXPECT_EQ(parse(r1.body)["path"].asString(), "/echo/1");
    EXPECT_EQ(parse(r1.body)["body"].asString(), "first body");
    EXPECT_EQ(parse(r2.body)["path"].asString(), "/echo/2");
    EXPECT_EQ(parse(r2.body)["bodySize"].number, 0);
    // 40000 bytes is over echo's 1024-byte limit, so r3 is checked by bodySize only.
    EXPECT_EQ(parse(r3.body)["bodySize"].number, 40000);
    EXPECT_EQ(r4.body, "<h1>home</h1>");
    // The connection is still there for more.
    EXPECT_EQ(c.request("GET", "/echo/5").status, 200);
}

TEST_F(ServerFixture, BodyArrivingInPieces) {
    HttpClient c(port);
    ASSERT_TRUE(c.sendRaw("POST /echo HTTP/1.1\r\nX-Kestrova-Token: " + kToken + "\r\nContent-Length: 10\r\n\r\n01234"));
    // The pause lets the first five body bytes arrive as a read of their own, so the server holds
    // a partial body and joins the rest to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.sendRaw("56789"));
    HttpReply r = c.readReply();
    EXPECT_EQ(parse(r.body)["body"].asString(), "0123456789");
}

// A body of unknown length comes in chunks: the server decodes them (sizes
// in hex, extensions and trailers skipped) under the same cap as a
// Content-Length body, and what follows the last chunk is the next request.
TEST_F(ServerFixture, ChunkedBodiesAreDecoded) {
    // The head carries the token, without which any body is refused at its head.
    const std::string head = "POST /api/echo HTTP/1.1\r\nX-Kestrova-Token: " + kToken +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string chunks;
        std::string body;  // decoded, when accepted
        // For a refused case, status is 400 or 413 and error is the message expected in the body.
        // The 400 cases cover size lines with more than 16 hex digits or beyond 64 bits, an empty,
        // signed or non-hex size, data not followed by CRLF, and a size line ended by a bare LF.
        // 0x4000001 is one past kMaxBodyBytes and gives 413.
        int status;        // 200, or the refusal (the connection then ends)
        std::string error;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", 200, ""},
        {"hex in both cases", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij", 200, ""},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc", 200, ""},
        {"extensions", "5;name=value\r\nhello\r\n3 ; q=\"a;b\"\r\nabc\r\n0;last\r\n\r\n", "helloabc", 200, ""},
        {"trailers", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "hello", 200, ""},
        {"size 0 only", "0\r\n\r\n", "", 200, ""},
        {"crlf inside the data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", 200, ""},
        {"size beyond 64 bits", "10000000000000000\r\n", "", 400, "malformed chunked body"},
        {"size of 17 hex digits", "FFFFFFFFFFFFFFFFF\r\nx", "", 400, "malformed chunked body"},
        {"no size", "\r\nhello\r\n0\r\n\r\n", "", 400, "malformed chunked body"},
        {"negative size", "-5\r\nhello\r\n0\r\n\r\n", "", 400, "malformed chunked body"},
        {"size not hex", "g\r\nhello\r\n0\r\n\r\n", "", 400, "malformed chunked body"},
        {"data without its line end", "5\r\nhelloX0\r\n\r\n", "", 400, "malformed chunked body"},
        {"size line ended by a bare LF", "5\nhello\r\n0\r\n\r\n", "", 400, "malformed chunked body"},
        {"one chunk over the cap", "4000001\r\nx", "", 413, "request body too large"},
        {"chunks together over the cap", "1\r\nx\r\n4000000\r\n", "", 413, "request body too large"},
    };
    // Every case runs twice. First the whole request, with the next one behind it, goes in a
    // single send; then the chunk bytes trickle in one at a time.
    for (bool byteByByte : {false, true}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (byteByByte ? ", byte by byte" : ""));
            HttpClient c(port);
            // A request behind the chunked one: never taken from its body.
            const std::string after = "GET /echo/next HTTP/1.1\r\n\r\n";
            if (byteByByte) {
                ASSERT_TRUE(c.sendRaw(head));
                bool answered = false;
                for (char b : k.chunks) {
                    pollfd p{c.fd(), POLLIN, 0};
                    // poll with a zero timeout only asks whether a reply is already readable. Once
                    // one is, the server has refused, and no more bytes are sent into a connection
                    // that is closing.
                    answered = ::poll(&p, 1, 0) != 0;  // refused already
                    if (answered || !c.sendRaw(std::string(1, b))) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing, so each byte is its own read
                }
                // The request behind is sent only when no refusal came first. In the whole-send
                // case it is sent in every case, and must go unanswered after a refusal.
                if (!answered) c.sendRaw(after);
            } else {
                ASSERT_TRUE(c.sendRaw(head + k.chunks + after));
            }
            HttpReply r = c.readReply();
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.status, k.status);
            if (k.status != 200) {
                EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"" + k.error + "\"}");
                EXPECT_EQ(r.header("connection"), "close");
                std::string extra;
                // waitClosed gathers into extra whatever arrives before the close. Empty means
                // nothing after the refusal was answered, not even the queued GET.
                EXPECT_TRUE(c.waitClosed(kstest::kCloseMs, &extra));
                EXPECT_EQ(extra, "");
                continue;
            }
            EXPECT_EQ(parse(r.body)["body"].asString(), k.body);
            EXPECT_EQ(parse(r.body)["bodySize"].number, static_cast<double>(k.body.size()));
            // The queued GET must be answered next, so the reader stopped right after the last
            // chunk and its trailers. The final request shows the connection is still usable.
            HttpReply next = c.readReply();
            ASSERT_TRUE(next.ok);
            EXPECT_EQ(parse(next.body)["path"].asString(), "/echo/next");
            EXPECT_EQ(c.request("GET", "/echo/last").status, 200);
        }
    }
}

// Only chunked is decoded; another coding, or a length given both ways,
// has no body boundary the server can trust: refused, connection closed.
// Without the token a chunked body is refused at its head like any other.
TEST_F(ServerFixture, OtherBodyFramingsRefused) {
    const std::string tokenLine = "X-Kestrova-Token: " + kToken + "\r\n";
    // Each case is a full raw request and its refusal. "gzip then chunked" shows that any coding
    // other than chunked alone gets 501. The no-token cases get 401 whether the body is awaited,
    // sent whole or of size 0.
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string error;
    } cases[] = {
        {"gzip", "POST /api/echo HTTP/1.1\r\n" + tokenLine + "Transfer-Encoding: gzip\r\n\r\nxyz", 501,
         "transfer coding not supported"},
        {"gzip then chunked", "POST /api/echo HTTP/1.1\r\n" + tokenLine + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         501, "transfer coding not supported"},
        {"both lengths",
         "POST /api/echo HTTP/1.1\r\n" + tokenLine + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "both Content-Length and Transfer-Encoding given"},
        {"no token, body awaited", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
         "invalid or missing session token"},
        {"no token, body with the head",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /echo/next HTTP/1.1\r\n\r\n", 401,
         "invalid or missing session token"},
        {"no token, size 0 body", "POST /index.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 401,
         "invalid or missing session token"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port);
        ASSERT_TRUE(c.sendRaw(k.request));
        HttpReply r = c.readReply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"" + k.error + "\"}");
        EXPECT_EQ(r.header("connection"), "close");
        std::string extra;
        EXPECT_TRUE(c.waitClosed(kstest::kCloseMs, &extra));
        EXPECT_EQ(extra, "");
    }
}

// Framing read as RFC 9112 reads it. Where two readers of the same bytes
// could find different bodies, the request is refused with 400 and the
// connection closed: nothing after it is read, so the pipelined request
// behind it is never answered.
TEST_F(ServerFixture, AmbiguousFramingRefusedAndClosed) {
    // head has the token and no blank line; each case adds its framing lines. next is a GET
    // appended to every request.
    const std::string head = "POST /api/echo HTTP/1.1\r\nX-Kestrova-Token: " + kToken + "\r\n";
    const std::string next = "GET /echo/next HTTP/1.1\r\n\r\n";
    const std::string badLine = "malformed header line", badLength = "malformed Content-Length";
    // error is empty for a request that must be served. body is then what the handler must have
    // seen.
    struct Case {
        const char* name;
        std::string request;
        std::string error;  // "" when it is served
        std::string body;   // as the handler saw it, when served
    } cases[] = {
        {"blank before the colon of Transfer-Encoding",
         head + "Transfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", badLine, ""},
        {"blank before the colon of Content-Length", head + "Content-Length : 3\r\n\r\nabc", badLine, ""},
        {"tab before the colon", head + "Content-Length\t: 3\r\n\r\nabc", badLine, ""},
        {"folded line", head + "X-A: 1\r\n Content-Length: 3\r\n\r\nabc", badLine, ""},
        {"folded with a tab", head + "X-A: 1\r\n\tmore\r\nContent-Length: 3\r\n\r\nabc", badLine, ""},
        {"blank line start right after the request line",
         "POST /api/echo HTTP/1.1\r\n Content-Length: 3\r\nX-Kestrova-Token: " + kToken + "\r\n\r\nabc", badLine, ""},
        {"a blank inside a name", head + "Bad Name: x\r\nContent-Length: 3\r\n\r\nabc", badLine, ""},
        {"a name that is not a token", head + "X(A): x\r\nContent-Length: 3\r\n\r\nabc", badLine, ""},
        {"an empty name", head + ": x\r\nContent-Length: 3\r\n\r\nabc", badLine, ""},
        {"two differing lengths", head + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", badLength, ""},
        {"differing lengths in one list", head + "Content-Length: 3, 5\r\n\r\nabcde", badLength, ""},
        {"digits then letters", head + "Content-Length: 15abc\r\n\r\n123456789012345", badLength, ""},
        {"plus sign", head + "Content-Length: +15\r\n\r\n123456789012345", badLength, ""},
        {"minus sign", head + "Content-Length: -1\r\n\r\n", badLength, ""},
        {"hexadecimal", head + "Content-Length: 0x3\r\n\r\nabc", badLength, ""},
        {"no digits", head + "Content-Length: abc\r\n\r\n", badLength, ""},
        {"empty", head + "Content-Length:\r\n\r\n", badLength, ""},
        {"blank inside", head + "Content-Length: 1 5\r\n\r\n123456789012345", badLength, ""},
        {"empty list member", head + "Content-Length: 3,\r\n\r\nabc", badLength, ""},
        {"HTTP/1.0 keep-alive chunked",
         "POST /api/echo HTTP/1.0\r\nConnection: keep-alive\r\nX-Kestrova-Token: " + kToken +
             "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "Transfer-Encoding in an HTTP/1.0 request", ""},
        // What the standard lets a server take as one length.
        {"the same length twice", head + "Content-Length: 15, 15\r\n\r\n123456789012345", "", "123456789012345"},
        {"the same length on two lines", head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "", "abc"},
        {"blanks around the value", head + "Content-Length: \t 3 \r\n\r\nabc", "", "abc"},
        {"every token byte in a name", head + "!#$%&'*+-.^_`|~09aZ: x\r\nContent-Length: 3\r\n\r\nabc", "", "abc"},
        {"leading zeros", head + "Content-Length: 003\r\n\r\nabc", "", "abc"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port);
        // Served cases must answer next after their own reply. Refused cases must close without
        // reaching it.
        ASSERT_TRUE(c.sendRaw(k.request + next));
        HttpReply r = c.readReply();
        ASSERT_TRUE(r.ok);
        if (k.error.empty()) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(parse(r.body)["body"].asString(), k.body);
            // next answered as a separate request shows the body ended exactly where the framing
            // said, so none of its bytes were read as the next request.
            EXPECT_EQ(parse(c.readReply().body)["path"].asString(), "/echo/next");
            continue;
        }
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"" + k.error + "\"}");
        EXPECT_EQ(r.header("connection"), "close");
        std::string extra;
        EXPECT_TRUE(c.waitClosed(kstest::kCloseMs, &extra));
        EXPECT_EQ(extra, "");
    }
}

// "Expect: 100-continue": the client waits for a go-ahead before sending
// the body. It comes when the body will be read; a request that will be
// refused gets its final answer at once, and its body is never awaited.
TEST_F(ServerFixture, ExpectContinueAnsweredBeforeTheBody) {
    // Shared by the cases that must get a 100 first and by the two that need a body the server
    // will read.
    const std::string tokenLine = "X-Kestrova-Token: " + kToken + "\r\n";
    struct Case {
        // chunked marks a body sent as chunks, whose decoded form "abc" differs from the bytes
        // sent.
        const char* name;
        std::string head;  // blank line included, no body
        std::string body;  // sent once the go-ahead came
        int final;         // the final status; 0: a 100 comes first
        bool chunked;
    } cases[] = {
        {"length", "POST /api/echo HTTP/1.1\r\n" + tokenLine + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n",
         "hello", 0, false},
        {"case of the value", "PUT /api/echo HTTP/1.1\r\n" + tokenLine + "Content-Length: 2\r\nexpect: 100-Continue\r\n\r\n",
         "hi", 0, false},
        {"chunks", "POST /api/echo HTTP/1.1\r\n" + tokenLine + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\n", 0, true},
        {"no token", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "", 401, false},
        {"body too large", "POST /api/echo HTTP/1.1\r\n" + tokenLine +
                               "Content-Length: 67108865\r\nExpect: 100-continue\r\n\r\n", "", 413, false},
        {"bad framing", "POST /api/echo HTTP/1.1\r\n" + tokenLine +
                            "Content-Length: 5x\r\nExpect: 100-continue\r\n\r\n", "", 400, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port);
        ASSERT_TRUE(c.sendRaw(k.head));
        // The body is held back, so a reply must come from the head alone within kWaitMs.
        HttpReply first = c.readReply(kstest::kWaitMs);
        ASSERT_TRUE(first.ok) << "no answer before the body";
        // Heads that will be refused get their final status instead of 100, and the connection
        // closes. These are the head with no token (401), the one announcing one byte past
        // kMaxBodyBytes (413) and the one with the length "5x" (400).
        if (k.final != 0) {
            EXPECT_EQ(first.status, k.final);
            EXPECT_TRUE(c.waitClosed());
            continue;
        }
        // The interim reply is a bare status line and a blank line, with no headers.
        EXPECT_EQ(first.head, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(c.sendRaw(k.body));
        HttpReply r = c.readReply();
        EXPECT_EQ(r.status, 200);
        // For the chunked case the handler sees the decoded "abc", not the chunk text sent.
        EXPECT_EQ(parse(r.body)["body"].asString(), k.chunked ? "abc" : k.body);
        // One go-ahead per request: the next one on the connection has its own.
        ASSERT_TRUE(c.sendRaw(k.head));
        // A second head with the same expectation must get its own 100 on the kept connection
        // before its body is sent.
        EXPECT_EQ(c.readReply(kstest::kWaitMs).head, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(c.sendRaw(k.body));
        EXPECT_EQ(c.readReply().status, 200);
    }
    // A body sent along with the head needs no go-ahead: the answer is the
    // final one.
    HttpClient c(port);
    // The body already follows the head, so the first reply is the final 200.
    ASSERT_TRUE(c.sendRaw("POST /api/echo HTTP/1.1\r\n" + tokenLine +
                          "Content-Length: 3\r\nExpect: 100-continue\r\n\r\nabc"));
    HttpReply r = c.readReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parse(r.body)["body"].asString(), "abc");
}

TEST_F(ServerFixture, ContentLengthValues) {
    // The 413 reply has this exact head. Its Content-Length of 45 is the length of
    // {"ok":false,"error":"request body too large"}, and its Content-Type has no charset, unlike
    // that of Response::error.
    const std::string fixed413 = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 45\r\n"
                                 "Content-Type: application/json\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* value;
        int status;
    } cases[] = {
        {"0", 200}, {"abc", 400}, {"", 400}, {"  +0", 400}, {"-1", 400}, {"67108865", 413},
        {"99999999999999999999999", 413},  // beyond 64 bits: never an empty body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HttpClient client(port);
        // No token is sent. A zero length needs none, and the 400 and 413 cases show that framing
        // and size are judged before the token rule.
        ASSERT_TRUE(client.sendRaw(std::string("POST /echo HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\n"));
        HttpReply r = client.readReply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        // The 400 cases fall through to waitClosed as well. Only the 200 case skips it, since its
        // connection stays open.
        if (c.status == 413) {
            EXPECT_EQ(r.head, fixed413);
            EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"request body too large\"}");
        } else if (c.status == 200) {
            EXPECT_EQ(parse(r.body)["bodySize"].number, 0);
            continue;
        }
        EXPECT_TRUE(client.waitClosed());
    }
}

// Resident memory of this process, in bytes.
static std::uint64_t residentBytes() {
    // /proc/self/statm gives sizes in pages, the total first and the resident count second. The
    // resident count times the page size gives bytes, and 0 when the file cannot be read or
    // parsed.
    std::uint64_t pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%llu %llu", reinterpret_cast<unsigned long long*>(&pages),
                        reinterpret_cast<unsigned long long*>(&resident)) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A Content-Length is only a promise: memory follows the bytes that come,
// so clients announcing 64 MiB and sending nothing cost next to nothing.
TEST_F(ServerFixture, AnnouncedBodyCommitsNoMemoryBeforeItArrives) {
    // Each client announces kMaxBodyBytes (67108864) but sends a single body byte.
    const int kClients = 16;  // 1 GiB if each announced body were allocated at once
    std::uint64_t before = residentBytes();
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<HttpClient>(port));
        ASSERT_TRUE(clients.back()->sendRaw("POST /echo HTTP/1.1\r\nX-Kestrova-Token: " + kToken +
                                            "\r\nContent-Length: 67108864\r\n\r\nx"));
    }
    std::uint64_t most = before;
    // Resident memory is sampled every 100 ms for 3 s and the highest value kept, so a short rise
    // from allocating announced bodies would still be seen.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        most = std::max(most, residentBytes());
    }
    // 256 << 20 is 256 MiB, a quarter of the 1 GiB the announced bodies would take together.
    EXPECT_LT(most - before, 256ull << 20);
    // The server still serves, and the waiting bodies end with their clients.
    EXPECT_EQ(kstest::httpGet(port, "/echo").status, 200);
}

TEST_F(ServerFixture, BodyOfExactly64MiBIsAccepted) {
    HttpClient c(port);
    // kMaxBodyBytes exactly is accepted, while one byte more gets 413 in ContentLengthValues. echo
    // returns an empty body field for it, so only bodySize is compared.
    std::string body(ksnet::kMaxBodyBytes, 'b');
    HttpReply r = c.request("POST", "/echo", body, {{"X-Kestrova-Token", kToken}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parse(r.body)["bodySize"].number, static_cast<double>(ksnet::kMaxBodyBytes));
}

TEST_F(ServerFixture, MalformedHeadsCloseWithoutReply) {
    // Both heads fail at the request line. The server closes without any reply, so extra, filled
    // with whatever arrives before the close, must be empty.
    const std::string cases[] = {
        "\r\nGET /echo HTTP/1.1\r\n\r\n",       // stray line end: empty request line
        "GET\r\n\r\n",                          // one piece only
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.substr(0, 30));
        HttpClient client(port);
        client.sendRaw(request);
        std::string extra;
        EXPECT_TRUE(client.waitClosed(kstest::kCloseMs, &extra));
        EXPECT_EQ(extra, "");
    }
}

// A head past the limit is answered 431 and its connection closed, whether
// it comes in one piece or its end arrives after the limit was crossed; a
// head at the limit is served.
TEST_F(ServerFixture, HeadPastTheLimitGets431HoweverItArrives) {
    const std::string line = "GET /echo HTTP/1.1\r\nX-Kestrova-Token: " + kToken + "\r\nCookie: c=";
    const auto head = [&](std::size_t bytes) {
        // head(n) pads with 'c' inside the Cookie value, so the result is exactly n bytes
        // including its final "\r\n\r\n". head(kMaxHeadBytes + 4) therefore has exactly
        // kMaxHeadBytes before its blank line, and kMaxHeadBytes + 5 one byte more.
        return line + std::string(bytes - line.size() - 4, 'c') + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string bytes;
        // With later = 3 the held-back bytes are the end of the blank line. The server must then
        // wait on a head that is at the limit and not yet ended, and serve it once the rest
        // arrives.
        std::size_t later;  // bytes held back and sent after a pause (0: all at once)
        int status;
    } cases[] = {
        {"70 KB at once", head(70000), 0, 431},
        {"66 KB, then 4 KB later", head(70000), 4000, 431},
        {"a head ending one byte past the limit, in one piece", head(ksnet::kMaxHeadBytes + 5), 0, 431},
        {"no blank line yet, past the limit", line + std::string(70000, 'c'), 0, 431},
        {"64 KiB exactly", head(ksnet::kMaxHeadBytes + 4), 0, 200},
        {"64 KiB exactly, its end later", head(ksnet::kMaxHeadBytes + 4), 3, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port);
        ASSERT_TRUE(c.sendRaw(k.bytes.substr(0, k.bytes.size() - k.later)));
        if (k.later) {
            // The rest only once the first part has reached the server's
            // socket, so that the server takes it in on its own.
            EXPECT_TRUE(kstest::eventually([&] {
                int queued = 0;
                // SIOCOUTQ gives the bytes still queued on the client's socket. 0 means the first
                // part has left the client, so the server takes it in before the rest is sent.
                return ::ioctl(c.fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
            }));
            c.sendRaw(k.bytes.substr(k.bytes.size() - k.later));
        }
        HttpReply r = c.readReply();
        ASSERT_TRUE(r.ok) << "no reply";
        EXPECT_EQ(r.status, k.status) << r.statusLine;
        if (k.status != 431) continue;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"request head too large\"}");
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(ServerFixture, RepliesWithoutBodyHaveNoLengthLines) {
    // Routes are added while stopped, and the server is started again on a new port.
    server.stop();
    server.route("/nothing", [](const ksnet::Request&, ksnet::Response& res) {
        // In a 204 reply the handler's body is dropped, and no Content-Length or Content-Type line
        // is written, as the expected head shows.
        res.status = 204;
        res.body = "ignored";
        res.headers["X-Z"] = "z";
        res.headers["X-A"] = "a";
        return true;
    }, false);
    port = server.start(0);
    ASSERT_GT(port, 0);
    HttpClient c(port);
    HttpReply r = c.request("GET", "/nothing");
    ASSERT_TRUE(r.ok);
    // Extra headers follow Connection in name order: X-A comes first though X-Z was set first.
    EXPECT_EQ(r.head, "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nX-A: a\r\nX-Z: z\r\n\r\n");
    // Nothing after the head: the next reply starts cleanly.
    EXPECT_EQ(c.request("GET", "/echo").status, 200);
}

TEST_F(ServerFixture, StatusLinesAndLargeBodies) {
    server.stop();
    server.route("/status/", [](const ksnet::Request& req, ksnet::Response& res) {
        // "/status/" is 8 characters, so substr(8) is the status number taken from the path.
        res = ksnet::Response::error(std::stoi(req.path.substr(8)), "x");
        return true;
    }, false);
    server.route("/big", [](const ksnet::Request& req, ksnet::Response& res) {
        // n sets the body size. The query is not part of the path, so the prefix /big matches
        // "/big?n=…".
        res = ksnet::Response::json(std::string(std::stoul(req.param("n")), 'q'));
        return true;
    }, false);
    port = server.start(0);
    HttpClient c(port);
    struct Case {
        int status;
        const char* line;
    } cases[] = {{400, "HTTP/1.1 400 Bad Request"}, {405, "HTTP/1.1 405 Method Not Allowed"},
                 {409, "HTTP/1.1 409 OK"},          {503, "HTTP/1.1 503 OK"},
                 {500, "HTTP/1.1 500 Internal Server Error"}};
    for (const auto& k : cases) {
        HttpReply r = c.request("GET", "/status/" + std::to_string(k.status));
        EXPECT_EQ(r.statusLine, k.line);
    }
    // 65536 and 65537 sit on either side of 64 KiB and 3000000 is far past it. Each body must
    // arrive whole, one after another on the same connection.
    for (std::size_t n : {65536u, 65537u, 3000000u}) {
        HttpReply r = c.request("GET", "/big?n=" + std::to_string(n));
        EXPECT_EQ(r.body.size(), n);
    }
}

TEST_F(ServerFixture, ThrowingHandlerAnswers500AndCloses) {
    server.stop();
    server.route("/boom", [](const ksnet::Request&, ksnet::Response&) -> bool {
        throw std::runtime_error("handler bug");
    }, false);
    port = server.start(0);
    HttpClient c(port);
    HttpReply r = c.request("GET", "/boom");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 500);
    // After a throw the 500 closes the connection, unlike the 401 in TokenPlaces, which keeps it.
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(parse(r.body)["ok"].boolean, false);
    EXPECT_TRUE(c.waitClosed());
    // The server goes on.
    EXPECT_EQ(kstest::httpGet(port, "/echo").status, 200);
}

// ---- routes and the token -----------------------------------------------------

TEST(NetRoutes, LongestPrefixWinsWhateverTheOrder) {
    // The prefixes share their starts and are registered in both orders. A match that took the
    // first or the last registered prefix instead of the longest would fail one of the runs.
    const std::vector<std::string> prefixes = {"/api/git/commit", "/api/git/commit-diff", "/api/git/commit-detail",
                                               "/api/config", "/api/"};
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "forward");
        // Each run builds its own server with no token set, so the token flag on these routes does
        // not stop the POSTs.
        ksnet::Server server;
        std::vector<std::string> order = prefixes;
        if (reversed) std::reverse(order.begin(), order.end());
        for (const auto& p : order)
            server.route(p, [p](const ksnet::Request&, ksnet::Response& res) {
                // Each handler names its own prefix in the body, which tells the test which route
                // answered. Copying p keeps that prefix after the loop moves on.
                res = ksnet::Response::json("\"" + p + "\"");
                return true;
            }, true);
        int port = server.start(0);
        ASSERT_GT(port, 0);
        struct Case {
            const char* path;
            const char* route;
        } cases[] = {
            {"/api/git/commit", "/api/git/commit"},
            {"/api/git/commit-diff", "/api/git/commit-diff"},
            {"/api/git/commit-diff?x=1", "/api/git/commit-diff"},
            {"/api/git/commit-detail/x", "/api/git/commit-detail"},
            {"/api/git/commits", "/api/git/commit"},
            {"/api/configuration", "/api/config"},
            {"/api/other", "/api/"},
        };
        // Matching is on raw string prefixes, not path segments. /api/git/commits goes to
        // /api/git/commit and /api/configuration to /api/config, and the query is cut off before
        // matching.
        HttpClient c(port);
        for (const auto& k : cases) {
            SCOPED_TRACE(k.path);
            HttpReply r = c.request("POST", k.path);
            EXPECT_EQ(r.body, std::string("\"") + k.route + "\"");
        }
    }
}

TEST(NetRoutes, HandlerPassingOnReachesShorterRouteThenStaticFiles) {
    kstest::TempDir dir;
    dir.write("web/pass/file.txt", "from disk");
    ksnet::Server server;
    server.staticRoot = dir.at("web");
    // Atomic because the handler runs on a server thread while the test reads the count.
    std::atomic<int> longCalls{0};
    // Returning false after changing res hands the request to the next shorter matching route with
    // that same response. That is how the short route reads X-Left.
    server.route("/pass/file", [&](const ksnet::Request&, ksnet::Response& res) {
        ++longCalls;
        res.headers["X-Left"] = "by long";
        return false;
    }, false);
    server.route("/pass/", [](const ksnet::Request& req, ksnet::Response& res) {
        // Without take=1 the short route passes on too, and the static file answers. The reply's
        // content type then comes from the file's extension, not from any handler.
        if (req.param("take") != "1") return false;
        res.body = "short saw " + res.headers["X-Left"];
        res.contentType = "text/plain";
        return true;
    }, false);
    int port = server.start(0);
    HttpClient c(port);
    HttpReply taken = c.request("GET", "/pass/file.txt?take=1");
    EXPECT_EQ(taken.body, "short saw by long");
    HttpReply fallen = c.request("GET", "/pass/file.txt");
    EXPECT_EQ(fallen.body, "from disk");
    EXPECT_EQ(fallen.header("content-type"), "text/plain; charset=utf-8");
    // The long route runs for both requests: passing on never skips a longer matching route.
    EXPECT_EQ(longCalls.load(), 2);
}

TEST_F(ServerFixture, TokenPlaces) {
    // Tokens count from three places. The query is URL-decoded (one character is percent-encoded
    // in "query encoded"). The X-Kestrova-Token header has the blanks around it trimmed. The
    // cookie must be named kestrova_token; a cookie named just "token" does not count.
    struct Case {
        const char* name;
        std::string target;
        std::map<std::string, std::string> headers;
        bool accepted;
    } cases[] = {
        {"query", "/api/echo?token=" + kToken, {}, true},
        {"query encoded", "/api/echo?token=" + kToken.substr(0, 40) + "%38" + kToken.substr(41), {}, true},
        {"header", "/api/echo", {{"X-Kestrova-Token", "  " + kToken + " "}}, true},
        {"cookie", "/api/echo", {{"Cookie", "a=b; kestrova_token=" + kToken}}, true},
        {"cookie with letters before", "/api/echo", {{"Cookie", "xkestrova_token=" + kToken + "zz"}}, true},
        {"none", "/api/echo", {}, false},
        {"wrong query", "/api/echo?token=" + kToken.substr(1), {}, false},
        {"wrong header", "/api/echo", {{"X-Kestrova-Token", kToken + "0"}}, false},
        {"cookie under another name", "/api/echo", {{"Cookie", "token=" + kToken}}, false},
    };
    // One client for all cases, since a 401 here keeps the connection open.
    HttpClient c(port);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        HttpReply r = c.request("GET", k.target, "", k.headers);
        ASSERT_TRUE(r.ok);
        if (k.accepted) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(parse(r.body)["path"].asString(), "/api/echo");
        } else {
            // The 401 is an ordinary reply: the same connection goes on.
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.statusLine, "HTTP/1.1 401 Unauthorized");
            EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"invalid or missing session token\"}");
            EXPECT_EQ(r.header("connection"), "keep-alive");
        }
    }
    // Static files and routes without the token flag ignore the token.
    EXPECT_EQ(c.request("GET", "/index.html?token=wrong").status, 200);
    EXPECT_EQ(c.request("GET", "/echo?token=wrong").status, 200);
}

TEST(NetRoutes, EmptyTokenLetsEverythingThrough) {
    // token is never set on this server, so a route flagged as needing it still serves a request
    // that shows none.
    ksnet::Server server;
    server.route("/api/x", [](const ksnet::Request&, ksnet::Response& res) {
        res = ksnet::Response::json("{}");
        return true;
    }, true);
    int port = server.start(0);
    EXPECT_EQ(kstest::httpGet(port, "/api/x").status, 200);
}

TEST_F(ServerFixture, ForeignOriginRefusedOnApi) {
    std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string target;
        std::string origin;  // "" = no Origin header
        int status;
    } cases[] = {
        {"/api/echo?" + tokenQuery(), "", 200},
        {"/api/echo?" + tokenQuery(), own, 200},
        {"/api/echo?" + tokenQuery(), "http://evil.example", 403},
        {"/api/echo?" + tokenQuery(), "http://127.0.0.1:1", 403},
        {"/api/echo?" + tokenQuery(), "null", 403},
        {"/api/echo", "http://evil.example", 403},   // refused before the token is looked at
        {"/api/nothing-here", "http://evil.example", 403},
        {"/index.html?" + tokenQuery(), "http://evil.example", 200},  // static files are not the API
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target + " " + k.origin);
        std::map<std::string, std::string> headers;
        if (!k.origin.empty()) headers["Origin"] = k.origin;
        // A refused request with a body ends its connection.
        HttpClient c(port);
        // Every case sends a body, so only the token on the query lets the allowed ones through.
        // That is also why each case opens its own client.
        HttpReply r = c.request("POST", k.target, "{}", headers);
        EXPECT_EQ(r.status, k.status);
        if (k.status == 403) {
            EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"cross-origin request refused\"}");
        }
    }
}

// A page reaching us under another host name (DNS rebinding) is refused,
// static files included; requests without Host are judged as before.
TEST_F(ServerFixture, ForeignHostRefused) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;  // "-" = no Host line at all
        int status;
    } cases[] = {
        {"127.0.0.1", 200},
        {"127.0.0.1:" + p, 200},
        {"localhost", 200},
        {"LocalHost:" + p, 200},
        {"[::1]", 200},
        {"[::1]:" + p, 200},
        {"-", 200},
        {"evil.example", 403},
        {"evil.example:" + p, 403},
        {"127.0.0.1.evil.example", 403},
        {"localhost.evil.example:" + p, 403},
        {"127.0.0.1:" + p + "x", 403},
        {"127.0.0.1:", 403},
        {"", 403},
    };
    // Both an API route and a static file are checked against every host.
    for (const char* target : {"/api/echo", "/index.html"}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(target) + " Host: " + k.host);
            std::string head = std::string("GET ") + target + "?" + tokenQuery() + " HTTP/1.1\r\n";
            if (k.host != "-") head += "Host: " + k.host + "\r\n";
            HttpClient c(port);
            ASSERT_TRUE(c.sendRaw(head + "\r\n"));
            HttpReply r = c.readReply();
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.status, k.status);
            if (k.status == 403) {
                EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"request for another host refused\"}");
            }
        }
    }
}

// A request that fails the token or the origin rule is answered as soon as
// its head is in: the announced body is neither awaited nor stored, and the
// connection ends after the reply.
TEST_F(ServerFixture, RefusedRequestAnsweredBeforeItsBody) {
    struct Case {
        const char* name;
        std::string extra;
        int status;
        std::string error;
    } cases[] = {
        {"no token", "", 401, "invalid or missing session token"},
        {"wrong token", "X-Kestrova-Token: nope\r\n", 401, "invalid or missing session token"},
        {"foreign origin", "X-Kestrova-Token: " + kToken + "\r\nOrigin: http://evil.example\r\n", 403,
         "cross-origin request refused"},
        {"foreign host", "X-Kestrova-Token: " + kToken + "\r\nHost: evil.example\r\n", 403,
         "request for another host refused"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port);
        // Each refused request announces kMaxBodyBytes but sends only "abc". The reply still
        // arrives, so the server is not waiting for the announced body.
        ASSERT_TRUE(c.sendRaw("POST /api/echo HTTP/1.1\r\n" + k.extra + "Content-Length: 67108864\r\n\r\nabc"));
        HttpReply r = c.readReply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"" + k.error + "\"}");
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
    // With the token, the same head waits for its body.
    HttpClient c(port);
    // With the token, the body comes in two sends of 2 and 3 bytes, and the reply comes only after
    // all 5 are in.
    ASSERT_TRUE(c.sendRaw("POST /api/echo HTTP/1.1\r\nX-Kestrova-Token: " + kToken +
                          "\r\nContent-Length: 5\r\n\r\nab"));
    ASSERT_TRUE(c.sendRaw("cde"));
    HttpReply r = c.readReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parse(r.body)["body"].asString(), "abcde");
}

// Any local process can reach the server, so a body is read only from a
// request that shows the token, whatever it asks for: without the token a
// request announcing one is answered at once and its connection closed.
TEST_F(ServerFixture, BodyReadOnlyWithTheToken) {
    const std::string tokenLine = "X-Kestrova-Token: " + kToken + "\r\n";
    struct Case {
        const char* name;
        std::string head;  // up to the length line
        bool sendWhole;    // the whole body arrives with the head
        int status;
    } cases[] = {
        {"static file", "POST /index.html HTTP/1.1\r\n", false, 401},
        {"route that needs no token", "POST /echo HTTP/1.1\r\n", false, 401},
        {"path no route takes", "POST /api/nothing-here HTTP/1.1\r\n", false, 401},
        {"static file, body with the head", "POST /index.html HTTP/1.1\r\n", true, 401},
        {"wrong token", "POST /echo HTTP/1.1\r\nX-Kestrova-Token: nope\r\n", false, 401},
        {"static file with the token", "POST /index.html HTTP/1.1\r\n" + tokenLine, false, 200},
        {"route with the token", "POST /echo HTTP/1.1\r\n" + tokenLine, false, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        HttpClient c(port);
        const std::string body = "abcde";
        // The whole 5-byte body arrives with the head, so the 401 cannot be put down to a body
        // still missing.
        if (k.sendWhole) {
            ASSERT_TRUE(c.sendRaw(k.head + "Content-Length: 5\r\n\r\n" + body));
        } else {
            // Otherwise kMaxBodyBytes is announced and only "ab" sent.
            ASSERT_TRUE(c.sendRaw(k.head + "Content-Length: 67108864\r\n\r\nab"));
        }
        // For the token cases no reply may come within kQuietMs, since the body is still awaited.
        // The refusals must reply within kWaitMs.
        HttpReply r = c.readReply(k.status == 200 ? kstest::kQuietMs : kstest::kWaitMs);
        if (k.status == 200) {
            // With the token the body is awaited; it arrives, then the reply.
            EXPECT_FALSE(r.ok);
            c.close();
            HttpClient whole(port);
            // "POST " is 5 characters, so the path runs from offset 5 to the next space:
            // "/index.html" or "/echo".
            r = whole.request("POST", k.head.substr(5, k.head.find(' ', 5) - 5), body, {{"X-Kestrova-Token", kToken}});
            EXPECT_EQ(r.status, 200);
            continue;
        }
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"invalid or missing session token\"}");
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
    // Without a body, no token is needed where none ever was.
    HttpClient c(port);
    EXPECT_EQ(c.request("GET", "/index.html").status, 200);
    // A POST with an empty body to a route without the token flag is served without the token.
    EXPECT_EQ(c.request("POST", "/echo", "").status, 200);
}

// The head and the body of one request arrive within one deadline, counted
// from the request's first byte: bytes that trickle in, each well within
// the receive time-out, do not hold the connection past it. The wait for
// the next request of a kept connection is not part of it.
TEST_F(ServerFixture, OneDeadlineForHeadAndBody) {
    // A 1000 ms deadline, against a trickle of one byte every 200 ms below.
    server.requestDeadlineMs = 1000;
    const std::string tokenLine = "X-Kestrova-Token: " + kToken + "\r\n";
    struct Case {
        const char* name;
        // Each start leaves the server waiting for more. One waits on a header value; one on a
        // body of 1000 bytes; one inside a chunk of hex 1000 (4096 bytes); one inside a chunk
        // extension after "1;", which keeps it on a size line.
        std::string start;
    } cases[] = {
        {"head", "GET /echo HTTP/1.1\r\nX-Slow: "},
        {"body with the token", "POST /api/echo HTTP/1.1\r\n" + tokenLine + "Content-Length: 1000\r\n\r\n"},
        {"chunked body with the token",
         "POST /api/echo HTTP/1.1\r\n" + tokenLine + "Transfer-Encoding: chunked\r\n\r\n1000\r\n"},
        {"chunk sizes with the token", "POST /api/echo HTTP/1.1\r\n" + tokenLine + "Transfer-Encoding: chunked\r\n\r\n1;"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int fd = kstest::connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kstest::sendAll(fd, k.start));
        const auto start = std::chrono::steady_clock::now();
        std::string received;
        bool closed = false;
        // One byte every 200 ms for up to 8 s.
        for (int i = 0; i < 40 && !closed; ++i) {
            // At most 40 rounds of one byte and a 200 ms wait, 8 s in all; the loop stops as soon
            // as the server closes.
            kstest::sendAll(fd, "x");
            closed = kstest::waitPeerClosed(fd, 200, &received);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(received, "");  // no reply
        // Closing under 6 s of the 8 s trickle shows the deadline ended the connection, not the
        // end of the bytes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
        ::close(fd);
    }
    HttpClient kept(port);
    ASSERT_EQ(kept.request("GET", "/echo").status, 200);
    // 1500 ms idle is past the 1000 ms deadline, yet the next request on the kept connection is
    // served.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // idle past the deadline
    EXPECT_EQ(kept.request("POST", "/api/echo", "abc", {{"X-Kestrova-Token", kToken}}).status, 200);
}

// ---- lifecycle -------------------------------------------------------------------------------

TEST(NetServer, StartOnBusyPortFailsAndStopIsRepeatable) {
    ksnet::Server a, b;
    int port = a.start(0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(a.port.load(), port);
    // b cannot listen on a's port: start returns 0 and listenFd stays -1.
    EXPECT_EQ(b.start(port), 0);
    EXPECT_EQ(b.listenFd, -1);
    // stop on a server whose start failed, and a second stop on a, must both return and leave
    // listenFd at -1.
    b.stop();
    a.stop();
    a.stop();
    EXPECT_EQ(a.listenFd, -1);
    // Nothing listens there any more.
    HttpClient c;
    // connect fails because a's listener is gone.
    EXPECT_FALSE(c.connect(port));
}

TEST_F(ServerFixture, StopEndsIdleKeepAliveConnectionsAtOnce) {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<HttpClient>(port));
        ASSERT_EQ(clients.back()->request("GET", "/echo").status, 200);
    }
    // silent has sent nothing and halfHead stops inside its head; both must be ended by stop like
    // the kept ones.
    HttpClient silent(port);  // connected, never sent anything
    HttpClient halfHead(port);
    halfHead.sendRaw("GET /echo HTTP/1.1\r\n");
    // Every connection has its worker: the five served, the silent one, the half head.
    ASSERT_TRUE(kstest::eventually([&] {
        std::lock_guard<std::mutex> lock(server.workersMutex);
        // Seven connections in all, so at least seven worker records once each has been accepted.
        return server.workers.size() >= 7;
    }));
    auto t0 = std::chrono::steady_clock::now();
    server.stop();
    auto took = std::chrono::steady_clock::now() - t0;
    // Under 5 s, so stop cannot have waited for the idle connections to time out.
    EXPECT_LT(took, std::chrono::seconds(5));  // far below the 15 s receive time-out
    for (auto& c : clients) EXPECT_TRUE(c->waitClosed(kstest::kWaitMs));
    EXPECT_TRUE(silent.waitClosed(kstest::kWaitMs));
    EXPECT_TRUE(halfHead.waitClosed(kstest::kWaitMs));
    std::lock_guard<std::mutex> lock(server.workersMutex);
    // After stop no worker record remains.
    EXPECT_TRUE(server.workers.empty());
}

TEST(NetServer, StopWaitsForRunningHandlers) {
    ksnet::Server server;
    // Atomics because the handler sets them on a server thread while the test thread reads them.
    std::atomic<bool> entered{false}, finished{false};
    server.route("/slow", [&](const ksnet::Request&, ksnet::Response& res) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        finished = true;
        res = ksnet::Response::json("{}");
        return true;
    }, false);
    int port = server.start(0);
    HttpClient c(port);
    c.sendRaw(kstest::buildRequest("GET", "/slow"));
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // stop is called while the handler sleeps its 400 ms; finished must already be true when stop
    // returns.
    server.stop();
    EXPECT_TRUE(finished.load());
}

TEST(NetServer, FinishedConnectionsAreReaped) {
    ksnet::Server server;
    server.route("/x", [](const ksnet::Request&, ksnet::Response& res) {
        res = ksnet::Response::json("{}");
        return true;
    }, false);
    int port = server.start(0);
    // Fifty requests, each on its own connection that is closed after the reply.
    for (int i = 0; i < 50; ++i) {
        HttpReply r = kstest::httpRequest(port, "GET", "/x", "", {{"Connection", "close"}});
        ASSERT_EQ(r.status, 200);
    }
    // Each new connection removes the records of the ended ones. A few may
    // still be draining their graceful close on a busy machine; without the
    // reaping all 51 would stay.
    HttpClient last(port);
    EXPECT_EQ(last.request("GET", "/x").status, 200);
    std::lock_guard<std::mutex> lock(server.workersMutex);
    // The limit of 10 leaves room for connections still closing, and stays far below the 51
    // records there would be without reaping.
    EXPECT_LE(server.workers.size(), 10u);
}

// O_CLOEXEC closes a descriptor in any program the process starts with exec, so such a program
// cannot inherit these sockets.
TEST_F(ServerFixture, EverySocketIsCloseOnExec) {
    HttpClient c(port);
    ASSERT_EQ(c.request("GET", "/echo").status, 200);
    // Only the server's own sockets are looked at: the listener and the
    // connection it accepted, which stays open while the client keeps it.
    // Any other descriptor of this process may be closed by another thread
    // while it is looked at.
    std::vector<int> sockets = {static_cast<int>(server.listenFd)};
    {
        // Records marked finished are skipped, leaving only connections still open.
        std::lock_guard<std::mutex> lock(server.workersMutex);
        for (const auto& w : server.workers)
            if (!w->finished) sockets.push_back(w->fd);
    }
    // Exactly two: the listener and this client's connection.
    ASSERT_EQ(sockets.size(), 2u);
    // Looked at through /proc, not on the descriptor itself: the server
    // closes the connection's socket once the client has closed, an order
    // made through the socket that a race checker cannot see.
    for (int fd : sockets) {
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        // The /proc/self/fd link of a socket reads "socket:[inode]", so the prefix shows the
        // number still names a socket.
        char target[64] = {};
        ASSERT_GT(::readlink(name.c_str(), target, sizeof target - 1), 0) << "fd " << fd;
        EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << "fd " << fd << ": " << target;
        std::string info;
        ASSERT_TRUE(ksutil::readFileRaw("/proc/self/fdinfo/" + std::to_string(fd), info)) << "fd " << fd;
        const size_t at = info.find("flags:");
        ASSERT_NE(at, std::string::npos) << info;
        // The flags value in fdinfo is written in octal, hence base 8, and O_CLOEXEC is one of its
        // bits.
        const unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
        EXPECT_TRUE(flags & O_CLOEXEC) << "fd " << fd << ": " << info;
    }
}

// Out of descriptors, accept fails for as long as the pending connection
// waits; the accept loop must pause between tries rather than spin. Run in a
// child process so that the descriptor limit stays there.
TEST(NetServer, AcceptBacksOffWhenOutOfDescriptors) {
    // toParent carries the port and then the CPU time to the parent; fromParent carries the
    // go-ahead to the child.
    int toParent[2], fromParent[2];
    ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromParent, O_CLOEXEC), 0);
    // The child has its own descriptor limit and table, so using them up leaves the test process
    // alone.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(toParent[0]);
        ::close(fromParent[1]);
        ksnet::Server server;
        int port = server.start(0);
        // The limit is lowered after start, so the server's listener and threads already exist.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        std::vector<int> held;
        // dup(0) takes every free descriptor number under the new limit of 256 until it fails.
        // After that, accept has no descriptor to return.
        for (int d; (d = ::dup(0)) >= 0;) held.push_back(d);
        (void)!::write(toParent[1], &port, sizeof port);
        char go;
        // The parent's connect has returned, so the connection waits in the
        // listen queue and every accept from here on fails.
        (void)!::read(fromParent[0], &go, 1);
        // RUSAGE_SELF counts every thread of the child, the server's accept loop included. This
        // thread only sleeps for the second, so the difference is essentially the server's CPU
        // time.
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        ::usleep(1000000);
        ::getrusage(RUSAGE_SELF, &after);
        // User plus system time between the two samples, in microseconds.
        long us = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000L +
                  (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                  (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000L +
                  (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
        (void)!::write(toParent[1], &us, sizeof us);
        // Descriptors back before the threads end: the sanitizers' own
        // checks at a thread's end need one.
        for (int d : held) ::close(d);
        // _exit ends the child without running exit handlers or flushing stdio, so it writes
        // nothing more.
        server.stop();
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(fromParent[0]);
    int port = 0;
    ASSERT_EQ(::read(toParent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_GT(port, 0);
    // The kernel completes the connect without any accept, so the connection waits in the listen
    // queue while every accept fails.
    HttpClient pending(port);  // waits in the backlog: accept keeps failing
    ASSERT_TRUE(pending.connected());
    ASSERT_EQ(::write(fromParent[1], "g", 1), 1);
    long cpuUs = -1;
    ASSERT_EQ(::read(toParent[0], &cpuUs, sizeof cpuUs), static_cast<ssize_t>(sizeof cpuUs));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(toParent[0]);
    ::close(fromParent[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 250000 µs is a quarter of the second measured.
    EXPECT_LT(cpuUs, 250000) << "CPU time in one second of failing accepts";
}
