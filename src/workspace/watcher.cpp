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

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool endsWith(const std::string& s, const char* tail) {
    std::size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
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
    closeDescriptors();
    watches.clear();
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

void Watcher::addTree(const std::string& folder) {
    std::vector<std::string> stack{folder};
    while (!stack.empty()) {
        if (watches.size() >= kMaxWatches) return;
        std::string dir = std::move(stack.back());
        stack.pop_back();
        int wd = ::inotify_add_watch(inotifyFd, dir.c_str(), kMask);
        if (wd < 0) continue;
        watches[wd] = dir;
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
}

// A folder moved away: its watches (and those below it) would go on
// reporting under a path that no longer exists.
void Watcher::forgetTree(const std::string& folder) {
    const std::string prefix = folder + "/";
    for (auto it = watches.begin(); it != watches.end();) {
        if (it->second == folder || it->second.compare(0, prefix.size(), prefix) == 0) {
            ::inotify_rm_watch(inotifyFd, it->first);
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
}

void Watcher::watchAll() {
    for (const std::string& root : watched_) {
        addTree(root);
        std::string git = root + "/.git";
        if (isFolder(git)) {
            int wd = ::inotify_add_watch(inotifyFd, git.c_str(), kMask);
            if (wd >= 0) watches[wd] = git;
        }
        if (isFolder(git + "/refs")) addTree(git + "/refs");
    }
}

void Watcher::run() {
    runner_ = std::this_thread::get_id();
    watchAll();
    setReady(true);

    std::vector<std::string> pending;
    std::int64_t batchStart = 0;
    int timeout = -1;
    alignas(struct inotify_event) char buf[65536];

    auto add = [&](std::string path) {
        if (pending.empty()) batchStart = nowMs();
        pending.push_back(std::move(path));
    };
    auto flush = [&] {
        timeout = -1;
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

    while (running) {
        struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (ready == 0) {
            flush();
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
                auto it = watches.find(ev->wd);
                if (it == watches.end()) continue;
                if (ev->mask & IN_IGNORED) {
                    watches.erase(it);
                    continue;
                }
                const bool named = ev->len > 0 && ev->name[0] != 0;
                std::string path = named ? it->second + "/" + ev->name : it->second;
                if ((ev->mask & IN_ISDIR) && named) {
                    if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && !ksindex::shouldSkipDir(ev->name)) {
                        addTree(path);
                    } else if (ev->mask & IN_MOVED_FROM) {
                        forgetTree(path);
                    }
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
        if (!pending.empty()) {
            std::int64_t elapsed = nowMs() - batchStart;
            if (elapsed >= kMaxDelayMs || pending.size() >= kMaxBatch) {
                flush();
            } else {
                timeout = static_cast<int>(std::min<std::int64_t>(kMaxDelayMs - elapsed, kQuietMs));
            }
        }
    }
    setReady(false);  // a run ended from its own callback wakes any waitReady too
}

}  // namespace kswatch
