// Agent event benchmark. Not part of CI.
//
//   agent_bench [lines]        throughput and latency, printed as a table
//   agent_bench --fake ...     the stand-in Claude program (run by the above)
//
// Throughput: a fake Claude program prints `lines` stream-json lines as fast
// as it can once it gets its first user message. Measured side by side: the
// same program piped into a reader that only counts lines (the floor), and
// the program run as the interactive session through /api/agent/start with
// one WebSocket client counting "agent.event" messages.
// Latency: the program prints 100 lines per second, each carrying the
// monotonic time of its print; the client takes the time of arrival.
// Target: p99 of that delay under 1 ms. The rate is shown beside the floor
// for comparison, without a target.
#include "agent.h"
#include "app.h"
#include "json.h"
#include "proc.h"
#include "startup.h"
#include "util.h"

// The test clients, compiled in (the benchmark links only the library).
#include "../../tests/helpers/http_client.cpp"
#include "../../tests/helpers/loopback.cpp"
#include "../../tests/helpers/ws_client.cpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The fake program: BENCH_LINES lines after the first input line, as fast as
// possible, or BENCH_PACED lines 10 ms apart; then it waits for end of input.
int fakeMain() {
    const long lines = std::atol(getenv("BENCH_LINES") ? getenv("BENCH_LINES") : "0");
    const long paced = std::atol(getenv("BENCH_PACED") ? getenv("BENCH_PACED") : "0");
    std::printf("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"bench\"}\n");
    std::fflush(stdout);
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, stdin)) return 0;
    const std::string pad(120, 'x');
    for (long i = 0; i < lines; ++i)
        std::printf("{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"%s\"}},\"seq\":%ld}\n",
                    pad.c_str(), i);
    std::fflush(stdout);
    for (long i = 0; i < paced; ++i) {
        std::printf("{\"type\":\"stream_event\",\"t\":%lld}\n", (long long)nowNs());
        std::fflush(stdout);
        usleep(10000);
    }
    while (std::fgets(buf, sizeof buf, stdin)) {
    }
    return 0;
}

std::string writeWrapper(const std::string& dir, const std::string& self) {
    const std::string path = dir + "/claude";
    ksutil::writeFileRaw(path, "#!/bin/sh\nexec " + ksproc::quote(self) + " --fake \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

const char* kGo = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"go\"}]}}\n";

// The floor: the program's lines counted straight from its pipe.
double floorRate(const std::string& program, long lines) {
    ksproc::Child child;
    std::string error;
    if (!ksproc::spawnPiped("exec " + ksproc::quote(program), "", {}, true, child, error)) return 0;
    char buf[65536];
    long seen = -1;  // the init line does not count
    int64_t start = 0;
    while (seen < lines) {
        ssize_t n = ::read(child.stdoutFd.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n' && ++seen == 0) {
                start = nowNs();
                ksproc::writeAll(child.stdinFd.get(), kGo);
            }
    }
    const double secs = double(nowNs() - start) / 1e9;
    child.stdinFd.reset();
    child.stdoutFd.reset();
    child.stderrFd.reset();
    ksproc::reap(child.pid);
    return double(lines) / secs;
}

// Lines per second reaching the session's onLine (no event, no client):
// what the session itself costs.
double sessionRate(const std::string& program, long lines) {
    ksagent::Session s;
    std::atomic<long> seen{-1};
    s.onLine = [&](const std::string&) { ++seen; };
    ksagent::StartOptions o;
    o.command = program;
    std::string error;
    if (!s.start(o, error)) return 0;
    while (seen < 0) usleep(1000);
    const int64_t start = nowNs();
    s.sendUserMessage("go");
    while (seen < lines) usleep(200);
    const double secs = double(nowNs() - start) / 1e9;
    s.stop();
    return double(lines) / secs;
}

struct Bridge {
    App app;
    std::string token = ksutil::randomToken(24);
    int port = 0;
    explicit Bridge(const std::string& settingsDir, const std::string& program) {
        app.configPath = settingsDir + "/kestrova.json";
        app.workspace.config.claudeCommand = program;
        app.server.token = token;
        prepareApp(app, settingsDir);
        port = app.server.start(0);
    }
    ~Bridge() {
        stopAll(app);
        ksproc::resumeRuns();
    }
    int post(const std::string& path, const std::string& body) {
        return kstest::httpRequest(port, "POST", path, body, {{"x-kestrova-token", token}}).status;
    }
};

// Lines per second reaching one WebSocket client as "agent.event".
double bridgeRate(const std::string& dir, const std::string& program, long lines) {
    Bridge b(dir, program);
    kstest::WsClient ws;
    if (!ws.connect(b.port, b.token) || b.post("/api/agent/start", "") != 200) return 0;
    std::string text;
    while (ws.readText(text, 10000) && text.find("\"subtype\\\":\\\"init\\\"") == std::string::npos) {
    }
    const int64_t start = nowNs();
    if (b.post("/api/agent/send", "{\"text\":\"go\"}") != 200) return 0;
    long seen = 0;
    while (seen < lines && ws.readText(text, 10000))
        if (text.compare(0, 9, "{\"line\":\"") == 0) ++seen;
    const double secs = double(nowNs() - start) / 1e9;
    b.post("/api/agent/stop", "");
    return seen == lines ? double(lines) / secs : 0;
}

// Delays from print to arrival, in microseconds, sorted.
std::vector<double> bridgeDelays(const std::string& dir, const std::string& program, long count) {
    Bridge b(dir, program);
    kstest::WsClient ws;
    std::vector<double> delays;
    if (!ws.connect(b.port, b.token) || b.post("/api/agent/start", "") != 200) return delays;
    if (b.post("/api/agent/send", "{\"text\":\"go\"}") != 200) return delays;
    std::string text;
    while ((long)delays.size() < count && ws.readText(text, 10000)) {
        const int64_t arrived = nowNs();
        size_t t = text.find("\\\"t\\\":");
        if (t == std::string::npos) continue;
        delays.push_back(double(arrived - std::atoll(text.c_str() + t + 6)) / 1000.0);
    }
    b.post("/api/agent/stop", "");
    std::sort(delays.begin(), delays.end());
    return delays;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--fake") == 0) return fakeMain();
    std::signal(SIGPIPE, SIG_IGN);
    const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
    char tmpl[] = "/tmp/agent-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    const std::string program = writeWrapper(dir, self);

    setenv("BENCH_LINES", std::to_string(lines).c_str(), 1);
    setenv("BENCH_PACED", "0", 1);
    const double floor = floorRate(program, lines);
    const double session = sessionRate(program, lines);
    const double bridge = bridgeRate(dir, program, lines);
    setenv("BENCH_LINES", "0", 1);
    setenv("BENCH_PACED", "500", 1);
    const std::vector<double> d = bridgeDelays(dir, program, 500);

    std::printf("%-44s %14s\n", "measure", "value");
    std::printf("%-44s %14.0f\n", "floor: lines/s counted from the pipe", floor);
    std::printf("%-44s %14.0f\n", "session: lines/s reaching onLine", session);
    std::printf("%-44s %14.0f\n", "agent.event: lines/s at one WebSocket client", bridge);
    std::printf("%-44s %13.1f%%\n", "agent.event rate / floor", floor > 0 ? 100.0 * bridge / floor : 0);
    if (!d.empty()) {
        std::printf("%-44s %14.0f\n", "delay at 100 lines/s, median (us)", d[d.size() / 2]);
        std::printf("%-44s %14.0f\n", "delay at 100 lines/s, p99 (us, target < 1000)", d[d.size() * 99 / 100]);
    }
    if (std::system(("rm -rf " + ksproc::quote(dir)).c_str()) != 0) return 1;
    return 0;
}
