#include "repo_lock.h"

#include "door.h"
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
    int waiting = 0;                // those still waiting
};

namespace {

constexpr std::chrono::milliseconds kSlice(100);

// The entries of the repositories that someone holds or waits for. Its
// mutex guards the map and the entries, never the repositories themselves,
// and is held only for a look-up, a take or a release.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<RepoLock::Entry>> entries;  // by kind and key
    std::map<std::string, RepoWriteLock::FirstStep> firstSteps;       // by the write lock's key
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: locks may outlive static destruction
    return *r;
}

}  // namespace

std::string repoLockKey(const std::string& folder) {
    const std::string key = kscheckout::repositoryKey(folder);
    if (!key.empty()) return key;
    // Not a checkout we can place: git will say so; the folder itself keeps
    // two such requests apart from each other.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return folder;
    std::string path(real);
    std::free(real);
    return path;
}

RepoLock::RepoLock(const char* kind, const std::string& folder, uint32_t waitMs,
                   const std::shared_ptr<const std::atomic<bool>>& cancel)
    : key_(std::string(kind) + " " + repoLockKey(folder)) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    std::unique_ptr<Entry>& slot = r.entries[key_];
    if (!slot) slot.reset(new Entry);
    entry_ = slot.get();
    ++entry_->users;
    ++entry_->waiting;
    // In slices, so that a wait ends once the program is shutting down
    // (or the caller calls it off) instead of starting git after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (ksproc::terminating()) {
            refusal_ = ksproc::kShuttingDownError;
            break;
        }
        if (cancel && cancel->load()) {
            refusal_ = kRepoWaitCancelled;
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

void RepoLock::letGo(const std::string& why) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (locked_) {
        entry_->held = locked_ = false;
        entry_->freed.notify_all();
    }
    refusal_ = why;
}

RepoWriteLock::RepoWriteLock(const std::string& folder, uint32_t waitMs,
                             const std::shared_ptr<const std::atomic<bool>>& cancel)
    : RepoLock("write", folder, waitMs, cancel) {
    if (!locked()) return;
    FirstStep step;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.firstSteps.find(key());
        if (it == r.firstSteps.end()) return;
        step = it->second;
    }
    // Run under the write lock alone: it runs git.
    std::string why;
    if (step(why)) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.firstSteps.erase(key());
        return;
    }
    letGo(why);
}

void RepoWriteLock::setFirstStep(const std::string& folder, FirstStep step) {
    const std::string key = std::string("write ") + repoLockKey(folder);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (step)
        r.firstSteps[key] = std::move(step);
    else
        r.firstSteps.erase(key);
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

}  // namespace ksgit
