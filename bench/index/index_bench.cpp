// Full index runs over one folder: run times, and the resident memory the
// index holds after its first run. Prints "key value" lines for run.sh.
// Usage: index_bench FOLDER [RUNS]
#include "indexer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Reads the VmRSS line of /proc/self/status, which gives kilobytes, and returns bytes; 0 when the
// line is not found.
long rssBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

// One run, from its start until its "done" call; milliseconds.
double timedRun(ksindex::Index& index) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point t1;
    // The callback may come from another thread, so only the "done" phase takes the lock and
    // records the end time.
    index.rescanAsync([&](const std::string& phase, int, int) {
        if (phase != "done") return;
        std::lock_guard<std::mutex> g(m);
        t1 = std::chrono::steady_clock::now();
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        // The predicate covers a "done" that came before the wait began.
        cv.wait(g, [&] { return done; });
    }
    // Also waits for the scan itself, so the next run or the listing below starts after it.
    index.waitForScan();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    // At least one run, seven by default; "0" or a non-number gives one.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    ksindex::Index index;
    index.setRoots({{"linux", folder}});
    // The readings just before and after the first run give the memory that run adds.
    const long before = rssBytes();
    std::vector<double> times;
    times.push_back(timedRun(index));
    const long after = rssBytes();
    const std::size_t store = index.entries.memoryBytes();
    for (int i = 1; i < runs; ++i) times.push_back(timedRun(index));
    const long afterAll = rssBytes();

    std::size_t absBytes = 0, wsBytes = 0, files = 0;
    // A predicate that takes every file; each pair's two path sizes are summed.
    for (const auto& p : index.filesWhere([](const ksindex::FileEntry&) { return true; })) {
        absBytes += p.first.size();
        wsBytes += p.second.size();
        ++files;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("files %zu\n", files);
    // The upper middle: with 7 runs index 3, with 4 runs index 2.
    std::printf("run_ms_median %.2f\n", sorted[sorted.size() / 2]);
    std::printf("run_ms_all");
    for (double t : times) std::printf(" %.2f", t);
    std::printf("\n");
    std::printf("rss_before %ld\nrss_after_first_run %ld\nrss_after_all_runs %ld\n", before, after, afterAll);
    std::printf("store_bytes %zu\nabs_path_bytes %zu\nws_path_bytes %zu\n", store, absBytes, wsBytes);
    return 0;
}
