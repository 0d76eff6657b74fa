// Memory and delivery figures of the server under hostile or unlucky
// clients, one scenario per run (so that each starts from a fresh process):
//   hardening_bench static <folder>   20 clients ask for a cached 50 MB static file, never read
//   hardening_bench first <folder>    10 clients ask at once for a 64 MiB static file not yet cached
//   hardening_bench body <folder>     20 clients without the token send 64 MiB bodies
//   hardening_bench ws <folder>       500 reading WebSocket clients, 20 that never read,
//                                     400 events of 16 KiB 20 ms apart: delivery p50/p99
//   hardening_bench read <folder> old|new   the text of a 1 GiB file cut at 12 MiB
//   hardening_bench pings <folder>    8 WebSocket clients each send a masked 60 MiB ping, never read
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

// Serves <folder>/web, holding big.bin of `mib` MiB; the bound port.
int serveBigFile(ksnet::Server& server, const std::string& folder, int mib) {
    std::string web = folder + "/web";
    std::system(("mkdir -p '" + web + "'").c_str());
    {
        std::ofstream out(web + "/big.bin", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < mib; ++i) out << block;
    }
    server.staticRoot = web;
    server.token = kToken;
    return server.start(0);
}

int staticScenario(const std::string& folder) {
    ksnet::Server server;
    int port = serveBigFile(server, folder, 50);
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

// Ten clients ask at the same moment for a file that fits the cache and has
// not been read yet; each reads its reply whole, keeping none of it.
int firstScenario(const std::string& folder) {
    const int kClients = 10;
    ksnet::Server server;
    int port = serveBigFile(server, folder, 64);
    double before = rssMb();
    std::vector<int> fds;
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // All but the last byte first, then the last bytes together: the
    // requests reach the server within a moment of each other.
    for (int i = 0; i < kClients; ++i) {
        fds.push_back(connectTo(port));
        sendText(fds.back(), request.substr(0, request.size() - 1));
    }
    auto t0 = Clock::now();
    for (int fd : fds) sendText(fd, "\n");
    std::vector<std::thread> readers;
    std::vector<long long> got(kClients, 0);
    for (int i = 0; i < kClients; ++i)
        readers.emplace_back([&, i] {
            char sink[65536];
            for (;;) {
                ssize_t n = ::recv(fds[i], sink, sizeof sink, 0);
                if (n <= 0) break;
                got[i] += n;
            }
        });
    for (auto& t : readers) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int fd : fds) ::close(fd);
    int whole = 0;
    for (long long n : got) whole += n >= (64ll << 20) ? 1 : 0;
    std::printf("first: %d concurrent first requests of a 64 MiB file: %d/%d whole in %.2f s, peak RSS %.0f MB above "
                "idle\n",
                kClients, whole, kClients, seconds, hwmMb() - before);
    server.stop();
    return whole == kClients ? 0 : 1;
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

// Reads the frames of a share of the reading clients; for each event the
// delay from the moment it arose (its place in the schedule) to its arrival.
struct ReaderShare {
    std::vector<int> fds;
    std::vector<long> counts;          // events received, per client
    std::vector<long> outOfOrder;      // events that came with an unexpected number, per client
    std::vector<double> latencies;     // ms
};

void readShare(ReaderShare& share, Clock::time_point t0, double intervalMs, long events, const std::atomic<bool>& stop) {
    const std::size_t n = share.fds.size();
    std::vector<std::string> bufs(n);
    std::vector<pollfd> fds(n);
    for (std::size_t i = 0; i < n; ++i) fds[i] = {share.fds[i], POLLIN, 0};
    share.counts.assign(n, 0);
    share.outOfOrder.assign(n, 0);
    std::size_t open = n, done = 0;
    std::vector<char> chunk(1 << 18);
    while (!stop && done < n && open > 0) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        double now = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        for (std::size_t i = 0; i < n; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::recv(fds[i].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::string& b = bufs[i];
            b.append(chunk.data(), static_cast<std::size_t>(got));
            std::size_t pos = 0;
            for (;;) {
                if (b.size() - pos < 2) break;
                std::uint64_t len = static_cast<unsigned char>(b[pos + 1]) & 0x7F;
                std::size_t hl = 2;
                if (len == 126 || len == 127) {
                    hl = len == 126 ? 4 : 10;
                    if (b.size() - pos < hl) break;
                    len = 0;
                    for (std::size_t k = 2; k < hl; ++k) len = (len << 8) | static_cast<unsigned char>(b[pos + k]);
                }
                if (b.size() - pos < hl + len) break;
                long seq = std::atol(b.c_str() + pos + hl + 7);  // {"seq":<n>,...}
                if (seq != share.counts[i]) ++share.outOfOrder[i];
                share.latencies.push_back(now - seq * intervalMs);
                if (++share.counts[i] == events) ++done;
                pos += hl + len;
            }
            b.erase(0, pos);
        }
    }
}

// Reading clients and clients that never read (a page left in a stopped
// tab, a debugger paused), events broadcast on a fixed schedule from one
// producer. Each stalled client takes a few MB into its kernel buffers and
// nothing after; the events are sized so that far more than that goes to
// each, so a server whose broadcast waits on one peer after another stalls
// every reader behind them.
int wsScenario(const std::string&) {
    const int kReaders = 500, kStalled = 20, kEvents = 400, kReaderThreads = 4;
    const std::size_t kEventBytes = 16384;
    const double kIntervalMs = 20;
    ksnet::Server server;
    server.token = kToken;
    int port = server.start(0);
    std::vector<int> readers, stalled;
    for (int i = 0; i < kReaders; ++i) readers.push_back(wsConnect(port, 0));
    for (int i = 0; i < kStalled; ++i) stalled.push_back(wsConnect(port, 4096));
    auto openPeers = [&server] {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        int count = 0;
        for (auto& w : server.clients)
            if (auto p = w.lock()) count += p->open ? 1 : 0;
        return count;
    };
    for (int i = 0; i < 200 && openPeers() < kReaders + kStalled; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (openPeers() != kReaders + kStalled) {
        std::printf("ws: FAILED: only %d of %d clients connected\n", openPeers(), kReaders + kStalled);
        return 1;
    }

    double before = rssMb(), most = before;
    std::atomic<bool> stop{false}, sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            most = std::max(most, rssMb());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto t0 = Clock::now();
    std::vector<ReaderShare> shares(kReaderThreads);
    for (int i = 0; i < kReaders; ++i) shares[i % kReaderThreads].fds.push_back(readers[i]);
    std::vector<std::thread> readerThreads;
    for (auto& share : shares)
        readerThreads.emplace_back(
            [&share, &stop, t0, kIntervalMs, kEvents] { readShare(share, t0, kIntervalMs, kEvents, stop); });

    // Each event arises at its place in the schedule; a producer held up
    // inside broadcast publishes the ones that arose meanwhile late.
    std::string pad(kEventBytes - 40, 'p');
    for (int e = 0; e < kEvents; ++e) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long>(e * kIntervalMs * 1000)));
        char head[48];
        std::snprintf(head, sizeof head, "{\"seq\":%d,\"type\":\"bench\",\"pad\":\"", e);
        server.broadcast(head + pad + "\"}");
    }
    double publishS = std::chrono::duration<double>(Clock::now() - t0).count();
    // Everything is published; give the readers a bounded time to finish.
    auto limit = Clock::now() + std::chrono::seconds(60);
    std::thread stopper([&] {
        while (Clock::now() < limit && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    for (auto& t : readerThreads) t.join();
    stop = true;
    stopper.join();
    double runS = std::chrono::duration<double>(Clock::now() - t0).count();
    sampling = false;
    sampler.join();
    int stalledLeft = openPeers() - kReaders;

    // Every reading client must have every event, in order, before any figure counts.
    std::vector<double> latencies;
    int complete = 0;
    long disorder = 0;
    for (auto& share : shares) {
        for (std::size_t i = 0; i < share.fds.size(); ++i) {
            complete += share.counts[i] == kEvents ? 1 : 0;
            disorder += share.outOfOrder[i];
        }
        latencies.insert(latencies.end(), share.latencies.begin(), share.latencies.end());
    }
    for (int fd : readers) ::close(fd);
    for (int fd : stalled) ::close(fd);
    server.stop();
    if (complete != kReaders || disorder != 0) {
        std::printf("ws: FAILED: %d of %d readers received all %d events (%ld out of order) within 60 s of the last\n",
                    complete, kReaders, kEvents, disorder);
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    std::printf("ws: %d readers + %d stalled (4 KiB receive buffer), %d events of %zu B every %.0f ms (%.1f MB per "
                "stalled peer): every reader got all %d in order; delivery p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
                "publishing took %.1f s (scheduled %.1f s), run %.1f s; stalled peers still open %d/%d; "
                "peak RSS growth %.0f MB\n",
                kReaders, kStalled, kEvents, kEventBytes, kIntervalMs, kEvents * kEventBytes / 1e6, kEvents, pct(0.5),
                pct(0.99), latencies.back(), publishS, (kEvents - 1) * kIntervalMs / 1000, runS, stalledLeft,
                kStalled, most - before);
    return 0;
}

#ifndef KS_BENCH_BEFORE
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

#endif

}  // namespace

// Clients that send one huge ping each and never read the answer: a server
// that stores the payload to echo it holds all of it; one that refuses
// control frames over 125 bytes holds nothing.
int pingsScenario(const std::string&) {
    const int kClients = 8;
    const std::uint64_t kPing = 60ull << 20;
    ksnet::Server server;
    server.token = kToken;
    int port = server.start(0);
    double before = rssMb(), most = before;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most, rssMb());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<int> refused{0};
    std::vector<int> fds;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) fds.push_back(wsConnect(port, 4096));
    for (int fd : fds)
        clients.emplace_back([fd, &refused, kPing] {
            std::string head = "\x89\xff";
            for (int k = 7; k >= 0; --k) head += static_cast<char>((kPing >> (8 * k)) & 0xFF);
            head += "mask";
            sendText(fd, head);
            std::string chunk(1 << 20, 'p');
            std::uint64_t sent = 0;
            while (sent < kPing) {
                ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    ++refused;
                    break;
                }
                sent += static_cast<std::uint64_t>(n);
            }
        });
    for (auto& t : clients) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    done = true;
    sampler.join();
    std::printf("pings: %d clients, one 60 MiB ping each, never read: %d cut off by the server, peak RSS growth "
                "%.0f MB, 3 s later %.0f MB\n",
                kClients, refused.load(), most - before, rssMb() - before);
    for (int fd : fds) ::close(fd);
    server.stop();
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s static|first|body|ws|pings|read <folder> [old|new]\n", argv[0]);
        return 2;
    }
    std::string what = argv[1], folder = argv[2];
    if (what == "static") return staticScenario(folder);
    if (what == "first") return firstScenario(folder);
    if (what == "body") return bodyScenario(folder);
    if (what == "ws") return wsScenario(folder);
    if (what == "pings") return pingsScenario(folder);
#ifndef KS_BENCH_BEFORE
    if (what == "read") return readScenario(folder, argc > 3 && std::string(argv[3]) == "new");
#endif
    return 2;
}
