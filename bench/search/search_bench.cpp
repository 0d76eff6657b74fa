// Text search against ripgrep on the same files, with a hit-count check
// before any ratio: the search functions and /api/search/text of a server
// process, against rg on the same file list and rg walking the root on its
// own (skipping the same folders, with the same size cap); then file-name
// search latency, the route's fixed cost and the server's resident memory
// around 50 searches.
//
//   search_bench measure TREE FIXTURE OUTDIR [RUNS]
//   search_bench serve ROOT     (an App with ROOT as its only root and every
//                                route on a loopback server; prints
//                                "ready PORT TOKEN PID" once its index run is
//                                done, and serves until its standard input closes)
//
// rg gets every path of the list on one command line: run it with a large
// stack limit (`ulimit -s 65536`) so that the argument space holds them.
#include "app.h"
#include "indexer.h"
#include "json.h"
#include "proc.h"
#include "search.h"
#include "startup.h"
#include "util.h"
#include "workspace.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// --- the server side -------------------------------------------------------

int serve(const std::string& root) {
    char tmpl[] = "/tmp/search-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string settings = tmpl;
    {
        App app;
        app.configPath = settings + "/kestrova.json";
        app.workspace.config = ksws::Workspace::detectDefaults(settings);
        app.workspace.config.roots = {ksindex::Root{"root", root}};
        app.server.token = ksutil::randomToken(24);
        prepareApp(app, settings);
        const int port = app.server.start(0);
        if (port == 0) return 1;
        app.startIndex();
        app.index.waitForScan();
        std::printf("ready %d %s %d\n", port, app.server.token.c_str(), int(::getpid()));
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        stopAll(app);
        finishIndex(app);
    }
    std::error_code ec;  // (stopAll has ended ksproc::run for this process)
    std::filesystem::remove_all(settings, ec);
    return ec ? 1 : 0;
}

struct Server {
    ksproc::Child child;
    int port = 0, pid = 0;
    std::string token;
};

bool startServer(const std::string& root, const std::string& log, Server& s) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = 0;
    std::string err;
    if (!ksproc::spawnPiped("exec " + ksproc::quote(self) + " serve " + ksproc::quote(root) + " 2>" +
                                ksproc::quote(log),
                            "", {}, true, s.child, err)) {
        std::fprintf(stderr, "server: %s\n", err.c_str());
        return false;
    }
    // Its first line, once its index run is done; the pipe stays open.
    std::string first;
    char c;
    while (::read(s.child.stdoutFd.get(), &c, 1) == 1 && c != '\n') first += c;
    char token[128] = {0};
    if (std::sscanf(first.c_str(), "ready %d %127s %d", &s.port, token, &s.pid) != 3) return false;
    s.token = token;
    return true;
}

void stopServer(Server& s) {
    s.child.stdinFd.reset();  // the end of its input: it stops and exits
    ksproc::stopAndReap(s.child.pid, 0, 30000);
}

long rssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

struct Reply {
    int status = 0;
    std::string body;
};

// One GET on a fresh connection with the session token.
Reply get(const Server& s, const std::string& target) {
    Reply r;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(s.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + s.token +
                      "\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ksproc::writeAll(fd, req)) {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    }
    ::close(fd);
    std::sscanf(reply.c_str(), "HTTP/1.1 %d", &r.status);
    size_t body = reply.find("\r\n\r\n");
    if (body != std::string::npos) r.body = reply.substr(body + 4);
    return r;
}

std::string urlEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// --- the two searchers -----------------------------------------------------

struct Query {
    std::string label;
    int root;  // 0 the tree, 1 the fixture
    std::string q;
    ksmatch::Options options;
};

std::string searchTarget(const Query& q) {
    return "/api/search/text?q=" + urlEncode(q.q) + "&case=" + (q.options.caseSensitive ? "1" : "0") +
           "&regex=" + (q.options.regex ? "1" : "0");
}

// The list the route searches once the index holds the root.
ksws::SearchFileList routeFileList(const std::string& root) {
    ksindex::Index index;
    index.setRoots({ksindex::Root{"root", root}});
    index.rescanAsync([](const std::string&, int, int) {});
    index.waitForScan();
    const std::vector<std::string> exts;
    return index.filesWhere([&exts](const ksindex::FileEntry& e) {
        return !ksindex::inSkippedDir(e.path) && e.path.find("/backups/") == std::string::npos &&
               ksws::Workspace::searchable(e.name, e.size, exts);
    });
}

// Runs one rg process from the root on the given paths (every file of our
// list, or "." for its own walk) and sums its per-file match counts. -1 when
// rg failed.
long long runRg(const std::string& root, const std::vector<std::string>& rel, const Query& q, std::string& err) {
    std::vector<std::string> args = {"rg", "--no-config", "-uu", "--no-unicode", "--count-matches", "--no-filename"};
    if (!q.options.regex) args.push_back("-F");
    args.push_back(q.options.caseSensitive ? "-s" : "-i");
    if (rel.size() == 1 && rel[0] == ".") {
        // Its own walk skips what the index skips and what search never reads.
        args.push_back("--max-filesize=" + std::to_string(ksws::kSearchMaxFileSize));
        for (const char* dir : ksindex::kSkipDirs) args.push_back(std::string("--glob=!") + dir + "/");
    }
    args.push_back("-e");
    args.push_back(q.q);
    args.push_back("--");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    for (const auto& p : rel) argv.push_back(const_cast<char*>(p.c_str()));
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "rg", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        err = "rg could not start: " + ksutil::errnoText(rc);
        return -1;
    }
    long long total = 0;
    ksproc::readLines(out[0], [&total](std::string line) { total += std::atoll(line.c_str()); });
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 0: matches, 1: none; anything else is an error (a file it could not read).
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        err = "rg ended with status " + std::to_string(status);
        return -1;
    }
    return total;
}

long long runOurs(const ksws::SearchFileList& files, const Query& q, std::string& err) {
    auto hits = ksws::Workspace::searchFileList(files, q.q, q.options, INT_MAX, err);
    return err.empty() ? (long long)hits.size() : -1;
}

struct RootData {
    std::string path;
    ksws::SearchFileList files;
    std::vector<std::string> rel;  // paths inside the root, for rg
    Server server;
};

int measure(const std::string& tree, const std::string& fixture, const std::string& outDir, int runs) {
    std::vector<RootData> roots(2);
    roots[0].path = tree;
    roots[1].path = fixture;
    for (size_t i = 0; i < roots.size(); ++i) {
        RootData& r = roots[i];
        r.files = routeFileList(r.path);
        std::ofstream dump(outDir + (i == 0 ? "/tree-files.txt" : "/fixture-files.txt"));
        for (const auto& f : r.files) {
            r.rel.push_back(f.second.substr(std::string("root/").size()));
            dump << r.rel.back() << '\n';
        }
        if (!startServer(r.path, outDir + (i == 0 ? "/tree-server.log" : "/fixture-server.log"), r.server)) {
            std::fprintf(stderr, "the server for %s did not start\n", r.path.c_str());
            return 1;
        }
    }
    std::printf("Files searched: tree %zu, fixture %zu (lists in %s)\n", roots[0].files.size(),
                roots[1].files.size(), outDir.c_str());
    const long rssReady = rssKiB(roots[0].server.pid);

    auto opts = [](bool cs, bool re) {
        ksmatch::Options o;
        o.caseSensitive = cs;
        o.regex = re;
        return o;
    };
    const std::vector<Query> queries = {
        {"rare literal", 0, "jiffies_to_clock_t", opts(true, false)},
        {"literal, no hit", 0, "qxzzy_no_such_symbol_42", opts(true, false)},
        {"literal, case off", 0, "SCHED_FIFO", opts(false, false)},
        {"regex", 0, "\\b[A-Z]+_SUSPEND\\b", opts(true, true)},
        {"a+$ on 4 MiB line", 1, "a+$", opts(true, true)},
    };

    std::printf("\nMedians of %d warm runs (ms), alternating: ours, the route over HTTP, rg on our list, rg walking\n"
                "the root itself (the route stops at %d hits, so http/rg walk only where all hits fit)\n",
                runs, ksws::kSearchRouteMaxResults);
    std::printf("%-18s %6s %8s %8s %8s %8s %8s %8s %8s\n", "query", "hits", "ours", "rg list", "rg walk", "http",
                "/rg list", "/rg walk", "http/walk");
    const std::vector<std::string> walk = {"."};
    for (const Query& q : queries) {
        RootData& r = roots[size_t(q.root)];
        std::string err;
        std::vector<double> ours, rgList, rgWalk, http;
        // Warm-up runs, whose counts every later run must repeat.
        const long long oursHits = runOurs(r.files, q, err), listHits = runRg(r.path, r.rel, q, err),
                        walkHits = runRg(r.path, walk, q, err);
        const long long want = std::min<long long>(ksws::kSearchRouteMaxResults, oursHits);
        // One request through the route: status 200, "ok", and the hits that fit.
        int httpStatus = 0;
        long long got = -1;
        auto httpRun = [&]() {
            Reply reply = get(r.server, searchTarget(q));
            bool ok = false;
            ksjson::Json body = ksjson::Json::parse(reply.body, &ok);
            httpStatus = reply.status;
            got = ok && body["ok"].boolean ? (long long)body["results"].size() : -1;
            return reply.status == 200 && got == want;
        };
        bool same = err.empty() && oursHits >= 0 && oursHits == listHits && httpRun();
        for (int i = 0; i < runs && same; ++i) {
            auto t0 = Clock::now();
            same = runOurs(r.files, q, err) == oursHits;
            ours.push_back(msSince(t0));
            t0 = Clock::now();
            same = same && httpRun();
            http.push_back(msSince(t0));
            t0 = Clock::now();
            same = same && runRg(r.path, r.rel, q, err) == listHits;
            rgList.push_back(msSince(t0));
            t0 = Clock::now();
            same = same && runRg(r.path, walk, q, err) == walkHits;
            rgWalk.push_back(msSince(t0));
        }
        if (!same) {
            std::printf("%-18s MISMATCH: ours %lld, rg on the list %lld, rg walking %lld; http status %d with %lld "
                        "results (want %lld)%s%s\n",
                        q.label.c_str(), oursHits, listHits, walkHits, httpStatus, got, want,
                        err.empty() ? "" : "; ", err.c_str());
            continue;
        }
        const double o = median(ours), gl = median(rgList), gw = median(rgWalk), httpMs = median(http);
        // rg's own walk reads a few more files (those we do not count as
        // text); its ratio stands only where it found the same hits.
        char walkRatio[32] = "-", httpRatio[32] = "-";
        if (walkHits == oursHits) std::snprintf(walkRatio, sizeof walkRatio, "%.2f", o / gw);
        else std::snprintf(walkRatio, sizeof walkRatio, "(%lld)", walkHits);
        if (oursHits <= ksws::kSearchRouteMaxResults && walkHits == oursHits)
            std::snprintf(httpRatio, sizeof httpRatio, "%.2f", httpMs / gw);
        std::printf("%-18s %6lld %8.1f %8.1f %8.1f %8.1f %8.2f %8s %8s\n", q.label.c_str(), oursHits, o, gl, gw,
                    httpMs, o / gl, walkRatio, httpRatio);
    }
    std::printf("(a walk ratio in parentheses: rg's walk found that many hits, so no ratio)\n");

    std::printf("\nFile-name search, /api/search/files, median of %d (ms)\n", runs);
    for (const char* name : {"sched.c", "Kconfig", "page_alloc", "drivers/net/ethernet", "zzqqxx"}) {
        std::vector<double> ms;
        long long n = -1;
        bool good = true;
        for (int i = 0; i < runs; ++i) {
            auto t0 = Clock::now();
            Reply reply = get(roots[0].server, "/api/search/files?q=" + urlEncode(name));
            ms.push_back(msSince(t0));
            bool ok = false;
            ksjson::Json body = ksjson::Json::parse(reply.body, &ok);
            good = good && reply.status == 200 && ok && body["ok"].boolean;
            n = ok ? (long long)body["results"].size() : -1;
        }
        std::printf("  %-24s %8.2f ms  %4lld results%s\n", name, median(ms), n, good ? "" : "  (FAILED)");
    }

    // The fixed cost of a request: nothing to search, a bad pattern, and a
    // word so common that the first files fill the 500-hit cap.
    std::printf("\nRoute latency before and at the start of matching, median of %d (ms)\n", runs);
    for (const char* target : {"/api/search/text?q=", "/api/search/text?q=(&regex=1", "/api/search/text?q=Linux&case=1"}) {
        std::vector<double> ms;
        bool good = true;
        size_t n = 0;
        for (int i = 0; i < runs; ++i) {
            auto t0 = Clock::now();
            Reply reply = get(roots[0].server, target);
            ms.push_back(msSince(t0));
            bool ok = false;
            ksjson::Json body = ksjson::Json::parse(reply.body, &ok);
            good = good && reply.status == 200 && ok;
            n = ok ? body["results"].size() : 0;
        }
        std::printf("  %-36s %8.2f ms  %4zu results%s\n", target, median(ms), n, good ? "" : "  (FAILED)");
    }

    const long rssBefore = rssKiB(roots[0].server.pid);
    int failed = 0;
    for (int i = 0; i < 50; ++i) {
        const Query& q = queries[size_t(i) % 4];
        Reply reply = get(roots[0].server, searchTarget(q));
        failed += reply.status != 200;
    }
    const long rssAfter = rssKiB(roots[0].server.pid);
    // Search threads keep their large read buffers for a moment after a search.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long rssIdle = rssKiB(roots[0].server.pid);
    std::printf("\nServer VmRSS (tree root): %.1f MiB once indexed, %.1f MiB before 50 searches, %.1f MiB right after"
                ", %.1f MiB 4 s later (%d failed)\n",
                rssReady / 1024.0, rssBefore / 1024.0, rssAfter / 1024.0, rssIdle / 1024.0, failed);
    for (auto& r : roots) stopServer(r.server);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "measure" && argc >= 5) return measure(argv[2], argv[3], argv[4], argc > 5 ? std::max(1, std::atoi(argv[5])) : 7);
    std::fprintf(stderr, "usage: %s measure TREE FIXTURE OUTDIR [RUNS] | serve ROOT\n", argv[0]);
    return 2;
}
