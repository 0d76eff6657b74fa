// One writer per repository. Every request that changes a repository's
// index, working files, HEAD or refs (stage, unstage, discard, commit,
// checkout, merge, a pull's merge, and a background task's merge or
// worktree change in the main checkout) holds its repository's lock for the
// whole change, so the program never runs two of them at once on one
// repository: a stage can no longer land between a merge's checks and its
// clean-up. Reads, push, fetch and a pull's fetch take no write lock (a
// long network wait must not hold up a stage), but for a pull's fetch that
// writes the checked-out branch itself, which is a change of HEAD.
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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksgit {

// The longest a change waits for the one before it on the same repository
// (a task merge may run git for several minutes at worst).
constexpr uint32_t kRepoLockWaitMs = 600000;
constexpr const char* kRepoBusy = "another git operation is still running in this repository; try again";
constexpr const char* kRepoWaitCancelled = "the wait for the repository was called off";

// The key of the repository that holds folder: the device and inode of its
// top folder (the same key as the door of the user's writes), so that every
// spelling of one checkout shares a lock.
std::string repoLockKey(const std::string& folder);

// Holds one lock of the repository that holds folder from construction
// until destruction. locked() is false when the wait ran past
// kRepoLockWaitMs (or waitMs), the program began shutting down, or the
// caller's `cancel` switch was turned on while it waited; nothing is held
// then, and refusal() says which.
class RepoLock {
public:
    RepoLock(const RepoLock&) = delete;
    RepoLock& operator=(const RepoLock&) = delete;

    bool locked() const { return locked_; }
    const std::string& refusal() const { return refusal_; }

    struct Entry;

protected:
    // kind keeps the locks of one repository apart.
    RepoLock(const char* kind, const std::string& folder, uint32_t waitMs,
             const std::shared_ptr<const std::atomic<bool>>& cancel = nullptr);
    ~RepoLock();
    // How many wait for that lock of the repository that holds folder.
    static int waiting(const char* kind, const std::string& folder);
    // Lets go of the lock taken, refusing with `why`.
    void letGo(const std::string& why);
    const std::string& key() const { return key_; }

private:
    std::string key_;
    Entry* entry_ = nullptr;
    bool locked_ = false;
    std::string refusal_;
};

// The lock of changes to the repository's index, files, HEAD or refs.
class RepoWriteLock : public RepoLock {
public:
    // Once taken, a first step set for the repository runs; while it
    // fails, the lock is let go and refusal() says why. `cancel`, when
    // given, ends the wait once it is turned on (a task's merge stopped).
    explicit RepoWriteLock(const std::string& folder, uint32_t waitMs = kRepoLockWaitMs,
                           const std::shared_ptr<const std::atomic<bool>>& cancel = nullptr);

    // A step that must come before any other change of the repository that
    // holds folder (files of a merge that could not be put back yet): it
    // runs each time the write lock is taken until it returns true; false
    // with why refuses that change. An empty step clears it. Set while
    // holding the write lock.
    using FirstStep = std::function<bool(std::string& why)>;
    static void setFirstStep(const std::string& folder, FirstStep step);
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

}  // namespace ksgit
