// Static files through real sockets: containment, types, ETag and 304, the
// memory cache.
#include <gtest/gtest.h>

#include "fixture.h"
#include "http_client.h"
#include "net.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

using kstest::HttpClient;
using kstest::HttpReply;

namespace {

// Any value works as long as SetUp gives the same one to the server; none of the requests in this
// file carries it.
const std::string kToken = "feedfeedfeedfeedfeedfeedfeedfeedfeedfeedfeedfeed";

// Builds the ETag the server is expected to send: the file size and the modification time in
// nanoseconds, both in lower-case hex, joined by a dash and wrapped in double quotes.
std::string expectedTag(const std::string& path) {
    struct stat st{};
    // If stat fails, the result is an empty string, which never equals a quoted tag.
    if (::stat(path.c_str(), &st) != 0) return "";
    // Seconds and nanoseconds are combined in 64 bits, so a change of less than a second still
    // gives a new tag.
    unsigned long long ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                            static_cast<unsigned long long>(st.st_mtim.tv_nsec);
    char tag[64];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size), ns);
    return tag;
}

// utimes takes the access time first and the modification time second; both get the same value
// here. Its return value is ignored, so a failure only shows up later as a tag mismatch.
void setMtime(const std::string& path, long seconds, long micros) {
    timeval times[2] = {{seconds, micros}, {seconds, micros}};
    ::utimes(path.c_str(), times);
}

// A web folder as the static root and a vendor folder under /vendor/, the
// way start-up serves them.
struct StaticServer : ::testing::Test {
    // A temporary folder that holds the web root, the vendor folder and a "secret" file that sits
    // outside both.
    kstest::TempDir dir;
    ksnet::Server server;
    int port = 0;

    // Each file is there for a case in the tests below: an extension to map, a dotfile, a name
    // without an extension, a subfolder, a name with a space, and an empty directory.
    void SetUp() override {
        dir.write("web/index.html", "<h1>home</h1>");
        dir.write("web/app.js", "console.log(1)");
        dir.write("web/app.wasm", "wasm");
        dir.write("web/.gitignore", "build/\n");
        dir.write("web/.bashrc", "x");
        dir.write("web/LICENSE", "free");
        dir.write("web/sub/page.html", "<p>sub</p>");
        dir.write("web/a b.txt", "spaced");
        dir.mkdir("web/docs");
        dir.write("secret", "top secret");
        dir.write("vendor/lib.js", "lib()");
        server.staticRoot = dir.at("web");
        server.token = kToken;
        std::string vendor = dir.at("vendor");
        // substr(8) removes the eight characters of "/vendor/", so a request for "/vendor/" passes
        // an empty name and gets the reply "not found: ".
        server.route("/vendor/", [this, vendor](const ksnet::Request& req, ksnet::Response& res) {
            res = server.serveFile(req, vendor, req.path.substr(8));
            return true;
        }, false);
        server.route("/api/x", [](const ksnet::Request&, ksnet::Response& res) {
            res = ksnet::Response::json("{}");
            return true;
        }, true);
        // Port 0 makes start pick a free port and return it, so tests never clash over a fixed
        // number.
        port = server.start(0);
        ASSERT_GT(port, 0);
    }
};

}  // namespace

TEST_F(StaticServer, ContainmentAndStatusTable) {
    struct Case {
        const char* target;
        int status;
        std::string body;  // exact body expected
    } cases[] = {
        {"/", 200, "<h1>home</h1>"},
        {"/index.html", 200, "<h1>home</h1>"},
        {"/a/../index.html", 200, "<h1>home</h1>"},
        {"/sub/./page.html", 200, "<p>sub</p>"},
        {"/sub%2Fpage.html", 200, "<p>sub</p>"},
        {"/a%20b.txt", 200, "spaced"},
        {"/..\\secret", 403, "{\"ok\":false,\"error\":\"path escapes static root\"}"},
        {"/../secret", 403, "{\"ok\":false,\"error\":\"path escapes static root\"}"},
        {"/%2e%2e/secret", 403, "{\"ok\":false,\"error\":\"path escapes static root\"}"},
        {"/%2E%2E%2Fsecret", 403, "{\"ok\":false,\"error\":\"path escapes static root\"}"},
        {"/sub/../../secret", 403, "{\"ok\":false,\"error\":\"path escapes static root\"}"},
        {"/vendor/../web/index.html", 403, "{\"ok\":false,\"error\":\"path escapes static root\"}"},
        {"/vendor/..%2fsecret", 403, "{\"ok\":false,\"error\":\"path escapes static root\"}"},
        {"/vendor/lib.js", 200, "lib()"},
        {"/vendor/", 404, "{\"ok\":false,\"error\":\"not found: \"}"},
        {"/docs/", 404, "{\"ok\":false,\"error\":\"not found: /docs/\"}"},
        {"/docs", 404, "{\"ok\":false,\"error\":\"not found: /docs\"}"},
        {"/missing.txt", 404, "{\"ok\":false,\"error\":\"not found: /missing.txt\"}"},
        // A NUL would end the name early: index.html served as a picture.
        {"/index.html%00.png", 404, "{\"ok\":false,\"error\":\"not found\"}"},
        {"/vendor/lib.js%00", 404, "{\"ok\":false,\"error\":\"not found\"}"},
        // A wrong token does not matter outside the token-guarded routes.
        {"/vendor/lib.js?token=wrong", 200, "lib()"},
        {"/sub/page.html?token=wrong", 200, "<p>sub</p>"},
    };
    // One client is reused for every case, so each reply, errors included, must leave the
    // keep-alive connection readable for the next request.
    HttpClient c(port);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        HttpReply r = c.request("GET", k.target);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.body);
        // Error replies are JSON and never carry an ETag, so a client cannot cache a failure.
        if (k.status != 200) {
            EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
            EXPECT_EQ(r.header("etag"), "");
        }
    }
}

TEST_F(StaticServer, NoStaticRootAnswers404) {
    // This server is started separately and has no static root and no routes; the fixture's server
    // keeps running beside it.
    ksnet::Server bare;
    int p = bare.start(0);
    HttpReply r = kstest::httpGet(p, "/index.html");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"not found\"}");
}

// The type comes from the extension alone: .gitignore is treated as text, but .bashrc and LICENSE,
// which have no known extension, fall back to octet-stream.
TEST_F(StaticServer, ContentTypes) {
    struct Case {
        const char* target;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/app.wasm", "application/wasm"},
        {"/.gitignore", "text/plain; charset=utf-8"},
        {"/.bashrc", "application/octet-stream"},
        {"/LICENSE", "application/octet-stream"},
    };
    HttpClient c(port);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        HttpReply r = c.request("GET", k.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), k.type);
    }
}

TEST_F(StaticServer, ETagAndRevalidation) {
    std::string file = dir.at("web/app.js");
    setMtime(file, 1700000000, 500000);
    std::string tag = expectedTag(file);
    // Worked tag: "console.log(1)" is 14 bytes, giving e. The time is 1700000000 s plus 500000 µs,
    // which is 1700000000500000000 ns, and the second part is that number in hex.
    EXPECT_EQ(tag, "\"e-17979cfe53f76500\"");

    HttpClient c(port);
    HttpReply first = c.request("GET", "/app.js");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("etag"), tag);
    EXPECT_EQ(first.header("cache-control"), "no-cache");
    // Checks the order of the headers: Cache-Control must come before ETag in the raw head.
    EXPECT_LT(first.head.find("Cache-Control"), first.head.find("ETag"));

    HttpReply same = c.request("GET", "/app.js", "", {{"If-None-Match", tag}});
    EXPECT_EQ(same.status, 304);
    // The 304 head is compared byte for byte: it has no Content-Length and no body, and the
    // connection stays open.
    EXPECT_EQ(same.head, "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nETag: " +
                             tag + "\r\n\r\n");
    EXPECT_EQ(same.body, "");

    // A weak form of the tag, a list that contains the tag, and a tag that does not match all get
    // the full body. Only the exact quoted tag produces a 304.
    for (const std::string& other : {"W/" + tag, tag + ", \"x\"", std::string("\"0-0\"")}) {
        SCOPED_TRACE(other);
        HttpReply r = c.request("GET", "/app.js", "", {{"If-None-Match", other}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "console.log(1)");
    }

    // A change gives a new tag and new content, and replaces the cache entry.
    std::ofstream(file, std::ios::trunc) << "console.log(22)";
    // The new content is 15 bytes and has a new time, so both parts of the tag change, and the old
    // tag sent on the next line no longer matches.
    setMtime(file, 1700000100, 0);
    HttpReply changed = c.request("GET", "/app.js", "", {{"If-None-Match", tag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "console.log(22)");
    EXPECT_NE(changed.header("etag"), tag);
    EXPECT_EQ(changed.header("etag"), expectedTag(file));
    // The cache is keyed by the file's full path on disk; cacheMutex is held so the server's
    // threads cannot change it while it is read.
    std::lock_guard<std::mutex> lock(server.cacheMutex);
    auto it = server.cache.find(file);
    ASSERT_NE(it, server.cache.end());
    EXPECT_EQ(*it->second.body, "console.log(22)");
}

TEST_F(StaticServer, CacheKeepsExactByteCount) {
    HttpClient c(port);
    for (const char* t : {"/index.html", "/app.js", "/index.html", "/vendor/lib.js"}) EXPECT_EQ(c.request("GET", t).status, 200);
    {
        std::lock_guard<std::mutex> lock(server.cacheMutex);
        // Three distinct files are cached; fetching index.html a second time adds nothing. The
        // byte count is 13 for "<h1>home</h1>", 14 for "console.log(1)" and 5 for "lib()", 32 in
        // all.
        EXPECT_EQ(server.cache.size(), 3u);
        EXPECT_EQ(server.cacheBytes, 13u + 14u + 5u);
    }
    // A file served from the cache after it was deleted is not served.
    std::remove(dir.at("web/app.js").c_str());
    // app.js was cached by the loop above, yet after the file is removed the reply is 404, so a
    // cache entry never outlives its file.
    EXPECT_EQ(c.request("GET", "/app.js").status, 404);
    // A 304 reads nothing and does not touch the cache.
    std::string page = dir.at("web/sub/page.html");
    // page.html was never fetched, so this 304 comes from the tag alone and leaves no entry in the
    // cache.
    EXPECT_EQ(c.request("GET", "/sub/page.html", "", {{"If-None-Match", expectedTag(page)}}).status, 304);
    std::lock_guard<std::mutex> lock(server.cacheMutex);
    EXPECT_EQ(server.cache.count(page), 0u);
}

TEST_F(StaticServer, FilesBeyondTheCapAreServedButNotCached) {
    std::string big = dir.at("web/big.bin");
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, 'x');
        // The loop writes kCacheCapBytes / 1 MiB + 1 blocks; with a 96 MiB cap that is 97 MiB, one
        // block more than the cache will hold.
        for (std::uint64_t i = 0; i <= ksnet::kCacheCapBytes / block.size(); ++i) out << block;
    }
    HttpClient c(port);
    HttpReply r = c.request("GET", "/big.bin", "", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), ksnet::kCacheCapBytes + (1 << 20));
    EXPECT_EQ(c.request("GET", "/index.html").status, 200);
    std::lock_guard<std::mutex> lock(server.cacheMutex);
    EXPECT_EQ(server.cache.count(big), 0u);
    // Only index.html's 13 bytes are counted; the oversized file added nothing to cacheBytes.
    EXPECT_EQ(server.cacheBytes, 13u);
}

static int indexStatus(int port) { return kstest::httpGet(port, "/index.html").status; }

// The second field of /proc/self/statm is the number of resident pages; multiplying by the page
// size gives bytes. If the file cannot be read or parsed, the result is 0.
static std::uint64_t residentBytes() {
    unsigned long long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Reads one reply's head and the first bytes of its body, leaving the rest
// unread (a client that stalls).
static std::string readHead(HttpClient& c) {
    std::string got;
    char buf[4096];
    // Stops at the blank line that ends the head, or when the peer closes. The last recv may also
    // have taken the first bytes of the body, which are cut off on return.
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n\r\n"));
}

// Files too large for the cache go out from the disk: clients that ask for
// a 1 GiB file and never read cost no copy of it.
TEST_F(StaticServer, LargeFilesAreSentFromTheDisk) {
    std::string huge = dir.at("web/huge.bin");
    // truncate extends the empty file to 1 << 30 bytes without writing data, so the test needs
    // almost no disk space.
    ASSERT_EQ(::truncate(dir.write("web/huge.bin", "").c_str(), 1ll << 30), 0);  // sparse
    const std::uint64_t before = residentBytes();
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<HttpClient>(port));
        // A raw request is sent so the client reads only the head; the body is left unread in the
        // socket and the server is stuck behind it.
        ASSERT_TRUE(clients.back()->sendRaw("GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        std::string head = readHead(*clients.back());
        EXPECT_NE(head.find("Content-Length: 1073741824"), std::string::npos) << head;
    }
    std::uint64_t most = before;
    // While three transfers are stuck, the server must still answer other requests, and its
    // resident memory, sampled at its peak, must stay far below even one copy of the 1 GiB file.
    for (int i = 0; i < 10; ++i) {
        most = std::max(most, residentBytes());
        EXPECT_EQ(indexStatus(port), 200);
    }
    EXPECT_LT(most - before, 128ull << 20);
    std::lock_guard<std::mutex> lock(server.cacheMutex);
    EXPECT_EQ(server.cache.count(huge), 0u);
}

// The cap is "at most 96 MiB of bodies": a file that exactly fills the room
// left is stored; once full, files are still served, straight from the disk.
TEST_F(StaticServer, FullCacheServesWithoutStoring) {
    {
        std::lock_guard<std::mutex> lock(server.cacheMutex);
        // Room is left for exactly 13 bytes, so index.html fills the cache to exactly
        // kCacheCapBytes and every later file is served without being stored.
        server.cacheBytes = ksnet::kCacheCapBytes - 13;  // room for index.html (13 bytes) only
    }
    HttpClient c(port);
    struct Case {
        const char* target;
        const char* body;
        bool cached;
    } cases[] = {
        {"/index.html", "<h1>home</h1>", true},
        {"/app.js", "console.log(1)", false},
        {"/vendor/lib.js", "lib()", false},
        {"/app.js", "console.log(1)", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        HttpReply r = c.request("GET", k.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.body);
        // Maps the URL to the file on disk, since the cache is keyed by that full path.
        std::string full = std::string(k.target).rfind("/vendor/", 0) == 0 ? dir.at("vendor/lib.js")
                                                                           : dir.at(std::string("web") + k.target);
        std::lock_guard<std::mutex> lock(server.cacheMutex);
        EXPECT_EQ(server.cache.count(full), k.cached ? 1u : 0u);
        EXPECT_EQ(server.cacheBytes, ksnet::kCacheCapBytes);
    }
}

// Clients that ask for one file at the same moment share one read of it:
// the others wait for the first instead of each making a copy of their own.
TEST_F(StaticServer, ConcurrentFirstRequestsReadTheFileOnce) {
    constexpr int kClients = 10;
    std::string content(32u << 20, '\0');
    // A fixed, non-repeating byte pattern, so a body that is truncated, shifted or mixed with
    // another reply fails the compare.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    dir.write("web/shared.bin", content);

    // Every request but its last byte first, then the last bytes together,
    // so that the server starts all of them within a moment of each other.
    std::vector<std::unique_ptr<HttpClient>> clients;
    const std::string request = "GET /shared.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<HttpClient>(port));
        // Everything except the final '\n' is sent, so the server cannot parse any of the requests
        // yet; the loop below then completes all of them back to back.
        ASSERT_TRUE(clients.back()->sendRaw(request.substr(0, request.size() - 1)));
    }
    for (auto& c : clients) ASSERT_TRUE(c->sendRaw("\n"));
    std::vector<HttpReply> replies(kClients);
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i)
        readers.emplace_back([&, i] { replies[i] = clients[i]->readReply(); });
    for (auto& t : readers) t.join();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(replies[i].ok);
        EXPECT_EQ(replies[i].status, 200);
        EXPECT_EQ(replies[i].body.size(), content.size());
        // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch does not print two 32 MiB
        // strings.
        EXPECT_TRUE(replies[i].body == content);
    }
    std::lock_guard<std::mutex> lock(server.cacheMutex);
    // cacheFills counts reads of the file into the cache; it must be 1 even though ten clients
    // asked for the file at once.
    EXPECT_EQ(server.cacheFills, 1u);
    auto it = server.cache.find(dir.at("web/shared.bin"));
    ASSERT_NE(it, server.cache.end());
    // The stored copy is sized to the file, not grown past it by the read.
    EXPECT_EQ(it->second.body->size(), content.size());
    // A capacity within 4096 bytes of the size shows that the stored buffer was not left enlarged
    // by the read.
    EXPECT_LT(it->second.body->capacity(), content.size() + 4096);
}
