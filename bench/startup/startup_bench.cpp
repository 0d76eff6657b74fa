// Start-up benchmark: time from starting a program to the first request of
// its page, for the real program (its web folder holds the page) and for a
// bare GTK + WebKitGTK window that loads the same page from this program's
// own small HTTP server. The page asks this server for an image whose
// address names the run, so a run counts only when its own request arrived.
// Runs alternate; every program is ended (its whole process group) before
// the next one starts. Needs a display (run under xvfb-run).
//   startup_bench APPDIR BARE_WINDOW WORKDIR [RUNS]
// APPDIR holds the program `kestrova`; its web/index.html is written here.
//   startup_bench APPDIR BARE_WINDOW WORKDIR RUNS records N
// times the program's start with N records of git writes that earlier runs
// left (each judged again at every start) against its start without any.
#include "proc.h"
#include "record.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return fd;
}

// Serves the page at "/" and records the arrival of every "/mark/<run>".
class MarkServer {
public:
    int port = 0;

    bool start() {
        fd_ = listenLoopback();
        if (fd_ < 0) return false;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    void stop() {
        ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        ::close(fd_);
    }
    void setPage(const std::string& page) {
        std::lock_guard<std::mutex> g(m_);
        page_ = page;
    }
    // Waits until run `id` was seen, `gaveUp` says stop, or the limit passes.
    bool waitFor(const std::string& id, Clock::time_point limit, const std::function<bool()>& gaveUp,
                 Clock::time_point& at) {
        std::unique_lock<std::mutex> g(m_);
        while (!seen_.count(id)) {
            if (Clock::now() > limit || gaveUp()) return false;
            cv_.wait_for(g, std::chrono::milliseconds(50));
        }
        at = seen_[id];
        return true;
    }

private:
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;  // guards page_ and seen_
    std::condition_variable cv_;
    std::string page_;
    std::map<std::string, Clock::time_point> seen_;

    void loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            const auto arrived = Clock::now();
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, size_t(n));
            }
            std::string method, path;
            std::istringstream(head) >> method >> path;
            std::string reply;
            {
                std::lock_guard<std::mutex> g(m_);
                if (path.rfind("/mark/", 0) == 0) {
                    seen_.emplace(path.substr(6), arrived);
                    cv_.notify_all();
                    reply = "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
                } else if (path == "/" || path == "/index.html") {
                    reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(page_.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                            page_;
                } else {
                    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                }
            }
            ksproc::writeAll(c, reply);
            ::close(c);
        }
    }
};

// POST with the session token on a fresh connection; the status, 0 when none.
int post(int port, const std::string& path, const std::string& token) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
                      "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    char buf[512] = {0};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ksproc::writeAll(fd, req) &&
        ::read(fd, buf, sizeof buf - 1) > 0)
        std::sscanf(buf, "HTTP/1.1 %d", &status);
    ::close(fd);
    return status;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Side {
    std::string name;
    std::string command;  // a /bin/sh command line
    std::string home;     // HOME and the XDG folders live here
    bool real = false;    // the real program: its page is a file, it stops through /api/shutdown
    std::string settled;  // words its log must gain once the page is up before it is stopped ("": none)
};

size_t countOf(const std::string& text, const std::string& words) {
    size_t n = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
}

std::map<std::string, std::string> environmentOf(const Side& s) {
    return {{"HOME", s.home + "/home"},          {"XDG_CONFIG_HOME", s.home + "/config"},
            {"XDG_CACHE_HOME", s.home + "/cache"}, {"XDG_DATA_HOME", s.home + "/data"},
            {"XDG_RUNTIME_DIR", s.home + "/runtime"}, {"OWD", s.home}};
}

// One start: milliseconds to the page's request, or -1 (with why).
double runOnce(const Side& side, MarkServer& marks, const std::string& webDir, int n, std::string& why) {
    const std::string id = side.name + "-" + std::to_string(n);
    const std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>start-up</title></head>"
                             "<body><img src=\"http://127.0.0.1:" + std::to_string(marks.port) + "/mark/" + id +
                             "\" alt=\"\"></body></html>\n";
    marks.setPage(page);
    std::ofstream(webDir + "/index.html", std::ios::trunc) << page;
    const std::string sessionFile = side.home + "/runtime/kestrova/session-url.txt";
    ::unlink(sessionFile.c_str());

    const std::string logFile = side.home + "/log.txt";
    const size_t saidBefore = side.settled.empty() ? 0 : countOf(readText(logFile), side.settled);
    ksproc::Child child;
    std::string err;
    const auto t0 = Clock::now();
    if (!ksproc::spawnPiped(side.command + " >>" + ksproc::quote(side.home + "/log.txt") + " 2>&1", side.home,
                            environmentOf(side), false, child, err)) {
        why = err;
        return -1;
    }
    bool ended = false;
    auto gaveUp = [&] {
        int status;
        ended = ended || ::waitpid(child.pid, &status, WNOHANG) == child.pid;
        return ended;
    };
    Clock::time_point at;
    const bool seen = marks.waitFor(id, t0 + std::chrono::seconds(60), gaveUp, at);
    if (!seen) why = ended ? "the program ended before its page asked (see " + side.home + "/log.txt)"
                           : "no request from the page within 60 s";

    if (ended) {
        ::kill(-child.pid, SIGKILL);  // its web processes, if any are left
        return -1;
    }
    // The records are looked at once the page is up: one said before the
    // program is stopped shows that this start judged them.
    if (seen && !side.settled.empty()) {
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (countOf(readText(logFile), side.settled) == saidBefore && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int stopped = 0;
    if (side.real) {
        int port = 0;
        char token[64] = {0};
        if (std::sscanf(readText(sessionFile).c_str(), "http://127.0.0.1:%d/?token=%63s", &port, token) == 2)
            stopped = post(port, "/api/shutdown", token);
    }
    // The real program closes itself; the bare window is sent SIGTERM. Either
    // way the whole group (the web processes too) is gone before going on.
    ksproc::stopAndReap(child.pid, stopped == 200 ? 0 : SIGTERM, 20000);
    if (side.real && stopped != 200 && seen) {
        why = "/api/shutdown answered " + std::to_string(stopped);
        return -1;
    }
    return seen ? std::chrono::duration<double, std::milli>(at - t0).count() : -1;
}

int countFiles(const std::string& folder) {
    return std::atoi(ksproc::run("ls -A " + ksproc::quote(folder) + " | wc -l", ksproc::Options()).out.c_str());
}

// A repository of two commits at repo, and `count` records in the data
// folder `data` of task merges committed there that HEAD has moved on
// from: each start judges them (some git runs each) and keeps them.
bool makeRecords(const std::string& repo, const std::string& data, int count, const std::string& folder) {
    const ksproc::Result made =
        ksproc::run("git init -q -b main " + ksproc::quote(repo) + " && cd " + ksproc::quote(repo) +
                        " && git -c user.name=b -c user.email=b@b commit -q --allow-empty -m one"
                        " && git -c user.name=b -c user.email=b@b commit -q --allow-empty -m two"
                        " && git rev-parse HEAD~1 HEAD^{tree}",
                    ksproc::Options());
    const std::vector<std::string> ids = ksutil::split(made.out, '\n');
    if (made.exitCode != 0 || ids.size() < 2) {
        std::fprintf(stderr, "could not make the repository: %s\n", made.err.c_str());
        return false;
    }
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    for (int i = 0; i < count; ++i) {
        kscheckout::MergeState s;
        s.top = repo;
        s.ref = "refs/heads/main";
        s.head = s.theirs = ids[0];
        s.tree = s.treeBefore = ids[1];
        s.worktree = repo + "-task-" + std::to_string(i);
        s.branch = "kestrova/task-" + std::to_string(i);
        kscheckout::Record r;  // left on disk, unheld, as a killed program leaves it
        std::string error;
        if (!r.begin(s, error)) {
            std::fprintf(stderr, "could not keep a record: %s\n", error.c_str());
            return false;
        }
    }
    if (countFiles(folder) != count) {
        std::fprintf(stderr, "the records are not in %s\n", folder.c_str());
        return false;
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s APPDIR BARE_WINDOW WORKDIR [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string appDir = argv[1], bare = argv[2], work = argv[3];
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
    std::signal(SIGPIPE, SIG_IGN);

    const int records = argc > 6 && std::string(argv[5]) == "records" ? std::max(1, std::atoi(argv[6])) : 0;
    MarkServer marks;
    if (!marks.start()) return 1;
    const std::string program = "exec " + ksproc::quote(appDir + "/kestrova");
    std::vector<Side> sides = {
        {"kestrova", program, work + "/kestrova", true, ""},
        {"bare", "exec " + ksproc::quote(bare) + " http://127.0.0.1:" + std::to_string(marks.port) + "/", work + "/bare",
         false, ""},
    };
    const std::string said = "has moved on since";
    if (records)
        sides = {{"none", program, work + "/none", true, ""}, {"records", program, work + "/records", true, said}};
    for (const Side& s : sides) {
        for (const char* d : {"", "/home", "/config", "/cache", "/data", "/runtime"}) ::mkdir((s.home + d).c_str(), 0700);
    }
    const std::string recordFolder = work + "/records/data/kestrova/merges";
    if (records && !makeRecords(work + "/repo", work + "/records/data", records, recordFolder)) return 1;

    // One start each first, to fill the caches and write the settings; then
    // alternating starts.
    std::vector<std::vector<double>> times(sides.size());
    std::string failure;
    for (int n = 0; n <= runs && failure.empty(); ++n) {
        for (size_t i = 0; i < sides.size() && failure.empty(); ++i) {
            std::string why;
            const double ms = runOnce(sides[i], marks, appDir + "/web", n, why);
            if (ms < 0) failure = sides[i].name + " run " + std::to_string(n) + ": " + why;
            else if (n > 0) times[i].push_back(ms);
        }
    }
    marks.stop();

    if (!failure.empty()) {
        std::printf("No ratio: %s\n", failure.c_str());
        return 1;
    }
    std::printf("Start to the page's first request, median of %d alternating starts (ms):\n", runs);
    for (size_t i = 0; i < sides.size(); ++i) {
        std::printf("  %-9s %8.1f   runs:", sides[i].name.c_str(), median(times[i]));
        for (double t : times[i]) std::printf(" %.0f", t);
        std::printf("\n");
    }
    std::printf("Every run of both was seen to load its page (its own request arrived).\n");
    if (records) {
        const int left = countFiles(recordFolder);
        const std::string log = readText(work + "/records/log.txt");
        const size_t saidAll = countOf(log, said);
        if (left != records || saidAll < size_t(runs + 1)) {
            std::printf("No ratio: %d of %d records left, %zu said: not every start judged them as kept\n", left,
                        records, saidAll);
            return 1;
        }
        std::printf("Every start judged the %d records (%zu said in all) and kept them.\n", records, saidAll);
        std::printf("Ratio with %d records / without: %.2f\n", records, median(times[1]) / median(times[0]));
        return 0;
    }
    std::printf("Ratio kestrova / bare window: %.2f\n", median(times[0]) / median(times[1]));
    return 0;
}
