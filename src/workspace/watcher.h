// Watches every folder of the workspace roots (and the folders above each
// root, to notice a root that leaves with them) with inotify and hands changed
// paths, batched, sorted and without duplicates, to one callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace kswatch {

// Most watches the tree walk adds (a root's .git folder is watched beyond it).
constexpr std::size_t kMaxWatches = 50000;
// A batch is handed over after this long without a further event ...
constexpr int kQuietMs = 220;
// ... at the latest this long after its first path ...
constexpr int kMaxDelayMs = 1500;
// ... or once it holds this many paths.
constexpr std::size_t kMaxBatch = 4096;
// While a root's folder is gone, it is looked for again this often.
constexpr int kRootCheckMs = 500;

class Watcher {
public:
    using Callback = std::function<void(const std::vector<std::string>&)>;

    Watcher() = default;
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Adds a root folder; takes effect at the next start.
    void watch(const std::string& path);
    // Stops the watcher when running, then forgets every root.
    void reset();
    // Starts the watcher thread with this callback; nothing when running.
    // The callback runs on the watcher thread and must not call watch,
    // reset, start or stop of this watcher.
    void start(Callback callback);
    // Stops and joins the thread and closes the descriptors. Repeatable.
    void stop();
    // Waits until the current run has placed the watches of its first tree
    // walk, so that any change made afterwards is reported. False when the
    // watcher is not running or `timeoutMs` passed first.
    bool waitReady(int timeoutMs);
    // Watches one folder at once, from any thread: the index's crawl calls
    // it with each folder before listing the folder, so that a file made
    // there after the listing is reported. Only while running, only for
    // folders of the current roots, within kMaxWatches. True when watched.
    bool watchFolder(const std::string& folder);

    // Watches a folder tree; true when the folder itself got its watch.
    bool addTree(const std::string& folder);
    void run();

    std::vector<std::string> roots;
    std::thread thread;
    std::atomic<bool> running{false};
    int inotifyFd = -1;
    int wakePipe[2] = {-1, -1};
    std::map<int, std::string> watches;
    Callback callback;

private:
    bool onOwnThread() const { return runner_.load() == std::this_thread::get_id(); }
    void stopLocked();
    void closeDescriptors();
    void watchAll();
    bool watchRoot(const std::string& root);
    std::vector<std::string> forgetTree(const std::string& folder);
    void placeAnchors(const std::string& root);
    void anchorGone(const std::string& folder, const std::function<void(std::string)>& report);
    void markLost(const std::string& root);
    std::vector<std::string> rearmLostRoots();
    bool isRoot(const std::string& folder) const;
    void setReady(bool ready);

    std::vector<std::string> watched_;       // the roots of the current run (its thread's copy)
    std::mutex control_;                     // serialises watch, reset, start and stop
    // Held shared by watchFolder while it uses inotifyFd and watched_ from
    // another thread; start and stop change them holding it exclusively.
    std::shared_mutex outside_;
    std::mutex watchesMutex_;                // guards watches and reserved_; taken after outside_
    std::size_t reserved_ = 0;               // watches being added by watchFolder, counted against the cap
    // Run's thread only: the watches that tell a root left without an event
    // of its own: the root's folder and each folder (or link) above it (but "/"), by
    // descriptor, with the path each had when placed. A folder moved or
    // deleted among them takes every root below its path along.
    std::map<int, std::string> anchors_;
    std::vector<std::string> lost_;          // run's thread only: roots whose folder is gone
    std::int64_t checkAt_ = -1;              // run's thread only: when lost_ is looked at next
    std::atomic<std::thread::id> runner_{};  // the thread running run()
    std::mutex readyMutex_;                  // guards ready_; innermost: no lock is taken under it
    std::condition_variable readyChanged_;
    bool ready_ = false;                     // the current run's first walk is done
};

}  // namespace kswatch
