// Terminal benchmark (not part of CI).
//
//  1. Throughput: `cat` of a text file (64 MiB by default) in a terminal made
//     with /api/terminal/create, counted as "terminal.data" reaching a
//     WebSocket client, against the floor: the same `cat` under a bare
//     pseudo-terminal read by this program.
//  2. Echo: the delay from a keystroke sent with /api/terminal/input (on one
//     kept-alive connection) to its echo arriving as "terminal.data"; median
//     and p99.
//
//   terminal_bench [MiB] [keystrokes]
//
// Run it with bench/terminal/run.sh. Every read has a deadline: a reply or
// an event that does not come ends the run with an error, never a hang.
// Targets: at least half the floor's rate; p99 echo under 10 ms.
#include "app.h"
#include "json.h"
#include "startup.h"
#include "proc.h"
#include "util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The most a single read waits for the server.
constexpr int kReadDeadlineMs = 30000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "terminal_bench: %s\n", what);
    std::exit(1);
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Appends what arrives within the deadline; false at its end, on end of
// stream or on an error.
bool readMore(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, kReadDeadlineMs)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    return true;
}

// One request on a kept-alive connection; returns the body.
std::string post(int fd, const std::string& path, const std::string& token, const std::string& body) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    ksproc::writeAll(fd, req);
    std::string buf;
    size_t head;
    while ((head = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(fd, buf)) return "";
    size_t cl = buf.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : size_t(std::atol(buf.c_str() + cl + 16));
    while (buf.size() < head + 4 + len)
        if (!readMore(fd, buf)) return "";
    return buf.substr(head + 4, len);
}

// Reads server frames (never masked) from a WebSocket.
struct Ws {
    int fd = -1;
    std::string buf;
    bool open(int port, const std::string& token) {
        fd = connectTo(port);
        ksproc::writeAll(fd, "GET /ws?token=" + token +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        size_t head;
        while ((head = buf.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(fd, buf)) return false;
        bool ok = buf.compare(0, 12, "HTTP/1.1 101") == 0;
        buf.erase(0, head + 4);
        return ok;
    }
    // The next text message.
    bool next(std::string& out) {
        for (;;) {
            if (buf.size() >= 2) {
                size_t len = uint8_t(buf[1]) & 0x7F, at = 2;
                if (len == 126 && buf.size() >= 4) {
                    len = (size_t(uint8_t(buf[2])) << 8) | uint8_t(buf[3]);
                    at = 4;
                } else if (len == 127 && buf.size() >= 10) {
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(buf[2 + i]);
                    at = 10;
                } else if (len >= 126) {
                    at = 0;
                }
                if (at && buf.size() >= at + len) {
                    int opcode = uint8_t(buf[0]) & 0x0F;
                    out.assign(buf, at, len);
                    buf.erase(0, at + len);
                    if (opcode == 1) return true;
                    continue;
                }
            }
            if (!readMore(fd, buf)) return false;
        }
    }
};

// The output of terminal `id` in an event ("" for any other event).
std::string dataOf(const std::string& event, const std::string& id) {
    const ksjson::Json e = ksjson::Json::parse(event);
    if (e["type"].asString() != "terminal.data" || e["id"].asString() != id) return std::string();
    return e["data"].asString();
}

// Reads terminal `id`'s output until it holds `text` (atEnd: ends with it),
// which may arrive split over several events.
void waitForOutput(Ws& ws, const std::string& id, const std::string& text, bool atEnd) {
    std::string seen, msg;
    for (;;) {
        if (atEnd ? (seen.size() >= text.size() && seen.compare(seen.size() - text.size(), text.size(), text) == 0)
                  : seen.find(text) != std::string::npos)
            return;
        if (!ws.next(msg)) fail("the terminal's output did not come");
        seen += dataOf(msg, id);
    }
}

// The floor: cat under a bare pseudo-terminal, read with a 16 KiB buffer.
// `bytes` gets what the terminal gave (the file, its line ends as CR LF).
double bareRate(const std::string& file, double mib, size_t& bytes) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master);
    ::unlockpt(master);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (int i = 0; i <= 2; ++i) ::dup2(slave, i);
        ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    std::vector<char> buf(16384);
    bytes = 0;
    for (ssize_t n; (n = ::read(master, buf.data(), buf.size())) > 0;) bytes += size_t(n);
    double s = secondsSince(t0);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return mib / s;
}

}  // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? std::atoi(argv[1]) : 64;
    const int keys = argc > 2 ? std::atoi(argv[2]) : 500;
    std::signal(SIGPIPE, SIG_IGN);

    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ks-terminal-bench-XXXXXX";
    if (!::mkdtemp(&tmpl[0])) return 1;
    const std::string dir = tmpl;
    const std::string file = dir + "/big.txt";
    {
        std::string line = "The quick brown fox jumps over the lazy dog \xE2\x82\xAC 0123456789 abcdefghij\n";
        std::string block;
        while (block.size() < (1 << 20)) block += line;
        block.resize(1 << 20);
        block.back() = '\n';
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        for (int i = 0; i < mib; ++i) ksproc::writeAll(fd, block);
        ::close(fd);
    }
    ::setenv("HOME", dir.c_str(), 1);

    size_t bareBytes = 0;
    const double floor = bareRate(file, mib, bareBytes);

    App app;
    app.configPath = dir + "/kestrova.json";
    ksutil::writeFileRaw(app.configPath, "{\"shellCommand\":\"/bin/sh\"}");
    ksutil::ensureDir(dir + "/vendor");
    loadSettings(app, dir);
    const std::string token = ksutil::randomToken(16);
    app.server.token = token;
    prepareApp(app, dir + "/vendor");
    const int port = app.server.start(0);
    Ws ws;
    if (!port || !ws.open(port, token)) return 1;
    int http = connectTo(port);

    // Throughput.
    if (post(http, "/api/terminal/create", token, "{}").empty()) fail("no terminal");
    auto t0 = Clock::now();
    post(http, "/api/terminal/input", token,
         "{\"id\":\"term1\",\"data\":\"stty -echo; exec cat " + file + "\\n\"}");
    std::string msg;
    std::vector<std::string> events;  // read now, decoded once the clock has stopped
    size_t bytes = 0;
    for (;;) {
        if (!ws.next(msg)) fail("the terminal did not finish its output");
        if (msg.find("\"type\":\"terminal.exit\"") != std::string::npos) break;
        bytes += msg.size();
        events.push_back(std::move(msg));
    }
    double s = secondsSince(t0);
    // Both sides did the same work: the terminal's output holds the whole
    // file as the bare terminal gave it, plus only the echo of the command
    // line and a prompt before it.
    size_t shown = 0;
    for (const std::string& e : events) shown += dataOf(e, "term1").size();
    std::printf("output: bare pty %zu bytes, kestrova %zu bytes\n", bareBytes, shown);
    if (shown < bareBytes || shown - bareBytes > 4096) fail("the two sides did not give the same output");
    std::printf("floor  (bare pty, cat %d MiB):          %8.1f MiB/s\n", mib, floor);
    std::printf("kestrova (terminal.data over WebSocket): %8.1f MiB/s  (%zu messages, %.1f MiB of JSON)\n",
                mib / s, events.size(), bytes / 1048576.0);
    std::printf("kestrova / floor: %.0f%% (target at least 50%%)\n", 100.0 * (mib / s) / floor);

    // Echo delay. The mark is printed by the shell, never matched by the
    // terminal's echo of the command line that prints it (rea""dy), so
    // typing starts once the shell has run it and waits at its prompt.
    if (post(http, "/api/terminal/create", token, "{}").empty()) fail("no terminal");
    post(http, "/api/terminal/input", token, "{\"id\":\"term2\",\"data\":\"echo rea\\\"\\\"dy\\n\"}");
    waitForOutput(ws, "term2", "ready\r\n", false);
    std::vector<double> ms;
    for (int i = 0; i < keys; ++i) {
        const char c = char('a' + i % 26);
        auto k0 = Clock::now();
        if (post(http, "/api/terminal/input", token, std::string("{\"id\":\"term2\",\"data\":\"") + c + "\"}")
                .empty())
            fail("no reply to a keystroke");
        // Its echo comes last (a line erase may lead it).
        waitForOutput(ws, "term2", std::string(1, c), true);
        ms.push_back(secondsSince(k0) * 1000);
        if (i % 64 == 63) post(http, "/api/terminal/input", token, "{\"id\":\"term2\",\"data\":\"\\u0015\"}");
    }
    std::sort(ms.begin(), ms.end());
    std::printf("echo delay over %d keystrokes: median %.3f ms, p99 %.3f ms\n", keys, ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);

    ::close(http);
    ::close(ws.fd);
    stopAll(app);
    finishIndex(app);
    std::system(("rm -rf " + ksproc::quote(dir)).c_str());
    return 0;
}
