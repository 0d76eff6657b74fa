// The user's git writes through the routes (over real HTTP, an App with the
// repository as its only root) against git's own command in a twin copy:
//   checkout: /api/git/checkout of "other" against `git checkout other`;
//   merge:    /api/git/merge of "other" against `git merge --no-edit other`
//             (a real merge: main has a commit of its own);
//   pull:     /api/git/pull against `git pull --ff-only`, the remote's main
//             being "other" (a fast-forward).
// The repository has FILES files on main, each of which "other" changes, so
// git writes all of them; a few hundred more untouched files and one
// changed by the user ride along. Each run starts from two fresh copies of
// one committed template; the two are timed alternating which goes first,
// and both trees (HEAD, the index, and every file's bytes) must be equal
// before any figure is printed.
// Usage: checkout_bench [RUNS] [FILES] [checkout|merge|pull]
#include "app.h"
#include "json.h"
#include "proc.h"
#include "startup.h"
#include "util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string q(const std::string& s) { return ksproc::quote(s); }

// Runs a shell command; stops the bench when it fails.
std::string sh(const std::string& command, uint32_t timeoutMs = 600000) {
    ksproc::Options o;
    o.timeoutMs = timeoutMs;
    o.out = o.err = {size_t(256) << 20, ksproc::OverCap::Stop};
    const ksproc::Result r = ksproc::run(command, o);
    if (!r.ok || r.exitCode != 0) {
        std::fprintf(stderr, "failed (%d): %s\n%s%s\n", r.exitCode, command.c_str(), r.out.c_str(), r.err.c_str());
        std::exit(1);
    }
    return r.out;
}

// One POST on a fresh connection; the reply's body, or "" on failure.
std::string post(int port, const std::string& target, const std::string& token, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "";
    }
    const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) {
        ::close(fd);
        return "";
    }
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    ::close(fd);
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string fileName(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "src/d%03d/file%05d.txt", i / 100, i);
    return name;
}

void writeFile(const std::string& path, const std::string& text) {
    ksutil::ensureDir(ksutil::dirName(path));
    if (!ksutil::writeFileRaw(path, text)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// The template: `files` files on main, each changed on "other", plus 300
// files "other" leaves alone; main checked out, packed. For a merge main
// has a commit of its own; for a pull its upstream's main is "other".
void makeTemplate(const std::string& dir, int files, const std::string& mode) {
    for (int i = 0; i < files; ++i)
        writeFile(dir + "/" + fileName(i), "line one of " + std::to_string(i) + "\nline two\nline three\n");
    for (int i = 0; i < 300; ++i) writeFile(dir + "/keep/k" + std::to_string(i) + ".txt", "kept\n");
    sh("cd " + q(dir) + " && git init -q -b main && git add -A && git commit -qm base && git checkout -q -b other");
    for (int i = 0; i < files; ++i)
        writeFile(dir + "/" + fileName(i), "line one of " + std::to_string(i) + "\nchanged on other\nline three\n");
    sh("cd " + q(dir) + " && git commit -qam other && git checkout -q main");
    if (mode == "merge") {
        // A commit of main's own, so that a merge of "other" is a real merge.
        writeFile(dir + "/keep/k299.txt", "main's own\n");
        sh("cd " + q(dir) + " && git commit -qam main");
    } else if (mode == "pull") {
        // The remote a pull fetches from: its main is "other"; the copies'
        // main tracks it, last fetched at main's commit.
        const std::string remote = dir + ".remote.git";
        sh("git clone -q --bare " + q(dir) + " " + q(remote) + " && git -C " + q(remote) +
           " update-ref refs/heads/main refs/heads/other && cd " + q(dir) + " && git remote add origin " + q(remote) +
           " && git fetch -q origin && git update-ref refs/remotes/origin/main main && git branch -q -u origin/main");
    }
    sh("cd " + q(dir) + " && git gc -q");
}

// A copy of the template with the user's own change, a second later than
// the copy (git reads file times to the second).
void copy(const std::string& tmpl, const std::string& to) {
    sh("cp -a " + q(tmpl) + " " + q(to));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    writeFile(to + "/keep/k0.txt", "the user's own\n");
    sh("git -C " + q(to) + " update-index -q --refresh || true");
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// What the checkout left: HEAD's branch, the index, and every file's bytes.
std::string state(const std::string& repo) {
    return sh("cd " + q(repo) + " && git symbolic-ref HEAD && git ls-files -s | md5sum && git status --porcelain && "
              "find . -path ./.git -prune -o -type f -print0 | sort -z | xargs -0 md5sum | md5sum");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
    const std::string mode = argc > 3 ? argv[3] : "checkout";
    if (mode != "checkout" && mode != "merge" && mode != "pull") {
        std::fprintf(stderr, "usage: checkout_bench [RUNS] [FILES] [checkout|merge|pull]\n");
        return 2;
    }
    char tmpl[] = "/tmp/checkout-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string work = tmpl;
    ::setenv("HOME", work.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (work + "/cache").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    sh("git config --global user.name bench && git config --global user.email bench@example.com && "
       "git config --global gc.auto 0");
    const std::string base = work + "/template";
    makeTemplate(base, files, mode);

    std::vector<double> route, plain;
    // What each side runs: the route's request, and git's own command.
    std::string target = "/api/git/checkout", request = "{\"repo\":\"bench\",\"branch\":\"other\"}",
                command = "checkout -q other";
    if (mode == "merge") {
        target = "/api/git/merge";
        command = "merge -q --no-edit other";
    } else if (mode == "pull") {
        target = "/api/git/pull";
        request = "{\"repo\":\"bench\"}";
        command = "pull -q --ff-only";
    }
    // One application for every run (its end stops every child run after it).
    App app;
    app.configPath = work + "/kestrova.json";
    app.workspace.config = ksws::Workspace::detectDefaults(work);
    app.server.token = "benchtoken";
    prepareApp(app, work);
    const int port = app.server.start(0);
    if (port == 0) return 1;
    for (int run = 0; run < runs; ++run) {
        const std::string ours = work + "/route" + std::to_string(run), twin = work + "/plain" + std::to_string(run);
        copy(base, ours);
        copy(base, twin);
        app.changeSettings([&](ksws::Config& c) {
            ksindex::Root root;
            root.name = "bench";
            root.path = ours;
            c.roots = {root};
        });
        buildRepos(app);
        auto viaGit = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            sh("git -C " + q(twin) + " " + command);
            plain.push_back(msSince(t0));
        };
        auto viaRoute = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            const std::string reply = post(port, target, "benchtoken", request);
            route.push_back(msSince(t0));
            if (!ksjson::Json::parse(reply)["ok"].boolean) {
                std::fprintf(stderr, "the route did not %s: %s\n", mode.c_str(), reply.c_str());
                std::exit(1);
            }
        };
        if (run % 2) {
            viaGit();
            viaRoute();
        } else {
            viaRoute();
            viaGit();
        }
        const std::string a = state(ours), b = state(twin);
        if (a != b) {
            std::fprintf(stderr, "the two checkouts differ:\n--- route\n%s--- git\n%s", a.c_str(), b.c_str());
            return 1;
        }
        sh("rm -rf " + q(ours) + " " + q(twin));
    }
    stopServer(app);
    std::printf("%s of %d changed files (+300 untouched), %d runs, both trees equal each time\n", mode.c_str(), files,
                runs);
    std::printf("  route (%s)  median %8.1f ms\n", target.c_str(), median(route));
    std::printf("  git %-20s median %8.1f ms\n", command.c_str(), median(plain));
    std::printf("  route / git                %8.2f   (aim: <= 1.50)\n", median(route) / median(plain));
    std::printf("  route runs (ms):");
    for (double v : route) std::printf(" %.0f", v);
    std::printf("\n  git runs (ms):  ");
    for (double v : plain) std::printf(" %.0f", v);
    std::printf("\n");
    std::system(("rm -rf " + q(work)).c_str());
    return 0;
}
