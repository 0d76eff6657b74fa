#include "watcher.h"

#include "indexer.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kswatch {

namespace {

constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A root and the folders above it: only their own moves and deletions. Added
// to whatever mask the folder's watch already has (a folder above one root
// may lie in another root's tree), never narrowing it.
constexpr std::uint32_t kAnchorMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// A symbolic link on that path is watched itself: replaced (a new link
// renamed over it, or removed and made again) or moved, it takes the roots
// below it to wherever it now points, though no folder moved.
constexpr std::uint32_t kLinkAnchorMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;

// The watch of one folder or link on a root's path; -1 when it cannot be placed.
int addAnchor(int fd, const std::string& path) {
    struct stat st;
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return ::inotify_add_watch(fd, path.c_str(), link ? kLinkAnchorMask : kAnchorMask);
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool endsWith(const std::string& s, const char* tail) {
    std::size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Whether path is folder or lies inside it.
bool inside(const std::string& path, const std::string& folder) {
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Paths that only make noise: the inside of .git apart from refs, HEAD and
// the index; editor swap and temporary files; installed packages.
bool passes(const std::string& path) {
    if (path.find("/.git/") != std::string::npos) {
        if (path.find("/.git/refs/") == std::string::npos && !endsWith(path, "/.git/HEAD") &&
            path.find("/.git/index") == std::string::npos) {
            return false;
        }
    } else if (endsWith(path, "/.git")) {
        return false;
    }
    if (endsWith(path, ".tmp") || endsWith(path, "~") || endsWith(path, ".swp")) return false;
    if (path.find("/node_modules/") != std::string::npos) return false;
    return true;
}

}  // namespace

Watcher::~Watcher() { stop(); }

void Watcher::watch(const std::string& path) {
    if (onOwnThread()) return;
    std::lock_guard<std::mutex> g(control_);
    roots.push_back(ksutil::canonical(path));
}

void Watcher::reset() {
    if (onOwnThread()) return;
    std::lock_guard<std::mutex> g(control_);
    stopLocked();
    roots.clear();
}

void Watcher::start(Callback cb) {
    if (onOwnThread()) return;
    std::lock_guard<std::mutex> g(control_);
    if (running) return;
    if (thread.joinable()) stopLocked();  // a run that was told to end from its own callback
    callback = std::move(cb);
    std::unique_lock<std::shared_mutex> out(outside_);
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return;
    if (::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        closeDescriptors();
        return;
    }
    watched_ = roots;
    setReady(false);
    running = true;
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        running = false;
        closeDescriptors();
    }
}

void Watcher::stop() {
    if (onOwnThread()) {
        // Called from the callback: the thread cannot wait for itself. It
        // leaves its loop; the next stop from elsewhere joins it.
        running = false;
        return;
    }
    std::lock_guard<std::mutex> g(control_);
    stopLocked();
}

void Watcher::stopLocked() {
    bool was = running.exchange(false);
    setReady(false);  // also wakes a waitReady, which now answers false
    if (!was && !thread.joinable()) return;
    if (wakePipe[1] >= 0) {
        char one = 1;
        ssize_t n = ::write(wakePipe[1], &one, 1);
        (void)n;
    }
    if (thread.joinable()) thread.join();
    runner_ = std::thread::id();
    anchors_.clear();
    std::unique_lock<std::shared_mutex> out(outside_);
    closeDescriptors();
    std::lock_guard<std::mutex> g(watchesMutex_);
    watches.clear();
    reserved_ = 0;
}

void Watcher::setReady(bool ready) {
    {
        std::lock_guard<std::mutex> g(readyMutex_);
        ready_ = ready;
    }
    readyChanged_.notify_all();
}

bool Watcher::waitReady(int timeoutMs) {
    std::unique_lock<std::mutex> g(readyMutex_);
    readyChanged_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return ready_ || !running; });
    return ready_ && running;
}

void Watcher::closeDescriptors() {
    for (int* fd : {&wakePipe[0], &wakePipe[1], &inotifyFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool Watcher::watchFolder(const std::string& folder) {
    std::shared_lock<std::shared_mutex> out(outside_);
    if (!running || inotifyFd < 0) return false;
    bool ours = false;
    for (const std::string& root : watched_) ours = ours || inside(folder, root);
    if (!ours) return false;
    {
        std::lock_guard<std::mutex> g(watchesMutex_);
        if (watches.size() + reserved_ >= kMaxWatches) return false;
        ++reserved_;
    }
    const int wd = ::inotify_add_watch(inotifyFd, folder.c_str(), kMask);
    std::lock_guard<std::mutex> g(watchesMutex_);
    --reserved_;
    if (wd < 0) return false;
    watches[wd] = folder;
    return true;
}

bool Watcher::addTree(const std::string& folder) {
    bool placed = false;
    std::vector<std::string> stack{folder};
    while (!stack.empty()) {
        {
            std::lock_guard<std::mutex> g(watchesMutex_);
            if (watches.size() + reserved_ >= kMaxWatches) return placed;
        }
        std::string dir = std::move(stack.back());
        stack.pop_back();
        int wd = ::inotify_add_watch(inotifyFd, dir.c_str(), kMask);
        if (wd < 0) continue;
        {
            std::lock_guard<std::mutex> g(watchesMutex_);
            watches[wd] = dir;
        }
        if (dir.size() == folder.size()) placed = true;  // the folder itself: the rest lie below it
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (struct dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            std::string full = dir + "/" + name;
            bool sub = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                sub = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (sub && !ksindex::shouldSkipDir(name)) stack.push_back(std::move(full));
        }
        ::closedir(d);
    }
    return placed;
}

// A folder moved or deleted away: its watches (and those below it) would go
// on reporting under a path that no longer exists. A root among them is
// looked for again until its folder is back; returns those roots, which
// their receiver must read afresh.
std::vector<std::string> Watcher::forgetTree(const std::string& folder) {
    {
        std::lock_guard<std::mutex> g(watchesMutex_);
        for (auto it = watches.begin(); it != watches.end();) {
            if (inside(it->second, folder)) {
                ::inotify_rm_watch(inotifyFd, it->first);
                anchors_.erase(it->first);  // the same kernel watch: gone too
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<std::string> lost;
    for (const std::string& root : watched_) {
        if (!inside(root, folder)) continue;
        markLost(root);
        lost.push_back(root);
    }
    return lost;
}

// Inotify says nothing to a root whose parent (or a folder further up) is
// moved away or is a link pointed elsewhere, and a root moved into another
// root is watched under its new name there: only the watches on the
// folders and links of its own path tell.
void Watcher::placeAnchors(const std::string& root) {
    for (std::size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
        const std::string above = root.substr(0, slash);
        const int wd = addAnchor(inotifyFd, above);
        if (wd >= 0) anchors_[wd] = above;
    }
}

// A folder on the path of some roots moved or was deleted: its anchors and
// those below it no longer stand for those paths, and each root below it is
// gone from its place (report gets its path), looked for again from now on.
void Watcher::anchorGone(const std::string& folder, const std::function<void(std::string)>& report) {
    for (auto it = anchors_.begin(); it != anchors_.end();) {
        if (!inside(it->second, folder)) {
            ++it;
            continue;
        }
        bool tree;
        {
            std::lock_guard<std::mutex> g(watchesMutex_);
            tree = watches.count(it->first) != 0;
        }
        // A watch a tree also uses (the folder now lies in a root) stays.
        if (!tree) ::inotify_rm_watch(inotifyFd, it->first);
        it = anchors_.erase(it);
    }
    for (const std::string& root : watched_) {
        if (!inside(root, folder)) continue;
        for (std::string& lost : forgetTree(root)) report(std::move(lost));
    }
}

bool Watcher::isRoot(const std::string& folder) const {
    return std::find(watched_.begin(), watched_.end(), folder) != watched_.end();
}

void Watcher::markLost(const std::string& root) {
    if (std::find(lost_.begin(), lost_.end(), root) == lost_.end()) lost_.push_back(root);
    checkAt_ = nowMs();  // it may be back already: look at once
}

// Roots whose folder is there again are watched again; returns them.
std::vector<std::string> Watcher::rearmLostRoots() {
    std::vector<std::string> back;
    for (auto it = lost_.begin(); it != lost_.end();) {
        if (isFolder(*it) && watchRoot(*it)) {
            back.push_back(*it);
            it = lost_.erase(it);
        } else {
            ++it;
        }
    }
    checkAt_ = lost_.empty() ? -1 : nowMs() + kRootCheckMs;
    return back;
}

// The tree of a root, its .git folder and the refs below it. True when the
// root's own folder is watched.
bool Watcher::watchRoot(const std::string& root) {
    // The folders above first: one that moves from now on is reported, and
    // the tree below is walked through the folders that are there now.
    placeAnchors(root);
    const bool placed = addTree(root);
    if (placed) {
        const int wd = addAnchor(inotifyFd, root);
        if (wd >= 0) anchors_[wd] = root;
    }
    std::string git = root + "/.git";
    if (isFolder(git)) {
        int wd = ::inotify_add_watch(inotifyFd, git.c_str(), kMask);
        if (wd >= 0) {
            std::lock_guard<std::mutex> g(watchesMutex_);
            watches[wd] = git;
        }
    }
    if (isFolder(git + "/refs")) addTree(git + "/refs");
    return placed;
}

void Watcher::watchAll() {
    for (const std::string& root : watched_) {
        if (watchRoot(root)) {
            lost_.erase(std::remove(lost_.begin(), lost_.end(), root), lost_.end());
        } else if (!isFolder(root)) {
            // Not there (yet): watched once it is made.
            markLost(root);
        }
    }
}

void Watcher::run() {
    runner_ = std::this_thread::get_id();
    anchors_.clear();
    lost_.clear();
    checkAt_ = -1;
    watchAll();
    setReady(true);

    std::vector<std::string> pending;
    std::int64_t batchStart = 0;
    std::int64_t flushAt = -1;  // when the pending batch is due; -1 without one
    alignas(struct inotify_event) char buf[65536];

    auto add = [&](std::string path) {
        if (pending.empty()) batchStart = nowMs();
        pending.push_back(std::move(path));
    };
    auto flush = [&] {
        flushAt = -1;
        if (pending.empty()) return;
        if (callback) {
            std::sort(pending.begin(), pending.end());
            pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
            try {
                callback(pending);
            } catch (...) {
                // A failing receiver must not end the watcher.
            }
        }
        pending.clear();
    };
    // After new events: the batch goes when it is old or large enough, else
    // once things have been quiet for a moment.
    auto schedule = [&] {
        if (pending.empty()) return;
        const std::int64_t now = nowMs();
        const std::int64_t elapsed = now - batchStart;
        if (elapsed >= kMaxDelayMs || pending.size() >= kMaxBatch) {
            flush();
        } else {
            flushAt = now + std::min<std::int64_t>(kMaxDelayMs - elapsed, kQuietMs);
        }
    };
    // A root whose folder is back is watched again and reported, so that its
    // receiver reads it afresh.
    auto rearm = [&] {
        if (checkAt_ < 0 || nowMs() < checkAt_) return false;
        std::vector<std::string> back = rearmLostRoots();
        for (std::string& root : back) add(std::move(root));
        return !back.empty();
    };

    while (running) {
        int timeout = -1;
        const std::int64_t now = nowMs();
        for (std::int64_t at : {flushAt, checkAt_}) {
            if (at < 0) continue;
            const int left = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(at - now, 0), kMaxDelayMs));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (ready == 0) {
            const bool back = rearm();
            if (flushAt >= 0 && nowMs() >= flushAt) {
                flush();
            } else if (back) {
                schedule();
            }
            continue;
        }
        bool overflow = false;
        while (running) {  // a stop ends even a drain that never runs dry
            ssize_t n = ::read(inotifyFd, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                p += sizeof(struct inotify_event) + ev->len;
                if (ev->mask & IN_Q_OVERFLOW) {
                    overflow = true;
                    continue;
                }
                std::string folder;
                bool tree = false;
                {
                    std::lock_guard<std::mutex> g(watchesMutex_);
                    auto it = watches.find(ev->wd);
                    if (it != watches.end()) {
                        tree = true;
                        folder = it->second;
                        if (ev->mask & IN_IGNORED) watches.erase(it);
                    }
                }
                // A root that went away is reported, so that its receiver
                // reads it afresh, and is looked for again.
                const auto reportLost = [&](std::string root) {
                    if (passes(root)) add(std::move(root));
                };
                const auto forget = [&](const std::string& gone) {
                    for (std::string& root : forgetTree(gone)) reportLost(std::move(root));
                };
                bool anchored = false;
                if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) {
                    auto an = anchors_.find(ev->wd);
                    if (an != anchors_.end()) {
                        anchored = true;
                        const std::string gone = an->second;
                        anchorGone(gone, reportLost);
                    }
                }
                if (!tree) continue;
                if (ev->mask & IN_IGNORED) {
                    // The kernel dropped the watch of a root (deleted, moved
                    // off its file system): look for the root again.
                    if (!anchored && isRoot(folder)) forget(folder);
                    continue;
                }
                const bool named = ev->len > 0 && ev->name[0] != 0;
                std::string path = named ? folder + "/" + ev->name : folder;
                if ((ev->mask & IN_ISDIR) && named) {
                    if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && !ksindex::shouldSkipDir(ev->name)) {
                        addTree(path);
                    } else if (ev->mask & IN_MOVED_FROM) {
                        forget(path);  // with any root below it
                    }
                } else if (!anchored && !named && (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) && isRoot(folder)) {
                    // A root moved or deleted away: a folder made later
                    // under its name is watched again.
                    forget(folder);
                }
                if (passes(path)) add(std::move(path));
                // A stream that keeps the queue full is handed over in full
                // batches as it comes, so pending never grows past one batch.
                if (pending.size() >= kMaxBatch) flush();
            }
        }
        if (!running) break;
        if (overflow) {
            // Events were lost: watch any folder that appeared meanwhile and
            // report every root, so its receiver brings everything up to date.
            watchAll();
            for (const std::string& root : watched_) add(root);
        }
        rearm();
        schedule();
    }
    setReady(false);  // a run ended from its own callback wakes any waitReady too
}

}  // namespace kswatch
