// One writer per repository. Every request that changes a repository's
// index, working files, HEAD or refs (stage, unstage, discard, commit,
// checkout, merge, a pull's merge, and a background task's merge or
// worktree change in the main checkout) holds its repository's lock for the
// whole change, so the program never runs two of them at once on one
// repository: a stage can no longer land between a merge's checks and its
// clean-up. Reads, push, fetch and a pull's fetch take no lock (a long
// network wait must not hold up a stage).
//
// Lock order: a repository lock is taken before any module's own lock (the
// task manager's, App::settingsMutex) and never while one is held; a thread
// holds at most one repository lock.
#pragma once

#include <cstdint>
#include <string>

namespace ksgit {

// The longest a change waits for the one before it on the same repository
// (a task merge may run git for several minutes at worst).
constexpr uint32_t kRepoLockWaitMs = 600000;
constexpr const char* kRepoBusy = "another git operation is still running in this repository; try again";

// The key of the repository that holds folder: its top folder with every
// link resolved, so that two spellings of one repository share a lock.
std::string repoLockKey(const std::string& folder);

// Holds the lock of the repository that holds folder from construction
// until destruction. locked() is false when the wait ran past
// kRepoLockWaitMs (or waitMs), or the program began shutting down while it
// waited; nothing is held then, and refusal() says which.
class RepoWriteLock {
public:
    explicit RepoWriteLock(const std::string& folder, uint32_t waitMs = kRepoLockWaitMs);
    ~RepoWriteLock();
    RepoWriteLock(const RepoWriteLock&) = delete;
    RepoWriteLock& operator=(const RepoWriteLock&) = delete;

    bool locked() const { return locked_; }
    const char* refusal() const { return refusal_; }

    // How many requests wait for the lock of the repository that holds
    // folder right now; lets tests see a change queued behind another.
    static int waiting(const std::string& folder);

    struct Entry;

private:
    std::string key_;
    Entry* entry_ = nullptr;
    bool locked_ = false;
    const char* refusal_ = "";
};

}  // namespace ksgit
