// Language-server relay benchmark: round trips to a fake server that answers
// every message at once, sent through /api/lsp/send and heard back as
// "lsp.message" on a WebSocket, against the same fake driven directly over
// its pipes. Prints "key value" lines for run.sh.
//   lsp_bench [MESSAGES]     the benchmark (default 10000)
//   lsp_bench --big MIB [CLIENTS]
//                            memory: one message of MIB MiB (57) from the fake
//                            to CLIENTS WebSocket clients (2) that read it
//                            whole and keep nothing; the rise of the
//                            program's resident memory beside the message's
//                            own size
//   lsp_bench --fake         the fake server (answers each frame with its body)
//   lsp_bench --fake-big BYTES
//                            the fake, which first sends one message of about
//                            BYTES bytes
#include "app.h"
#include "json.h"
#include "lsp.h"
#include "proc.h"
#include "startup.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time from `t` to now in microseconds, as a double, on the monotonic steady clock, so
// wall-clock changes cannot skew the timings.
double microsSince(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Path of the running executable, so the benchmark can start copies of itself as the fake server;
// readlink does not NUL-terminate, so the string is built from the returned length, and a failed
// read yields an empty string.
std::string selfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ---- the fake server -----------------------------------------------------

// About `bytes` bytes of a reply as language servers send them: a long list
// of completion items, quotes on every name.
std::string bigBody(size_t bytes) {
    // Items are appended while the body plus 64 bytes of headroom stays under `bytes`, then a
    // closing item ends the list; when `bytes` is small, no numbered items are added at all and
    // only the header and the last item remain.
    std::string body = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"items\":[";
    body.reserve(bytes + 64);
    for (int i = 0; body.size() + 64 < bytes; ++i)
        body += "{\"kind\":6,\"label\":\"item" + std::to_string(i) + "\",\"detail\":\"caf\xC3\xA9\"},";
    body += "{\"kind\":6,\"label\":\"last\"}]}}";
    return body;
}

// The fake server: with `bigBytes` set, it first writes one framed message of that size, then
// echoes each framed body read on stdin back on stdout. It returns 0 at end of input or on a read
// error, and 1 when a write fails.
int runFake(size_t bigBytes = 0) {
    if (bigBytes > 0 && !ksproc::writeAll(1, kslsp::frameMessage(bigBody(bigBytes)))) return 1;
    kslsp::FrameReader frames;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        // Every answer completed by one read is gathered into `out` and written with a single
        // call; a frame split across reads is held in `frames` until its remaining bytes arrive.
        out.clear();
        frames.feed(buf, size_t(n), [&](std::string body) { out += kslsp::frameMessage(body); });
        if (!out.empty() && !ksproc::writeAll(1, out)) return 1;
    }
}

// A JSON-RPC request whose only varying part is `id`, which is how each answer is matched to its
// request.
std::string requestBody(int id) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"bench/ping\",\"params\":{}}";
}

// Parses a JSON-RPC message and returns its "id" number truncated to int.
int idOf(const std::string& message) { return int(ksjson::Json::parse(message)["id"].number); }

struct Figures {
    int answered = 0;      // answers whose id matched
    int badStatus = 0;     // HTTP replies other than 200
    double seconds = 0;
    std::vector<double> roundTripsUs;
};

// Nearest-rank percentile on a sorted copy; the index rounds p*(n-1). For example, with 100 values
// and p = 0.99, 98.51 becomes index 98, and with 10000 values and p = 0.5, 5000 becomes index
// 5000. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// ---- direct over the pipes -----------------------------------------------

struct Direct {
    ksproc::Child child;
    kslsp::FrameReader frames;
    std::vector<std::string> got;

    // Starts this program with --fake, with piped stdin, stdout and stderr held in `child`.
    bool start() {
        std::string error;
        if (!ksproc::spawnPiped("exec " + ksproc::quote(selfPath()) + " --fake", "", {}, true, child, error)) {
            std::fprintf(stderr, "spawn failed: %s\n", error.c_str());
            return false;
        }
        return true;
    }
    // Reads until `count` answers are held in got.
    bool readAnswers(size_t count) {
        char buf[65536];
        while (got.size() < count) {
            ssize_t n = ::read(child.stdoutFd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            frames.feed(buf, size_t(n), [&](std::string body) { got.push_back(std::move(body)); });
        }
        return true;
    }
    // Closing stdin first lets the fake see end of input and exit, so reaping afterwards does not
    // wait on a process still blocked in read.
    void finish() {
        child.stdinFd.reset();
        ksproc::reap(child.pid);
        child.stdoutFd.reset();
        child.stderrFd.reset();
    }
};

// One request at a time: the request is written, then the loop waits for its answer. Each round
// trip is timed from the write to the answer being read, and the newest answer's id is checked
// against the request.
Figures directSequential(int count) {
    Figures f;
    Direct d;
    if (!d.start()) return f;
    const auto t0 = Clock::now();
    for (int i = 1; i <= count; ++i) {
        const auto t = Clock::now();
        if (!ksproc::writeAll(d.child.stdinFd.get(), kslsp::frameMessage(requestBody(i)))) break;
        if (!d.readAnswers(size_t(i))) break;
        f.roundTripsUs.push_back(microsSince(t));
        if (idOf(d.got.back()) == i) ++f.answered;
    }
    f.seconds = microsSince(t0) / 1e6;
    d.finish();
    return f;
}

// All requests at once: a separate writer thread sends them while this thread reads. If one thread
// did both, the fake could block writing answers nobody reads while the requests themselves fill
// its input pipe.
Figures directBurst(int count) {
    Figures f;
    Direct d;
    if (!d.start()) return f;
    const auto t0 = Clock::now();
    std::thread writer([&] {
        for (int i = 1; i <= count; ++i)
            if (!ksproc::writeAll(d.child.stdinFd.get(), kslsp::frameMessage(requestBody(i)))) break;
    });
    d.readAnswers(size_t(count));
    // Time stops when the last answer is read, before the join, so it measures throughput up to
    // the final answer.
    f.seconds = microsSince(t0) / 1e6;
    writer.join();
    // The fake answers in order, so the answer at position i must carry id i+1.
    for (size_t i = 0; i < d.got.size(); ++i) f.answered += idOf(d.got[i]) == int(i) + 1 ? 1 : 0;
    d.finish();
    return f;
}

// ---- through the application ---------------------------------------------

int connectTo(int port) {
    // Opens a TCP connection to the application on the loopback address; returns -1 if the
    // connection fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY stops Nagle's algorithm from holding back small requests, which would otherwise
    // add delay to every round trip.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One keep-alive HTTP connection.
struct Http {
    int fd = -1;
    std::string token;
    std::string buffer;

    // Sends a POST and reads its reply; the status, or 0 on failure.
    int post(const std::string& path, const std::string& body) {
        // Every request carries the session token in the x-kestrova-token header; the connection
        // stays open, so `buffer` keeps any bytes read past one reply for the next.
        std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
        if (!ksproc::writeAll(fd, req)) return 0;
        size_t headEnd;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return 0;
        // The status code starts at offset 9, after "HTTP/1.1 "; in "HTTP/1.1 200 OK", atoi reads
        // 200.
        const int status = std::atoi(buffer.c_str() + 9);
        size_t length = 0;
        std::string head = buffer.substr(0, headEnd);
        // Header names are matched on a lowercased copy, so any capitalisation is found; 15 is the
        // length of "content-length:".
        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        size_t at = head.find("content-length:");
        if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        // The reply body is read in full and then discarded together with the head, leaving only
        // the bytes of any later reply in `buffer`.
        while (buffer.size() < headEnd + 4 + length)
            if (!fill()) return 0;
        buffer.erase(0, headEnd + 4 + length);
        return status;
    }
    bool fill() {
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer.append(buf, size_t(n));
        return true;
    }
};

// A WebSocket that only listens.
struct Ws {
    int fd = -1;
    std::string buffer;

    // Performs the WebSocket upgrade with a fixed key; success depends only on a 101 status line,
    // and any bytes after the headers stay in `buffer` as the start of the first frame.
    bool open(int port, const std::string& token) {
        fd = connectTo(port);
        if (fd < 0) return false;
        std::string req = "GET /ws?token=" + token +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!ksproc::writeAll(fd, req)) return false;
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        const bool ok = buffer.compare(0, 12, "HTTP/1.1 101") == 0;
        buffer.erase(0, end + 4);
        return ok;
    }
    bool fill() {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer.append(buf, size_t(n));
        return true;
    }
    // The next text message; false when the connection ends.
    bool next(std::string& text) {
        for (;;) {
            // Parses a server frame header: the opcode is the low 4 bits of byte 0, and the length
            // is the low 7 bits of byte 1, where 126 means a 16-bit length follows and 127 a
            // 64-bit one, both big-endian.
            if (buffer.size() >= 2) {
                const int opcode = buffer[0] & 0x0F;
                size_t len = static_cast<unsigned char>(buffer[1]) & 0x7F, head = 2;
                if (len == 126 && buffer.size() >= 4) {
                    len = (size_t(static_cast<unsigned char>(buffer[2])) << 8) | static_cast<unsigned char>(buffer[3]);
                    head = 4;
                } else if (len == 127 && buffer.size() >= 10) {
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buffer[2 + i]);
                    head = 10;
                }
                // A length of 126 or 127 is only trusted once its extended bytes were read (head >
                // 2); otherwise more is fetched. For example, 0x81 0x05 is text of 5 bytes and
                // needs 7 buffered bytes.
                if ((len < 126 || head > 2) && buffer.size() >= head + len) {
                    std::string payload = buffer.substr(head, len);
                    buffer.erase(0, head + len);
                    // Text is returned and a close frame ends the stream; any other frame, such as
                    // ping or binary, is dropped and parsing moves on.
                    if (opcode == 1) {
                        text = std::move(payload);
                        return true;
                    }
                    if (opcode == 8) return false;
                    continue;
                }
            }
            if (!fill()) return false;
        }
    }
    // Reads the next text message and keeps nothing of it: its size, or -1
    // when the connection ends first.
    long long skipText() {
        for (;;) {
            while (buffer.size() < 2)
                if (!fill()) return -1;
            const int opcode = buffer[0] & 0x0F;
            const size_t code = static_cast<unsigned char>(buffer[1]) & 0x7F;
            // Header size follows from the 7-bit code: 126 gives 4 bytes, 127 gives 10, and
            // anything else gives 2 with the code itself as the length.
            const size_t head = code == 126 ? 4 : code == 127 ? 10 : 2;
            while (buffer.size() < head)
                if (!fill()) return -1;
            unsigned long long len = code;
            if (head > 2) {
                len = 0;
                for (size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<unsigned char>(buffer[i]);
            }
            buffer.erase(0, head);
            unsigned long long left = len;
            for (;;) {
                const size_t take = size_t(std::min<unsigned long long>(left, buffer.size()));
                buffer.erase(0, take);
                left -= take;
                if (left == 0) break;
                if (!fill()) return -1;
            }
            if (opcode == 1) return (long long)len;
            if (opcode == 8) return -1;
        }
    }
    // The id of the next "lsp.message", or -1 when the connection ends.
    int nextAnswer() {
        std::string text;
        while (next(text)) {
            ksjson::Json event = ksjson::Json::parse(text);
            if (event["type"].asString() == "lsp.message") return idOf(event["message"].asString());
        }
        return -1;
    }
};

struct AppRun {
    std::string folder;
    std::unique_ptr<App> app;
    int port = 0;
    std::string token;

    // Builds a throwaway folder whose kestrova.json names one language server, "bench", running
    // this program with `fakeArguments`, then starts the application on it. start(0) returns the
    // port in use, and 0 is treated as failure.
    bool start(const std::string& fakeArguments = "--fake") {
        char tmpl[] = "/tmp/lsp-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        folder = tmpl;
        ksjson::Json settings = ksjson::Json::object();
        ksjson::Json servers = ksjson::Json::object();
        servers.set("bench", ksproc::quote(selfPath()) + " " + fakeArguments);
        settings.set("languageServers", servers);
        if (!ksutil::writeFileRaw(folder + "/kestrova.json", settings.dump())) return false;
        ksutil::ensureDir(folder + "/web");
        ksutil::ensureDir(folder + "/vendor");
        app.reset(new App);
        app->configPath = folder + "/kestrova.json";
        loadSettings(*app, folder);
        token = ksutil::randomToken(24);
        app->server.staticRoot = folder + "/web";
        app->server.token = token;
        prepareApp(*app, folder + "/vendor");
        port = app->server.start(0);
        return port != 0;
    }
    // Stops the application and its index before deleting the temporary folder the settings live
    // in.
    void finish() {
        if (app) {
            stopAll(*app);
            finishIndex(*app);
            app.reset();
        }
        if (!folder.empty()) ksproc::run("rm -rf " + ksproc::quote(folder));
    }
};

// Starts (or restarts) the "bench" server, then sends one request over HTTP and waits for its
// answer on the WebSocket before sending the next. A non-200 reply is counted but still waits for
// an answer, and the loop ends only if the WebSocket closes.
Figures appSequential(AppRun& run, int count) {
    Figures f;
    Http http{connectTo(run.port), run.token, {}};
    Ws ws;
    if (http.fd < 0 || !ws.open(run.port, run.token)) return f;
    if (http.post("/api/lsp/start", "{\"server\":\"bench\",\"restart\":true}") != 200) return f;
    const auto t0 = Clock::now();
    for (int i = 1; i <= count; ++i) {
        const auto t = Clock::now();
        const int status = http.post("/api/lsp/send", "{\"server\":\"bench\",\"message\":" + requestBody(i) + "}");
        if (status != 200) ++f.badStatus;
        const int id = ws.nextAnswer();
        if (id < 0) break;
        f.roundTripsUs.push_back(microsSince(t));
        if (id == i) ++f.answered;
    }
    f.seconds = microsSince(t0) / 1e6;
    ::close(http.fd);
    ::close(ws.fd);
    return f;
}

// A sender thread posts every request on the keep-alive connection, each waiting for its HTTP
// reply, while this thread collects answers from the WebSocket concurrently; `bad` is written only
// by the sender and read after the join.
Figures appBurst(AppRun& run, int count) {
    Figures f;
    Http http{connectTo(run.port), run.token, {}};
    Ws ws;
    if (http.fd < 0 || !ws.open(run.port, run.token)) return f;
    if (http.post("/api/lsp/start", "{\"server\":\"bench\",\"restart\":true}") != 200) return f;
    const auto t0 = Clock::now();
    int bad = 0;
    std::thread sender([&] {
        for (int i = 1; i <= count; ++i)
            if (http.post("/api/lsp/send", "{\"server\":\"bench\",\"message\":" + requestBody(i) + "}") != 200) ++bad;
    });
    int expected = 1;
    for (int n = 0; n < count; ++n) {
        const int id = ws.nextAnswer();
        if (id < 0) break;
        if (id == expected) ++f.answered;  // answers come in the order they were sent
        ++expected;
    }
    f.seconds = microsSince(t0) / 1e6;
    sender.join();
    f.badStatus = bad;
    ::close(http.fd);
    ::close(ws.fd);
    return f;
}

// Reads one kB figure from /proc/self/status for the line starting with `key`; atol skips the
// spaces after the key. It returns 0 if the file cannot be opened or the key is absent.
long statusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atol(line + std::strlen(key));
    std::fclose(f);
    return kb;
}

// One big message through the application to `clients` readers that keep
// nothing of it: how far the program's resident memory rose, at its peak and
// once every reader had the message, against the message's own size.
int bigMessage(long mib, int clients) {
    // The message size in bytes; the default of 57 MiB is 59768832 bytes.
    const size_t bytes = size_t(mib) << 20;
    AppRun run;
    if (!run.start("--fake-big " + std::to_string(bytes))) {
        std::fprintf(stderr, "the application could not start\n");
        run.finish();
        return 1;
    }
    // Readers connect before the server is started, so each is already listening when the fake
    // sends its big message on startup.
    std::vector<Ws> readers(static_cast<size_t>(clients));
    for (Ws& ws : readers)
        if (!ws.open(run.port, run.token)) return 1;
    Http http{connectTo(run.port), run.token, {}};
    const long baseKb = statusKb("VmRSS:");
    FILE* clear = std::fopen("/proc/self/clear_refs", "w");  // the peak starts again from here
    if (clear) {
        // Writing 5 to clear_refs resets the VmHWM peak to the current resident size, so the later
        // peak counts only what follows.
        std::fputs("5", clear);
        std::fclose(clear);
    }
    const auto t0 = Clock::now();
    if (http.post("/api/lsp/start", "{\"server\":\"bench\"}") != 200) return 1;
    std::vector<long long> sizes(readers.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([&, i] {
            // Past any small event, to the message.
            long long n;
            // The event carries the body as a JSON string with its quotes escaped, so it exceeds
            // `bytes`; smaller events are skipped until it arrives.
            while ((n = readers[i].skipText()) >= 0 && size_t(n) < bytes) {
            }
            sizes[i] = n;
        });
    for (auto& t : threads) t.join();
    const double seconds = microsSince(t0) / 1e6;
    const long peakKb = statusKb("VmHWM:");
    // The server lets go of the frame once it has written it, a moment
    // after the readers have it all.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long endKb = statusKb("VmRSS:");
    ::close(http.fd);
    for (Ws& ws : readers) ::close(ws.fd);
    run.finish();
    for (long long n : sizes)
        if (n < 0) {
            std::printf("check failed: a reader lost its socket\n");
            return 1;
        }
    std::printf("check ok\n");
    std::printf("big_message_mib %.1f\n", double(bytes) / 1048576.0);
    std::printf("big_event_mib %.1f\n", double(sizes[0]) / 1048576.0);
    std::printf("big_clients %d\n", clients);
    // Rises are relative to the resident size before the start; big_peak_copies divides the peak
    // rise by the message size, so a 114 MiB rise for 57 MiB prints 2.00.
    std::printf("big_peak_rise_mib %.1f\n", (peakKb - baseKb) / 1024.0);
    std::printf("big_held_after_mib %.1f\n", (endKb - baseKb) / 1024.0);
    std::printf("big_peak_copies %.2f\n", (peakKb - baseKb) / 1024.0 / (double(bytes) / 1048576.0));
    std::printf("big_seconds %.2f\n", seconds);
    return 0;
}

// Throughput divides the requested count, not the answered count, by the elapsed time, so 10000
// messages in 2.5 s print 4000.
void print(const char* name, const Figures& f, int count) {
    std::printf("%s_answered %d\n", name, f.answered);
    std::printf("%s_bad_status %d\n", name, f.badStatus);
    std::printf("%s_msgs_per_s %.0f\n", name, f.seconds > 0 ? count / f.seconds : 0.0);
    if (!f.roundTripsUs.empty()) {
        std::printf("%s_rtt_median_us %.1f\n", name, percentile(f.roundTripsUs, 0.5));
        std::printf("%s_rtt_p99_us %.1f\n", name, percentile(f.roundTripsUs, 0.99));
    }
}

}  // namespace

// The fake modes are checked first, because the application spawns this same program with those
// flags as its language server.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--fake") == 0) return runFake();
    if (argc > 2 && std::strcmp(argv[1], "--fake-big") == 0) return runFake(std::strtoull(argv[2], nullptr, 10));
    if (argc > 1 && std::strcmp(argv[1], "--big") == 0) {
        // With SIGPIPE ignored, writing to a socket or pipe whose other end has closed returns an
        // error instead of killing the benchmark.
        std::signal(SIGPIPE, SIG_IGN);
        return bigMessage(argc > 2 ? std::max(1L, std::atol(argv[2])) : 57, argc > 3 ? std::max(1, std::atoi(argv[3])) : 2);
    }
    // At least one message is sent; a count that is zero, negative or unparsable becomes 1.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    std::signal(SIGPIPE, SIG_IGN);

    AppRun run;
    if (!run.start()) {
        std::fprintf(stderr, "the application could not start\n");
        run.finish();
        return 1;
    }
    // A short warm-up of both paths.
    directSequential(200);
    // The warm-up figures are discarded; they only run both paths once before measuring.
    appSequential(run, 200);

    // All four runs share one application; each app run restarts the "bench" server.
    const Figures dSeq = directSequential(count);
    const Figures aSeq = appSequential(run, count);
    const Figures dBurst = directBurst(count);
    const Figures aBurst = appBurst(run, count);
    run.finish();

    std::printf("messages %d\n", count);
    print("direct_seq", dSeq, count);
    print("app_seq", aSeq, count);
    print("direct_burst", dBurst, count);
    print("app_burst", aBurst, count);
    // Ratios only when both sides did all the work.
    for (const Figures* f : {&dSeq, &aSeq, &dBurst, &aBurst}) {
        // A run that was not fully answered with status 200 fails the whole check, and no
        // comparisons are printed.
        if (f->answered != count || f->badStatus != 0) {
            std::printf("check failed: not every message was answered with status 200\n");
            return 1;
        }
    }
    std::printf("check ok\n");
    // Added latency is the app path minus the direct path at the same percentile.
    std::printf("added_median_us %.1f\n",
                percentile(aSeq.roundTripsUs, 0.5) - percentile(dSeq.roundTripsUs, 0.5));
    std::printf("added_p99_us %.1f\n", percentile(aSeq.roundTripsUs, 0.99) - percentile(dSeq.roundTripsUs, 0.99));
    // Reduces to direct seconds over app seconds: direct 0.5 s and app 2 s give 0.250.
    std::printf("burst_ratio_app_over_direct %.3f\n", (count / aBurst.seconds) / (count / dBurst.seconds));
    return 0;
}
