// The file index: one record per regular file under the workspace roots,
// filled by parallel crawls (runs) and kept current by single-file updates.
// Also the file-name search over it and the table of folders never entered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json.h"

namespace ksindex {

// A workspace root: its unique display name and its absolute folder.
struct Root {
    std::string name;
    std::string path;
    // The device its folder was on when the root was opened, when it was a
    // folder then: a folder at the path on another device is not the one
    // opened (the disk below a drive unmounted from it). Never saved.
    std::uint64_t device = 0;
    bool deviceKnown = false;
};

// Folder names that the crawl, the watcher and the folder-walking text search
// never enter (compared without regard to ASCII case).
inline constexpr const char* kSkipDirs[] = {
    ".git",         ".svn",        ".hg",          "node_modules", "bower_components",
    ".vs",          ".idea",       ".vscode-test", "__pycache__",  ".pytest_cache",
    ".mypy_cache",  ".venv",       "venv",         ".tox",         ".gradle",
    ".next",        ".nuxt",       ".turbo",       ".cache",       "target",
    "obj",
};

// Most files one index holds.
constexpr int kMaxFiles = 200000;

// True when a folder name is one of kSkipDirs (any ASCII case).
bool shouldSkipDir(const std::string& name);
// True when a workspace path passes through a skipped folder. Neither the
// root name (first segment) nor the last segment is tested.
bool inSkippedDir(std::string_view path);

struct FileEntry {
    std::string path;     // workspace path: root name "/" path inside the root
    std::string absPath;  // absolute path
    std::string name;     // last segment
    std::string root;     // root name
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since the epoch
};

struct Stats {
    std::int32_t files = 0;
    bool truncated = false;
    double seconds = 0;
};

// Called twice per run on the scan thread: ("index", records, 0) when the
// crawl has ended, ("done", files, files) when the run is over.
using ProgressCallback = std::function<void(const std::string& phase, std::int32_t done, std::int32_t total)>;
// Called by a crawl, on its threads, with each folder just before the folder
// is listed.
using FolderHook = std::function<void(const std::string& folder)>;

// Allocator of the index's large buffers: blocks from 256 KiB up are mapped
// straight from the system and given back whole when freed, so the pages of
// one run's buffers never linger in a crawl thread's heap.
void* pageAllocate(std::size_t bytes);
void pageFree(void* p, std::size_t bytes);

template <class T>
struct PageAlloc {
    using value_type = T;
    PageAlloc() = default;
    template <class U>
    PageAlloc(const PageAlloc<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(pageAllocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { pageFree(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PageAlloc<U>&) const { return true; }
    template <class U>
    bool operator!=(const PageAlloc<U>&) const { return false; }
};
using Bytes = std::basic_string<char, std::char_traits<char>, PageAlloc<char>>;
template <class T>
using BigVector = std::vector<T, PageAlloc<T>>;

// Compact storage of the entries: workspace paths live in one byte arena and
// each record is a few integers, so memory stays close to the bytes of the
// paths themselves. Keyed by workspace path (open addressing, linear probing).
class EntryStore {
public:
    struct Rec {
        std::uint32_t off = 0;      // workspace path in the arena
        std::uint32_t nameOff = 0;  // file name in the arena
        std::uint32_t len = 0;
        std::uint16_t nameLen = 0;
        std::uint16_t root = 0;     // index into the store's roots
        std::uint64_t size = 0;
        std::int64_t modified = 0;
    };

    std::size_t size() const { return recs_.size(); }
    bool empty() const { return recs_.empty(); }
    void clear();
    std::string_view key(std::size_t i) const { return {arena_.data() + recs_[i].off, recs_[i].len}; }
    std::string_view name(std::size_t i) const { return {arena_.data() + recs_[i].nameOff, recs_[i].nameLen}; }
    const Rec& rec(std::size_t i) const { return recs_[i]; }
    // Whether the file name is the key's own tail.
    bool nameEndsKey(std::size_t i) const {
        return recs_[i].nameOff + recs_[i].nameLen == recs_[i].off + recs_[i].len;
    }
    const Root& rootOf(std::size_t i) const { return roots_[recs_[i].root]; }
    const std::vector<Root>& rootTable() const { return roots_; }
    // Position of the entry with this workspace path, or -1.
    long find(std::string_view key) const;
    // Adds or replaces the entry of a workspace path. False when it would be
    // new and the store already holds `limit` entries.
    bool put(std::string_view key, std::string_view name, const Root& root, std::uint64_t size,
             std::int64_t modified, std::size_t limit);
    bool putHashed(std::string_view key, std::string_view name, std::uint16_t root, std::uint64_t size,
                   std::int64_t modified, std::uint64_t hash, std::size_t limit);
    void erase(std::size_t i);
    // Erases every entry whose key equals `key` or begins with key + "/".
    void eraseUnder(std::string_view key);
    // A full record of entry i (reuses the strings' storage).
    void materialize(std::size_t i, FileEntry& out) const;
    void absPathInto(std::size_t i, std::string& out) const;
    // Bytes held (arena, records, table, roots): for measurements.
    std::size_t memoryBytes() const;
    // Sizes the store once for a bulk fill.
    void reserve(std::size_t records, std::size_t arenaBytes);
    // The slot of a root in the store's own root table (added when new).
    std::uint16_t rootSlot(const Root& root);

    static std::uint64_t hash(std::string_view bytes);

private:
    long findSlot(std::string_view key, std::uint64_t hash) const;
    void insertSlot(std::size_t idx, std::uint64_t hash);
    void growTable(std::size_t minSlots);
    void compactIfWasteful();
    bool nameInsideKey(const Rec& r) const { return r.nameOff >= r.off && r.nameOff < r.off + r.len; }

    std::vector<Root> roots_;
    Bytes arena_;
    BigVector<Rec> recs_;
    BigVector<std::uint64_t> slots_;  // high 32 bits: hash; low 32: position + 1 (0 = empty)
    std::size_t garbage_ = 0;           // arena bytes no record uses
};

// The files the text search may read, as one index state held them: every
// entry outside skipped folders and "/backups/", sorted bytewise by workspace
// path. Immutable once published, so searches read it without any lock.
class SearchList {
public:
    std::size_t size() const { return recs_.size(); }
    std::string_view path(std::size_t i) const { return {arena_.data() + recs_[i].off, recs_[i].len}; }
    std::string_view name(std::size_t i) const { return {arena_.data() + recs_[i].nameOff, recs_[i].nameLen}; }
    std::uint64_t fileSize(std::size_t i) const { return recs_[i].size; }
    void absPathInto(std::size_t i, std::string& out) const;

private:
    friend class Index;
    struct Rec {
        std::uint32_t off = 0;
        std::uint32_t len = 0;
        std::uint32_t nameOff = 0;
        std::uint16_t nameLen = 0;
        std::uint16_t root = 0;
        std::uint64_t size = 0;
    };
    std::vector<Root> roots_;
    Bytes arena_;
    BigVector<Rec> recs_;
    std::uint64_t members_ = 0;  // the index's membership generation it was built from
    std::uint64_t changes_ = 0;  // the index's change generation it was built from
};

class Index {
public:
    Index() = default;
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    void setRoots(std::vector<Root> roots);
    // Every crawl calls this with each folder before it lists the folder:
    // the watcher places its watch there, so that a file made in the folder
    // after the listing is reported to the index. Set before the first run.
    void setBeforeListing(FolderHook hook) { beforeListing_ = std::move(hook); }
    bool toRelative(const std::string& absolute, std::string& out) const;
    bool toAbsolute(const std::string& path, std::string& out) const;
    bool entryFor(const std::string& absolute, FileEntry& out) const;
    // Adds or refreshes the entry of one file.
    void reindexFile(const std::string& absolute);
    // Drops the entry of one file, or every entry under a folder. When the
    // path is a folder that exists, its current files are crawled back in,
    // so a folder created or moved in under a root enters the index; a root's
    // own folder starts a full run (once a run has been started).
    void removeFile(const std::string& absolute);
    std::vector<std::pair<std::string, std::string>> filesWhere(
        const std::function<bool(const FileEntry&)>& accept) const;
    // The text search's file list for the current entries. Kept between
    // calls and rebuilt after the entries change: at the end of a run, and
    // in the background a short while after a burst of single-file updates.
    // A caller waits for a build only when files were added or removed since
    // the last list; a change of size alone is picked up by the background
    // build (the search checks the real size when it opens a file).
    std::shared_ptr<const SearchList> searchList();
    Stats stats() const;
    ksjson::Json statsJson() const;
    void collect(std::vector<Root> roots, std::vector<FileEntry>& out, int limit) const;
    void waitForScan();
    std::vector<FileEntry> searchFiles(const std::string& query, int limit) const;
    void rescanAsync(ProgressCallback callback);
    void scanWorker(ProgressCallback callback);

    std::vector<Root> roots;
    mutable std::shared_mutex lock;
    EntryStore entries;
    Stats statsData;
    std::thread scanThread;
    std::atomic<bool> scanning{false};
    std::atomic<bool> cancel{false};

private:
    void startRunLocked(ProgressCallback callback);
    // Builds and publishes a list unless the published one is current.
    std::shared_ptr<const SearchList> rebuildSearchList();
    // Records a change of the entries (lock held exclusively); membership
    // tells whether files came or went.
    void noteChangeLocked(bool membership);
    // Wakes the background builder once a list has been handed out.
    void scheduleListBuild();
    void listBuilderLoop();
    void stopListBuilder();
    void applyReindex(const std::string& absolute);
    void applyRemove(const std::string& absolute, bool allowRun);
    bool matchRoot(const std::string& absolute, std::string& rel, Root& root) const;

    FolderHook beforeListing_;        // set once, before any crawl
    std::mutex rescanMutex_;          // serialises rescanAsync and waitForScan
    ProgressCallback lastCallback_;   // under rescanMutex_: for runs the index starts itself
    bool everRun_ = false;            // under rescanMutex_
    bool journaling_ = false;         // under lock: a run's crawl is going on
    std::set<std::string> journal_;   // under lock: paths updated while it crawls
    std::uint64_t members_ = 1;       // under lock: bumped when files are added or removed
    std::uint64_t changes_ = 1;       // under lock: bumped on every change of the entries
    std::shared_ptr<const SearchList> list_;  // under lock: the last published search list

    std::mutex buildMutex_;           // held while a search list is built: one build at a time
    std::mutex builderMutex_;         // guards the builder's thread and flags below
    std::condition_variable builderCv_;
    std::thread builderThread_;       // under builderMutex_: started by the first change after a list exists
    bool builderWanted_ = false;      // under builderMutex_: a change awaits a build
    bool builderStop_ = false;        // under builderMutex_: the index is going away
};

// Whether needle (already lower case) occurs in haystack read with its ASCII
// capitals lower-cased; pos receives the first position.
bool containsLower(std::string_view haystack, std::string_view needle, std::size_t& pos);

}  // namespace ksindex
