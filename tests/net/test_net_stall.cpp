// Replies that make no progress: a client that asks for a large reply and
// never reads is disconnected once the server's sends move nothing for the
// stall limit, whichever way the body goes out (a cached body by send, a
// file beyond the cache and a workspace file by sendfile); a client that
// reads slowly gets every byte. The limit is lowered from its 30 s for the
// test.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "eventually.h"
#include "loopback.h"
#include "net.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kStallMs = 500;
constexpr std::size_t kBodyBytes = 16u << 20;  // far beyond what loopback socket buffers take

struct Case {
    const char* name;
    const char* target;
    const char* file;  // below the settings folder
    bool sentFromDisk;
};

const Case kCases[] = {
    {"cached static file (send)", "/cached.bin", "web/cached.bin", false},
    {"static file beyond the cache (sendfile)", "/disk.bin", "web/disk.bin", true},
    {"workspace raw file (sendfile)", "/api/file/raw?path=proj/raw.bin", "proj/raw.bin", true},
};

std::string headOf(const std::string& bytes) {
    std::size_t end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? "" : bytes.substr(0, end + 4);
}

std::uint64_t contentLength(const std::string& head) {
    std::size_t at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
}

// Sends the request and reads until the head is in; the head and any body
// bytes that came with it.
std::string requestAndReadHead(int fd, const std::string& target, const std::string& token) {
    kstest::sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrova-Token: " + token + "\r\n\r\n");
    std::string got;
    while (headOf(got).empty() && kstest::readSome(fd, got, kstest::kWaitMs)) {
    }
    return got;
}

bool connectionsEnded(ksnet::Server& server) {
    std::lock_guard<std::mutex> lock(server.workersMutex);
    for (const auto& w : server.workers)
        if (!w->finished) return false;
    return true;
}

// Whether the process still holds a descriptor on the file.
bool fileHeldOpen(const std::string& path) {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[PATH_MAX];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == path) return true;
    }
    return false;
}

// The App on a root "proj", its stall limit lowered, and the static cache
// left room for exactly one of the files, so that the first static file
// goes out from memory and the second from the disk.
struct NetSendStall : ::testing::Test {
    kstest::TempDir proj;
    kstest::AppFixture fx{kstest::settingsWithRoot("proj", proj.path())};
    ksnet::Server& server = fx.app().server;

    void SetUp() override {
        ASSERT_EQ(server.sendStallMs.load(), ksnet::kSendStallSec * 1000);
        server.sendStallMs = kStallMs;
        std::lock_guard<std::mutex> lock(server.cacheMutex);
        server.cacheBytes = ksnet::kCacheCapBytes - kBodyBytes;
    }
    // Writes the case's file; its absolute path.
    std::string writeFile(const Case& k, const std::string& body) {
        std::string rel = k.file;
        return rel.rfind("proj/", 0) == 0 ? proj.write(rel.substr(5), body) : fx.dir().write(rel, body);
    }
};

}  // namespace

TEST_F(NetSendStall, ReplyTakingNothingEndsItsConnectionAndReleasesIt) {
    std::string body(kBodyBytes, 'b');
    for (const Case& k : kCases) {
        std::string path = writeFile(k, body);
        SCOPED_TRACE(k.name);
        int fd = kstest::connectLoopback(fx.port(), 4096);
        ASSERT_GE(fd, 0);
        std::string got = requestAndReadHead(fd, k.target, fx.token());
        ASSERT_NE(headOf(got).find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got.substr(0, 300);
        ASSERT_EQ(contentLength(headOf(got)), kBodyBytes);
        // The client reads nothing more; the default limit would keep the
        // connection for 30 s.
        const auto stalled = std::chrono::steady_clock::now();
        EXPECT_TRUE(kstest::eventually([&] { return connectionsEnded(server); }));
        EXPECT_LT(std::chrono::steady_clock::now() - stalled, std::chrono::seconds(ksnet::kSendStallSec));
        // The reply was cut short: what the kernel still holds, then the end.
        std::string rest;
        EXPECT_TRUE(kstest::waitPeerClosed(fd, kstest::kWaitMs, &rest));
        EXPECT_LT(got.size() - headOf(got).size() + rest.size(), kBodyBytes);
        ::close(fd);
        // Nothing of the reply is held any more.
        EXPECT_FALSE(fileHeldOpen(path));
        std::lock_guard<std::mutex> lock(server.cacheMutex);
        auto cached = server.cache.find(path);
        EXPECT_EQ(cached != server.cache.end(), !k.sentFromDisk);
        if (cached != server.cache.end()) {
            EXPECT_EQ(cached->second.body.use_count(), 1);
        }
    }
}

// Pauses shorter than the limit, but far longer than it all told: the
// limit is on progress, not on the whole reply.
TEST_F(NetSendStall, SlowReaderGetsTheWholeReply) {
    std::string body(kBodyBytes, 'r');
    const int kPauses = 8;
    for (const Case& k : kCases) {
        writeFile(k, body);
        SCOPED_TRACE(k.name);
        int fd = kstest::connectLoopback(fx.port(), 4096);
        ASSERT_GE(fd, 0);
        std::string got = requestAndReadHead(fd, k.target, fx.token());
        std::size_t headSize = headOf(got).size();
        ASSERT_GT(headSize, 0u);
        std::size_t bodyGot = got.size() - headSize;
        std::size_t nextPause = kBodyBytes / kPauses;
        int paused = 0;
        std::string chunk;
        while (bodyGot < kBodyBytes) {
            chunk.clear();
            if (!kstest::readSome(fd, chunk, kstest::kWaitMs)) break;
            bodyGot += chunk.size();
            if (bodyGot >= nextPause && paused < kPauses) {
                // Pacing the reader is what is tested here, not a wait for
                // something to happen.
                ::poll(nullptr, 0, kStallMs * 3 / 10);
                ++paused;
                nextPause += kBodyBytes / kPauses;
            }
        }
        EXPECT_EQ(bodyGot, kBodyBytes);
        EXPECT_GE(paused, kPauses - 1);
        ::close(fd);
    }
}
