// The per-file locks of the program's writers.
#include "file_lock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <tuple>

#include "util.h"
#include "workspace.h"

namespace ksws {

namespace {

// Every key held by some FileLock; one table for the whole process.
class LockTable {
public:
    // Blocks until no holder has `key`, then records it. The wait predicate is checked again under
    // `mutex_` after every wake, so a wake for some other key just waits again. A thread that
    // already holds `key` waits here forever.
    void acquire(const FileLockKey& key) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_.count(key) == 0; });
        held_.insert(key);
    }
    void release(const std::vector<FileLockKey>& keys) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const FileLockKey& k : keys) held_.erase(k);
        }
        // The notify comes after the mutex is dropped. It wakes every waiter because each may wait
        // on a different key: a single wake could reach one whose key is still held while the
        // freed key's waiter sleeps on.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;                 // guards held_
    std::condition_variable changed_;  // a key was released
    // Ordered by `FileLockKey::operator<`, so two keys are one lock only when device, inode and
    // name all match.
    std::set<FileLockKey> held_;
};

LockTable& table() {
    static LockTable* t = new LockTable;  // never destroyed: handlers may run at exit
    return *t;
}

}  // namespace

bool FileLockKey::operator<(const FileLockKey& o) const {
    // Orders by device, then inode, then name; `take` sorts in this order.
    return std::tie(dev, ino, name) < std::tie(o.dev, o.ino, o.name);
}

bool FileLockKey::operator==(const FileLockKey& o) const {
    return dev == o.dev && ino == o.ino && name == o.name;
}

// Walks up from the target until a folder exists. For /a/b/c.txt where only /a exists, stat of
// /a/b fails, `rest` becomes b/c.txt, and the key is /a's device and inode with name b/c.txt.
FileLockKey fileLockKey(const std::string& absolute, bool followLink) {
    std::string target = absolute;
    if (followLink) {
        std::string followed;
        // When the link cannot be followed, the path as given is keyed.
        if (saveTarget(absolute, followed) == 0) target = followed;
    }
    FileLockKey key;
    std::string folder = ksutil::dirName(target);
    std::string rest = ksutil::baseName(target);
    for (;;) {
        const std::string at = folder.empty() ? std::string("/") : folder;
        struct stat st;
        if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            key.dev = st.st_dev;
            key.ino = st.st_ino;
            key.name = rest;
            return key;
        }
        // Such a key keeps device and inode 0, so it only matches another missing path spelled the
        // same way.
        if (folder.empty() || folder == "/") {
            key.name = target;  // nothing of it exists: the spelling is all there is
            return key;
        }
        rest = ksutil::baseName(folder) + "/" + rest;
        folder = ksutil::dirName(folder);
    }
}

FileLock::FileLock(const std::string& absolute, bool followLink) { take({fileLockKey(absolute, followLink)}); }

FileLock::FileLock(const std::vector<std::string>& absolutes, bool followLink) {
    std::vector<FileLockKey> keys;
    for (const std::string& a : absolutes) keys.push_back(fileLockKey(a, followLink));
    take(std::move(keys));
}

void FileLock::take(std::vector<FileLockKey> keys) {
    // Duplicates are dropped because acquiring a key this holder already has would wait on itself.
    // Two paths reaching the same folder and name also collapse here.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    held_.reserve(keys.size());
    for (FileLockKey& k : keys) {
        // Keys are taken one at a time: while it waits for a later key, the earlier ones stay
        // held.
        table().acquire(k);
        held_.push_back(std::move(k));
    }
}

// Releases exactly what `take` acquired, all at once with a single notify.
FileLock::~FileLock() { table().release(held_); }

}  // namespace ksws
