// The index: roots, single-file updates, runs that replace the store from a
// fresh crawl (with a journal of what changed meanwhile), and the file-name
// search over the store.
#include "indexer.h"

#include "indexer_crawl.h"
#include "json.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace ksindex {

using detail::Crawl;
using detail::CrawlOut;
using detail::CrawlRec;
using detail::Job;
using detail::countUpTo;
using detail::fillStore;

namespace {

// A monotonic clock, so a change of the wall clock cannot distort a run's duration.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// needle must already be lowercase: each haystack byte is lowered and compared with it as it
// stands. An empty needle matches at 0, and pos receives the first match.
bool containsLower(std::string_view haystack, std::string_view needle, std::size_t& pos) {
    if (needle.empty()) {
        pos = 0;
        return true;
    }
    if (haystack.size() < needle.size()) return false;
    // Candidates for the first byte are found with memchr, in both cases
    // when it is a letter; the rest is compared in place.
    const char first = needle[0];
    const char other = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
    const char* h = haystack.data();
    // last is the final start position where the needle still fits.
    const std::size_t last = haystack.size() - needle.size();
    std::size_t i = 0;
    while (i <= last) {
        const std::size_t span = last - i + 1;
        const char* a = static_cast<const char*>(std::memchr(h + i, first, span));
        const char* b = nullptr;
        // The other case is searched only before the first-case hit, so p is the earliest
        // candidate of either case. For "xAbab" and "ab", a is at 3, b is found at 1, and the
        // match is at 1.
        if (other != first) b = static_cast<const char*>(std::memchr(h + i, other, a ? static_cast<std::size_t>(a - (h + i)) : span));
        const char* p = b ? b : a;
        if (!p) return false;
        const std::size_t at = static_cast<std::size_t>(p - h);
        std::size_t j = 0;
        while (j < needle.size() && ksutil::lowerAscii(h[at + j]) == needle[j]) ++j;
        if (j == needle.size()) {
            pos = at;
            return true;
        }
        // Resumes one byte after the failed candidate, so overlapping matches are still found.
        i = at + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Index

Index::~Index() {
    // Cancel is set before the join so a running crawl stops early; holding rescanMutex_ keeps a
    // new run from starting in between.
    cancel = true;
    {
        std::lock_guard<std::mutex> g(rescanMutex_);
        if (scanThread.joinable()) scanThread.join();
    }
    stopListBuilder();
}

// Paths are made canonical before the lock is taken, so matchRoot compares canonical forms on both
// sides.
void Index::setRoots(std::vector<Root> list) {
    for (Root& r : list) r.path = ksutil::canonical(r.path);
    std::unique_lock<std::shared_mutex> l(lock);
    roots = std::move(list);
}

// Maps a path into "rootname/rest" using the first root, in list order, that contains it. With a
// root named "src" at /w, "/w/a/b.txt" gives "src/a/b.txt", while "/wx/a" does not match.
bool Index::matchRoot(const std::string& absolute, std::string& rel, Root& root) const {
    std::string c = ksutil::canonical(absolute);
    if (c.empty()) return false;
    std::shared_lock<std::shared_mutex> l(lock);
    for (const Root& r : roots) {
        const std::string& p = r.path;
        if (p.empty() || c.compare(0, p.size(), p) != 0) continue;
        // Whole segments only; a root at "/" holds every absolute path.
        if (c.size() != p.size() && c[p.size()] != '/' && p.back() != '/') continue;
        std::size_t start = p.size();
        while (start < c.size() && c[start] == '/') ++start;
        rel = r.name;
        rel += '/';
        rel.append(c, start, std::string::npos);
        root = r;
        return true;
    }
    return false;
}

bool Index::toRelative(const std::string& absolute, std::string& out) const {
    std::string rel;
    Root root;
    if (!matchRoot(absolute, rel, root)) return false;
    out = std::move(rel);
    return true;
}

// The first segment names the root. A path with no slash, such as a bare root name, fails; "src/"
// joins the root path with an empty remainder.
bool Index::toAbsolute(const std::string& path, std::string& out) const {
    std::size_t slash = path.find('/');
    if (path.empty() || slash == std::string::npos) return false;
    std::string name = path.substr(0, slash);
    std::shared_lock<std::shared_mutex> l(lock);
    for (const Root& r : roots) {
        if (r.name == name) {
            out = ksutil::pathJoin(r.path, path.substr(slash + 1));
            return true;
        }
    }
    return false;
}

// stat follows links here, and only a regular file gives an entry; absPath is canonical, while
// name is taken from the path as given.
bool Index::entryFor(const std::string& absolute, FileEntry& out) const {
    std::string rel;
    Root root;
    if (!matchRoot(absolute, rel, root)) return false;
    struct stat st;
    if (::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.path = rel;
    out.absPath = ksutil::canonical(absolute);
    out.name = ksutil::baseName(absolute);
    out.root = root.name;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

void Index::reindexFile(const std::string& absolute) { applyReindex(absolute); }

void Index::applyReindex(const std::string& absolute) {
    std::string rel;
    Root root;
    if (!matchRoot(absolute, rel, root)) return;
    FileEntry e;
    if (!entryFor(absolute, e)) return;
    // Files under skipped folders and save-temp files are never stored, just as a crawl leaves
    // them out.
    if (inSkippedDir(e.path) || ksutil::isSaveTempName(e.name)) return;
    bool listed = false;
    {
        std::unique_lock<std::shared_mutex> l(lock);
        // While a run is crawling, every update is journaled so the run can replay it against the
        // fresh store.
        if (journaling_) journal_.insert(absolute);
        const long at = entries.find(e.path);
        // A refresh that keeps size and place changes nothing a search list holds.
        const bool same = at >= 0 && entries.rec(static_cast<std::size_t>(at)).size == e.size &&
                          entries.rootOf(static_cast<std::size_t>(at)).path == root.path;
        // put may refuse the entry at kMaxFiles; a change is noted only when it stores and the
        // size or root differs, flagged by whether the path was new.
        if (entries.put(e.path, e.name, root, e.size, e.modified, kMaxFiles) && !same) noteChangeLocked(at < 0);
        statsData.files = static_cast<std::int32_t>(entries.size());
        listed = list_ != nullptr;
    }
    // The list rebuild is scheduled outside the lock, and only when a search list exists.
    if (listed) scheduleListBuild();
}

void Index::removeFile(const std::string& absolute) { applyRemove(absolute, true); }

// Brings the store in line with a path that changed or vanished: a root's own folder triggers a
// full run, an existing folder is crawled again, and anything else drops the exact entry or
// everything under it.
void Index::applyRemove(const std::string& absolute, bool allowRun) {
    std::string rel;
    Root root;
    if (!matchRoot(absolute, rel, root)) return;
    if (rel.size() == root.name.size() + 1) {
        // A root's own folder: it went away, moved, or the watcher lost events
        // under it. Only a full run brings the index back in line.
        if (!allowRun) return;
        std::lock_guard<std::mutex> g(rescanMutex_);
        // cancel seen under rescanMutex_ means the owner is shutting down.
        if (everRun_ && !cancel) startRunLocked(lastCallback_);
        return;
    }
    const std::string prefix = rel + "/";
    struct stat st;
    // lstat, so a link to a folder is not crawled as a folder.
    bool folder = ::lstat(absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (folder && !inSkippedDir(prefix)) {
        // A folder that is there: what it holds now replaces what the index
        // knew under it (a folder created or moved in brings its files).
        std::vector<Root> one{root};
        Crawl crawl(one, kMaxFiles, cancel, &beforeListing_);
        // The crawl runs without the lock, so searches keep working meanwhile; job root 0 refers
        // to the single root in one.
        std::vector<CrawlOut> outs = crawl.run({Job{ksutil::canonical(absolute), 0}});
        bool listed = false;
        {
            std::unique_lock<std::shared_mutex> l(lock);
            if (journaling_) journal_.insert(absolute);
            // Erasing first and then filling replaces the whole subtree, so files gone from the
            // folder disappear too.
            entries.eraseUnder(rel);
            fillStore(entries, outs, one, kMaxFiles);
            statsData.files = static_cast<std::int32_t>(entries.size());
            noteChangeLocked(true);
            listed = list_ != nullptr;
        }
        if (listed) scheduleListBuild();
        return;
    }
    bool listed = false;
    {
        std::unique_lock<std::shared_mutex> l(lock);
        if (journaling_) journal_.insert(absolute);
        const std::size_t before = entries.size();
        long at = entries.find(rel);
        // An exact entry is a file; otherwise the path may be a removed folder, and everything
        // under it goes.
        if (at >= 0) {
            entries.erase(static_cast<std::size_t>(at));
        } else if (!inSkippedDir(prefix)) {
            entries.eraseUnder(rel);
        }
        statsData.files = static_cast<std::int32_t>(entries.size());
        if (entries.size() != before) noteChangeLocked(true);
        // A rebuild is scheduled only when the count changed.
        listed = list_ != nullptr && entries.size() != before;
    }
    if (listed) scheduleListBuild();
}

// Returns absolute and relative path pairs of accepted entries, sorted by relative path; a null
// accept gives an empty list.
std::vector<std::pair<std::string, std::string>> Index::filesWhere(
    const std::function<bool(const FileEntry&)>& accept) const {
    std::vector<std::pair<std::string, std::string>> out;
    {
        std::shared_lock<std::shared_mutex> l(lock);
        FileEntry e;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries.materialize(i, e);
            if (accept && accept(e)) out.emplace_back(e.absPath, e.path);
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

Stats Index::stats() const {
    std::shared_lock<std::shared_mutex> l(lock);
    return statsData;
}

ksjson::Json Index::statsJson() const {
    Stats s = stats();
    ksjson::Json j = ksjson::Json::object();
    j.set("files", ksjson::Json(s.files));
    j.set("truncated", ksjson::Json(s.truncated));
    j.set("seconds", ksjson::Json(s.seconds));
    // scanning is read outside the stats lock, so it and the counts need not come from the same
    // moment.
    j.set("scanning", ksjson::Json(scanning.load()));
    return j;
}

// Crawls the given roots into out without touching the store, stopping at limit entries; each
// job's root index is its position in list.
void Index::collect(std::vector<Root> list, std::vector<FileEntry>& out, int limit) const {
    std::vector<Job> starts;
    for (std::size_t i = 0; i < list.size(); ++i) starts.push_back(Job{list[i].path, static_cast<unsigned>(i)});
    Crawl crawl(list, limit, cancel, &beforeListing_);
    std::vector<CrawlOut> outs = crawl.run(std::move(starts));
    for (CrawlOut& o : outs) {
        for (const CrawlRec& r : o.recs) {
            if (static_cast<long>(out.size()) >= limit) return;
            const Root& root = list[r.root];
            FileEntry e;
            e.path.assign(o.arena.data() + r.off, r.len);
            e.name.assign(o.arena.data() + r.off + r.len - r.nameLen, r.nameLen);
            e.root = root.name;
            // The relative path minus "rootname/" is appended to the root's own path to rebuild
            // the absolute one.
            std::string_view rest = std::string_view(e.path).substr(root.name.size() + 1);
            e.absPath = root.path;
            e.absPath += '/';
            e.absPath.append(rest.data(), rest.size());
            e.size = r.size;
            e.modified = r.modified;
            out.push_back(std::move(e));
        }
    }
}

void Index::waitForScan() {
    std::lock_guard<std::mutex> g(rescanMutex_);
    if (scanThread.joinable()) scanThread.join();
}

// Ranks entries by score, lowest first. A name hit scores its position plus the name length, minus
// 100000, so it beats any hit only in the path, which scores path length plus position; an empty
// query ranks shortest paths first. For "main", "main.c" gets -99994, "domain.c" gets -99990 and
// "a/main/x.c" gets 12.
std::vector<FileEntry> Index::searchFiles(const std::string& query, int limit) const {
    std::vector<FileEntry> result;
    std::string q = ksutil::lowerAscii(query);
    std::shared_lock<std::shared_mutex> l(lock);
    if (entries.empty() || limit <= 0) return result;
    const std::size_t n = std::min(entries.size(), static_cast<std::size_t>(limit));

    // Heap selection: the n lowest scores seen so far, the worst on top.
    using Cand = std::pair<std::int32_t, std::uint32_t>;
    // A max-heap on score, so front is the worst of those kept.
    const auto byScore = [](const Cand& a, const Cand& b) { return a.first < b.first; };
    std::vector<Cand> best;
    best.reserve(n);
    const auto consider = [&](std::int32_t score, std::size_t i) {
        if (best.size() < n) {
            best.emplace_back(score, static_cast<std::uint32_t>(i));
            std::push_heap(best.begin(), best.end(), byScore);
        } else if (score < best.front().first) {
            std::pop_heap(best.begin(), best.end(), byScore);
            best.back() = Cand(score, static_cast<std::uint32_t>(i));
            std::push_heap(best.begin(), best.end(), byScore);
        }
    };
    std::size_t pos = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string_view key = entries.key(i);
        if (q.empty()) {
            consider(static_cast<std::int32_t>(key.size()), i);
            continue;
        }
        std::string_view name = entries.name(i);
        if (entries.nameEndsKey(i)) {
            // One pass over the path finds most answers: its first hit, when
            // it lies in the name, is also the name's first hit.
            std::size_t inKey = 0;
            if (!containsLower(key, q, inKey)) continue;
            const std::size_t nameStart = key.size() - name.size();
            // The first hit starts inside the name, so it is also the name's first hit.
            if (inKey >= nameStart) {
                consider(static_cast<std::int32_t>(inKey - nameStart + name.size()) - 100000, i);
            } else if (containsLower(name, q, pos)) {
                consider(static_cast<std::int32_t>(pos + name.size()) - 100000, i);
            } else {
                consider(static_cast<std::int32_t>(key.size() + inKey), i);
            }
        } else if (containsLower(name, q, pos)) {
            consider(static_cast<std::int32_t>(pos + name.size()) - 100000, i);
        } else if (containsLower(key, q, pos)) {
            consider(static_cast<std::int32_t>(key.size() + pos), i);
        }
    }
    // sort_heap leaves scores ascending, best first; the order among equal scores is not fixed.
    std::sort_heap(best.begin(), best.end(), byScore);
    result.resize(best.size());
    // Entries are materialized under the shared lock held since the start, so the indices still
    // refer to the same store.
    for (std::size_t k = 0; k < best.size(); ++k) entries.materialize(best[k].second, result[k]);
    return result;
}

void Index::rescanAsync(ProgressCallback callback) {
    std::lock_guard<std::mutex> g(rescanMutex_);
    startRunLocked(std::move(callback));
}

// The caller holds rescanMutex_. The previous run is cancelled and joined, then journaling is
// cleared and switched on before the new thread starts, so no update made from then on escapes the
// replay.
void Index::startRunLocked(ProgressCallback callback) {
    lastCallback_ = callback;
    everRun_ = true;
    cancel = true;
    if (scanThread.joinable()) scanThread.join();
    cancel = false;
    {
        std::unique_lock<std::shared_mutex> l(lock);
        journaling_ = true;
        journal_.clear();
    }
    scanning = true;
    // std::thread throws system_error when no thread can be created.
    try {
        scanThread = std::thread([this, cb = std::move(callback)]() mutable { scanWorker(std::move(cb)); });
    } catch (const std::system_error&) {
        // No thread to run it: the index stays as it was, ready for the next run.
        std::unique_lock<std::shared_mutex> l(lock);
        journaling_ = false;
        journal_.clear();
        scanning = false;
    }
}

// Crawls every root into a fresh store, swaps it in, then replays the journaled paths and rebuilds
// the search list; progress goes to the callback as "index" and then "done".
void Index::scanWorker(ProgressCallback callback) {
    const std::int64_t t0 = steadyNs();
    std::vector<Root> list;
    {
        std::shared_lock<std::shared_mutex> l(lock);
        // Roots are copied so setRoots during the crawl does not affect this run.
        list = roots;
    }
    std::vector<Job> starts;
    for (std::size_t i = 0; i < list.size(); ++i) starts.push_back(Job{list[i].path, static_cast<unsigned>(i)});
    std::vector<CrawlOut> outs = Crawl(list, kMaxFiles, cancel, &beforeListing_).run(std::move(starts));
    const std::size_t found = countUpTo(outs, kMaxFiles);
    if (callback) callback("index", static_cast<std::int32_t>(found), 0);

    // A cancelled crawl is discarded and the store stays as it was.
    if (cancel) {
        std::unique_lock<std::shared_mutex> l(lock);
        journaling_ = false;
        journal_.clear();
    } else {
        EntryStore fresh;
        fillStore(fresh, outs, list, kMaxFiles);
        outs.clear();
        std::set<std::string> replay;
        {
            std::unique_lock<std::shared_mutex> l(lock);
            // Swapping leaves the old store in fresh, freed after the lock is released.
            std::swap(entries, fresh);
            noteChangeLocked(true);
            statsData.files = static_cast<std::int32_t>(entries.size());
            // files above kMaxFiles - 1 means the file cap was reached, that is, files at
            // kMaxFiles or more.
            statsData.truncated = statsData.files > kMaxFiles - 1;
            // Taking the journal and ending journaling in one locked step means later updates go
            // straight to the new store, and none of them is either lost or replayed.
            replay.swap(journal_);
            journaling_ = false;
            statsData.seconds = static_cast<double>(steadyNs() - t0) / 1e9;
        }
        fresh.clear();
        // Paths updated while the crawl ran may lie in folders it had passed
        // already: bring each in line with the disk again, as it is now (a
        // file deleted and then made again must not be dropped). In path
        // order, a folder comes before what lies inside it.
        for (const std::string& path : replay) {
            struct stat st;
            // A path that is gone or is a folder goes through removal, which crawls an existing
            // folder again; anything else is reindexed.
            if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
                applyRemove(path, false);
            } else {
                applyReindex(path);
            }
        }
    }
    // scanning is cleared before the list rebuild, so statsJson reports the run as over while the
    // list is still being built.
    scanning = false;
    // The first search after a run finds its list ready.
    if (!cancel) {
        try {
            rebuildSearchList();
        } catch (const std::exception&) {
            // Out of memory: the first search builds the list instead.
        }
    }
    // The final count is read after the replay, so it includes the replayed updates.
    std::int32_t files = stats().files;
    if (callback) callback("done", files, files);
}

}  // namespace ksindex
