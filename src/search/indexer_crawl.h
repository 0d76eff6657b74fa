// The parallel folder crawl behind full runs, folder refreshes and collect:
// worker threads share one stack of folders and write what they find into
// their own arenas, which fillStore then moves into an EntryStore. Internal
// to the index.
#pragma once

#include "indexer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ksindex {
namespace detail {

// Whether a folder name is one of kSkipDirs (any ASCII case).
bool skipName(const char* name);

struct CrawlRec {
    std::uint32_t off;
    std::uint32_t len;
    std::uint16_t nameLen;
    std::uint16_t root;
    std::uint64_t size;
    std::int64_t modified;
    std::uint64_t hash;
};

// One worker's findings: workspace paths back to back, and their records.
struct CrawlOut {
    Bytes arena;
    BigVector<CrawlRec> recs;
};

struct Job {
    std::string dir;
    unsigned root;  // index into the crawl's roots
};

class Crawl {
public:
    // beforeList, when set, is called with each folder just before it is
    // listed.
    Crawl(const std::vector<Root>& roots, int limit, const std::atomic<bool>& cancel,
          const FolderHook* beforeList = nullptr)
        : roots_(roots), limit_(limit), cancel_(cancel), beforeList_(beforeList) {}

    // Crawls from the start folders until done, cancelled or `limit` files
    // are found; one output per worker.
    std::vector<CrawlOut> run(std::vector<Job> starts);

private:
    bool stopping() const { return cancel_.load() || added_.load() >= limit_; }
    void work(CrawlOut& out);
    void readFolder(const Job& job, CrawlOut& out, std::vector<std::string>& found);

    const std::vector<Root>& roots_;
    const int limit_;
    const std::atomic<bool>& cancel_;
    const FolderHook* beforeList_;
    std::mutex mutex_;              // guards stack_ and busy_
    std::condition_variable cv_;
    std::vector<Job> stack_;
    int busy_ = 0;
    std::atomic<int> added_{0};
};

// Records in all outputs, at most `limit`.
std::size_t countUpTo(const std::vector<CrawlOut>& outs, std::size_t limit);
// Moves crawl results into a store, at most `limit` entries in all.
void fillStore(EntryStore& store, std::vector<CrawlOut>& outs, const std::vector<Root>& roots, std::size_t limit);

}  // namespace detail
}  // namespace ksindex
