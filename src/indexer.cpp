/*
 * Keeps a searchable list of workspace files: a parallel crawl of root folders fills an
 * EntryStore, whose records point into one byte arena and are found through an open-addressed hash
 * table of packed slots. Index owns the store behind a shared mutex. Full runs crawl on a
 * background thread into a fresh store and swap it in, while file and folder updates go straight
 * into the live store. Updates made during a run are journaled and replayed after the swap, so the
 * crawl cannot overwrite newer state. searchFiles scores every record against a lowercased query
 * and keeps the best few in a heap.
 */
#include "indexer.h"

#include "json.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksindex {

// ---------------------------------------------------------------------------
// Skipped folders and name matching

namespace {

// Compares case-insensitively against every entry of kSkipDirs; used for crawl folder names and by
// shouldSkipDir.
bool skipName(const char* name) {
    for (const char* d : kSkipDirs) {
        if (strcasecmp(name, d) == 0) return true;
    }
    return false;
}

// Same test on a view that is not NUL-terminated. The length check comes first, so a skip name
// that merely begins with seg is not accepted by strncasecmp. An empty segment, as between two
// slashes, never matches.
bool skipSegment(std::string_view seg) {
    if (seg.empty()) return false;
    for (const char* d : kSkipDirs) {
        if (std::strlen(d) == seg.size() && strncasecmp(seg.data(), d, seg.size()) == 0) return true;
    }
    return false;
}

// ASCII-only lowering. Bytes outside A to Z, UTF-8 bytes included, pass through unchanged, so
// matching ignores case for ASCII letters only.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool shouldSkipDir(const std::string& name) { return skipName(name.c_str()); }

// Tests every segment between the first slash and the last one, so the leading root name is
// skipped. Example: "w/build/x.o" tests only "build", and "w/src/" tests "src".
bool inSkippedDir(const std::string& path) {
    std::size_t slash = path.find('/');
    if (path.empty() || slash == std::string::npos) return false;
    std::size_t start = slash + 1;
    for (;;) {
        std::size_t next = path.find('/', start);
        if (next == std::string::npos) return false;  // the last segment is never tested
        if (skipSegment(std::string_view(path).substr(start, next - start))) return true;
        start = next + 1;
    }
}

// Finds the first position of needle in haystack, ignoring ASCII case in haystack only. needle
// must already be lowercase, since an uppercase needle letter never equals a lowered haystack
// byte. An empty needle matches at 0.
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
    // Last start index at which needle still fits; the size check above keeps this from wrapping.
    const std::size_t last = haystack.size() - needle.size();
    std::size_t i = 0;
    while (i <= last) {
        const std::size_t span = last - i + 1;
        const char* a = static_cast<const char*>(std::memchr(h + i, first, span));
        const char* b = nullptr;
        // The other case of the first letter is searched only up to the lowercase hit, so p is
        // whichever of the two comes first. Example: needle "ab" in "xAb" finds no 'a' and 'A' at
        // 1, the rest matches, and pos is 1.
        if (other != first) b = static_cast<const char*>(std::memchr(h + i, other, a ? static_cast<std::size_t>(a - (h + i)) : span));
        const char* p = b ? b : a;
        if (!p) return false;
        const std::size_t at = static_cast<std::size_t>(p - h);
        std::size_t j = 0;
        while (j < needle.size() && lowerAscii(h[at + j]) == needle[j]) ++j;
        if (j == needle.size()) {
            pos = at;
            return true;
        }
        // A failed candidate resumes one byte later, so overlapping matches are still found.
        i = at + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// EntryStore

namespace {
// Allocations of this many bytes or more go to anonymous mmap, smaller ones to malloc.
constexpr std::size_t kMapFrom = 256 * 1024;
}

// A zero-byte request still gets a distinct malloc block. Failure on either path throws
// std::bad_alloc, as operator new would.
void* pageAllocate(std::size_t bytes) {
    if (bytes < kMapFrom) {
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

// bytes must equal the size given to pageAllocate, since that size alone decides whether the block
// came from malloc or mmap.
void pageFree(void* p, std::size_t bytes) {
    if (!p) return;
    if (bytes < kMapFrom) {
        std::free(p);
    } else {
        ::munmap(p, bytes);
    }
}

// Mixes in the length, then each full 8-byte word, then the zero-padded tail of fewer than 8
// bytes. Words are read with memcpy, so keys need no alignment. The low 32 bits become the slot
// tag and so pick the home slot.
std::uint64_t EntryStore::hash(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94d049bb133111ebull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

// Swapping with empty containers releases their capacity, which clear() alone would keep.
void EntryStore::clear() {
    roots_.clear();
    Bytes().swap(arena_);
    BigVector<Rec>().swap(recs_);
    BigVector<std::uint64_t>().swap(slots_);
    garbage_ = 0;
}

void EntryStore::reserve(std::size_t records, std::size_t arenaBytes) {
    recs_.reserve(records);
    arena_.reserve(arenaBytes);
    // Picks the smallest power of two, at least 16, that keeps records+1 within 3/4 load. Example:
    // 12 records need 52 <= want*3, so 16 fails (48) and 32 is chosen.
    std::size_t want = 16;
    while (want * 3 < (records + 1) * 4) want *= 2;  // load at most 3/4
    if (want > slots_.size()) growTable(want);
}

// Returns the index of an equal root, adding it if new. Records store this 16-bit index rather
// than the root itself, so roots_ only grows until clear().
std::uint16_t EntryStore::rootSlot(const Root& root) {
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        if (roots_[i].name == root.name && roots_[i].path == root.path) return static_cast<std::uint16_t>(i);
    }
    if (roots_.size() >= 0xFFFF) return 0xFFFF;  // never reached by real workspaces
    roots_.push_back(root);
    return static_cast<std::uint16_t>(roots_.size() - 1);
}

// Each slot packs the low 32 bits of the hash (the tag) in its high half and the record index + 1
// in its low half, so 0 means empty. Probing is linear from tag & mask. The table size is a power
// of two kept under 3/4 load, so an empty slot always ends a miss. The key is compared only when
// the tags agree.
long EntryStore::findSlot(std::string_view key, std::uint64_t h) const {
    if (slots_.empty()) return -1;
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = static_cast<std::uint32_t>(h);
    for (std::size_t s = tag & mask;; s = (s + 1) & mask) {
        std::uint64_t v = slots_[s];
        if (v == 0) return -1;
        if (static_cast<std::uint32_t>(v >> 32) == tag) {
            std::size_t idx = static_cast<std::uint32_t>(v) - 1;
            if (this->key(idx) == key) return static_cast<long>(s);
        }
    }
}

// Returns the record index, or -1 when the key is absent.
long EntryStore::find(std::string_view key) const {
    long s = findSlot(key, hash(key));
    if (s < 0) return -1;
    return static_cast<long>(static_cast<std::uint32_t>(slots_[s]) - 1);
}

// Grows before inserting once one more record would pass 3/4 load: with 16 slots the 13th record
// doubles the table to 32. An empty table grows to 16 on the first insert.
void EntryStore::insertSlot(std::size_t idx, std::uint64_t h) {
    if ((recs_.size() + 1) * 4 > slots_.size() * 3) growTable(std::max<std::size_t>(16, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = static_cast<std::uint32_t>(h);
    std::size_t s = tag & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = (static_cast<std::uint64_t>(tag) << 32) | static_cast<std::uint64_t>(idx + 1);
}

// Rehashes from the stored tags alone, without reading any key, since the home slot depends only
// on tag & mask. Slot values, record indices included, move unchanged.
void EntryStore::growTable(std::size_t minSlots) {
    std::size_t n = 16;
    while (n < minSlots) n *= 2;
    BigVector<std::uint64_t> old;
    old.swap(slots_);
    slots_.assign(n, 0);
    const std::size_t mask = n - 1;
    for (std::uint64_t v : old) {
        if (v == 0) continue;
        std::size_t s = static_cast<std::uint32_t>(v >> 32) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = v;
    }
}

// Inserts or updates key using a hash the caller already computed. An existing key keeps its arena
// bytes; only its name, root, size and time change. A new key is refused with false when the store
// already holds limit records or the key or name is too long for the record fields.
bool EntryStore::putHashed(std::string_view key, std::string_view name, std::uint16_t root, std::uint64_t size,
                           std::int64_t modified, std::uint64_t h, std::size_t limit) {
    long s = findSlot(key, h);
    if (s >= 0) {
        Rec& r = recs_[static_cast<std::uint32_t>(slots_[s]) - 1];
        if (this->name(static_cast<std::uint32_t>(slots_[s]) - 1) != name) {
            // A name stored apart from the key becomes dead arena bytes once it is replaced;
            // garbage_ counts them for compactIfWasteful.
            if (!nameInsideKey(r)) garbage_ += r.nameLen;
            // When the key ends with the name, the name is a view into the key's own bytes and
            // costs no extra arena space; otherwise it is appended separately.
            if (key.size() >= name.size() && key.substr(key.size() - name.size()) == name) {
                r.nameOff = static_cast<std::uint32_t>(r.off + r.len - name.size());
            } else {
                r.nameOff = static_cast<std::uint32_t>(arena_.size());
                arena_.append(name.data(), name.size());
            }
            r.nameLen = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF));
        }
        r.root = root;
        r.size = size;
        r.modified = modified;
        compactIfWasteful();
        return true;
    }
    if (recs_.size() >= limit || key.size() > 0xFFFFFFu || name.size() > 0xFFFF) return false;
    Rec r;
    r.off = static_cast<std::uint32_t>(arena_.size());
    r.len = static_cast<std::uint32_t>(key.size());
    arena_.append(key.data(), key.size());
    // Example: key "w/src/a.c" with name "a.c" shares bytes, giving nameOff = off + 9 - 3.
    if (key.size() >= name.size() && key.substr(key.size() - name.size()) == name) {
        r.nameOff = static_cast<std::uint32_t>(r.off + r.len - name.size());
    } else {
        r.nameOff = static_cast<std::uint32_t>(arena_.size());
        arena_.append(name.data(), name.size());
    }
    r.nameLen = static_cast<std::uint16_t>(name.size());
    r.root = root;
    r.size = size;
    r.modified = modified;
    // The slot is filled before push_back: insertSlot sizes the table from recs_.size()+1, which
    // counts this record, and the stored index recs_.size() is where the record lands.
    insertSlot(recs_.size(), h);
    recs_.push_back(r);
    return true;
}

bool EntryStore::put(std::string_view key, std::string_view name, const Root& root, std::uint64_t size,
                     std::int64_t modified, std::size_t limit) {
    return putHashed(key, name, rootSlot(root), size, modified, hash(key), limit);
}

// Removes in two steps: the record's slot is cleared, then the last record moves into its index so
// recs_ stays dense. Record indices therefore change on erase, and an index held from before must
// not be reused.
void EntryStore::erase(std::size_t idx) {
    if (idx >= recs_.size()) return;
    // Take the slot out with a backward shift, so no tombstones pile up.
    long found = findSlot(key(idx), hash(key(idx)));
    if (found < 0) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = static_cast<std::size_t>(found);
    std::size_t j = hole;
    for (;;) {
        j = (j + 1) & mask;
        std::uint64_t v = slots_[j];
        if (v == 0) break;
        std::size_t home = static_cast<std::uint32_t>(v >> 32) & mask;
        // An entry at j may fill the hole only if its home is not cyclically in (hole, j];
        // otherwise it would sit before its home and later probes would miss it. Example with 16
        // slots: hole 14, j 1, home 15 lies in that range, so the entry stays.
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = v;
        hole = j;
    }
    slots_[hole] = 0;

    const Rec& gone = recs_[idx];
    // Both the key and a separately stored name become garbage; a name inside the key is counted
    // with the key.
    garbage_ += gone.len + (nameInsideKey(gone) ? 0 : gone.nameLen);
    std::size_t lastIdx = recs_.size() - 1;
    if (idx != lastIdx) {
        // The last record's slot is found while its key still sits at lastIdx, then only the index
        // half is rewritten; the tag stays because the key is unchanged.
        long ls = findSlot(key(lastIdx), hash(key(lastIdx)));
        recs_[idx] = recs_[lastIdx];
        if (ls >= 0) {
            slots_[ls] = (slots_[ls] & 0xFFFFFFFF00000000ull) | static_cast<std::uint64_t>(idx + 1);
        }
    }
    recs_.pop_back();
    compactIfWasteful();
}

// Erases the key equal to k and every key below k + "/". Example: k "w/src" removes "w/src" and
// "w/src/a.c" but not "w/srcx". Walking from the end matters: erase moves the last record, already
// checked, into i, so no record is skipped.
void EntryStore::eraseUnder(std::string_view k) {
    for (std::size_t i = recs_.size(); i-- > 0;) {
        std::string_view key = this->key(i);
        if (key.size() >= k.size() && key.compare(0, k.size(), k) == 0 &&
            (key.size() == k.size() || key[k.size()] == '/')) {
            erase(i);
        }
    }
}

// Rebuilds the arena only once garbage reaches 1 MiB and is at least half the arena, so repeated
// updates stay cheap. Records are copied in their current order. A name inside a key keeps its
// offset from the key start, and an outside name is appended right after its key.
void EntryStore::compactIfWasteful() {
    if (garbage_ < (1u << 20) || garbage_ * 2 < arena_.size()) return;
    Bytes fresh;
    fresh.reserve(arena_.size() - garbage_);
    for (Rec& r : recs_) {
        bool inside = nameInsideKey(r);
        std::uint32_t nameDelta = r.nameOff - r.off;
        std::uint32_t off = static_cast<std::uint32_t>(fresh.size());
        fresh.append(arena_, r.off, r.len);
        if (inside) {
            r.nameOff = off + nameDelta;
        } else {
            std::uint32_t from = r.nameOff;
            r.nameOff = static_cast<std::uint32_t>(fresh.size());
            fresh.append(arena_, from, r.nameLen);
        }
        r.off = off;
    }
    arena_.swap(fresh);
    garbage_ = 0;
}

// Drops the "root/" prefix from the key and joins the rest onto the root's folder. Example: root
// "w" at "/home/p" and key "w/a/b.c" give "/home/p/a/b.c"; a key that is only the root name yields
// the folder with a trailing slash.
void EntryStore::absPathInto(std::size_t i, std::string& out) const {
    const Root& root = rootOf(i);
    std::string_view k = key(i);
    std::string_view rest = k.size() > root.name.size() ? k.substr(root.name.size() + 1) : std::string_view();
    out.assign(root.path);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rest.data(), rest.size());
}

// Copies one record into a FileEntry. Its strings are reassigned, so a caller can reuse one entry
// in a loop and keep its buffers.
void EntryStore::materialize(std::size_t i, FileEntry& out) const {
    std::string_view k = key(i), n = name(i);
    out.path.assign(k.data(), k.size());
    absPathInto(i, out.absPath);
    out.name.assign(n.data(), n.size());
    out.root = rootOf(i).name;
    out.size = recs_[i].size;
    out.modified = recs_[i].modified;
}

// Counts reserved capacity rather than used size, plus each root's strings; allocator overhead is
// not included.
std::size_t EntryStore::memoryBytes() const {
    std::size_t n = arena_.capacity() + recs_.capacity() * sizeof(Rec) + slots_.capacity() * sizeof(std::uint64_t);
    for (const Root& r : roots_) n += sizeof(Root) + r.name.capacity() + r.path.capacity();
    return n;
}

// ---------------------------------------------------------------------------
// The parallel crawl

namespace {

// One crawled file, laid out like a store record but carrying the key hash computed by the worker,
// so fillStore hands it straight to putHashed. off and len locate the key in the worker's arena,
// the name is the key's last nameLen bytes, and root indexes the crawl's roots list.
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

// A folder still to read: its absolute path and the index of its root in the crawl's roots list.
struct Job {
    std::string dir;
    unsigned root;
};

int workerCount() {
    unsigned n = std::thread::hardware_concurrency();
    if (n < 2) n = 2;
    if (n > 8) n = 8;
    return static_cast<int>(n);
}

// Shares a LIFO stack of folders among worker threads. Each worker writes files into its own
// CrawlOut, so only the stack and busy_ need the mutex. The roots vector and cancel flag are held
// by reference and must outlive run().
class Crawl {
public:
    Crawl(const std::vector<Root>& roots, int limit, const std::atomic<bool>& cancel)
        : roots_(roots), limit_(limit), cancel_(cancel) {}

    // Workers start with the seed folders on the stack. If no thread can be created, the caller's
    // thread does all the work. Results come back per worker, unmerged.
    std::vector<CrawlOut> run(std::vector<Job> starts) {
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

private:
    // A crawl stops on cancel or once the shared file count reaches limit_. Workers may pass the
    // limit by a few files, which countUpTo and fillStore cap.
    bool stopping() const { return cancel_.load() || added_.load() >= limit_; }

    // A worker waits only while the stack is empty and another worker is busy, since that one may
    // still push subfolders. An empty stack with no worker busy means the crawl is done.
    // Subfolders are pushed under the lock after each read, and notify_all wakes waiters to take
    // them or to exit.
    void work(CrawlOut& out) {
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
            for (std::string& f : found) stack_.push_back(Job{std::move(f), job.root});
            --busy_;
            cv_.notify_all();
        }
        // Wakes the other workers so they also see the empty stack or the stop and leave.
        cv_.notify_all();
    }

    void readFolder(const Job& job, CrawlOut& out, std::vector<std::string>& found) {
        // O_DIRECTORY makes a path that is not a folder fail here, and an unreadable folder is
        // skipped silently. After fdopendir succeeds, closedir closes fd.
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
        // Example: root "w" at "/home/p" and dir "/home/p/src" put cut at 7, skip the slash to 8,
        // and make the prefix "w/src/"; the root folder itself gives "w/".
        std::size_t cut = std::min(root.path.size(), job.dir.size());
        while (cut < job.dir.size() && job.dir[cut] == '/') ++cut;
        if (cut < job.dir.size()) {
            prefix.append(job.dir, cut, std::string::npos);
            prefix += '/';
        }
        while (struct dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            // Skips only . and ..; other hidden names are crawled.
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            struct stat st;
            bool isDir = false;
            // When the file system gives no type, fstatat without following links decides.
            // Symlinks, devices and the like are skipped either way. Regular files need the stat
            // for size and mtime; folders do not.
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
            if (isDir) {
                // Skip-named folders are never queued, so nothing under them is read.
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
            // The key is the folder prefix plus the name, written straight into the worker's arena
            // and hashed there.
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
            // added_ is shared by all workers, so the limit counts files across the whole crawl.
            int now = ++added_;
            if (now >= limit_ || cancel_.load()) break;
        }
        ::closedir(d);
    }

    const std::vector<Root>& roots_;
    const int limit_;
    const std::atomic<bool>& cancel_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Job> stack_;
    int busy_ = 0;
    std::atomic<int> added_{0};
};

// Total records found, capped at limit because workers can overshoot it.
std::size_t countUpTo(const std::vector<CrawlOut>& outs, std::size_t limit) {
    std::size_t n = 0;
    for (const CrawlOut& o : outs) n += o.recs.size();
    return std::min(n, limit);
}

// Moves crawl results into a store, at most `limit` entries in all.
void fillStore(EntryStore& store, std::vector<CrawlOut>& outs, const std::vector<Root>& roots, std::size_t limit) {
    // Maps crawl root indices to the store's root slots once, instead of per record.
    std::vector<std::uint16_t> slot(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) slot[i] = store.rootSlot(roots[i]);
    std::size_t bytes = 0;
    for (const CrawlOut& o : outs) bytes += o.arena.size();
    // Reserves for the capped record count and all worker bytes. Crawled names always lie inside
    // their keys, so the arena grows by at most this much.
    store.reserve(store.size() + countUpTo(outs, limit), bytes);
    for (CrawlOut& o : outs) {
        for (const CrawlRec& r : o.recs) {
            std::string_view key(o.arena.data() + r.off, r.len);
            std::string_view name = key.substr(key.size() - r.nameLen);
            // A false return with room left means the key or name was too long; that file is
            // skipped and the fill goes on.
            if (!store.putHashed(key, name, slot[r.root], r.size, r.modified, r.hash, limit)) {
                if (store.size() >= limit) return;
            }
        }
        // Each worker's buffers are freed as soon as they are copied, lowering peak memory.
        Bytes().swap(o.arena);
        BigVector<CrawlRec>().swap(o.recs);
    }
}

// Monotonic time in nanoseconds, used only to time a run.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Index

Index::~Index() {
    // Cancel is set first so a running crawl stops soon. rescanMutex_ then keeps any new run from
    // starting while the scan thread is joined.
    cancel = true;
    std::lock_guard<std::mutex> g(rescanMutex_);
    if (scanThread.joinable()) scanThread.join();
}

void Index::setRoots(std::vector<Root> list) {
    // Paths are canonicalized before the lock is taken, so the file-system calls do not block
    // readers.
    for (Root& r : list) r.path = ksutil::canonical(r.path);
    std::unique_lock<std::shared_mutex> l(lock);
    roots = std::move(list);
}

// Maps an absolute path to "rootname/rest" using the first root, in list order, whose path is a
// whole-segment prefix. Example: root "w" at "/home/p" maps "/home/p/a.c" to "w/a.c", maps
// "/home/p" to "w/", and rejects "/home/pq".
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

// The first segment names the root; the rest is joined onto that root's folder.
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

// stat follows links, and only regular files count. The workspace path comes from the canonical
// path, while name is the last segment of the path as given.
bool Index::entryFor(const std::string& absolute, FileEntry& out) const {
    std::string rel;
    Root root;
    if (!matchRoot(absolute, rel, root)) return false;
    struct stat st;
    if (::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.path = rel;
    out.absPath = ksutil::canonical(absolute);
    std::size_t slash = absolute.rfind('/');
    out.name = slash == std::string::npos ? absolute : absolute.substr(slash + 1);
    out.root = root.name;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

void Index::reindexFile(const std::string& absolute) { applyReindex(absolute); }

// When a full run is in progress the path is journaled under the write lock, so the run replays it
// after swapping in its store.
void Index::applyReindex(const std::string& absolute) {
    std::string rel;
    Root root;
    // matchRoot supplies the full Root that put stores; entryFor only gives its name.
    if (!matchRoot(absolute, rel, root)) return;
    FileEntry e;
    if (!entryFor(absolute, e)) return;
    if (inSkippedDir(e.path)) return;
    std::unique_lock<std::shared_mutex> l(lock);
    if (journaling_) journal_.insert(absolute);
    // Once the store holds kMaxFiles records a new file is not added, but an existing one is still
    // updated.
    entries.put(e.path, e.name, root, e.size, e.modified, kMaxFiles);
    statsData.files = static_cast<std::int32_t>(entries.size());
}

void Index::removeFile(const std::string& absolute) { applyRemove(absolute, true); }

// allowRun is false for the replay inside scanWorker, which runs on the scan thread that
// startRunLocked would join.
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
    bool folder = ::lstat(absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (folder && !inSkippedDir(prefix)) {
        // A folder that is there: what it holds now replaces what the index
        // knew under it (a folder created or moved in brings its files).
        std::vector<Root> one{root};
        // The folder is crawled before the write lock is taken, so readers are blocked only for
        // the erase and the fill.
        Crawl crawl(one, kMaxFiles, cancel);
        std::vector<CrawlOut> outs = crawl.run({Job{ksutil::canonical(absolute), 0}});
        std::unique_lock<std::shared_mutex> l(lock);
        if (journaling_) journal_.insert(absolute);
        // Erasing first drops files gone from the folder; fillStore then re-adds what is there
        // now.
        entries.eraseUnder(rel);
        fillStore(entries, outs, one, kMaxFiles);
        statsData.files = static_cast<std::int32_t>(entries.size());
        return;
    }
    std::unique_lock<std::shared_mutex> l(lock);
    if (journaling_) journal_.insert(absolute);
    // A known file is erased directly. Otherwise rel may be a removed folder, so everything under
    // it goes; skip-named folders hold nothing to erase.
    long at = entries.find(rel);
    if (at >= 0) {
        entries.erase(static_cast<std::size_t>(at));
    } else if (!inSkippedDir(prefix)) {
        entries.eraseUnder(rel);
    }
    statsData.files = static_cast<std::int32_t>(entries.size());
}

// Materializes every record under the shared lock, reusing one FileEntry; a null predicate yields
// an empty list. Pairs are (absolute path, workspace path), sorted by workspace path after the
// lock is released.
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

// scanning is read separately from the locked copy of the other fields.
ksjson::Json Index::statsJson() const {
    Stats s = stats();
    ksjson::Json j = ksjson::Json::object();
    j.set("files", ksjson::Json(s.files));
    j.set("truncated", ksjson::Json(s.truncated));
    j.set("seconds", ksjson::Json(s.seconds));
    j.set("scanning", ksjson::Json(scanning.load()));
    return j;
}

// Crawls the given roots into out without touching the store, appending at most limit entries, and
// stops on the index's cancel flag as a run does.
void Index::collect(std::vector<Root> list, std::vector<FileEntry>& out, int limit) const {
    std::vector<Job> starts;
    for (std::size_t i = 0; i < list.size(); ++i) starts.push_back(Job{list[i].path, static_cast<unsigned>(i)});
    Crawl crawl(list, limit, cancel);
    std::vector<CrawlOut> outs = crawl.run(std::move(starts));
    for (CrawlOut& o : outs) {
        for (const CrawlRec& r : o.recs) {
            if (static_cast<long>(out.size()) >= limit) return;
            const Root& root = list[r.root];
            FileEntry e;
            e.path.assign(o.arena.data() + r.off, r.len);
            e.name.assign(o.arena.data() + r.off + r.len - r.nameLen, r.nameLen);
            e.root = root.name;
            // Each crawled path starts with "rootname/", so the part after that slash is joined
            // onto the root folder.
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

// Holding rescanMutex_ keeps a new run from replacing scanThread during the join.
void Index::waitForScan() {
    std::lock_guard<std::mutex> g(rescanMutex_);
    if (scanThread.joinable()) scanThread.join();
}

// Lower scores rank first. With an empty query every file scores its path length, so shorter paths
// come first. A name hit scores its position plus the name length minus 100000; a path-only hit
// scores the path length plus its position. Example: query "main" in key "w/src/main.c" hits at 6,
// the name starts at 6, and the score is 0+6-100000; key "w/main/x.c" scores 10+2.
std::vector<FileEntry> Index::searchFiles(const std::string& query, int limit) const {
    std::vector<FileEntry> result;
    std::string q = query;
    // The query is lowered once here, since containsLower needs a lowercase needle.
    for (char& c : q) c = lowerAscii(c);
    std::shared_lock<std::shared_mutex> l(lock);
    if (entries.empty() || limit <= 0) return result;
    const std::size_t n = std::min(entries.size(), static_cast<std::size_t>(limit));

    // Heap selection: the n lowest scores seen so far, the worst on top.
    using Cand = std::pair<std::int32_t, std::uint32_t>;
    // Ordering by less-than on score makes a max-heap: front() is the worst kept candidate,
    // replaced when a better score arrives, and sort_heap then puts the best first. Equal scores
    // keep no set order.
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
            if (inKey >= nameStart) {
                // inKey - nameStart is the same position containsLower on the name would return,
                // so a second search is saved.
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
    std::sort_heap(best.begin(), best.end(), byScore);
    result.resize(best.size());
    // Only the kept indices are materialized, still under the shared lock, since indices change on
    // erase.
    for (std::size_t k = 0; k < best.size(); ++k) entries.materialize(best[k].second, result[k]);
    return result;
}

void Index::rescanAsync(ProgressCallback callback) {
    std::lock_guard<std::mutex> g(rescanMutex_);
    startRunLocked(std::move(callback));
}

// Callers hold rescanMutex_. The previous run is cancelled and joined before cancel is cleared, so
// it never sees the reset flag. Journaling starts before the thread does, so updates made from
// here on are recorded for replay. The callback is kept for runs started later by applyRemove.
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

// Copies the roots under the shared lock, then crawls without any lock. A cancelled run discards
// its results and leaves the live store as it was. Otherwise a fresh store is filled outside the
// lock and swapped in whole, so readers see either the old set or the new one.
void Index::scanWorker(ProgressCallback callback) {
    const std::int64_t t0 = steadyNs();
    std::vector<Root> list;
    {
        std::shared_lock<std::shared_mutex> l(lock);
        list = roots;
    }
    std::vector<Job> starts;
    for (std::size_t i = 0; i < list.size(); ++i) starts.push_back(Job{list[i].path, static_cast<unsigned>(i)});
    std::vector<CrawlOut> outs = Crawl(list, kMaxFiles, cancel).run(std::move(starts));
    const std::size_t found = countUpTo(outs, kMaxFiles);
    if (callback) callback("index", static_cast<std::int32_t>(found), 0);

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
            std::swap(entries, fresh);
            statsData.files = static_cast<std::int32_t>(entries.size());
            // truncated is set when the count reached kMaxFiles, the crawl's cap.
            statsData.truncated = statsData.files > kMaxFiles - 1;
            replay.swap(journal_);
            journaling_ = false;
            statsData.seconds = static_cast<double>(steadyNs() - t0) / 1e9;
        }
        // After the swap, fresh holds the old store, which is freed here once the write lock is
        // released.
        fresh.clear();
        // Paths updated while the crawl ran may lie in folders it had passed
        // already: bring each in line with the disk again, as it is now (a
        // file deleted and then made again must not be dropped). In path
        // order, a folder comes before what lies inside it.
        for (const std::string& path : replay) {
            struct stat st;
            // stat follows links. A missing path or a folder goes through applyRemove, which
            // erases a missing path's records or re-crawls a folder.
            if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
                applyRemove(path, false);
            } else {
                applyReindex(path);
            }
        }
    }
    // The final callback reports the file count after the replay.
    scanning = false;
    std::int32_t files = stats().files;
    if (callback) callback("done", files, files);
}

}  // namespace ksindex
