// The token holder's request times under floods of connections without the
// token, beside the same requests with no flood. The application (every
// route, the real server and its cap of connections) serves a temporary
// web folder holding a 4 MiB public script; a child process of this bench
// opens 600 connections (more than the cap), each with a 4 KiB receive
// buffer, asks for the script and then reads nothing, one byte a second or
// 2 KiB a second, or pipelines up to 10,000 requests for the page and reads
// nothing; it opens a new connection for each one that ends. One round of
// the token holder is a new connection, its page (GET /?token=...) and an
// API call (/api/state) on it. Every request of every round must answer
// 200 before the figures of a flood print (median, 95th percentile and
// slowest round in ms, and the ratio to no flood); otherwise the failures
// print instead and the bench ends with 1.
//   flood_bench [rounds per flood]
// Not part of CI; bounded: the flood of each kind lasts until its rounds
// are done, at most kFloodConnects connections in all.
#include "app.h"
#include "startup.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFloodSockets = 600;
constexpr long kFloodConnects = 200000;  // per flood kind, reopened connections included
constexpr int kReplyTimeoutMs = 10000;
constexpr int kSettleMaxMs = 20000;      // the flood filling the server, at most
constexpr std::size_t kBigBytes = 4u << 20;

enum Kind { ReadsNothing, OneBytePerSecond, TwoKiBPerSecond, PipelinedPages, kKinds };
const char* const kKindNames[] = {"reads nothing", "reads 1 B/s", "reads 2 KiB/s", "pipelines GET /"};

int connectTo(int port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendText(int fd, const std::string& text, int flags = 0) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// To a pipe.
bool writeText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// ---- the flood, in a child process -------------------------------------------------

class Flood {
public:
    Flood(int port, Kind kind) : port_(port), kind_(kind), fds_(kFloodSockets, -1), sent_(kFloodSockets, 0) {}
    ~Flood() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    // One round over every socket: the ration of the readers, more
    // requests of the pipelining ones, a new connection for each that ended.
    void round(bool readNow) {
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i] >= 0 && !ended(fds_[i], readNow)) {
                if (kind_ == PipelinedPages) sent_[i] = pipeline(fds_[i], sent_[i]);
                continue;
            }
            if (fds_[i] >= 0) ::close(fds_[i]);
            fds_[i] = open();
            sent_[i] = kind_ == PipelinedPages && fds_[i] >= 0 ? pipeline(fds_[i], 0) : 0;
        }
    }

private:
    int open() {
        if (connects_ >= kFloodConnects) return -1;
        ++connects_;
        int fd = connectTo(port_, 4096);
        if (fd < 0) return -1;
        if (kind_ != PipelinedPages) sendText(fd, "GET /big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", MSG_DONTWAIT);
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
    bool ended(int fd, bool readNow) {
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
        if (!readNow || (kind_ != OneBytePerSecond && kind_ != TwoKiBPerSecond)) return false;
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, kind_ == TwoKiBPerSecond ? sizeof buf : 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    int port_;
    Kind kind_;
    std::vector<int> fds_;
    std::vector<std::size_t> sent_;
    long connects_ = 0;
};

// Reads "PORT KIND" lines from `commands`; floods until the next line (or
// the end) comes, then answers "done" on `answers`.
void attacker(int commands, int answers) {
    std::string line;
    for (;;) {
        char c;
        const ssize_t n = ::read(commands, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (c != '\n') {
            line += c;
            continue;
        }
        int port = 0, kind = 0;
        if (std::sscanf(line.c_str(), "%d %d", &port, &kind) != 2) return;
        line.clear();
        {
            Flood flood(port, Kind(kind));
            auto nextRead = Clock::now();
            for (;;) {
                pollfd p{commands, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) break;  // told to stop
                const bool readNow = Clock::now() >= nextRead;
                if (readNow) nextRead = Clock::now() + std::chrono::seconds(1);
                flood.round(readNow);
            }
        }
        // The stop line.
        while (::read(commands, &c, 1) == 1 && c != '\n') {
        }
        if (!writeText(answers, "done\n")) return;
    }
}

// ---- the token holder -------------------------------------------------------------

// Reads one reply (Content-Length framed); its status, 0 when none came whole.
int readReply(int fd, std::string& buffer) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    for (;;) {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            int status = 0;
            std::sscanf(buffer.c_str(), "HTTP/1.1 %d", &status);
            const std::size_t at = buffer.find("Content-Length: ");
            const std::size_t length = at == std::string::npos || at > end ? 0 : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
            if (buffer.size() >= end + 4 + length) {
                buffer.erase(0, end + 4 + length);
                return status;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return 0;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, std::size_t(n));
    }
}

// One round: a new connection, the page, an API call. Its time in ms; `ok`
// when both answered 200.
double userRound(int port, const std::string& token, bool& ok) {
    const auto t0 = Clock::now();
    ok = false;
    int fd = connectTo(port, 0);
    if (fd >= 0) {
        std::string buffer;
        ok = sendText(fd, "GET /?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
             readReply(fd, buffer) == 200 &&
             sendText(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrova-Token: " + token + "\r\n\r\n") &&
             readReply(fd, buffer) == 200;
        ::close(fd);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
    double median = 0, p95 = 0, max = 0;
    int failed = 0;
};

Figures measure(int port, const std::string& token, int rounds) {
    std::vector<double> times;
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        bool ok = false;
        times.push_back(userRound(port, token, ok));
        if (!ok) ++f.failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pace of a user, not a wait for a fact
    }
    std::sort(times.begin(), times.end());
    f.median = times[times.size() / 2];
    f.p95 = times[std::min(times.size() - 1, (times.size() * 95 + 99) / 100 - 1)];
    f.max = times.back();
    return f;
}

// Connections open, and those whose request without the token is being answered.
void held(ksnet::Server& server, int& open, int& strangers) {
    std::lock_guard<std::mutex> lock(server.workersMutex);
    open = strangers = 0;
    for (const auto& w : server.workers) {
        if (w->finished || w->state.load() == ksnet::Server::Evicted) continue;
        ++open;
        if (w->state.load() == ksnet::Server::Busy) ++strangers;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
    std::signal(SIGPIPE, SIG_IGN);
    // The server's 512 connections and the flood's 600 are in two processes;
    // each needs more than the usual 1,024 descriptors' room.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // The flood runs in a child made before any thread exists.
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(commands[1]);
        ::close(answers[0]);
        attacker(commands[0], answers[1]);
        ::_exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);

    char tmpl[] = "/tmp/ks-flood-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) return 1;
    const std::string dir = made;
    ::mkdir((dir + "/web").c_str(), 0700);
    ::mkdir((dir + "/vendor").c_str(), 0700);
    const std::string page = "<!doctype html><html><body>page</body></html>";
    std::ofstream(dir + "/web/index.html") << page;
    {
        std::string big(kBigBytes, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 13 + i / 4096) % 26);
        std::ofstream(dir + "/web/big.js", std::ios::binary) << big;
    }

    int status = 0;
    {
        App app;
        app.configPath = dir + "/kestrova.json";
        std::ofstream(app.configPath) << "{}";
        loadSettings(app, dir);
        app.server.staticRoot = dir + "/web";
        app.server.token = ksutil::randomToken(24);
        prepareApp(app, dir + "/vendor");
        const int port = app.server.start(0);
        if (port == 0) return 1;
        const std::string& token = app.server.token;

        std::printf("cap %d connections; the flood: %zu connections with a 4 KiB receive buffer, %d rounds each\n",
                    app.server.maxConnections.load(), kFloodSockets, rounds);
        std::printf("%-16s %7s %7s %10s %10s %10s %9s %9s %14s\n", "flood", "rounds", "failed", "median ms", "p95 ms",
                    "max ms", "x median", "x p95", "held/answered");
        const Figures quiet = measure(port, token, rounds);
        auto print = [&](const char* name, const Figures& f, int open, int strangers) {
            if (f.failed) {
                std::printf("%-16s %7d %7d  (%d of %d rounds failed: no figures)\n", name, rounds, f.failed, f.failed,
                            rounds);
                status = 1;
                return;
            }
            std::printf("%-16s %7d %7d %10.2f %10.2f %10.2f %9.2f %9.2f %8d/%d\n", name, rounds, f.failed, f.median,
                        f.p95, f.max, f.median / quiet.median, f.p95 / quiet.p95, open, strangers);
        };
        print("no flood", quiet, 0, 0);
        std::fflush(stdout);

        for (int kind = 0; kind < kKinds; ++kind) {
            const std::string start = std::to_string(port) + " " + std::to_string(kind) + "\n";
            if (!writeText(commands[1], start)) return 1;
            // The flood holds the server: at least half its connections answer it.
            const auto settle = Clock::now() + std::chrono::milliseconds(kSettleMaxMs);
            int open = 0, strangers = 0;
            while (Clock::now() < settle) {
                held(app.server, open, strangers);
                if (strangers >= app.server.maxConnections.load() / 2) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::this_thread::sleep_for(std::chrono::seconds(3));
            held(app.server, open, strangers);
            const Figures f = measure(port, token, rounds);
            print(kKindNames[kind], f, open, strangers);
            std::fflush(stdout);
            writeText(commands[1], "stop\n");
            std::string done;
            char c;
            while (::read(answers[0], &c, 1) == 1 && c != '\n') done += c;
            // The flood's connections are gone before the next one.
            const auto drain = Clock::now() + std::chrono::seconds(30);
            while (Clock::now() < drain) {
                held(app.server, open, strangers);
                if (open <= 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        stopAll(app);
        finishIndex(app);
    }
    ::close(commands[1]);
    ::waitpid(child, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
    return status;
}
