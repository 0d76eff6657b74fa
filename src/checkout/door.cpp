#include "door.h"

#include "proc.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kscheckout {

namespace {

constexpr std::chrono::milliseconds kSlice(100);
constexpr const char* kWritesInside = "the workspace's files are still being written; try again";

bool isUnder(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// What follows folder in path: "" or "/...".
std::string after(const std::string& path, const std::string& folder) {
    if (folder == "/") return path == "/" ? std::string() : path;
    return path.substr(folder.size());
}

std::string join(const std::string& folder, const std::string& tail) {
    if (tail.empty()) return folder;
    if (folder == "/") return tail;
    return folder + tail;
}

// One line of /proc/self/mountinfo: which part (root) of which device is
// seen at which folder (point).
struct MountEntry {
    dev_t dev = 0;
    std::string root, point;
};

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(oct.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<MountEntry> readMounts() {
    std::vector<MountEntry> mounts;
    std::string text;
    if (ksutil::readBoundedFile("/proc/self/mountinfo", 4 << 20, text) != ksutil::BoundedRead::Read) return mounts;
    for (const std::string& line : ksutil::split(text, '\n')) {
        const std::vector<std::string> f = ksutil::split(line, ' ');
        if (f.size() < 5) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
        MountEntry m;
        m.dev = makedev(major, minor);
        m.root = unescape(f[3]);
        m.point = unescape(f[4]);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// The real path of a folder as the file system's own: a folder reached
// through a bind mount of part of a file system is named where the whole
// file system (or the widest part of it) is mounted, so that the folders
// above it, and a repository's .git there, can be found.
std::string ownPath(const std::string& real) {
    const std::vector<MountEntry> mounts = readMounts();
    const MountEntry* at = nullptr;
    for (const MountEntry& m : mounts)  // later mounts hide earlier ones at the same point
        if (isUnder(real, m.point) && (!at || m.point.size() >= at->point.size())) at = &m;
    if (!at || at->root == "/") return real;
    const std::string inDevice = join(at->root, after(real, at->point));
    const MountEntry* widest = nullptr;
    for (const MountEntry& m : mounts)
        if (m.dev == at->dev && isUnder(inDevice, m.root) && (!widest || m.root.size() < widest->root.size()))
            widest = &m;
    if (!widest || widest->root.size() >= at->root.size()) return real;
    const std::string seen = join(widest->point, after(inDevice, widest->root));
    // Only a folder that is the same one.
    struct stat a, b;
    if (::stat(seen.c_str(), &a) != 0 || ::stat(real.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return real;
    return seen;
}

std::string realFolder(const std::string& folder) {
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

// The checkouts that hold path, innermost first, from the real path of the
// deepest folder at or above it that exists: a file of a submodule lies in
// the submodule and in the superproject, whose git may write it too.
std::vector<RepositoryPlace> places(const std::string& path) {
    std::vector<RepositoryPlace> out;
    if (path.empty() || path[0] != '/') return out;
    std::string folder = path, rest;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (;;) {
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
        if (folder == "/") return out;
        const std::size_t slash = folder.find_last_of('/');
        rest = folder.substr(slash) + rest;
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
    const std::string real = realFolder(folder);
    if (real.empty()) return out;
    const std::string own = ownPath(real);
    std::string dir = own;
    for (;;) {
        struct stat st;
        if (::stat(join(dir, "/.git").c_str(), &st) == 0) {
            struct stat top;
            if (::stat(dir.c_str(), &top) == 0) {
                RepositoryPlace p;
                p.key = std::to_string(static_cast<unsigned long long>(top.st_dev)) + ":" +
                        std::to_string(static_cast<unsigned long long>(top.st_ino));
                p.top = dir;
                std::string rel = after(own, dir) + rest;
                while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
                p.rel = rel;
                out.push_back(std::move(p));
            }
        }
        if (dir == "/") return out;
        const std::size_t slash = dir.find_last_of('/');
        dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
    }
}

RepositoryPlace place(const std::string& path) {
    std::vector<RepositoryPlace> all = places(path);
    return all.empty() ? RepositoryPlace() : std::move(all.front());
}

bool touches(const std::set<std::string>& written, const std::string& rel) {
    if (written.empty()) return false;
    if (rel.empty()) return true;  // the top holds everything
    if (written.count(rel)) return true;
    // A folder above it is written (a file where the user has a folder).
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        if (written.count(rel.substr(0, slash))) return true;
    // Something below it is written.
    const std::string prefix = rel + "/";
    auto it = written.lower_bound(prefix);
    return it != written.end() && it->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

struct DoorClosed::Closing {
    std::string key;
    std::set<std::string> paths;
    const char* busy = kMergeWriting;
    bool evenAtShutdown = false;
    bool whole = false;  // every path of the checkout
};

namespace {

// The closings and the writes inside, of every checkout. Its mutex is held
// only to look and to change them, never while anything is written.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;  // a closing or a pass ended
    std::vector<const DoorClosed::Closing*> closings;
    std::vector<const std::vector<DoorPass::Place>*> inside;
    std::map<std::string, int> waiting;  // writes waiting, by checkout key
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: a pass may outlive static destruction
    return *r;
}

bool blocks(const DoorClosed::Closing& c, const std::vector<DoorPass::Place>& places) {
    for (const DoorPass::Place& p : places)
        if (p.key == c.key && (c.whole || touches(c.paths, p.rel))) return true;
    return false;
}

template <typename Ready>
const char* waitFor(std::unique_lock<std::mutex>& lock, uint32_t waitMs, const char* busy, Ready ready,
                    bool evenAtShutdown = false) {
    Registry& r = registry();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (!evenAtShutdown && ksproc::terminating()) return ksproc::kShuttingDownError;
        if (ready()) return "";
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return busy;
        r.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
    }
}

}  // namespace

RepositoryPlace repositoryOf(const std::string& path) { return place(path); }

std::string repositoryKey(const std::string& folder) { return place(folder).key; }

DoorPass::DoorPass(const std::vector<std::string>& paths, uint32_t waitMs) {
    for (const std::string& path : paths) {
        std::vector<std::string> spellings{path};
        // A write through a link reaches what it points to as well.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::string target = realFolder(path);
            if (target.empty()) {
                char buf[4096];
                const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
                if (n > 0) {
                    target.assign(buf, static_cast<std::size_t>(n));
                    if (target[0] != '/') target = ksutil::dirName(path) + "/" + target;
                }
            }
            if (!target.empty()) spellings.push_back(target);
        }
        for (const std::string& s : spellings)
            for (RepositoryPlace& p : places(s)) places_.push_back({std::move(p.key), std::move(p.rel)});
    }
    if (places_.empty()) return;
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto open = [&] {
        for (const DoorClosed::Closing* c : r.closings)
            if (blocks(*c, places_)) return false;
        return true;
    };
    if (!open()) {
        std::set<std::string> keys;
        for (const Place& p : places_) keys.insert(p.key);
        for (const std::string& k : keys) ++r.waiting[k];
        refusal_ = waitFor(lock, waitMs, kMergeWriting, open);
        // Told what held it: a task's merge, or the user's own git.
        if (refusal_ == kMergeWriting)
            for (const DoorClosed::Closing* c : r.closings)
                if (blocks(*c, places_)) refusal_ = c->busy;
        for (const std::string& k : keys)
            if (--r.waiting[k] == 0) r.waiting.erase(k);
    }
    allowed_ = !*refusal_;
    if (allowed_) {
        r.inside.push_back(&places_);
        inside_ = true;
    }
}

DoorPass::~DoorPass() {
    if (!inside_) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.inside.erase(std::find(r.inside.begin(), r.inside.end(), &places_));
    r.changed.notify_all();
}

int DoorPass::waiting(const std::string& folder) {
    const std::string key = repositoryKey(folder);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.waiting.find(key);
    return it == r.waiting.end() ? 0 : it->second;
}

DoorClosed::DoorClosed(const std::string& folder, const std::vector<std::string>& paths, uint32_t waitMs,
                       const char* busy, bool evenAtShutdown, bool whole) {
    const std::string key = repositoryKey(folder);
    if (key.empty()) {
        // Not a checkout we can place: nothing of ours writes there.
        closed_ = true;
        return;
    }
    closing_ = new Closing{key, std::set<std::string>(paths.begin(), paths.end()), busy, evenAtShutdown, whole};
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    // Closed to new writes first, so that a stream of them cannot hold the
    // merge off; then the ones already inside finish.
    r.closings.push_back(closing_);
    refusal_ = waitFor(
        lock, waitMs, kWritesInside,
        [&] {
            for (const std::vector<DoorPass::Place>* places : r.inside)
                if (blocks(*closing_, *places)) return false;
            return true;
        },
        evenAtShutdown);
    closed_ = !*refusal_;
    if (!closed_) {
        r.closings.erase(std::find(r.closings.begin(), r.closings.end(), closing_));
        r.changed.notify_all();
        delete closing_;
        closing_ = nullptr;
    }
}

bool DoorClosed::whole() const { return closing_ && closing_->whole; }

bool DoorClosed::widenToWhole(uint32_t waitMs) {
    if (!closing_ || closing_->whole) return true;
    return widenBy({}, true, waitMs);
}

bool DoorClosed::widen(const std::vector<std::string>& paths, uint32_t waitMs) {
    if (!closing_ || paths.empty() || closing_->whole) return true;
    return widenBy(std::set<std::string>(paths.begin(), paths.end()), false, waitMs);
}

bool DoorClosed::widenBy(const std::set<std::string>& paths, bool whole, uint32_t waitMs) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    closing_->paths.insert(paths.begin(), paths.end());
    closing_->whole = closing_->whole || whole;
    // Closed to new writes of them at once; then the ones already inside
    // finish.
    const DoorClosed::Closing more{closing_->key, paths, kMergeWriting, false, whole};
    refusal_ = waitFor(
        lock, waitMs, kWritesInside,
        [&] {
            for (const std::vector<DoorPass::Place>* places : r.inside)
                if (blocks(more, *places)) return false;
            return true;
        },
        closing_->evenAtShutdown);
    return !*refusal_;
}

DoorClosed::~DoorClosed() {
    if (!closing_) return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.closings.erase(std::find(r.closings.begin(), r.closings.end(), closing_));
        r.changed.notify_all();
    }
    delete closing_;
}

}  // namespace kscheckout
