// The entry store of the index: workspace paths in one byte arena, fixed-size
// records, and an open-addressing table keyed by workspace path; plus the
// page allocator its large buffers come from.
#include "indexer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace ksindex {

namespace {
// Allocations from this size up are mapped pages rather than heap blocks.
constexpr std::size_t kMapFrom = 256 * 1024;
}

// Small requests go to malloc, with a zero request made one byte so a pointer still comes back;
// both paths throw bad_alloc on failure, as an allocator must.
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

// The heap-or-mapping choice is made again from bytes, so it must equal the size given to
// pageAllocate; containers pass it through PageAlloc::deallocate.
void pageFree(void* p, std::size_t bytes) {
    if (!p) return;
    if (bytes < kMapFrom) {
        std::free(p);
    } else {
        ::munmap(p, bytes);
    }
}

// Length-seeded mix of the key in 8-byte words, with the last 0 to 7 bytes zero-padded into one
// final word, then a final mixing round. The low 32 bits become the tag stored in a slot and
// choose the home slot.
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

// Swapping with empty containers frees their capacity, which clear() on them would keep; the roots
// are dropped too, so root slots start again at 0.
void EntryStore::clear() {
    roots_.clear();
    Bytes().swap(arena_);
    BigVector<Rec>().swap(recs_);
    BigVector<std::uint64_t>().swap(slots_);
    garbage_ = 0;
}

// The table gets the smallest power of two from 16 up whose load stays at most 3/4 after one more
// insert: 100 records need (100+1)*4 = 404 <= want*3, so 256 slots. The table only grows here.
void EntryStore::reserve(std::size_t records, std::size_t arenaBytes) {
    recs_.reserve(records);
    arena_.reserve(arenaBytes);
    std::size_t want = 16;
    while (want * 3 < (records + 1) * 4) want *= 2;  // load at most 3/4
    if (want > slots_.size()) growTable(want);
}

// Roots match by name and path; the device fields are not compared. A new root is appended, so
// slots already handed out keep their meaning.
std::uint16_t EntryStore::rootSlot(const Root& root) {
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        if (roots_[i].name == root.name && roots_[i].path == root.path) return static_cast<std::uint16_t>(i);
    }
    if (roots_.size() >= 0xFFFF) return 0xFFFF;  // never reached by real workspaces
    roots_.push_back(root);
    return static_cast<std::uint16_t>(roots_.size() - 1);
}

// Probing starts at the tag's home slot and walks forward with wrap-around; an empty slot ends the
// search. The tag is compared first so most mismatches need no arena read. The loop ends because
// the load rule keeps a quarter of the slots empty. Returns the slot, not the record position.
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

long EntryStore::find(std::string_view key) const {
    long s = findSlot(key, hash(key));
    if (s < 0) return -1;
    // The low 32 bits of a slot hold position + 1.
    return static_cast<long>(static_cast<std::uint32_t>(slots_[s]) - 1);
}

void EntryStore::insertSlot(std::size_t idx, std::uint64_t h) {
    // Grows before the load passes 3/4: with 16 slots and 12 records, (12+1)*4 = 52 > 48, so the
    // table doubles to 32. idx is the record's coming position, so the slot is inserted before the
    // record is pushed.
    if ((recs_.size() + 1) * 4 > slots_.size() * 3) growTable(std::max<std::size_t>(16, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = static_cast<std::uint32_t>(h);
    std::size_t s = tag & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = (static_cast<std::uint64_t>(tag) << 32) | static_cast<std::uint64_t>(idx + 1);
}

// Rehashing uses the stored tags alone, so no key is read or hashed; minSlots is rounded up to a
// power of two so the mask works.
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

bool EntryStore::putHashed(std::string_view key, std::string_view name, std::uint16_t root, std::uint64_t size,
                           std::int64_t modified, std::uint64_t h, std::size_t limit) {
    // An existing key is updated in place and always succeeds, whatever the limit. Its name is
    // rewritten only when it differs: a name stored outside the key turns into garbage, and the
    // new name points into the key's tail when it is that tail, else is appended to the arena.
    long s = findSlot(key, h);
    if (s >= 0) {
        Rec& r = recs_[static_cast<std::uint32_t>(slots_[s]) - 1];
        if (this->name(static_cast<std::uint32_t>(slots_[s]) - 1) != name) {
            if (!nameInsideKey(r)) garbage_ += r.nameLen;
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
    // A new key is refused at the limit, or when its length or its name's length would not fit the
    // record's fields.
    if (recs_.size() >= limit || key.size() > 0xFFFFFFu || name.size() > 0xFFFF) return false;
    Rec r;
    r.off = static_cast<std::uint32_t>(arena_.size());
    r.len = static_cast<std::uint32_t>(key.size());
    arena_.append(key.data(), key.size());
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
    // insertSlot runs before push_back because the new record's position is the current size.
    insertSlot(recs_.size(), h);
    recs_.push_back(r);
    return true;
}

bool EntryStore::put(std::string_view key, std::string_view name, const Root& root, std::uint64_t size,
                     std::int64_t modified, std::size_t limit) {
    return putHashed(key, name, rootSlot(root), size, modified, hash(key), limit);
}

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
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = v;
        hole = j;
    }
    slots_[hole] = 0;

    // The removed record's key bytes become garbage, plus its name only when stored outside the
    // key.
    const Rec& gone = recs_[idx];
    garbage_ += gone.len + (nameInsideKey(gone) ? 0 : gone.nameLen);
    std::size_t lastIdx = recs_.size() - 1;
    // The last record fills the gap so positions stay dense; its slot is found by key before the
    // move and repointed to idx, keeping the tag. A position held elsewhere for that last record
    // no longer names it.
    if (idx != lastIdx) {
        long ls = findSlot(key(lastIdx), hash(key(lastIdx)));
        recs_[idx] = recs_[lastIdx];
        if (ls >= 0) {
            slots_[ls] = (slots_[ls] & 0xFFFFFFFF00000000ull) | static_cast<std::uint64_t>(idx + 1);
        }
    }
    recs_.pop_back();
    compactIfWasteful();
}

void EntryStore::eraseUnder(std::string_view k) {
    // Walks from the end because erase moves the last record into i, and that record came from a
    // higher position already tested. Matches the key itself or keys continuing with "/": "a/src"
    // takes "a/src/x" but not "a/srcx".
    for (std::size_t i = recs_.size(); i-- > 0;) {
        std::string_view key = this->key(i);
        if (key.size() >= k.size() && key.compare(0, k.size(), k) == 0 &&
            (key.size() == k.size() || key[k.size()] == '/')) {
            erase(i);
        }
    }
}

void EntryStore::compactIfWasteful() {
    // Compaction waits until at least 1 MiB is unused and at least half the arena is garbage. The
    // new arena holds each key followed by its name when the name lies outside it; a name inside
    // the key keeps its distance from the key start. Every offset changes, so views taken earlier
    // point into freed storage.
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

void EntryStore::absPathInto(std::size_t i, std::string& out) const {
    const Root& root = rootOf(i);
    std::string_view k = key(i);
    // Drops the root name and its slash from the key and appends the rest to the root's folder
    // after one slash: key "app/src/a.c" with folder "/home/u/app" gives "/home/u/app/src/a.c"; a
    // key no longer than the root name gives the folder with a trailing slash.
    std::string_view rest = k.size() > root.name.size() ? k.substr(root.name.size() + 1) : std::string_view();
    out.assign(root.path);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rest.data(), rest.size());
}

void EntryStore::materialize(std::size_t i, FileEntry& out) const {
    std::string_view k = key(i), n = name(i);
    // assign reuses the capacity of out's strings, so filling one FileEntry again and again
    // allocates little.
    out.path.assign(k.data(), k.size());
    absPathInto(i, out.absPath);
    out.name.assign(n.data(), n.size());
    out.root = rootOf(i).name;
    out.size = recs_[i].size;
    out.modified = recs_[i].modified;
}

std::size_t EntryStore::memoryBytes() const {
    // Capacities rather than sizes, so space reserved but unused is counted as well.
    std::size_t n = arena_.capacity() + recs_.capacity() * sizeof(Rec) + slots_.capacity() * sizeof(std::uint64_t);
    for (const Root& r : roots_) n += sizeof(Root) + r.name.capacity() + r.path.capacity();
    return n;
}

}  // namespace ksindex
