// Input to a child that does not read: 200 sends of 1 MiB each to a
// language server, a Claude session or a terminal whose program never reads
// its input, and the same sends to one that reads (`cat >/dev/null`) side by
// side. Not part of CI.
//   input_bench [lsp|agent|terminal ...] [--at-once] [sends] [MiB per send]
// The sends go one after another, each given up after 1 s as an interface
// gives up; with --at-once all of them are sent together, each on its own
// connection, and given up after 5 s.
// For each side it prints: how many sends were answered within 1 s and in
// all, their statuses (0: no answer), the slowest answer, the time of all
// the sends, and the growth of threads, descriptors and resident memory
// (peak) while they went. Then one small send and (Claude) an interrupt
// after them, and the time the stop takes. The ratio of the times is printed
// only when the reading side took every send (200) and the other side
// answered every one. Targets: every send answered within 1 s; growth of
// resident memory under 100 MB.
//
// The client is one thread polling its connections, so the threads counted
// are the program's own.
#include "app.h"
#include "startup.h"
#include "util.h"

#include "../../tests/helpers/process_tree.cpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr int kGiveUpMs = 5000;
// What a client that sends one after another waits for each reply.
constexpr int kPatienceMs = 1000;
constexpr double kTargetMs = 1000;

int countEntries(const char* folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request in flight: its head is its own, its body is shared by all.
struct Call {
    int fd = -1;
    std::string head;
    const std::string* body = nullptr;
    size_t sent = 0;
    std::string reply;
    int status = 0;       // 0 until a whole reply came
    double answeredMs = -1;
};

bool replyComplete(Call& c) {
    const size_t end = c.reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const char* cl = ::strcasestr(c.reply.c_str(), "content-length:");
    const size_t length = cl ? size_t(std::atol(cl + 15)) : 0;
    if (c.reply.size() < end + 4 + length) return false;
    c.status = std::atoi(c.reply.c_str() + 9);
    return true;
}

// Sends every request at once and waits up to kGiveUpMs for the replies.
void runCalls(std::vector<Call>& calls, Clock::time_point began, int giveUpMs = kGiveUpMs) {
    size_t open = calls.size();
    while (open > 0 && msSince(began) < giveUpMs) {
        std::vector<pollfd> fds;
        std::vector<Call*> who;
        for (Call& c : calls) {
            if (c.fd < 0 || c.status) continue;
            const bool writing = c.sent < c.head.size() + c.body->size();
            fds.push_back({c.fd, short(writing ? POLLOUT | POLLIN : POLLIN), 0});
            who.push_back(&c);
        }
        if (fds.empty()) break;
        const int left = int(giveUpMs - msSince(began));
        if (::poll(fds.data(), fds.size(), left > 0 ? left : 0) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            Call& c = *who[i];
            if (fds[i].revents & POLLOUT) {
                for (;;) {
                    const size_t total = c.head.size() + c.body->size();
                    if (c.sent >= total) break;
                    const char* from = c.sent < c.head.size() ? c.head.data() + c.sent
                                                              : c.body->data() + (c.sent - c.head.size());
                    const size_t n = c.sent < c.head.size() ? c.head.size() - c.sent : total - c.sent;
                    const ssize_t w = ::send(c.fd, from, n, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    c.sent += size_t(w);
                }
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r > 0) c.reply.append(buf, size_t(r));
                if (r > 0 && replyComplete(c)) {
                    c.answeredMs = msSince(began);
                    --open;
                } else if (r == 0 || (r < 0 && errno != EAGAIN)) {
                    ::close(c.fd);
                    c.fd = -1;
                    --open;
                }
            }
        }
    }
}

Call makeCall(int port, const std::string& token, const std::string& path, const std::string* body) {
    Call c;
    c.fd = connectTo(port);
    c.body = body;
    c.head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
             "\r\nConnection: close\r\n\r\n";
    return c;
}

// One request, waited for up to kGiveUpMs: status (0: no answer) and time.
std::pair<int, double> one(int port, const std::string& token, const std::string& path, const std::string& body,
                           int giveUpMs = kGiveUpMs) {
    std::vector<Call> calls{makeCall(port, token, path, &body)};
    const auto began = Clock::now();
    runCalls(calls, began, giveUpMs);
    if (calls[0].fd >= 0) ::close(calls[0].fd);
    return {calls[0].status, calls[0].status ? calls[0].answeredMs : msSince(began)};
}

void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

struct Side {
    int answeredInTarget = 0;
    int answered = 0;
    std::map<int, int> statuses;
    double lastMs = 0;
    int threads = 0, descriptors = 0;
    double memoryMb = 0;
    int smallStatus = 0;
    double smallMs = 0;
    int interruptStatus = 0;
    double interruptMs = 0;
    double stopMs = 0;
    double seconds = 0;  // all the sends
    bool started = false;
};

// One side of a scenario: an App whose child runs `program`, `sends` sends.
Side runSide(const std::string& scenario, const std::string& dir, const std::string& program, int sends,
             size_t bytes, bool atOnce) {
    Side side;
    App app;
    app.configPath = dir + "/kestrova.json";
    std::ofstream(app.configPath) << "{}";
    loadSettings(app, dir);
    app.changeSettings([&](ksws::Config& c) {
        if (scenario == "lsp") c.languageServers.set("bench", program);
        if (scenario == "agent") c.claudeCommand = program;
        if (scenario == "terminal") c.shellCommand = program;
    });
    app.server.token = ksutil::randomToken(24);
    prepareApp(app, dir);
    const int port = app.server.start(0);
    if (port == 0) return side;
    const std::string& token = app.server.token;

    std::string path, id = "bench", smallBody;
    std::string body;
    const std::string pad(bytes, 'x');
    if (scenario == "lsp") {
        side.started = one(port, token, "/api/lsp/start", "{\"server\":\"bench\"}").first == 200;
        path = "/api/lsp/send";
        body = "{\"message\":{\"pad\":\"" + pad + "\"},\"server\":\"bench\"}";
        smallBody = "{\"message\":{\"small\":1},\"server\":\"bench\"}";
    } else if (scenario == "agent") {
        side.started = one(port, token, "/api/agent/start", "{}").first == 200;
        path = "/api/agent/send";
        body = "{\"text\":\"" + pad + "\"}";
        smallBody = "{\"text\":\"small\"}";
    } else {
        const auto created = one(port, token, "/api/terminal/create", "{}");
        side.started = created.first == 200;
        path = "/api/terminal/input";
        id = "term1";
        body = "{\"data\":\"" + pad + "\",\"id\":\"term1\"}";
        smallBody = "{\"data\":\"s\",\"id\":\"term1\"}";
    }
    // Let the child settle (a shell sets its terminal up) before measuring.
    ::usleep(300000);

    const int threadsBefore = countEntries("/proc/self/task");
    const int fdsBefore = countEntries("/proc/self/fd");
    kstest::resetPeakResident();
    const unsigned long long before = kstest::residentBytes();
    std::vector<Call> calls;
    calls.reserve(size_t(sends));
    const auto began = Clock::now();
    if (atOnce) {
        for (int i = 0; i < sends; ++i) calls.push_back(makeCall(port, token, path, &body));
        runCalls(calls, began);
    } else {
        // One after another, each given up after kPatienceMs, as an
        // interface does; a send given up is closed.
        for (int i = 0; i < sends; ++i) {
            calls.push_back(makeCall(port, token, path, &body));
            std::vector<Call> just{calls.back()};
            const auto sent = Clock::now();
            runCalls(just, sent, kPatienceMs);
            if (just[0].fd >= 0) ::close(just[0].fd);
            calls.back() = just[0];
            calls.back().fd = -1;
            if (calls.back().status) calls.back().answeredMs = msSince(sent);
        }
    }
    side.seconds = msSince(began) / 1000.0;
    side.threads = countEntries("/proc/self/task") - threadsBefore;
    int clientSockets = 0;
    for (Call& c : calls) clientSockets += c.fd >= 0 ? 1 : 0;
    side.descriptors = countEntries("/proc/self/fd") - fdsBefore - clientSockets;
    side.memoryMb = double(kstest::peakResidentBytes() - before) / 1048576.0;
    for (Call& c : calls) {
        if (c.status) {
            ++side.answered;
            if (c.answeredMs <= kTargetMs) ++side.answeredInTarget;
            if (c.answeredMs > side.lastMs) side.lastMs = c.answeredMs;
        }
        ++side.statuses[c.status];
    }
    const auto small = one(port, token, path, smallBody);
    side.smallStatus = small.first;
    side.smallMs = small.second;
    if (scenario == "agent") {
        const auto interrupt = one(port, token, "/api/agent/interrupt", "{}");
        side.interruptStatus = interrupt.first;
        side.interruptMs = interrupt.second;
    }
    const auto stopBegan = Clock::now();
    if (scenario == "lsp") one(port, token, "/api/lsp/stop", "{\"server\":\"bench\"}");
    if (scenario == "agent") one(port, token, "/api/agent/stop", "{}");
    if (scenario == "terminal") one(port, token, "/api/terminal/kill", "{\"id\":\"term1\"}");
    side.stopMs = msSince(stopBegan);
    for (Call& c : calls)
        if (c.fd >= 0) ::close(c.fd);
    stopAll(app);
    finishIndex(app);
    return side;
}

void print(const char* name, Side& s) {
    std::printf("  %-10s started %-3s answered %3d within 1 s, %3d in all, slowest %7.1f ms, all sends %.2f s;", name,
                s.started ? "yes" : "NO", s.answeredInTarget, s.answered, s.lastMs, s.seconds);
    for (auto& st : s.statuses) std::printf(" %dx%d", st.second, st.first);
    std::printf("\n  %-10s threads %+4d  descriptors %+4d  memory %+7.1f MB  small send %d in %.1f ms", "",
                s.threads, s.descriptors, s.memoryMb, s.smallStatus, s.smallMs);
    if (s.interruptStatus || s.interruptMs > 0)
        std::printf("  interrupt %d in %.1f ms", s.interruptStatus, s.interruptMs);
    std::printf("  stop %.1f ms\n", s.stopMs);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> scenarios;
    int sends = 200;
    long mib = 1;
    int numbers = 0;
    bool atOnce = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--at-once")
            atOnce = true;
        else if (a == "lsp" || a == "agent" || a == "terminal")
            scenarios.push_back(a);
        else if (numbers++ == 0)
            sends = std::atoi(argv[i]);
        else
            mib = std::atol(argv[i]);
    }
    if (scenarios.empty()) scenarios = {"lsp", "agent", "terminal"};
    char tmpl[] = "/tmp/ks-input-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    // The Claude program prints its first line, then reads or not; the
    // terminal's program puts its terminal in raw mode first, so that the
    // line discipline takes no part.
    writeScript(dir + "/claude-deaf", "echo '{\"type\":\"system\",\"subtype\":\"init\"}'\nexec sleep 100000\n");
    writeScript(dir + "/claude-reads", "echo '{\"type\":\"system\",\"subtype\":\"init\"}'\nexec cat >/dev/null\n");
    writeScript(dir + "/term-deaf", "stty raw -echo\nexec sleep 100000\n");
    writeScript(dir + "/term-reads", "stty raw -echo\nexec cat >/dev/null\n");
    const size_t bytes = size_t(mib) << 20;
    for (const std::string& s : scenarios) {
        const std::string deaf = s == "lsp" ? "sleep 100000" : dir + (s == "agent" ? "/claude-deaf" : "/term-deaf");
        const std::string reads =
            s == "lsp" ? "cat >/dev/null" : dir + (s == "agent" ? "/claude-reads" : "/term-reads");
        std::printf("%s: %d sends of %ld MiB, %s\n", s.c_str(), sends, mib,
                    atOnce ? "all at once (each client gives up after 5 s)"
                           : "one after another (each given up after 1 s)");
        std::fflush(stdout);
        Side ref = runSide(s, dir, reads, sends, bytes, atOnce);
        print("reads", ref);
        std::fflush(stdout);
        Side deafSide = runSide(s, dir, deaf, sends, bytes, atOnce);
        print("never", deafSide);
        if (ref.statuses[200] == sends && deafSide.answered == sends && ref.seconds > 0)
            std::printf("  time of all the sends, never-reads / reads: %.2f\n", deafSide.seconds / ref.seconds);
        else if (ref.statuses[200] != sends)
            std::printf("  no ratio: the reading side did not take every send (it reads slower than they came)\n");
        else
            std::printf("  no ratio: sends to the side that never reads were left unanswered\n");
        std::fflush(stdout);
    }
    std::string rm = "rm -rf '" + dir + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
