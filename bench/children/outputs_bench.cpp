// Memory and reply size of one request whose child (git, a git hook, gh,
// Claude, a blueprint command) prints without end, or leaves a process
// behind that holds its output open. One scenario per run, so that the peak
// is the scenario's own. Not part of CI.
//   outputs_bench <scenario> [MB]
// Scenarios:
//   commit-hook       a pre-commit hook prints MB megabytes (700), then refuses
//   push-hook         the remote's pre-receive hook prints MB megabytes (170), then refuses
//   message-300mb     /api/git/message with a 300 MB staged file
//   review-300mb      /api/git/review with the same
//   gh-overview       gh prints 200 MB for every list, then hangs
//   gh-status         gh auth status prints 200 MB, then hangs
//   claude-endless    a one-shot Claude answer without end (time limit 60 s)
//   post-commit-escape  a post-commit hook leaves `setsid sleep 40` holding git's output
//   exec-escape       a blueprint command `setsid sleep 42 & sleep 0.2; echo hi`
// Prints one line: scenario, HTTP status, reply bytes, seconds to the reply,
// growth of resident memory at its peak (MB), and the start of the reply.
// The HTTP client reads the reply in small pieces and keeps only its start,
// so the memory measured is the program's own.
#include "app.h"
#include "startup.h"
#include "util.h"

// The tests' readers of resident memory, compiled in (the benchmark links
// only the library).
#include "../../tests/helpers/process_tree.cpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// What the fake gh does for the calls it floods: much output, then it hangs.
const std::string kGhFlood = "yes | head -c 200000000; exec sleep 600";

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "set-up failed: %s\n", command.c_str());
        std::exit(2);
    }
}

void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    run("chmod 755 '" + path + "'");
}

struct Reply {
    int status = 0;
    size_t bytes = 0;   // body bytes
    std::string start;  // the first bytes of the body
};

// One request; the body is counted, only its first 300 bytes kept.
Reply request(int port, const std::string& token, const std::string& method, const std::string& path,
              const std::string& body) {
    Reply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return reply;
    const std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(fd, head.data(), head.size());
    std::string headText;
    bool inBody = false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (!inBody) {
            headText.append(buf, size_t(n));
            size_t end = headText.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            reply.status = std::atoi(headText.c_str() + 9);
            const std::string rest = headText.substr(end + 4);
            reply.bytes += rest.size();
            reply.start = rest.substr(0, 300);
            inBody = true;
            continue;
        }
        reply.bytes += size_t(n);
        if (reply.start.size() < 300) reply.start.append(buf, std::min<size_t>(size_t(n), 300 - reply.start.size()));
    }
    ::close(fd);
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <scenario> [seconds]\n", argv[0]);
        return 2;
    }
    const std::string scenario = argv[1];
    const long megabytes = argc > 2 ? std::atol(argv[2]) : scenario == "push-hook" ? 170 : 700;
    char tmpl[] = "/tmp/ks-outputs-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string repo = dir + "/repo", remote = dir + "/remote.git", bin = dir + "/bin";
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    run("mkdir -p '" + bin + "' && git init -q --bare '" + remote + "' && git init -q -b main '" + repo + "' && cd '" +
        repo + "' && git config user.name b && git config user.email b@example.com && echo hello > README && " +
        "git add README && git commit -qm first && git remote add origin '" + remote + "' && git push -q -u origin main");
    const std::string flood =
        "yes 'output of a chatty hook' | head -c " + std::to_string(megabytes * 1000000) + " >&2\n";
    writeScript(bin + "/claude", "cat >/dev/null\necho 'Looks good.'\n");
    writeScript(bin + "/gh", "case \"$1 $2\" in\n--version*) echo 'gh version 2.45.0 (2024-01-01)';;\n"
                             "'auth status') echo 'Logged in to github.com account bench (keyring)';;\n"
                             "*) echo '[]';;\nesac\n");

    std::string method = "POST", path, body = "{\"repo\":\"proj\"}";
    if (scenario == "commit-hook") {
        writeScript(repo + "/.git/hooks/pre-commit", flood + "echo 'hook says no' >&2\nexit 1\n");
        run("cd '" + repo + "' && echo change >> README && git add README");
        path = "/api/git/commit";
        body = "{\"repo\":\"proj\",\"message\":\"m\"}";
    } else if (scenario == "push-hook") {
        writeScript(remote + "/hooks/pre-receive", flood + "echo 'remote says no' >&2\nexit 1\n");
        run("cd '" + repo + "' && echo change >> README && git commit -qam second");
        path = "/api/git/push";
    } else if (scenario == "message-300mb" || scenario == "review-300mb") {
        run("cd '" + repo + "' && yes 'a line of a very large file' | head -c 300000000 > big.txt && git add big.txt");
        path = scenario == "message-300mb" ? "/api/git/message" : "/api/git/review";
    } else if (scenario == "gh-overview") {
        writeScript(bin + "/gh", "case \"$1 $2\" in\n--version*) echo 'gh version 2.45.0 (2024-01-01)';;\n"
                                 "'auth status') echo 'Logged in to github.com account bench (keyring)';;\n"
                                 "'repo view') echo '{\"nameWithOwner\":\"o/r\"}';;\n*) " + kGhFlood + ";;\nesac\n");
        method = "GET";
        path = "/api/github/overview";
    } else if (scenario == "gh-status") {
        writeScript(bin + "/gh", "case \"$1 $2\" in\n--version*) echo 'gh version 2.45.0 (2024-01-01)';;\n"
                                 "*) " + kGhFlood + ";;\nesac\n");
        method = "GET";
        path = "/api/github/status";
    } else if (scenario == "claude-endless") {
        writeScript(bin + "/claude", "cat >/dev/null\nexec yes 'an answer without end'\n");
        path = "/api/blueprint/ask";
        body = "{\"prompt\":\"go\",\"root\":\"proj\"}";
    } else if (scenario == "post-commit-escape") {
        writeScript(repo + "/.git/hooks/post-commit", "setsid sleep 40 &\nsleep 0.2\n");
        run("cd '" + repo + "' && echo change >> README && git add README");
        path = "/api/git/commit";
        body = "{\"repo\":\"proj\",\"message\":\"m\"}";
    } else if (scenario == "exec-escape") {
        path = "/api/blueprint/exec";
        body = "{\"command\":\"setsid sleep 42 & sleep 0.2; echo hi\",\"root\":\"proj\",\"timeout\":120}";
    } else {
        std::fprintf(stderr, "unknown scenario: %s\n", scenario.c_str());
        return 2;
    }

    {
        App app;
        app.configPath = dir + "/kestrova.json";
        std::ofstream(app.configPath) << "{\"roots\":[{\"name\":\"proj\",\"path\":\"" << repo
                                      << "\"}],\"claudeCommand\":\"" << bin << "/claude\"}";
        loadSettings(app, dir);
        buildRepos(app);
        RequestLimits limits = app.claudeLimits.get();
        limits.askMs = 60000;
        app.claudeLimits.set(limits);
        app.server.token = ksutil::randomToken(24);
        prepareApp(app, dir);
        const int port = app.server.start(0);
        if (port == 0) return 1;

        kstest::resetPeakResident();
        const unsigned long long before = kstest::residentBytes();
        const auto start = Clock::now();
        const Reply reply = request(port, app.server.token, method, path, body);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        const unsigned long long peak = kstest::peakResidentBytes();
        std::string shown = reply.start.substr(0, 120);
        for (char& c : shown)
            if (c == '\n' || c == '\r') c = ' ';
        std::printf("%-20s status %d  reply %10zu bytes  %6.1f s  peak growth %7.1f MB  %s\n", scenario.c_str(),
                    reply.status, reply.bytes, took, double(peak - before) / 1048576.0, shown.c_str());
        std::fflush(stdout);
        stopAll(app);
        finishIndex(app);
    }
    std::system("pkill -f '^sleep 4[02]$' 2>/dev/null");
    run("rm -rf '" + dir + "'");
    return 0;
}
