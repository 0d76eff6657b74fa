// The real program, with its window, when open files or connections run
// short: started with the usual desktop limit of 1,024 it raises its own
// limit and gives its children the old one back; held to 1,024 by a hard
// limit it refuses terminals with a clear error and closes idle connections
// instead of dying, and goes on answering. Connections of processes that
// do not know the session token never lock the user out, nor take the room
// a terminal needs.
#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "json.h"
#include "loopback.h"
#include "net.h"
#include "proc.h"
#include "process_tree.h"
#include "program_layout.h"
#include "running_program.h"
#include "ws_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kstest::RunningProgram;
using kstest::skipWithoutDisplay;

const char kTooManyFiles[] =
    "could not create a terminal: too many open files (close some terminals or language servers first)";

// The interface stand-in: it listens for events like the real one, so that
// terminal output reaches the web view.
const char kPage[] =
    "<!doctype html><html><body>page<script>"
    "var ws = new WebSocket('ws://' + location.host + '/ws' + location.search);"
    "ws.onmessage = function (e) { document.title = String(e.data.length); };"
    "</script></body></html>";

// The soft and hard limit of open files of a process; {-1, -1} when unknown.
std::pair<long, long> openFileLimits(int pid) {
    const std::string text = kstest::readFile("/proc/" + std::to_string(pid) + "/limits");
    const std::size_t at = text.find("Max open files");
    long soft = -1, hard = -1;
    if (at != std::string::npos) std::sscanf(text.c_str() + at + 14, "%ld %ld", &soft, &hard);
    return {soft, hard};
}

// This process needs a descriptor per client connection.
bool raiseOwnLimit(long wanted) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= rlim_t(wanted)) return true;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < rlim_t(wanted)) return false;
    lim.rlim_cur = rlim_t(wanted);
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// The descriptors a process holds open.
std::size_t openDescriptorsOf(int pid) {
    const std::string out = ksproc::run("ls /proc/" + std::to_string(pid) + "/fd | wc -l").out;
    return std::size_t(std::strtoul(out.c_str(), nullptr, 10));
}

// Connections of a process without the token that stay as long as they
// may: each gets one more byte every `everyMs` from a thread of its own,
// until the object goes.
class Trickle {
public:
    Trickle(std::vector<int> fds, int everyMs) : fds_(std::move(fds)) {
        thread_ = std::thread([this, everyMs] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_) {
                for (int fd : fds_) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                wake_.wait_for(lock, std::chrono::milliseconds(everyMs));
            }
        });
    }
    ~Trickle() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }

private:
    std::vector<int> fds_;
    std::mutex mutex_;  // guards done_
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Opens `count` connections and sends each `start`; fewer when the
// connections fail.
std::vector<int> openAndStart(int port, int count, const std::string& start) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = kstest::connectLoopback(port);
        if (fd < 0) break;
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds.push_back(fd);
    }
    return fds;
}

ksjson::Json shellSettings(const std::string& shell) {
    ksjson::Json settings = ksjson::Json::object();
    settings.set("shellCommand", shell);
    return settings;
}

}  // namespace

// Started with a soft limit of 1,024 under a higher hard one: the program
// takes the hard one for itself, and a terminal and a language server get
// 1,024 back.
TEST(ProgramDescriptors, LimitRaisedAndChildrenGetTheOldOneBack) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::adoptOrphans();
    kstest::ProgramLayout l(kPage);
    const std::string termLimit = l.t.at("term-limit.txt");
    const std::string lspLimit = l.t.at("lsp-limit.txt");
    auto reporter = [](const std::string& file) {
        return "sh -c " + ksproc::quote("ulimit -Sn > " + ksproc::quote(file) + "; exec sleep 1000");
    };
    ksjson::Json settings = shellSettings(reporter(termLimit));
    ksjson::Json servers = ksjson::Json::object();
    servers.set("limit", reporter(lspLimit));
    settings.set("languageServers", servers);

    RunningProgram p(l, settings);
    ASSERT_EQ(p.start("ulimit -S -n 1024 && ulimit -H -n 4096 && "), "");
    EXPECT_EQ(openFileLimits(p.pid), std::make_pair(4096L, 4096L));

    const kstest::HttpReply term = p.post("/api/terminal/create", "{}");
    EXPECT_EQ(term.status, 200) << term.body;
    const kstest::HttpReply lsp = p.post("/api/lsp/start", "{\"server\":\"limit\"}");
    EXPECT_EQ(lsp.status, 200) << lsp.body;
    EXPECT_TRUE(kstest::eventually([&] {
        return kstest::readFile(termLimit) == "1024\n" && kstest::readFile(lspLimit) == "1024\n";
    })) << "terminal: " << kstest::readFile(termLimit) << " language server: " << kstest::readFile(lspLimit);

    p.endBy(SIGTERM);
}

// Held to 1,024 open files (hard limit too), 400 terminals asked for 30 at
// a time: those past what the limit leaves room for are refused with a
// clear error, the program and its window go on, and closing terminals
// makes room again.
TEST(ProgramDescriptors, TerminalsPastTheLimitAreRefused) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const int kTerminals = 400, kAtOnce = 30;
    kstest::adoptOrphans();
    kstest::ProgramLayout l(kPage);
    RunningProgram p(l, shellSettings("/bin/sh"));
    ASSERT_EQ(p.start("ulimit -n 1024 && "), "");
    ASSERT_EQ(openFileLimits(p.pid), std::make_pair(1024L, 1024L));

    std::vector<kstest::HttpReply> replies(kTerminals);
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kAtOnce; ++c)
        clients.emplace_back([&] {
            // Each create forks the whole window process: on a busy machine
            // thirty of them queue for a while.
            for (int i; (i = next++) < kTerminals;) {
                kstest::HttpClient client(p.port);
                replies[i] = client.request("POST", "/api/terminal/create", "{}", p.auth);
            }
        });
    for (auto& c : clients) c.join();
    ASSERT_FALSE(p.reap()) << "the program ended with status " << p.status;

    std::vector<std::string> opened;
    int refused = 0;
    for (int i = 0; i < kTerminals; ++i) {
        const kstest::HttpReply& r = replies[i];
        if (r.status == 200) {
            opened.push_back(ksjson::Json::parse(r.body)["id"].asString());
            continue;
        }
        ++refused;
        EXPECT_EQ(r.status, 500) << i;
        EXPECT_EQ(ksjson::Json::parse(r.body)["error"].asString(), kTooManyFiles) << i << ": " << r.body;
    }
    EXPECT_GT(opened.size(), 100u);
    EXPECT_GT(refused, 0);

    for (std::size_t i = 0; i < 8 && i < opened.size(); ++i)
        EXPECT_EQ(p.post("/api/terminal/kill", "{\"id\":\"" + opened[i] + "\"}").status, 200);
    const kstest::HttpReply again = p.post("/api/terminal/create", "{}");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(p.post("/api/config", "").status, 200);

    p.endBy(SIGTERM);
}

// Held to 1,024 open files, 3,000 connections that never send a byte, as
// any local process can make without the token: idle connections are
// closed to make room, and the program answers with the token afterwards
// and ends cleanly.
TEST(ProgramDescriptors, IdleConnectionsPastTheLimitAreClosed) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const int kIdleConnections = 3000;
    if (!raiseOwnLimit(kIdleConnections + 512)) GTEST_SKIP() << "this process cannot hold the connections";
    kstest::adoptOrphans();
    kstest::ProgramLayout l(kPage);
    RunningProgram p(l, shellSettings("/bin/sh"));
    ASSERT_EQ(p.start("ulimit -n 1024 && "), "");

    std::vector<int> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = kstest::connectLoopback(p.port);
        if (fd < 0) break;
        idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), std::size_t(kIdleConnections));
    // Answered once the server has worked through the connections before
    // it, which takes a while on a busy machine.
    kstest::HttpReply answer;
    EXPECT_TRUE(kstest::eventually([&] {
        answer = p.post("/api/config", "");
        return answer.status == 200 || p.reap();
    }, kstest::kProgramStartMs)) << answer.status;
    ASSERT_FALSE(p.reap()) << "the program ended with status " << p.status;
    EXPECT_EQ(answer.status, 200);
    for (int fd : idle) ::close(fd);

    p.endBy(SIGTERM);
}

// Past the cap on connections, 520 connections that announce a large body
// for the page and trickle it, and 600 that trickle a head and never end
// it, all without the token: the user's page, WebSocket and requests all
// get in.
TEST(ProgramDescriptors, TokenHolderGetsInPastTricklingStrangers) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const int kBodies = 520, kHeads = 600, kRequests = 30;
    if (!raiseOwnLimit(kBodies + kHeads + 512)) GTEST_SKIP() << "this process cannot hold the connections";
    kstest::adoptOrphans();
    kstest::ProgramLayout l(kPage);
    RunningProgram p(l, shellSettings("/bin/sh"));
    ASSERT_EQ(p.start("ulimit -n 4096 && "), "");
    const std::string token = p.auth["x-kestrova-token"];

    std::vector<int> fds = openAndStart(
        p.port, kBodies, "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000000\r\n\r\nx");
    const std::vector<int> heads = openAndStart(p.port, kHeads, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    fds.insert(fds.end(), heads.begin(), heads.end());
    ASSERT_EQ(fds.size(), std::size_t(kBodies + kHeads));
    // Each byte comes well within the time the server waits for one.
    Trickle trickle(fds, 1000);

    const kstest::HttpReply page = kstest::httpGet(p.port, "/?token=" + token, {}, kstest::kWaitMs);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, kPage);
    kstest::WsClient ws;
    EXPECT_TRUE(ws.connect(p.port, token)) << ws.status();
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) answered += p.post("/api/config", "").status == 200 ? 1 : 0;
    EXPECT_EQ(answered, kRequests);
    ASSERT_FALSE(p.reap()) << "the program ended with status " << p.status;

    p.endBy(SIGTERM);
}

// A local process without the token that holds 520 connections, each of
// which asked for something and had its 401, and opens one more every
// 5 ms: the token holder's new connection is answered whether its request
// comes at once or a while after connecting.
TEST(ProgramDescriptors, TokenHolderGetsInPastATokenlessFlood) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const int kHeld = 520, kMoreAtMost = 1500, kTries = 8;
    if (!raiseOwnLimit(kHeld + kMoreAtMost + 512)) GTEST_SKIP() << "this process cannot hold the connections";
    kstest::adoptOrphans();
    kstest::ProgramLayout l(kPage);
    RunningProgram p(l, shellSettings("/bin/sh"));
    ASSERT_EQ(p.start("ulimit -n 4096 && "), "");
    const std::string token = p.auth["x-kestrova-token"];
    const std::string ask = "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(kstest::httpGet(p.port, "/api/config").status, 401);

    std::vector<int> held = openAndStart(p.port, kHeld, ask);
    ASSERT_EQ(held.size(), std::size_t(kHeld));
    std::atomic<bool> done{false};
    // One more every 5 ms, each once the one before has had its answer: so
    // many that the server is always at its cap, never so many that they
    // wait to be taken behind the token holder's.
    std::thread flood([&] {
        int opened = 0, newest = -1;
        auto next = std::chrono::steady_clock::now();
        std::vector<pollfd> polls;
        char scratch[4096];
        while (!done) {
            if (newest < 0 && opened < kMoreAtMost && std::chrono::steady_clock::now() >= next) {
                const std::vector<int> one = openAndStart(p.port, 1, ask);
                if (!one.empty()) newest = one[0];
                held.insert(held.end(), one.begin(), one.end());
                ++opened;
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            }
            // Replies are read and dropped; connections the server closed are closed here too.
            polls.clear();
            for (int fd : held) polls.push_back(pollfd{fd, POLLIN, 0});
            ::poll(polls.data(), polls.size(), 1);
            for (const auto& q : polls) {
                if (!(q.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (q.fd == newest) newest = -1;
                if (::recv(q.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
                ::close(q.fd);
                held.erase(std::find(held.begin(), held.end(), q.fd));
            }
        }
    });
    // The flood is at the cap before the token holder comes.
    EXPECT_TRUE(kstest::eventually([&] { return openDescriptorsOf(p.pid) >= std::size_t(ksnet::kMaxConnections); }));

    for (int delayMs : {0, 20, 200}) {
        int answered = 0;
        for (int i = 0; i < kTries; ++i) {
            kstest::HttpClient user(p.port);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));  // the scenario: connected, not yet asked
            answered += user.request("GET", "/api/config", "", p.auth).status == 200 ? 1 : 0;
        }
        EXPECT_EQ(answered, kTries) << "request sent " << delayMs << " ms after connecting";
    }
    done = true;
    flood.join();
    for (int fd : held) ::close(fd);
    ASSERT_FALSE(p.reap()) << "the program ended with status " << p.status;

    p.endBy(SIGTERM);
}

// Held to 256 open files, 300 connections without the token that send
// nothing: they do not leave a terminal without room, idle connections are
// closed to make it.
TEST(ProgramDescriptors, IdleConnectionsMakeRoomForATerminal) {
    if (skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const int kLimit = 256, kIdle = 300;
    kstest::adoptOrphans();
    kstest::ProgramLayout l(kPage);
    RunningProgram p(l, shellSettings("/bin/sh"));
    ASSERT_EQ(p.start("ulimit -n " + std::to_string(kLimit) + " && "), "");

    const std::vector<int> idle = openAndStart(p.port, kIdle, "");
    ASSERT_EQ(idle.size(), std::size_t(kIdle));
    // The server takes connections up to the room it keeps for itself.
    EXPECT_TRUE(kstest::eventually([&] {
        return openDescriptorsOf(p.pid) + ksnet::kConnectionReserve + 4 >= std::size_t(kLimit);
    })) << openDescriptorsOf(p.pid);

    const kstest::HttpReply term = p.post("/api/terminal/create", "{}");
    EXPECT_EQ(term.status, 200) << term.body;
    EXPECT_EQ(p.post("/api/terminal/kill", "{\"id\":\"" + ksjson::Json::parse(term.body)["id"].asString() + "\"}").status,
              200);
    for (int fd : idle) ::close(fd);

    p.endBy(SIGTERM);
}
