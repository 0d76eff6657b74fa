// A local process without the token opens more connections than the
// server's cap, each with a 4 KiB receive buffer, asks for a 4 MiB public
// file (or pipelines pages), and then reads nothing, one byte a second or
// 2 KiB a second, opening a new connection for each one that ends. Every
// request of the user's (a page and an API call on a new connection, an API
// call on a keep-alive connection opened before the flood) is answered, and
// a public download that goes on reading arrives whole. The cap is lowered
// from its 512 for the test; the flood is bounded in sockets, connections
// and time, and stops by itself.
#include <gtest/gtest.h>

#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "loopback.h"
#include "net.h"
#include "stranger_flood.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string kToken = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";
const std::string kPage = "<!doctype html><html><body>page</body></html>";
constexpr int kCap = 24;
constexpr std::size_t kFloodSockets = kCap + 16;
constexpr long kFloodConnects = 20000;  // every connection the flood opens, reopened ones included

enum class Flood { ReadsNothing, OneBytePerSecond, TwoKiBPerSecond, PipelinedPages };

struct FloodCase {
    const char* name;
    Flood kind;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

const FloodCase kFloods[] = {
    {"ReadsNothing", Flood::ReadsNothing},
    {"ReadsOneBytePerSecond", Flood::OneBytePerSecond},
    {"ReadsTwoKiBPerSecond", Flood::TwoKiBPerSecond},
    {"PipelinesPagesAndReadsNothing", Flood::PipelinedPages},
};

// The flood: kFloodSockets sockets of its own, each one that the server
// ends replaced by a new one, until told to stop, its budget of
// connections is spent, or its time is up.
class Attacker {
public:
    Attacker(int port, Flood kind) : port_(port), kind_(kind) {
        thread_ = std::thread([this] { run(); });
    }
    ~Attacker() {
        stop_ = true;
        thread_.join();
    }
    long reopened() const { return reopened_.load(); }

private:
    int open() {
        if (connects_ >= kFloodConnects) return -1;
        ++connects_;
        int fd = kstest::connectLoopback(port_, 4096);
        if (fd < 0) return -1;
        if (kind_ != Flood::PipelinedPages) kstest::sendAll(fd, "GET /big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return fd;
    }
    // Sends as much more of the pipelined requests for the page as the
    // socket takes now; how many bytes of them have gone.
    static std::size_t pipeline(int fd, std::size_t sent) {
        static const std::string requests = [] {
            std::string all;
            for (int i = 0; i < 10000; ++i) all += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            return all;
        }();
        while (sent < requests.size()) {
            const ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }
    // Whether the server has ended the connection; readers take their
    // ration of the reply on the way.
    bool ended(int fd, bool readNow) {
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
        if (!readNow) return false;
        char buf[2048];
        const std::size_t ration = kind_ == Flood::TwoKiBPerSecond ? sizeof buf : 1;
        const ssize_t n = ::recv(fd, buf, ration, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    void run() {
        std::vector<int> fds(kFloodSockets, -1);
        std::vector<std::size_t> sent(kFloodSockets, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(6 * kstest::kWaitMs);
        auto nextRead = std::chrono::steady_clock::now();
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            const auto now = std::chrono::steady_clock::now();
            const bool reading = kind_ == Flood::OneBytePerSecond || kind_ == Flood::TwoKiBPerSecond;
            const bool readNow = reading && now >= nextRead;
            if (readNow) nextRead = now + std::chrono::seconds(1);
            for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
                if (fds[i] >= 0 && !ended(fds[i], readNow)) {
                    if (kind_ == Flood::PipelinedPages) sent[i] = pipeline(fds[i], sent[i]);
                    continue;
                }
                if (fds[i] >= 0) {
                    ::close(fds[i]);
                    ++reopened_;
                }
                fds[i] = open();
                sent[i] = kind_ == Flood::PipelinedPages && fds[i] >= 0 ? pipeline(fds[i], 0) : 0;
            }
            ::poll(nullptr, 0, 20);  // the flood's own pace
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    int port_;
    Flood kind_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    long connects_ = 0;
    std::thread thread_;
};

struct FloodServer : ::testing::TestWithParam<FloodCase>, kstest::FloodPageServer {
    void SetUp() override {
        start(kToken, kCap);
        ASSERT_GT(port, 0);
    }
    std::map<std::string, std::string> withToken() const { return {{"X-Kestrova-Token", kToken}}; }
};

// A page's public script, asked for on `fd`, read on while the flood goes
// on, at a steady pace, through a small receive buffer: the whole reply,
// or what came before the connection ended.
std::string download(int fd, std::string got) {
    while (kstest::readSome(fd, got, kstest::kWaitMs)) {
        // Pacing the reader is what is tested here, not a wait for something.
        ::poll(nullptr, 0, 15);
    }
    ::close(fd);
    return got;
}

}  // namespace

TEST_P(FloodServer, UsersRequestsAreAnsweredAndAReadingDownloadArrivesWhole) {
    kstest::HttpClient kept(port);
    ASSERT_EQ(kept.request("GET", "/api/ping", "", withToken()).status, 200);
    // The download is under way before the flood begins.
    const int fd = kstest::connectLoopback(port, 16384);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kstest::sendAll(fd, "GET /big.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string first;
    ASSERT_TRUE(kstest::readSome(fd, first, kstest::kWaitMs));
    std::string downloaded;
    std::thread reader([&] { downloaded = download(fd, first); });

    {
        Attacker flood(port, GetParam().kind);
        // The flood holds the server: most connections answer it, and it
        // is past the cap (connections of its own have been ended).
        EXPECT_TRUE(kstest::eventually([&] { return strangersAnswered() >= kCap / 2 && flood.reopened() > kCap; }))
            << strangersAnswered() << " answered, " << flood.reopened() << " reopened";

        EXPECT_EQ(kept.request("GET", "/api/ping", "", withToken(), kstest::kWaitMs).status, 200)
            << "the user's keep-alive connection";
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            kstest::HttpClient user(port);
            const kstest::HttpReply page = user.request("GET", "/?token=" + kToken, "", {}, kstest::kWaitMs);
            EXPECT_EQ(page.status, 200);
            EXPECT_EQ(page.body, kPage);
            EXPECT_EQ(user.request("GET", "/api/ping", "", withToken(), kstest::kWaitMs).status, 200);
        }
        reader.join();
    }

    const std::size_t headEnd = downloaded.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << "no reply to the download";
    EXPECT_EQ(downloaded.compare(0, 15, "HTTP/1.1 200 OK"), 0) << downloaded.substr(0, headEnd);
    const std::string body = downloaded.substr(headEnd + 4);
    EXPECT_EQ(body.size(), big.size()) << "cut after " << body.size() << " bytes";
    EXPECT_TRUE(body == big);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FloodServer, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });
