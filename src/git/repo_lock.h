// One writer per repository. Every request that changes a repository's
// index, working files, HEAD or refs (stage, unstage, discard, commit,
// checkout, merge, a pull's merge, and a background task's merge or
// worktree change in the main checkout) holds its repository's lock for the
// whole change, so the program never runs two of them at once on one
// repository: a stage can no longer land between a merge's checks and its
// clean-up. Reads, push, fetch and a pull's fetch take no write lock (a
// long network wait must not hold up a stage).
//
// One fetch per repository. A fetch, and a pull's fetch, hold the
// repository's fetch lock instead, apart from its write lock: two fetches
// side by side would fight over the same remote-tracking refs, and one
// would fail to lock them.
//
// Lock order: a fetch lock is taken before the write lock of its
// repository; a repository lock is taken before any module's own lock (the
// task manager's, App::settingsMutex) and never while one is held; a thread
// holds at most one lock of each kind.
#pragma once

#include <cstdint>
#include <string>

namespace ksgit {

// The longest a change waits for the one before it on the same repository
// (a task merge may run git for several minutes at worst).
constexpr uint32_t kRepoLockWaitMs = 600000;
constexpr const char* kRepoBusy = "another git operation is still running in this repository; try again";

// The longest a save waits for a task's merge to finish writing the
// checkout it saves into (git's own time limits end the merge well before).
constexpr uint32_t kSaveWaitMs = 300000;
constexpr const char* kMergeWriting = "a task's merge is still writing in this repository; save again";

// The key of the repository that holds folder: its top folder with every
// link resolved, so that two spellings of one repository share a lock.
std::string repoLockKey(const std::string& folder);

// Holds one lock of the repository that holds folder from construction
// until destruction. locked() is false when the wait ran past
// kRepoLockWaitMs (or waitMs), or the program began shutting down while it
// waited; nothing is held then, and refusal() says which.
class RepoLock {
public:
    RepoLock(const RepoLock&) = delete;
    RepoLock& operator=(const RepoLock&) = delete;

    bool locked() const { return locked_; }
    const char* refusal() const { return refusal_; }

    struct Entry;

protected:
    // kind keeps the locks of one repository apart.
    RepoLock(const char* kind, const std::string& folder, uint32_t waitMs);
    ~RepoLock();
    // How many wait for that lock of the repository that holds folder.
    static int waiting(const char* kind, const std::string& folder);

private:
    std::string key_;
    Entry* entry_ = nullptr;
    bool locked_ = false;
    const char* refusal_ = "";
};

// The lock of changes to the repository's index, files, HEAD or refs.
class RepoWriteLock : public RepoLock {
public:
    explicit RepoWriteLock(const std::string& folder, uint32_t waitMs = kRepoLockWaitMs)
        : RepoLock("write", folder, waitMs) {}
    // How many requests wait for the lock of the repository that holds
    // folder right now; lets tests see a change queued behind another.
    static int waiting(const std::string& folder) { return RepoLock::waiting("write", folder); }
};

// The lock of the repository's fetches.
class RepoFetchLock : public RepoLock {
public:
    explicit RepoFetchLock(const std::string& folder, uint32_t waitMs = kRepoLockWaitMs)
        : RepoLock("fetch", folder, waitMs) {}
    static int waiting(const std::string& folder) { return RepoLock::waiting("fetch", folder); }
};

// Saves of the user's files against a task's merge: a merge holds
// SavesPaused on its repository from its check of the files git does not
// track until git has written them, and every save of a file in a checkout
// holds a SaveGuard while it writes. A save that comes in meanwhile waits
// for the write and lands after it, so none lands between the check and the
// write; a merge waits for the saves already writing (a file's write, never
// long) before its check. Saves never wait for one another, nor for a stage
// or commit. A merge takes SavesPaused while it holds its repository lock; a
// save holds no other lock while it waits.
class SavesPaused {
public:
    explicit SavesPaused(const std::string& folder, uint32_t waitMs = kRepoLockWaitMs);
    ~SavesPaused();
    SavesPaused(const SavesPaused&) = delete;
    SavesPaused& operator=(const SavesPaused&) = delete;

    bool paused() const { return paused_; }
    const char* refusal() const { return refusal_; }

private:
    std::string key_;
    RepoLock::Entry* entry_ = nullptr;
    bool paused_ = false;
    const char* refusal_ = "";
};

class SaveGuard {
public:
    // For a save of the file at path (absolute). A path in no repository
    // takes nothing. A save that waits counts in RepoWriteLock::waiting.
    explicit SaveGuard(const std::string& path, uint32_t waitMs = kSaveWaitMs);
    ~SaveGuard();
    SaveGuard(const SaveGuard&) = delete;
    SaveGuard& operator=(const SaveGuard&) = delete;

    // False when the wait ran out or the program began shutting down.
    bool allowed() const { return allowed_; }
    const char* refusal() const { return refusal_; }

private:
    std::string key_;
    RepoLock::Entry* entry_ = nullptr;
    bool allowed_ = true;
    bool saving_ = false;
    const char* refusal_ = "";
};

}  // namespace ksgit
