// Memory of the program while a child floods it, one scenario per run (a
// fresh process each, so the peak is the scenario's own). Not part of CI.
//   children_bench endless-line     a Claude program writes one line that never ends, 20 s
//   children_bench long-line [MB]   a Claude program writes one line of MB megabytes (100)
//   children_bench lsp-length       a language server announces a giant length, then floods, 20 s
//   children_bench lsp-header       a language server sends a header that never ends, 20 s
// Prints: growth of resident memory (MB) at the end, peak growth (MB), and
// how long the stop took (ms).
#include "agent.h"
#include "lsp.h"
#include "proc.h"
#include "util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    return 0;
}

// Resets the peak (VmHWM) to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string script(const std::string& dir, const std::string& body) {
    const std::string path = dir + "/prog";
    ksutil::writeFileRaw(path, "#!/bin/bash\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "endless-line";
    const long mb = argc > 2 ? std::atol(argv[2]) : 100;
    char tmpl[] = "/tmp/ks-children-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const long baseKb = statusKb("VmRSS:");
    resetPeak();
    const long basePeakKb = statusKb("VmHWM:");
    long lines = 0;
    double stopMs = 0;
    const auto began = Clock::now();

    if (scenario == "endless-line" || scenario == "long-line") {
        const std::string body =
            scenario == "endless-line"
                ? "printf '{\"type\":\"x\",\"blob\":\"'; tr '\\0' x < /dev/zero\n"
                : "printf '{\"type\":\"x\",\"blob\":\"'; head -c " + std::to_string(mb << 20) +
                      " /dev/zero | tr '\\0' x; printf '\"}\\n{\"type\":\"result\"}\\n'; exec cat >/dev/null\n";
        ksagent::Session s;
        std::atomic<bool> done{false};
        s.onLine = [&](const std::string& line) {
            ++lines;
            if (line == "{\"type\":\"result\"}") done = true;
        };
        ksagent::StartOptions o;
        o.command = script(dir, body);
        o.permissionMode.clear();
        std::string error;
        if (!s.start(o, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        while (Clock::now() - began < std::chrono::seconds(scenario == "endless-line" ? 20 : 120) && !done)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto stopAt = Clock::now();
        s.stop();
        stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count();
    } else {
        const std::string body = scenario == "lsp-length"
                                     ? "printf 'Content-Length: 99999999999999\\r\\n\\r\\n'; exec tr '\\0' x < /dev/zero\n"
                                     : "printf 'Content-Length: 2\\r\\nX-Filler: '; exec tr '\\0' x < /dev/zero\n";
        kslsp::Server server;
        std::string error;
        if (!server.start(script(dir, body), "", [&](const std::string&) { ++lines; }, [](int) {}, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(20));
        const auto stopAt = Clock::now();
        server.stop();
        stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count();
    }
    const long endKb = statusKb("VmRSS:");
    const long peakKb = statusKb("VmHWM:");
    std::printf("%s: resident growth %.1f MB, peak growth %.1f MB, lines %ld, stop %.0f ms\n", scenario.c_str(),
                (endKb - baseKb) / 1024.0, (peakKb - basePeakKb) / 1024.0, lines, stopMs);
    ksproc::run("rm -rf " + ksproc::quote(dir));
    return 0;
}
