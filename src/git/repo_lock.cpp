#include "repo_lock.h"

#include "git.h"
#include "proc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <sys/stat.h>

namespace ksgit {

// The registry's mutex guards every field. The writer is a flag and a
// condition rather than a timed mutex: a timed lock of a mutex is invisible
// to the thread sanitizer of our compiler, which then takes every release
// for a fault.
struct RepoLock::Entry {
    bool held = false;              // the lock's one holder has it
    std::condition_variable freed;  // signalled when `held` turns false
    int users = 0;                  // holders and waiters; the entry goes with the last
    int waiting = 0;                // those still waiting (saves included)
    bool savesPaused = false;       // a merge checks or writes the checkout: saves wait
    int saving = 0;                 // saves writing now
};

namespace {

constexpr std::chrono::milliseconds kSlice(100);

// The entries of the repositories that someone holds or waits for. Its
// mutex guards the map and the entries, never the repositories themselves,
// and is held only for a look-up, a take or a release.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<RepoLock::Entry>> entries;  // by kind and key
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: locks may outlive static destruction
    return *r;
}

// The entry of key, made when missing, with one more user; under the
// registry's mutex.
RepoLock::Entry* useEntry(Registry& r, const std::string& key) {
    std::unique_ptr<RepoLock::Entry>& slot = r.entries[key];
    if (!slot) slot.reset(new RepoLock::Entry);
    ++slot->users;
    return slot.get();
}

void dropEntry(Registry& r, const std::string& key, RepoLock::Entry* entry) {
    if (--entry->users == 0) r.entries.erase(key);
}

// Waits under `lock` (the registry's) until ready() holds, in slices so that
// the wait ends once the program is shutting down; "" or why it gave up.
template <typename Ready>
const char* waitFor(std::unique_lock<std::mutex>& lock, RepoLock::Entry* entry, uint32_t waitMs,
                    const char* busy, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (ksproc::terminating()) return ksproc::kShuttingDownError;
        if (ready()) return "";
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return busy;
        entry->freed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
    }
}

// The deepest folder that exists above path (or path itself when it is a
// folder).
std::string existingFolder(std::string path) {
    for (;;) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return std::string();
        if (slash == 0) return "/";
        path.resize(slash);
    }
}

}  // namespace

std::string repoLockKey(const std::string& folder) {
    std::string top = discoverRoot(folder);
    if (top.empty()) top = folder;
    char* real = ::realpath(top.c_str(), nullptr);
    if (!real) return top;
    std::string key(real);
    std::free(real);
    return key;
}

RepoLock::RepoLock(const char* kind, const std::string& folder, uint32_t waitMs)
    : key_(std::string(kind) + " " + repoLockKey(folder)) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    std::unique_ptr<Entry>& slot = r.entries[key_];
    if (!slot) slot.reset(new Entry);
    entry_ = slot.get();
    ++entry_->users;
    ++entry_->waiting;
    // In slices, so that a wait ends once the program is shutting down
    // instead of starting git after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (ksproc::terminating()) {
            refusal_ = ksproc::kShuttingDownError;
            break;
        }
        if (!entry_->held) {
            entry_->held = locked_ = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            refusal_ = kRepoBusy;
            break;
        }
        entry_->freed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
    }
    --entry_->waiting;
}

RepoLock::~RepoLock() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (locked_) {
        entry_->held = false;
        entry_->freed.notify_all();
    }
    if (--entry_->users == 0) r.entries.erase(key_);
}

int RepoLock::waiting(const char* kind, const std::string& folder) {
    Registry& r = registry();
    const std::string key = std::string(kind) + " " + repoLockKey(folder);
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(key);
    return it == r.entries.end() ? 0 : it->second->waiting;
}

// The save gate lives in the entry of the repository's write lock, so that
// RepoWriteLock::waiting counts the saves that wait too.
SavesPaused::SavesPaused(const std::string& folder, uint32_t waitMs) : key_("write " + repoLockKey(folder)) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    entry_ = useEntry(r, key_);
    // Closed to new saves first, so that a stream of them cannot hold the
    // merge off; then the ones already writing finish.
    if (!entry_->savesPaused) {
        entry_->savesPaused = paused_ = true;
        refusal_ = waitFor(lock, entry_, waitMs, kRepoBusy, [&] { return entry_->saving == 0; });
        if (*refusal_) {
            entry_->savesPaused = paused_ = false;
            entry_->freed.notify_all();
        }
    } else {
        refusal_ = kRepoBusy;  // another merge of this repository without its lock: never ours
    }
}

SavesPaused::~SavesPaused() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (paused_) {
        entry_->savesPaused = false;
        entry_->freed.notify_all();
    }
    dropEntry(r, key_, entry_);
}

SaveGuard::SaveGuard(const std::string& path, uint32_t waitMs) {
    // Found by looking for .git upwards: no git runs for a save.
    const std::string folder = existingFolder(path);
    const std::string top = folder.empty() ? std::string() : discoverRoot(folder);
    if (top.empty()) return;
    key_ = "write " + repoLockKey(top);
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    entry_ = useEntry(r, key_);
    if (entry_->savesPaused) {
        ++entry_->waiting;
        refusal_ = waitFor(lock, entry_, waitMs, kMergeWriting, [&] { return !entry_->savesPaused; });
        --entry_->waiting;
    }
    allowed_ = !*refusal_;
    if (allowed_) {
        ++entry_->saving;
        saving_ = true;
    }
}

SaveGuard::~SaveGuard() {
    if (!entry_) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (saving_ && --entry_->saving == 0) entry_->freed.notify_all();
    dropEntry(r, key_, entry_);
}

}  // namespace ksgit
