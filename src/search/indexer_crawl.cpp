// The parallel crawl, and the folder names it never enters.
#include "indexer_crawl.h"

#include "util.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksindex {

namespace detail {

// Linear scan of every kSkipDirs name, compared without regard to ASCII case through
// ksutil::equalsIgnoreCase.
bool skipName(const char* name) {
    for (const char* d : kSkipDirs) {
        if (ksutil::equalsIgnoreCase(name, d)) return true;
    }
    return false;
}

}  // namespace detail

namespace {

// Same test for a segment that is not NUL-terminated: the lengths must match first, because
// strncasecmp over the segment's length alone would also accept a segment that a skipped name
// merely begins with. An empty segment, as between two slashes, is never skipped.
bool skipSegment(std::string_view seg) {
    if (seg.empty()) return false;
    for (const char* d : kSkipDirs) {
        if (std::strlen(d) == seg.size() && strncasecmp(seg.data(), d, seg.size()) == 0) return true;
    }
    return false;
}

// Worker count for a crawl: hardware_concurrency clamped to 2..8, so a report of 0 or 1 still
// gives two workers and a large machine at most eight.
int workerCount() {
    unsigned n = std::thread::hardware_concurrency();
    if (n < 2) n = 2;
    if (n > 8) n = 8;
    return static_cast<int>(n);
}

}  // namespace

bool shouldSkipDir(const std::string& name) { return detail::skipName(name.c_str()); }

// The first segment (root name) is passed over by starting after the first slash, and the loop
// stops when no slash follows the current segment. For example "app/node_modules/x.js" tests only
// "node_modules" and is true, while "node_modules/a/b" and "app/node_modules" are false. A path
// with no slash is false.
bool inSkippedDir(std::string_view path) {
    std::size_t slash = path.find('/');
    if (path.empty() || slash == std::string_view::npos) return false;
    std::size_t start = slash + 1;
    for (;;) {
        std::size_t next = path.find('/', start);
        if (next == std::string_view::npos) return false;  // the last segment is never tested
        if (skipSegment(path.substr(start, next - start))) return true;
        start = next + 1;
    }
}

namespace detail {

// All workers draw from the one shared stack. outs has a slot for every intended worker even when
// fewer threads start, and unused slots stay empty. If no thread can be started, the calling
// thread does the whole crawl into outs[0].
std::vector<CrawlOut> Crawl::run(std::vector<Job> starts) {
    stack_ = std::move(starts);
    int n = workerCount();
    std::vector<CrawlOut> outs(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int t = 0; t < n; ++t) {
        try {
            threads.emplace_back([this, &outs, t] { work(outs[static_cast<std::size_t>(t)]); });
        } catch (const std::system_error&) {
            break;  // fewer workers share the same stack
        }
    }
    if (threads.empty()) work(outs[0]);
    for (std::thread& th : threads) th.join();
    return outs;
}

// A worker exits only when the stack is empty and no folder is being read (busy_ is zero), since a
// busy worker may still push subfolders, or when the crawl is cancelled or at its limit. The lock
// is dropped while a folder is read, so folders are listed in parallel; busy_ is raised before
// that so idle workers keep waiting.
void Crawl::work(CrawlOut& out) {
    std::vector<std::string> found;
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        while (stack_.empty() && busy_ != 0 && !stopping()) cv_.wait(lk);
        if (stack_.empty() || stopping()) break;
        Job job = std::move(stack_.back());
        stack_.pop_back();
        ++busy_;
        lk.unlock();
        found.clear();
        readFolder(job, out, found);
        lk.lock();
        // Subfolders go back on the shared stack under the lock, tagged with the parent's root;
        // notify_all then wakes waiters both for new work and for the case that the crawl has just
        // ended.
        for (std::string& f : found) stack_.push_back(Job{std::move(f), job.root});
        --busy_;
        cv_.notify_all();
    }
    // Wakes the other waiters on the way out so each one re-checks the end condition.
    cv_.notify_all();
}

void Crawl::readFolder(const Job& job, CrawlOut& out, std::vector<std::string>& found) {
    // The hook runs before the folder is opened, so a watch it places also covers files created
    // after the listing below.
    if (beforeList_ && *beforeList_) (*beforeList_)(job.dir);
    int fd = ::open(job.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    const Root& root = roots_[job.root];
    // Workspace path of this folder, with a trailing slash.
    std::string prefix = root.name;
    prefix += '/';
    // The prefix comes from the part of job.dir after the root's folder, with separating slashes
    // skipped. For root "app" at "/home/u/app" and dir "/home/u/app/src/lib", cut goes from 11 to
    // 12 and the prefix is "app/src/lib/"; the root folder itself gives just "app/".
    std::size_t cut = std::min(root.path.size(), job.dir.size());
    while (cut < job.dir.size() && job.dir[cut] == '/') ++cut;
    if (cut < job.dir.size()) {
        prefix.append(job.dir, cut, std::string::npos);
        prefix += '/';
    }
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct stat st;
        bool isDir = false;
        // When the file system gives no type, fstatat without following links decides; only
        // folders and regular files go on. Regular files are always stat'ed for size and time,
        // folders never, so st is read only for files.
        if (e->d_type == DT_UNKNOWN) {
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                isDir = true;
            } else if (!S_ISREG(st.st_mode)) {
                continue;
            }
        } else if (e->d_type == DT_DIR) {
            isDir = true;
        } else if (e->d_type == DT_REG) {
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        } else {
            continue;  // links, devices, pipes, sockets
        }
        if (!isDir && ksutil::isSaveTempName(name)) {
            // A save's temporary file: never listed; one left by a save that
            // was killed is removed, so it cannot end up in a commit (links
            // and other non-files were passed over above).
            if (ksutil::isStaleSaveTemp(name)) ::unlinkat(fd, name, 0);
            continue;
        }
        if (isDir) {
            // A skipped folder is never pushed, so nothing below it is listed and the hook is
            // never called for it.
            if (!skipName(name)) {
                std::string sub = job.dir;
                sub += '/';
                sub += name;
                found.push_back(std::move(sub));
            }
            continue;
        }
        std::size_t nameLen = std::strlen(name);
        CrawlRec r;
        // The record keeps offsets into this worker's arena rather than pointers, since the arena
        // may move as it grows; the hash is taken once here so fillStore does not hash again.
        r.off = static_cast<std::uint32_t>(out.arena.size());
        out.arena.append(prefix.data(), prefix.size());
        out.arena.append(name, nameLen);
        r.len = static_cast<std::uint32_t>(out.arena.size() - r.off);
        r.nameLen = static_cast<std::uint16_t>(nameLen);
        r.root = static_cast<std::uint16_t>(job.root);
        r.size = static_cast<std::uint64_t>(st.st_size);
        r.modified = static_cast<std::int64_t>(st.st_mtime);
        r.hash = EntryStore::hash(std::string_view(out.arena.data() + r.off, r.len));
        out.recs.push_back(r);
        // added_ is shared by all workers, so the limit counts files from every worker; reaching
        // it, or a cancel, ends this listing and, through stopping(), the whole crawl. fillStore
        // still caps the total.
        int now = ++added_;
        if (now >= limit_ || cancel_.load()) break;
    }
    ::closedir(d);
}

// Sum of the records over all outputs, capped at limit; fillStore sizes the store with it.
std::size_t countUpTo(const std::vector<CrawlOut>& outs, std::size_t limit) {
    std::size_t n = 0;
    for (const CrawlOut& o : outs) n += o.recs.size();
    return std::min(n, limit);
}

// Moves crawl results into a store, at most `limit` entries in all.
void fillStore(EntryStore& store, std::vector<CrawlOut>& outs, const std::vector<Root>& roots, std::size_t limit) {
    // Maps each crawl root index to the store's own root slot, adding roots the store has not seen
    // yet.
    std::vector<std::uint16_t> slot(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) slot[i] = store.rootSlot(roots[i]);
    std::size_t bytes = 0;
    for (const CrawlOut& o : outs) bytes += o.arena.size();
    // One reserve for the whole fill, so the arena, records and table do not regrow during
    // insertion.
    store.reserve(store.size() + countUpTo(outs, limit), bytes);
    for (CrawlOut& o : outs) {
        for (const CrawlRec& r : o.recs) {
            std::string_view key(o.arena.data() + r.off, r.len);
            std::string_view name = key.substr(key.size() - r.nameLen);
            // putHashed fails either at the limit, where the fill stops, or for a key or name too
            // long for a record, which is just left out; replacing an existing key never fails.
            if (!store.putHashed(key, name, slot[r.root], r.size, r.modified, r.hash, limit)) {
                if (store.size() >= limit) return;
            }
        }
        // Each output's buffers are given back as soon as they are moved, so the crawl's copy and
        // the store's copy are never both held whole.
        Bytes().swap(o.arena);
        BigVector<CrawlRec>().swap(o.recs);
    }
}

}  // namespace detail
}  // namespace ksindex
