// /api/git/status with line counts over real HTTP against one repository:
// an App with that folder as its only root and every route on a loopback
// server. Prints "key value" lines for run.sh.
// Usage: git_bench REPOSITORY [RUNS]
#include "app.h"
#include "startup.h"
#include "json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One GET on a fresh connection; the whole reply, or "" on failure.
std::string get(int port, const std::string& target, const std::string& token) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "";
    }
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
                      "\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) {
        ::close(fd);
        return "";
    }
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    ::close(fd);
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s REPOSITORY [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string repo = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    char tmpl[] = "/tmp/git-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string settings = tmpl;
    {
        App app;
        app.configPath = settings + "/kestrova.json";
        app.workspace.config = ksws::Workspace::detectDefaults(settings);
        ksindex::Root root;
        root.name = "bench";
        root.path = repo;
        app.workspace.config.roots = {root};
        buildRepos(app);
        if (app.repos.empty()) {
            std::fprintf(stderr, "not a repository: %s\n", repo.c_str());
            return 1;
        }
        app.server.token = "benchtoken";
        prepareApp(app, settings);
        const int port = app.server.start(0);
        if (port == 0) return 1;

        std::vector<double> ms;
        size_t files = 0;
        for (int i = 0; i < runs; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            std::string reply = get(port, "/api/git/status?stats=1", "benchtoken");
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            size_t body = reply.find("\r\n\r\n");
            ksjson::Json j = ksjson::Json::parse(body == std::string::npos ? "" : reply.substr(body + 4));
            files = j["repos"][0]["files"].size();
            if (!j["repos"][0]["isRepo"].boolean) {
                std::fprintf(stderr, "status failed: %s\n", reply.c_str());
                return 1;
            }
        }
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        std::printf("files %zu\n", files);
        std::printf("route_ms_median %.1f\n", sorted[sorted.size() / 2]);
        std::printf("route_ms_all");
        for (double v : ms) std::printf(" %.1f", v);
        std::printf("\n");
        stopServer(app);
    }
    std::string rm = "rm -rf '" + settings + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
