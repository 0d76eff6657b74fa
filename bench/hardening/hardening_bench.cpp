// Memory and delivery figures of the server under hostile or unlucky
// clients, one scenario per run (so that each starts from a fresh process):
//   hardening_bench static <folder>   20 clients ask for a cached 50 MB static file, never read
//   hardening_bench body <folder>     20 clients without the token send 64 MiB bodies
//   hardening_bench ws <folder>       500 reading WebSocket clients, 20 that never read,
//                                     300 events of 8 KB 20 ms apart: delivery p50/p99
//   hardening_bench read <folder> old|new   the text of a 1 GiB file cut at 12 MiB
// Prints one line of figures. Built against the current sources and against
// older ones by run.sh; never part of CI.
#include "json.h"
#include "net.h"
#include "workspace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
const char kToken[] = "benchbenchbenchbenchbenchbenchbenchbenchbenchbench";

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    return 0;
}
double rssMb() { return statusKb("VmRSS") / 1024.0; }
double hwmMb() { return statusKb("VmHWM") / 1024.0; }

int connectTo(int port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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

void sendText(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Peak resident growth while `seconds` pass.
double peakGrowth(double before, double seconds) {
    double most = before;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        most = std::max(most, rssMb());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return most - before;
}

int staticScenario(const std::string& folder) {
    std::string web = folder + "/web";
    std::system(("mkdir -p '" + web + "'").c_str());
    {
        std::ofstream out(web + "/big.bin", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 50; ++i) out << block;
    }
    ksnet::Server server;
    server.staticRoot = web;
    server.token = kToken;
    int port = server.start(0);
    {
        // One whole reply first: the file is in the cache from then on.
        int fd = connectTo(port);
        sendText(fd, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        char sink[65536];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
    double before = rssMb();
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo(port, 4096);
        sendText(fd, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        fds.push_back(fd);
    }
    double growth = peakGrowth(before, 3);
    double held = rssMb() - before;
    for (int fd : fds) ::close(fd);
    std::printf("static: 20 stalled clients of a 50 MB file: peak RSS growth %.0f MB, held after 3 s %.0f MB\n",
                growth, held);
    server.stop();
    return 0;
}

int bodyScenario(const std::string&) {
    ksnet::Server server;
    server.token = kToken;
    server.route("/api/echo", [](const ksnet::Request& req, ksnet::Response& res) {
        res = ksnet::Response::json("{\"size\":" + std::to_string(req.body.size()) + "}");
        return true;
    }, true);
    int port = server.start(0);
    double before = rssMb();
    std::atomic<bool> done{false};
    double most = before;
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most, rssMb());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([port] {
            int fd = connectTo(port);
            sendText(fd, "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n");
            std::string chunk(1 << 20, 'b');
            for (int k = 0; k < 64; ++k) {
                ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
            }
            ::close(fd);
        });
    for (auto& t : clients) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done = true;
    sampler.join();
    std::printf("body: 20 refused 64 MiB bodies: peak RSS growth %.0f MB, after they closed %.0f MB\n", most - before,
                rssMb() - before);
    server.stop();
    return 0;
}

int wsConnect(int port, int rcvbuf) {
    int fd = connectTo(port, rcvbuf);
    sendText(fd, std::string("GET /ws?token=") + kToken +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &c, 1, 0) != 1) break;
        head += c;
    }
    return fd;
}

int wsScenario(const std::string&) {
    ksnet::Server server;
    server.token = kToken;
    int port = server.start(0);
    // 8 KB events: enough bytes that a stalled peer's socket buffers fill.
    const int kReaders = 500, kStalled = 20, kEvents = 300;
    std::vector<int> readers, stalled;
    for (int i = 0; i < kReaders; ++i) readers.push_back(wsConnect(port, 0));
    for (int i = 0; i < kStalled; ++i) stalled.push_back(wsConnect(port, 4096));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double before = rssMb();
    const auto t0 = Clock::now();
    std::vector<double> latencies;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<std::string> bufs(kReaders);
        std::vector<pollfd> fds(kReaders);
        for (int i = 0; i < kReaders; ++i) fds[i] = {readers[i], POLLIN, 0};
        long want = static_cast<long>(kReaders) * kEvents, got = 0;
        char chunk[65536];
        while (!stop && got < want) {
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            double now = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            for (int i = 0; i < kReaders; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n <= 0) {
                    fds[i].fd = -1;
                    continue;
                }
                std::string& b = bufs[i];
                b.append(chunk, static_cast<std::size_t>(n));
                for (;;) {
                    if (b.size() < 2) break;
                    std::size_t len = static_cast<unsigned char>(b[1]) & 0x7F, hl = 2;
                    if (len == 126) {
                        if (b.size() < 4) break;
                        len = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
                        hl = 4;
                    }
                    if (b.size() < hl + len) break;
                    double sent = std::atof(b.c_str() + hl + 6);  // {"at":<ms>,...}
                    latencies.push_back(now - sent);
                    ++got;
                    b.erase(0, hl + len);
                }
            }
        }
    });
    for (int e = 0; e < kEvents; ++e) {
        double at = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        char text[8300];
        std::snprintf(text, sizeof text, "{\"at\":%.3f,\"type\":\"bench\",\"pad\":\"%08000d\"}", at, e);
        server.broadcast(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit && latencies.size() < static_cast<std::size_t>(kReaders) * kEvents)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double sendSpan = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    reader.join();
    std::size_t want = static_cast<std::size_t>(kReaders) * kEvents;
    std::size_t delivered = latencies.size();
    std::sort(latencies.begin(), latencies.end());
    latencies.resize(want, 1e9);  // undelivered within the run count as endless
    auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (want - 1))]; };
    std::printf("ws: %d readers + %d stalled, %d events: delivered %zu/%zu, p50 %.1f ms, p99 %s ms, "
                "RSS growth %.0f MB, run %.1f s\n",
                kReaders, kStalled, kEvents, delivered, want, pct(0.5),
                pct(0.99) >= 1e9 ? "undelivered" : std::to_string(pct(0.99)).c_str(), rssMb() - before, sendSpan);
    for (int fd : readers) ::close(fd);
    for (int fd : stalled) ::close(fd);
    server.stop();
    return 0;
}

int readScenario(const std::string& folder, bool bounded) {
    std::string file = folder + "/big.txt";
    if (::truncate(file.c_str(), 1ll << 30) != 0) {
        std::ofstream(file).close();
        if (::truncate(file.c_str(), 1ll << 30) != 0) return 1;
    }
    ksws::Workspace ws;
    ksindex::Root root;
    root.name = "b";
    root.path = folder;
    ws.config.roots.push_back(root);
    double before = hwmMb();
    std::string text, error;
    bool cut = false;
    if (bounded) {
        ws.readTextFile("b/big.txt", ksws::kMaxTextBytes, text, cut, error);
    } else {
        ws.readTextFile("b/big.txt", text, error);
        if (text.size() > ksws::kMaxTextBytes) text.resize(ksws::kMaxTextBytes), cut = true;
    }
    ksjson::Json out = ksjson::Json::object();
    out.set("contents", ksjson::Json(std::move(text)));
    std::string reply = out.dump();
    std::printf("read (%s): 1 GiB file, %zu bytes sent: peak RSS %.0f MB above the start\n", bounded ? "new" : "old",
                reply.size(), hwmMb() - before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s static|body|ws|read <folder> [old|new]\n", argv[0]);
        return 2;
    }
    std::string what = argv[1], folder = argv[2];
    if (what == "static") return staticScenario(folder);
    if (what == "body") return bodyScenario(folder);
    if (what == "ws") return wsScenario(folder);
    if (what == "read") return readScenario(folder, argc > 3 && std::string(argv[3]) == "new");
    return 2;
}
