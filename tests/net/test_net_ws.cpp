// WebSocket upgrade, frames and broadcast through real sockets, and the
// frame heads on bytes alone.
#include <gtest/gtest.h>

#include "eventually.h"
#include "http_client.h"
#include "net.h"
#include "net_ws.h"
#include "ws_client.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

using kstest::WsClient;
using kstest::WsFrame;

namespace {

const std::string kToken = "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc";
const char kRefused[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct WsServer : ::testing::Test {
    ksnet::Server server;
    int port = 0;
    void SetUp() override {
        server.token = kToken;
        port = server.start(0);
        ASSERT_GT(port, 0);
    }
    std::size_t liveClients() {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        std::size_t n = 0;
        for (auto& w : server.clients)
            if (!w.expired()) ++n;
        return n;
    }
    // Waits until the server has registered n peers.
    bool waitClients(std::size_t n) {
        return kstest::eventually([&] { return liveClients() == n; });
    }
};

}  // namespace

TEST_F(WsServer, HandshakeAnswersTheRfcSample) {
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, kToken, {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}));
    EXPECT_EQ(ws.reply(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_EQ(WsClient::acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(WsServer, UpgradeTokenAndOriginRules) {
    std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string token;
        std::map<std::string, std::string> headers;
        std::string path;
        bool accepted;
    } cases[] = {
        {"token in query", kToken, {}, "/ws", true},
        {"any path", kToken, {}, "/some/where", true},
        {"token header", "", {{"X-Kestrova-Token", kToken}}, "/ws", true},
        {"token cookie", "", {{"Cookie", "kestrova_token=" + kToken}}, "/ws", true},
        {"own origin", kToken, {{"Origin", own}}, "/ws", true},
        {"no token", "", {}, "/ws", false},
        {"wrong token", "nope", {}, "/ws", false},
        {"foreign origin", kToken, {{"Origin", "http://evil.example"}}, "/ws", false},
        {"other port", kToken, {{"Origin", "http://127.0.0.1:9"}}, "/ws", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        WsClient ws;
        bool ok = ws.connect(port, k.token, k.headers, k.path);
        EXPECT_EQ(ok, k.accepted);
        if (k.accepted) {
            EXPECT_EQ(ws.status(), 101);
        } else {
            EXPECT_EQ(ws.reply(), kRefused);
            EXPECT_TRUE(ws.waitClosed());
        }
    }
}

// Only GET opens a WebSocket: another method that asks for one is answered
// as that method would be otherwise, and the connection goes on in HTTP.
TEST_F(WsServer, OnlyGetUpgrades) {
    for (const char* method : {"POST", "HEAD", "PUT", "get"}) {
        SCOPED_TRACE(method);
        kstest::HttpClient c(port);
        ASSERT_TRUE(c.sendRaw(std::string(method) + " /anything?token=" + kToken +
                              " HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                              "GET /else HTTP/1.1\r\n\r\n"));
        kstest::HttpReply r = c.readReply(kstest::kWaitMs, std::string(method) == "HEAD");
        EXPECT_EQ(r.status, 404) << r.statusLine;
        EXPECT_EQ(r.header("upgrade"), "");
        kstest::HttpReply next = c.readReply(kstest::kWaitMs);
        EXPECT_EQ(next.status, 404) << next.statusLine;
        EXPECT_EQ(next.body, "{\"ok\":false,\"error\":\"not found\"}");
    }
}

// An upgrade with the token is judged as the WebSocket standard says: over
// HTTP/1.1, with "Connection: Upgrade" and a key of 16 bytes in base64, or
// 400; version 13 or 426 naming it. Either way the connection then ends.
// Without the token the reply stays the fixed 401, whatever else is wrong.
TEST_F(WsServer, HandshakeFieldsAreChecked) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string connection = "Connection: Upgrade\r\n";
    struct Case {
        const char* name;
        std::string httpVersion;
        std::string lines;  // beside "Upgrade: websocket"
        bool token;
        int status;
    } cases[] = {
        {"all there", "HTTP/1.1", connection + key + version, true, 101},
        {"Connection as a list, any case", "HTTP/1.1", "Connection: keep-alive, UPGRADE\r\n" + key + version, true, 101},
        {"no key", "HTTP/1.1", connection + version, true, 400},
        {"a key of 15 bytes", "HTTP/1.1", connection + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n" + version, true, 400},
        {"a key of 17 bytes", "HTTP/1.1", connection + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n" + version,
         true, 400},
        {"a key that is not base64", "HTTP/1.1", connection + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ!!\r\n" + version,
         true, 400},
        {"a key without its padding", "HTTP/1.1", connection + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n" + version,
         true, 400},
        {"no Connection", "HTTP/1.1", key + version, true, 400},
        {"Connection: keep-alive", "HTTP/1.1", "Connection: keep-alive\r\n" + key + version, true, 400},
        {"HTTP/1.0", "HTTP/1.0", connection + key + version, true, 400},
        {"version 8", "HTTP/1.1", connection + key + "Sec-WebSocket-Version: 8\r\n", true, 426},
        {"no version", "HTTP/1.1", connection + key, true, 426},
        {"no key, no token", "HTTP/1.1", connection + version, false, 401},
        {"version 8, no token", "HTTP/1.1", connection + key + "Sec-WebSocket-Version: 8\r\n", false, 401},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        kstest::HttpClient c(port);
        ASSERT_TRUE(c.sendRaw("GET /ws" + (k.token ? "?token=" + kToken : std::string()) + " " + k.httpVersion +
                              "\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" + k.lines + "\r\n"));
        kstest::HttpReply r = c.readReply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, k.status) << r.statusLine;
        if (k.status == 101) continue;
        EXPECT_EQ(r.header("sec-websocket-version"), k.status == 426 ? "13" : "");
        EXPECT_EQ(r.header("upgrade"), "");
        if (k.status == 401) {
            EXPECT_EQ(r.head, kRefused);
        }
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(WsServer, ControlFramesAndDroppedMessages) {
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, kToken));
    // Messages from the page are dropped: the first answer is the pong.
    ASSERT_TRUE(ws.sendText("hello server"));
    ASSERT_TRUE(ws.sendFrame(2, std::string(70000, 'b')));
    ASSERT_TRUE(ws.ping("abc"));
    WsFrame pong = ws.readFrame();
    ASSERT_TRUE(pong.ok);
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "abc");
    EXPECT_TRUE(pong.fin);
    EXPECT_FALSE(pong.masked);

    ASSERT_TRUE(ws.sendClose(1000));
    WsFrame echo = ws.readFrame();
    ASSERT_TRUE(echo.ok);
    EXPECT_EQ(echo.opcode, 8);
    EXPECT_EQ(echo.payload, std::string("\x03\xe8", 2));
    EXPECT_TRUE(ws.waitClosed());
    EXPECT_TRUE(waitClients(0));
}

TEST_F(WsServer, FrameLengthLimit) {
    WsClient ok;
    ASSERT_TRUE(ok.connect(port, kToken));
    ASSERT_TRUE(ok.sendFrame(2, std::string(ksnet::kMaxFrameBytes, 'm')));
    ASSERT_TRUE(ok.ping("after"));
    WsFrame pong = ok.readFrame();
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "after");

    WsClient big;
    ASSERT_TRUE(big.connect(port, kToken));
    std::string head = "\x82\xff";
    std::uint64_t n = ksnet::kMaxFrameBytes + 1;
    for (int i = 7; i >= 0; --i) head += static_cast<char>((n >> (8 * i)) & 0xFF);
    head += "mask";
    ASSERT_TRUE(big.sendRaw(head));
    EXPECT_TRUE(big.waitClosed());
}

// A client masks every frame, sets no reserved bit (no extension is
// agreed, compression included), and sends control frames of at most 125
// bytes, never fragmented. A frame that breaks any of these rules gets a
// close with status 1002 (protocol error) as soon as its head is in, before
// any of its payload is waited for or stored, and the connection ends;
// frames within the rules are answered.
TEST_F(WsServer, FramesThatBreakTheRulesGetAProtocolErrorClose) {
    const std::string kProtocolError("\x03\xea", 2);
    auto head64 = [](unsigned char first, std::uint64_t length) {
        std::string head;
        head += static_cast<char>(first);
        head += static_cast<char>(0xFF);  // masked, 64-bit length
        for (int i = 7; i >= 0; --i) head += static_cast<char>((length >> (8 * i)) & 0xFF);
        return head + "mask";
    };
    struct Case {
        const char* name;
        std::string bytes;  // what the client sends; never a whole over-long frame
    } cases[] = {
        {"unmasked text", std::string("\x81\x05" "hello", 7)},
        {"unmasked ping", std::string("\x89\x03" "xyz", 5)},
        {"unmasked close", std::string("\x88\x02\x03\xe8", 4)},
        {"unmasked text announcing a large payload", std::string("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x00", 10)},
        {"compressed text (RSV1)", std::string("\xC1\x83" "mask" "abc", 9)},
        {"RSV2", std::string("\xA1\x83" "mask" "abc", 9)},
        {"RSV3 on a ping", std::string("\x99\x83" "mask" "abc", 9)},
        {"ping announcing 60 MiB", head64(0x89, 60ull << 20) + std::string(1000, 'p')},
        {"ping announcing more than any frame", head64(0x89, ksnet::kMaxFrameBytes + 1)},
        {"ping of 126 bytes", std::string("\x89\xFE\x00\x7E" "mask", 8) + std::string(126, 'p')},
        {"close of 200 bytes", std::string("\x88\xFE\x00\xC8" "mask", 8) + std::string(200, 'c')},
        {"ping without FIN", std::string("\x09\x83" "mask" "abc", 9)},
        {"close without FIN", std::string("\x08\x82" "mask" "\x03\xe8", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient ws;
        ASSERT_TRUE(ws.connect(port, kToken));
        ASSERT_TRUE(ws.sendRaw(c.bytes));
        WsFrame close = ws.readFrame();
        ASSERT_TRUE(close.ok);
        EXPECT_EQ(close.opcode, 8);
        EXPECT_EQ(close.payload, kProtocolError);
        EXPECT_TRUE(ws.waitClosed(kstest::kWaitMs));
    }

    // Within the rules: 125 bytes, and a ping between the fragments of a
    // message, both answered.
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, kToken));
    const std::string full(125, 'f');
    ASSERT_TRUE(ws.ping(full));
    WsFrame pong = ws.readFrame();
    ASSERT_TRUE(pong.ok);
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, full);
    // A mask of zeros leaves the payload as it is.
    ASSERT_TRUE(ws.sendRaw(std::string("\x01\x83\0\0\0\0" "one", 9)));  // text, no FIN
    ASSERT_TRUE(ws.ping("mid"));
    ASSERT_TRUE(ws.sendRaw(std::string("\x80\x83\0\0\0\0" "two", 9)));  // its last fragment
    pong = ws.readFrame();
    ASSERT_TRUE(pong.ok);
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "mid");
}

TEST_F(WsServer, BroadcastFrameHeaders) {
    WsClient ws;
    ASSERT_TRUE(ws.connect(port, kToken));
    ASSERT_TRUE(waitClients(1));
    struct Case {
        std::size_t size;
        std::size_t header;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {200000, 10}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.size);
        std::string text(k.size, 't');
        server.broadcast(text);
        WsFrame f = ws.readFrame();
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.opcode, 1);
        EXPECT_TRUE(f.fin);
        EXPECT_FALSE(f.masked);
        EXPECT_EQ(f.headerBytes, k.header);
        EXPECT_EQ(f.payload, text);
    }
}

TEST_F(WsServer, BroadcastWithoutPeersAndPruning) {
    server.broadcast("{\"type\":\"nobody\"}");
    {
        WsClient gone;
        ASSERT_TRUE(gone.connect(port, kToken));
        WsClient stays;
        ASSERT_TRUE(stays.connect(port, kToken));
        ASSERT_TRUE(waitClients(2));
        gone.close();
        ASSERT_TRUE(waitClients(1));
        server.broadcast("{\"type\":\"x\"}");
        std::string msg;
        ASSERT_TRUE(stays.readText(msg));
        EXPECT_EQ(msg, "{\"type\":\"x\"}");
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        EXPECT_EQ(server.clients.size(), 1u);
    }
}

// A client may act as soon as its socket opens (ask for an update check,
// rebuild the index): an event published once it has the 101 reaches it.
TEST_F(WsServer, AnEventPublishedRightAfterTheHandshakeArrives) {
    for (int i = 0; i < 500; ++i) {
        SCOPED_TRACE(i);
        WsClient ws;
        ASSERT_TRUE(ws.connect(port, kToken));
        const std::string event = "{\"type\":\"right.after\",\"n\":" + std::to_string(i) + "}";
        server.broadcast(event);
        std::string msg;
        ASSERT_TRUE(ws.readText(msg));
        EXPECT_EQ(msg, event);
    }
}

// Many producers at once: every message arrives whole, each producer's
// messages in the order it sent them.
TEST_F(WsServer, ConcurrentBroadcastsNeverInterleave) {
    // About 11 MB to each client at once, however far the producers run
    // ahead of the readers.
    const int kClients = 4, kThreads = 8, kPerThread = 60;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(clients.back()->connect(port, kToken));
    }
    ASSERT_TRUE(waitClients(kClients));

    auto message = [](int t, int i) {
        // Sizes cross the 126 and 65,536 header boundaries.
        std::size_t pad = (i % 3 == 0) ? 10 : (i % 3 == 1) ? 300 : 70000;
        std::string head = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"p\":\"";
        return head + std::string(pad, static_cast<char>('a' + (t + i) % 26)) + "\"}";
    };
    std::vector<std::thread> readers;
    std::vector<std::string> failures(kClients);
    for (int c = 0; c < kClients; ++c) {
        readers.emplace_back([&, c] {
            std::vector<int> next(kThreads, 0);
            for (int n = 0; n < kThreads * kPerThread; ++n) {
                std::string msg;
                if (!clients[c]->readText(msg)) {
                    failures[c] = "no message " + std::to_string(n);
                    return;
                }
                int t = std::atoi(msg.c_str() + 5);
                std::size_t iAt = msg.find("\"i\":");
                int i = iAt == std::string::npos ? -1 : std::atoi(msg.c_str() + iAt + 4);
                if (t < 0 || t >= kThreads || i != next[t] || msg != message(t, i)) {
                    failures[c] = "bad message " + msg.substr(0, 40);
                    return;
                }
                ++next[t];
            }
        });
    }
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) server.broadcast(message(t, i));
        });
    for (auto& p : producers) p.join();
    for (auto& r : readers) r.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

// A peer that stops reading is dropped once its queue makes no progress
// for the stall limit; the others keep receiving, and broadcasts never
// wait for it.
TEST_F(WsServer, StalledPeerIsDroppedOthersGoOn) {
    server.wsStallMs = 1500;
    WsClient stalled;
    ASSERT_TRUE(stalled.connect(port, kToken, {}, "/ws", 4096));
    WsClient reader;
    ASSERT_TRUE(reader.connect(port, kToken));
    ASSERT_TRUE(waitClients(2));

    const int kMessages = 200;  // ~13 MB: far more than the stalled socket buffers, less than the room
    std::string payload(65536, 'p');
    std::atomic<int> received{0};
    std::thread readerThread([&] {
        std::string msg;
        while (received < kMessages && reader.readText(msg)) {
            if (msg.size() != payload.size() + 8) break;
            ++received;
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
        char tag[9];
        std::snprintf(tag, sizeof tag, "%08d", i);
        server.broadcast(tag + payload);
    }
    auto took = std::chrono::steady_clock::now() - t0;
    readerThread.join();

    EXPECT_EQ(received.load(), kMessages);
    // Broadcasts only queue.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(waitClients(1));
    EXPECT_TRUE(stalled.waitClosed());
}

// Several messages each larger than the room, one behind the other, reach
// a peer that reads them, whole and in order; the room is back once it has
// read them.
TEST_F(WsServer, BigMessagesOneBehindTheOtherReachAReadingPeer) {
    WsClient reader;
    ASSERT_TRUE(reader.connect(port, kToken));
    ASSERT_TRUE(waitClients(1));
    const std::size_t size = ksnet::kWsRoomBytes + 100;
    for (char c : {'h', 'i', 'j'}) server.broadcast(std::string(size, c));
    server.broadcast("after");
    for (char c : {'h', 'i', 'j'}) {
        std::string msg;
        ASSERT_TRUE(reader.readText(msg)) << "the socket was lost before the message of '" << c << "'";
        EXPECT_TRUE(msg == std::string(size, c)) << c << ": " << msg.size() << " bytes";
    }
    std::string msg;
    ASSERT_TRUE(reader.readText(msg));
    EXPECT_EQ(msg, "after");
    EXPECT_TRUE(kstest::eventually([&] { return server.room->hasRoom(); }));
}

// A peer that stops reading is closed once it has taken nothing for the
// stall limit, however much waits for it, and not before: meanwhile the
// children's output has no room, and once it is closed it has again.
TEST_F(WsServer, APeerThatStopsReadingIsClosedAfterTheStallLimit) {
    const int kStallMs = 3000;
    server.wsStallMs = kStallMs;
    WsClient stalled;
    ASSERT_TRUE(stalled.connect(port, kToken, {}, "/ws", 4096));
    ASSERT_TRUE(waitClients(1));
    auto onlyPeer = [&] {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.clients.empty() ? nullptr : server.clients[0].lock();
    };
    std::shared_ptr<ksnet::WsConnection> peer = onlyPeer();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(server.room->hasRoom());
    const auto t0 = std::chrono::steady_clock::now();
    const std::string mib(1 << 20, 'q');
    for (std::uint64_t i = 0; i < ksnet::kWsRoomBytes / mib.size() + 8; ++i) server.broadcast(mib);
    EXPECT_FALSE(server.room->hasRoom());
    EXPECT_TRUE(kstest::eventually([&] { return !peer->open.load(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kStallMs));
    EXPECT_TRUE(server.room->hasRoom());
    EXPECT_TRUE(stalled.waitClosed());
    peer.reset();
    EXPECT_TRUE(waitClients(0));

    // Frames are never refused for what already waits: one payload queued
    // again and again, far past the room, without its memory.
    ASSERT_TRUE(stalled.connect(port, kToken, {}, "/ws", 4096));
    ASSERT_TRUE(waitClients(1));
    peer = onlyPeer();
    ASSERT_TRUE(peer);
    const ksnet::OutFrame big =
        ksnet::makeFrame(ksnet::ws::kOpText, std::make_shared<const std::string>(ksnet::kWsRoomBytes, 'c'));
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(peer->enqueue(big)) << i;
    EXPECT_TRUE(peer->open.load());
    EXPECT_FALSE(server.room->hasRoom());
    // Read nothing until it is closed: reading is taking.
    EXPECT_TRUE(kstest::eventually([&] { return !peer->open.load(); }));
    EXPECT_TRUE(server.room->hasRoom());
    EXPECT_TRUE(stalled.waitClosed());
}

TEST_F(WsServer, StopEndsOpenWebSockets) {
    WsClient a, b;
    ASSERT_TRUE(a.connect(port, kToken));
    ASSERT_TRUE(b.connect(port, kToken));
    ASSERT_TRUE(waitClients(2));
    auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(a.waitClosed(kstest::kWaitMs));
    EXPECT_TRUE(b.waitClosed(kstest::kWaitMs));
    {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        EXPECT_TRUE(server.clients.empty());
    }
    {
        std::lock_guard<std::mutex> lock(server.workersMutex);
        EXPECT_TRUE(server.workers.empty());
    }
    server.broadcast("{\"type\":\"late\"}");  // nothing left to send to
    server.stop();
}

TEST_F(WsServer, StopWhileBroadcastingToAStalledPeer) {
    WsClient stalled;
    ASSERT_TRUE(stalled.connect(port, kToken, {}, "/ws", 4096));
    ASSERT_TRUE(waitClients(1));
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread producer([&] {
        std::string big(1 << 20, 'x');
        for (int i = 0; i < 50 && !done; ++i) {
            server.broadcast(big);
            ++sent;
        }
    });
    // More than the peer's small buffers take: it is stalled behind a queue.
    EXPECT_TRUE(kstest::eventually([&] { return sent >= 2; }));
    auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    done = true;
    producer.join();
}

// ---- the frame head, without sockets ----------------------------------------------

TEST(WsFrameHead, ReadInStepsAndRefusedEarly) {
    using ksnet::ws::HeadState;
    const char overLimit[] = "\x81\xFF\x00\x00\x00\x00\x04\x00\x00\x01";  // masked, 64 MiB + 1
    const char atLimit[] = "\x81\xFF\x00\x00\x00\x00\x04\x00\x00\x00";
    struct Case {
        const char* name;
        std::string bytes;
        HeadState state;
        std::size_t need;        // NeedMore: bytes to have; Complete: head size
        std::uint64_t length;
        int opcode;
    } cases[] = {
        {"empty", "", HeadState::NeedMore, 2, 0, 0},
        {"one byte", "\x89", HeadState::NeedMore, 2, 0, 0},
        {"short, mask missing", std::string("\x88\x83", 2), HeadState::NeedMore, 6, 0, 0},
        {"short", std::string("\x88\x83" "abcd", 6), HeadState::Complete, 6, 3, 8},
        {"16-bit length missing", std::string("\x81\xFE", 2), HeadState::NeedMore, 4, 0, 0},
        {"16-bit length", std::string("\x02\xFE\xFF\xFF" "abcd", 8), HeadState::Complete, 8, 65535, 2},
        {"64-bit length missing", std::string("\x81\xFF\x00", 3), HeadState::NeedMore, 10, 0, 0},
        // Refused before the mask is asked for.
        {"64-bit over the limit", std::string(overLimit, 10), HeadState::TooLarge, 10, 0, 0},
        {"64-bit at the limit", std::string(atLimit, 10), HeadState::NeedMore, 14, 0, 0},
        {"64-bit at the limit, masked", std::string(atLimit, 10) + "abcd", HeadState::Complete, 14,
         ksnet::kMaxFrameBytes, 1},
        // Control frames: judged on the first two bytes.
        {"ping of 125", std::string("\x89\xFD" "abcd", 6), HeadState::Complete, 6, 125, 9},
        {"ping with a 16-bit length", std::string("\x89\xFE", 2), HeadState::BadControl, 0, 0, 0},
        {"close with a 64-bit length", std::string("\x88\xFF", 2), HeadState::BadControl, 0, 0, 0},
        {"ping without FIN", std::string("\x09\x80", 2), HeadState::BadControl, 0, 0, 0},
        {"reserved control opcode without FIN", std::string("\x0B\x80", 2), HeadState::BadControl, 0, 0, 0},
        {"text without FIN", std::string("\x01\x85" "abcd", 6), HeadState::Complete, 6, 5, 1},
        // The client's rules: every frame masked, no reserved bit set.
        {"unmasked", std::string("\x89\x05", 2), HeadState::Unmasked, 0, 0, 0},
        {"unmasked, 64-bit length", std::string("\x82\x7F", 2), HeadState::Unmasked, 0, 0, 0},
        {"RSV1", std::string("\xC1\x85", 2), HeadState::ReservedBits, 0, 0, 0},
        {"RSV2", std::string("\xA1\x85", 2), HeadState::ReservedBits, 0, 0, 0},
        {"RSV3", std::string("\x91\x85", 2), HeadState::ReservedBits, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksnet::ws::FrameHead head;
        std::size_t need = 0;
        HeadState state = ksnet::ws::parseFrameHead(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                    c.bytes.size(), head, need);
        ASSERT_EQ(state, c.state);
        if (state == HeadState::NeedMore) {
            EXPECT_EQ(need, c.need);
        }
        if (state != HeadState::Complete) continue;
        EXPECT_EQ(head.size, c.need);
        EXPECT_EQ(head.length, c.length);
        EXPECT_EQ(head.opcode, c.opcode);
    }
}

TEST(WsFrameHead, EncodedHeadsReadBackAndUnmask) {
    for (std::uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
        SCOPED_TRACE(length);
        unsigned char bytes[10];
        // A pong never carries more than 125 bytes; longer heads are a text's.
        const int opcode = length <= 125 ? ksnet::ws::kOpPong : ksnet::ws::kOpText;
        std::size_t size = ksnet::ws::encodeFrameHead(opcode, length, bytes);
        EXPECT_EQ(size, length <= 125 ? 2u : length <= 65535 ? 4u : 10u);
        EXPECT_EQ(bytes[0], 0x80 | opcode);
        EXPECT_EQ(bytes[1] & 0x80, 0);  // never masked
        // Read back as a client would send it: masked.
        unsigned char masked[14];
        std::copy(bytes, bytes + size, masked);
        masked[1] |= 0x80;
        std::fill(masked + size, masked + size + 4, 0x5A);
        ksnet::ws::FrameHead head;
        std::size_t need = 0;
        ksnet::ws::HeadState state = ksnet::ws::parseFrameHead(masked, size + 4, head, need);
        if (length > ksnet::kMaxFrameBytes) {
            EXPECT_EQ(state, ksnet::ws::HeadState::TooLarge);
            continue;
        }
        ASSERT_EQ(state, ksnet::ws::HeadState::Complete);
        EXPECT_EQ(head.length, length);
        EXPECT_EQ(head.size, size + 4);
    }
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string payload = "\x7f\x9f\x4d\x51\x58";  // "Hello" masked with the RFC's sample key
    ksnet::ws::unmask(payload, mask);
    EXPECT_EQ(payload, "Hello");
}
