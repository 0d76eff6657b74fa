// Matcher benchmark: loads files of a source tree into memory and times
// single-threaded `next` loops for a few typical queries, then runs ripgrep
// (`rg -uu --no-unicode --count-matches -j1`) on the same files for a rough ratio (its
// figure includes reading the files, warm cache). Not part of CI.
//
// Usage: matcher_bench TREE [files (0 = all)] [runs] [threads]
// With threads > 1, the in-memory loops also run on that many threads, each
// with its own copy of the matcher (copies share the compiled pattern).
#include "match.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Query {
    const char* name;
    std::string pattern;
    ksmatch::Options options;
    std::vector<std::string> rgArgs;
    bool longLine = false;
};

void walk(const std::string& folder, std::vector<std::string>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        std::string full = folder + "/" + e->d_name;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk(full, out);
        } else if (S_ISREG(st.st_mode) && st.st_size <= 16 * 1024 * 1024) {
            out.push_back(full);
        }
    }
    ::closedir(dir);
}

bool readFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fd);
    return n == 0;
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Hits over all texts, stepping the way the text search does.
long countHits(const ksmatch::Matcher& m, const std::vector<std::string>& texts, std::string& error) {
    long hits = 0;
    ksmatch::Match h;
    for (const auto& t : texts) {
        for (uint64_t from = 0; m.next(t, from, h); from = h.len > 0 ? h.pos + h.len : h.pos + 1) ++hits;
        if (m.failed()) {
            error = m.lastError;
            return hits;
        }
    }
    return hits;
}

// ripgrep over the listed files (through xargs, the list being long); its
// printed per-file counts are summed. Returns the wall time in ms.
double runRipgrep(const std::string& listFile, const std::vector<std::string>& args, long& total) {
    std::string cmd = "xargs -d '\\n' -a " + listFile + " rg -uu --no-unicode --count-matches -j1 --no-filename";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>/dev/null";
    const auto t = std::chrono::steady_clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    total = 0;
    if (!p) return -1;
    char line[64];
    while (std::fgets(line, sizeof line, p)) total += std::atol(line);
    ::pclose(p);
    return msSince(t);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TREE [files (0 = all)] [runs]\n", argv[0]);
        return 2;
    }
    const std::string tree = argv[1];
    const size_t limit = argc > 2 ? size_t(std::atol(argv[2])) : 0;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;

    std::vector<std::string> paths;
    walk(tree, paths);
    std::sort(paths.begin(), paths.end());
    if (limit > 0 && paths.size() > limit) {
        // An even spread over the tree, not only its first folders.
        std::vector<std::string> picked;
        for (size_t i = 0; i < limit; ++i) picked.push_back(paths[i * paths.size() / limit]);
        paths.swap(picked);
    }
    std::vector<std::string> texts, kept;
    size_t bytes = 0;
    for (const auto& p : paths) {
        std::string t;
        if (!readFile(p, t) || std::memchr(t.data(), 0, std::min<size_t>(t.size(), 8192))) continue;
        if (!ksutil::isValidUtf8(t)) t = ksutil::toUtf8Lenient(t);
        bytes += t.size();
        texts.push_back(std::move(t));
        kept.push_back(p);
    }
    char listFile[] = "/tmp/matcher-bench-XXXXXX";
    int lfd = ::mkstemp(listFile);
    if (lfd < 0) return 1;
    std::string list;
    for (const auto& p : kept) list += p + "\n";
    if (::write(lfd, list.data(), list.size()) != ssize_t(list.size())) return 1;
    ::close(lfd);

    // One 4 MiB line of 'a' for the long-line case (no final line feed: with
    // one, `$` only at the end of the text has no hit, where rg finds one).
    std::vector<std::string> longText = {std::string(4 << 20, 'a')};
    char longFile[] = "/tmp/matcher-bench-long-XXXXXX";
    int longFd = ::mkstemp(longFile);
    if (longFd < 0 || ::write(longFd, longText[0].data(), longText[0].size()) != ssize_t(longText[0].size())) return 1;
    ::close(longFd);
    const std::string longList = std::string(longFile) + ".list";
    {
        FILE* f = std::fopen(longList.c_str(), "w");
        if (!f) return 1;
        std::fprintf(f, "%s\n", longFile);
        std::fclose(f);
    }

    std::printf("%zu files, %.1f MiB in memory, %d runs (best shown)\n", texts.size(), double(bytes) / 1048576.0,
                runs);
    ksmatch::Options lit, litCi, re, reLong;
    lit.caseSensitive = true;
    re.caseSensitive = true;
    re.regex = true;
    reLong = re;
    const std::vector<Query> queries = {
        {"rare literal", "pci_wake_from_d3", lit, {"-F", "pci_wake_from_d3"}},
        {"case-insensitive literal", "pci_wake_from_d3", litCi, {"-F", "-i", "pci_wake_from_d3"}},
        {"regex \\b[A-Z]+_SUSPEND\\b", "\\b[A-Z]+_SUSPEND\\b", re, {"-e", "\\b[A-Z]+_SUSPEND\\b"}},
        {"regex a+$ on a 4 MiB line", "a+$", reLong, {"-e", "a+$"}, true},
    };
    std::printf("%-30s %10s %10s %10s %10s %7s\n", "query", "ours ms", "hits", "rg ms", "rg hits", "ratio");
    for (const auto& q : queries) {
        ksmatch::Matcher m;
        std::string error;
        if (!m.compile(q.pattern, q.options, error)) {
            std::printf("%-30s compile failed: %s\n", q.name, error.c_str());
            continue;
        }
        const auto& set = q.longLine ? longText : texts;
        double best = 1e18;
        long hits = 0;
        for (int r = 0; r < runs; ++r) {
            const auto t = std::chrono::steady_clock::now();
            hits = countHits(m, set, error);
            best = std::min(best, msSince(t));
        }
        double parallel = 0;
        if (threads > 1 && !q.longLine) {
            parallel = 1e18;
            for (int r = 0; r < runs; ++r) {
                const auto t = std::chrono::steady_clock::now();
                std::vector<std::thread> pool;
                for (int k = 0; k < threads; ++k)
                    pool.emplace_back([&, k] {
                        ksmatch::Matcher mine = m;
                        ksmatch::Match h;
                        for (size_t i = size_t(k); i < set.size(); i += size_t(threads))
                            for (uint64_t from = 0; mine.next(set[i], from, h); from = h.len ? h.pos + h.len : h.pos + 1) {
                            }
                    });
                for (auto& th : pool) th.join();
                parallel = std::min(parallel, msSince(t));
            }
        }
        double rgBest = 1e18;
        long rgHits = 0;
        for (int r = 0; r < runs; ++r) rgBest = std::min(rgBest, runRipgrep(q.longLine ? longList : listFile, q.rgArgs, rgHits));
        std::printf("%-30s %10.1f %10ld %10.1f %10ld %7.2f%s%s\n", q.name, best, hits, rgBest, rgHits, best / rgBest,
                    error.empty() ? "" : "  error: ", error.c_str());
        if (parallel > 0) std::printf("%-30s %10.1f ms on %d threads\n", "", parallel, threads);
    }
    ::unlink(listFile);
    ::unlink(longFile);
    ::unlink(longList.c_str());
    return 0;
}
