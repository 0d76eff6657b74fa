// The inotify watcher on real temporary trees: what a batch holds, what the
// filters drop, folders that appear, go away or move, lost events, stopping.
#include "watcher.h"

#include "eventually.h"
#include "fixture.h"
#include "indexer.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using kstest::TempDir;
using namespace std::chrono_literals;

namespace {

// Collects the batches handed to the callback.
struct Batches {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> list;

    kswatch::Watcher::Callback callback() {
        return [this](const std::vector<std::string>& paths) {
            std::lock_guard<std::mutex> g(m);
            list.push_back(paths);
            cv.notify_all();
        };
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (const auto& b : list) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    bool seen(const std::string& path) {
        auto a = all();
        return std::find(a.begin(), a.end(), path) != a.end();
    }
    std::size_t count(const std::string& path) {
        auto a = all();
        return static_cast<std::size_t>(std::count(a.begin(), a.end(), path));
    }
    // Waits generously until the path has been reported.
    bool waitFor(const std::string& path) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(kstest::kWaitMs), [&] {
            for (const auto& b : list) {
                if (std::find(b.begin(), b.end(), path) != b.end()) return true;
            }
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        list.clear();
    }
};

// Holds the watcher's thread inside its callback until opened, so that
// events pile up in the kernel meanwhile.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;

    kswatch::Watcher::Callback holding(kswatch::Watcher::Callback inner) {
        return [this, inner](const std::vector<std::string>& paths) {
            inner(paths);
            std::unique_lock<std::mutex> g(m);
            cv.wait_for(g, std::chrono::milliseconds(2 * kstest::kWaitMs), [&] { return open; });
        };
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(m);
            open = true;
        }
        cv.notify_all();
    }
};

// Generous: a loaded machine may take long over a tree walk.
constexpr int kReadyMs = kstest::kWaitMs;

// Starts the watcher on one root and returns once its watches are in place.
void startReady(kswatch::Watcher& w, kswatch::Watcher::Callback callback, const TempDir& root,
                bool addRoot = true) {
    if (addRoot) w.watch(root.path());
    w.start(std::move(callback));
    ASSERT_TRUE(w.running.load());
    ASSERT_TRUE(w.waitReady(kReadyMs)) << "the watcher never placed its watches";
}

// Returns once every event queued so far has been handed over: the kernel
// keeps one descriptor's events in order and a batch takes everything read
// before its last path, so once a file written now is reported, so is all
// that came before it. Each call writes a new sentinel file in the root.
void drain(Batches& b, const TempDir& root) {
    static int n = 0;
    const std::string name = "sentinel." + std::to_string(++n);
    root.write(name, "");
    ASSERT_TRUE(b.waitFor(root.at(name))) << "the sentinel was never reported";
}

}  // namespace

TEST(Watcher, OneSaveIsReportedOnce) {
    TempDir t;
    t.write("a.txt", "old");
    kswatch::Watcher w;
    Batches b;
    startReady(w, b.callback(), t);

    t.write("a.txt", "new contents");  // modify + close-write
    ASSERT_TRUE(b.waitFor(t.at("a.txt")));
    drain(b, t);
    EXPECT_EQ(b.count(t.at("a.txt")), 1u);
    std::lock_guard<std::mutex> g(b.m);
    for (const auto& batch : b.list) {
        EXPECT_FALSE(batch.empty());
        EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end()));
        EXPECT_EQ(std::adjacent_find(batch.begin(), batch.end()), batch.end());
    }
}

TEST(Watcher, TempFileAndRenameIsReportedAsTheFinalName) {
    TempDir t;
    kswatch::Watcher w;
    Batches b;
    startReady(w, b.callback(), t);

    t.write("x.tmp", "saved");
    ASSERT_EQ(::rename(t.at("x.tmp").c_str(), t.at("x").c_str()), 0);
    t.write("notes.txt~", "backup");
    t.write(".notes.txt.swp", "swap");
    t.write("marker", "");
    ASSERT_TRUE(b.waitFor(t.at("x")));
    ASSERT_TRUE(b.waitFor(t.at("marker")));  // written last: the noise came before it
    for (const char* noise : {"x.tmp", "notes.txt~", ".notes.txt.swp"}) {
        EXPECT_FALSE(b.seen(t.at(noise))) << noise;
    }
}

TEST(Watcher, GitNoiseIsDroppedRefsAndHeadComeThrough) {
    TempDir t;
    ASSERT_EQ(kstest::sh("cd '" + t.path() +
                         "' && git init -q -b main . && git -c user.name=t -c user.email=t@t commit -q "
                         "--allow-empty -m init"),
              0);
    kswatch::Watcher w;
    Batches b;
    startReady(w, b.callback(), t);

    ASSERT_EQ(kstest::sh("cd '" + t.path() +
                         "' && git checkout -q -b feature && echo x > f.txt && git add f.txt && "
                         "git -c user.name=t -c user.email=t@t commit -q -m second"),
              0);
    EXPECT_TRUE(b.waitFor(t.at(".git/HEAD")));
    EXPECT_TRUE(b.waitFor(t.at(".git/refs/heads/feature")));
    EXPECT_TRUE(b.waitFor(t.at(".git/index")));
    EXPECT_TRUE(b.waitFor(t.at("f.txt")));
    drain(b, t);
    for (const std::string& p : b.all()) {
        SCOPED_TRACE(p);
        EXPECT_EQ(p.find("/.git/logs"), std::string::npos);
        EXPECT_EQ(p.find("/.git/objects"), std::string::npos);
        EXPECT_NE(p, t.at(".git/HEAD.lock"));
        EXPECT_NE(p, t.at(".git/ORIG_HEAD"));
        EXPECT_NE(p, t.at(".git/COMMIT_EDITMSG"));
        EXPECT_NE(p, t.at(".git"));
    }
}

TEST(Watcher, SkippedFoldersAreNotWatched) {
    TempDir t;
    const std::vector<std::string> skipped = {"node_modules/pkg", "target", "Obj", ".venv/lib", "sub/.cache",
                                              "nested/.git"};
    for (const std::string& d : skipped) t.mkdir(d);
    kswatch::Watcher w;
    Batches b;
    startReady(w, b.callback(), t);
    for (const std::string& d : skipped) t.write(d + "/changed.txt", "x");
    t.write("control.txt", "x");
    ASSERT_TRUE(b.waitFor(t.at("control.txt")));  // written last: the others came before it
    for (const std::string& d : skipped) EXPECT_FALSE(b.seen(t.at(d + "/changed.txt"))) << d;
}

TEST(Watcher, NewFolderIsWatchedAndItsFilesIndexed) {
    TempDir t;
    t.write("a.txt", "");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    index.rescanAsync(nullptr);
    index.waitForScan();

    // The receiver does what the application's bridge does with a batch.
    Batches b;
    auto record = b.callback();
    kswatch::Watcher w;
    w.watch(t.path());
    w.start([&](const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            struct stat st;
            if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
                index.removeFile(p);
            } else {
                index.reindexFile(p);
            }
        }
        record(paths);
    });
    ASSERT_TRUE(w.waitReady(kReadyMs));

    // Files made in the same instant as their folder, before any watch on it.
    ASSERT_EQ(kstest::sh("mkdir -p '" + t.at("new/deep") + "' && echo 1 > '" + t.at("new/deep/first.txt") +
                         "' && echo 2 > '" + t.at("new/second.txt") + "'"),
              0);
    // A new folder is reported only once its tree is watched.
    ASSERT_TRUE(b.waitFor(t.at("new")));
    t.write("new/deep/later.txt", "3");  // after the watch was added
    ASSERT_TRUE(b.waitFor(t.at("new/deep/later.txt")));
    w.stop();
    std::set<std::string> got;
    for (const auto& p : index.filesWhere([](const ksindex::FileEntry&) { return true; })) got.insert(p.second);
    EXPECT_EQ(got, (std::set<std::string>{"p/a.txt", "p/new/deep/first.txt", "p/new/deep/later.txt",
                                          "p/new/second.txt"}));
}

TEST(Watcher, FolderMovedInIsWatched) {
    TempDir t, outside;
    outside.write("pkg/sub/old.txt", "");
    kswatch::Watcher w;
    Batches b;
    startReady(w, b.callback(), t);
    ASSERT_EQ(::rename(outside.at("pkg").c_str(), t.at("pkg").c_str()), 0);
    ASSERT_TRUE(b.waitFor(t.at("pkg")));
    t.write("pkg/sub/later.txt", "");
    EXPECT_TRUE(b.waitFor(t.at("pkg/sub/later.txt")));
}

TEST(Watcher, FolderDeletedAndRenamed) {
    TempDir t, outside;
    t.write("d1/x.txt", "");
    t.write("d2/inner/y.txt", "");
    kswatch::Watcher w;
    Batches b;
    startReady(w, b.callback(), t);

    ASSERT_EQ(kstest::sh("rm -rf '" + t.at("d1") + "'"), 0);
    EXPECT_TRUE(b.waitFor(t.at("d1")));

    ASSERT_EQ(::rename(t.at("d2").c_str(), t.at("d3").c_str()), 0);
    EXPECT_TRUE(b.waitFor(t.at("d2")));
    EXPECT_TRUE(b.waitFor(t.at("d3")));
    drain(b, t);
    b.clear();
    t.write("d3/inner/z.txt", "");
    EXPECT_TRUE(b.waitFor(t.at("d3/inner/z.txt")));
    EXPECT_FALSE(b.seen(t.at("d2/inner/z.txt")));

    // Moved out of the root: nothing inside it is reported any more.
    ASSERT_EQ(::rename(t.at("d3").c_str(), outside.at("d3").c_str()), 0);
    EXPECT_TRUE(b.waitFor(t.at("d3")));
    outside.write("d3/inner/w.txt", "");
    t.write("control.txt", "");
    ASSERT_TRUE(b.waitFor(t.at("control.txt")));  // written after w.txt
    for (const std::string& p : b.all()) EXPECT_EQ(p.find("w.txt"), std::string::npos) << p;
}

// A root that goes away is reported, and once a folder is made again under
// its name (or, for a root missing at the start, made at all) it is watched
// and reported again. What happens in a folder moved aside is never
// reported under the root's name.
TEST(Watcher, ARootThatIsMadeAgainIsWatchedAgain) {
    struct Case {
        const char* how;
        const char* command;  // what takes the root away, with its path as $1; none: missing from the start
    };
    const Case cases[] = {
        {"moved away", "mv \"$1\" \"$1.old\""},
        {"deleted", "rm -rf \"$1\""},
        {"missing at the start", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir parent;
        const std::string root = parent.at("proj");
        if (c.command) parent.write("proj/sub/a.txt", "");
        kswatch::Watcher w;
        Batches b;
        w.watch(root);
        w.start(b.callback());
        ASSERT_TRUE(w.waitReady(kReadyMs));
        if (c.command) {
            ASSERT_EQ(kstest::sh(std::string("set -- '") + root + "'; " + c.command), 0);
            ASSERT_TRUE(b.waitFor(root));
            if (std::string(c.how) == "moved away") parent.write("proj.old/sub/aside.txt", "");
            b.clear();
        }

        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        EXPECT_TRUE(b.waitFor(root)) << "the new folder was never reported";
        parent.write("proj/new.txt", "");
        EXPECT_TRUE(b.waitFor(parent.at("proj/new.txt")));
        for (const std::string& p : b.all()) EXPECT_EQ(p.find("aside"), std::string::npos) << p;
        w.stop();
    }
}

// Folders watched one by one from another thread (as the index's crawl does
// before it lists them): only under the roots, and only while running.
TEST(Watcher, WatchFolderOnlyUnderTheRootsWhileRunning) {
    TempDir t, outside;
    t.mkdir("in");
    kswatch::Watcher w;
    EXPECT_FALSE(w.watchFolder(t.at("in")));  // not running
    Batches b;
    startReady(w, b.callback(), t);
    EXPECT_TRUE(w.watchFolder(t.at("in")));
    EXPECT_TRUE(w.watchFolder(t.path()));
    EXPECT_FALSE(w.watchFolder(outside.path()));
    EXPECT_FALSE(w.watchFolder(t.path() + "-sibling"));
    EXPECT_FALSE(w.watchFolder(t.at("missing")));
    outside.write("x.txt", "");
    t.write("in/y.txt", "");
    ASSERT_TRUE(b.waitFor(t.at("in/y.txt")));
    for (const std::string& p : b.all()) EXPECT_EQ(p.find(outside.path()), std::string::npos) << p;
    w.stop();
    EXPECT_FALSE(w.watchFolder(t.at("in")));
}

// When the kernel's queue overflows, the root itself is reported so that
// its receiver brings everything under it up to date.
TEST(Watcher, LostEventsReportTheRoot) {
    int queueMax = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueMax;
    if (queueMax > 200000) GTEST_SKIP() << "inotify queue too large to overflow in a test";

    TempDir t;
    std::string dir = t.mkdir("flood");
    Gate gate;
    Batches b;
    kswatch::Watcher w;
    w.watch(t.path());
    startReady(w, gate.holding(b.callback()), t);
    t.write("first.txt", "");
    ASSERT_TRUE(b.waitFor(t.at("first.txt")));
    for (int i = 0; i < queueMax + 2000; ++i) t.write("flood/f" + std::to_string(i), "");
    gate.release();
    EXPECT_TRUE(b.waitFor(t.path()));
    w.stop();
}

// A burst larger than one batch, already queued when the watcher reads it,
// is handed over in batches of at most 4096 paths, every path once.
TEST(Watcher, ABurstComesInBoundedBatches) {
    TempDir t;
    std::string dir = t.mkdir("burst");
    Gate gate;
    Batches b;
    kswatch::Watcher w;
    startReady(w, gate.holding(b.callback()), t);
    t.write("first.txt", "");
    ASSERT_TRUE(b.waitFor(t.at("first.txt")));
    const int files = 5000;  // two events each: within the kernel's default queue of 16384
    for (int i = 0; i < files; ++i) t.write("burst/f" + std::to_string(i), "");
    gate.release();
    const std::string last = t.at("burst/f" + std::to_string(files - 1));
    ASSERT_TRUE(b.waitFor(last));
    drain(b, t);
    w.stop();
    std::set<std::string> seen;
    std::lock_guard<std::mutex> g(b.m);
    for (const auto& batch : b.list) {
        EXPECT_LE(batch.size(), kswatch::kMaxBatch);
        seen.insert(batch.begin(), batch.end());
    }
    for (int i = 0; i < files; ++i) EXPECT_EQ(seen.count(t.at("burst/f" + std::to_string(i))), 1u) << i;
}

// The tree walk stops at 50000 watches; the root's .git folder is watched
// beyond that. The kernel's own list of the descriptor's watches is counted.
TEST(Watcher, TreeWalkStopsAt50000Watches) {
    int userMax = 0;
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> userMax;
    if (userMax < 150000) GTEST_SKIP() << "the kernel's watch limit is too low for this test";

    // In memory when the system offers it: 51000 folders on disk take
    // seconds to remove.
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    TempDir t;
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_EQ(kstest::sh("cd '" + t.path() + "' && mkdir .git && seq -f 'd%.0f' 0 50999 | xargs mkdir"), 0);
    kswatch::Watcher w;
    Batches b;
    startReady(w, b.callback(), t);
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(w.inotifyFd));
    std::size_t count = 0;
    for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0;
    // The walk's watches and the .git folder's, and one on each folder
    // above the root (which tells when the root leaves with one of them).
    const std::string root = ksutil::canonical(t.path());
    const auto above = static_cast<std::size_t>(std::count(root.begin(), root.end(), '/') - 1);
    EXPECT_EQ(count, kswatch::kMaxWatches + 1 + above);
    // Nor does a folder watched one by one go past it.
    std::set<std::string> watched;
    for (const auto& entry : w.watches) watched.insert(entry.second);
    std::string unwatched;
    for (int i = 0; i < 51000 && unwatched.empty(); ++i) {
        if (!watched.count(t.at("d" + std::to_string(i)))) unwatched = t.at("d" + std::to_string(i));
    }
    ASSERT_FALSE(unwatched.empty());
    EXPECT_FALSE(w.watchFolder(unwatched));
    EXPECT_EQ(w.watches.size(), kswatch::kMaxWatches + 1);
    w.stop();
}

TEST(Watcher, StartStopAndReset) {
    TempDir t;
    kswatch::Watcher w;
    w.stop();  // never started
    w.stop();
    Batches first, second;
    w.watch(t.path() + "/./");
    ASSERT_EQ(w.roots, std::vector<std::string>{t.path()});
    startReady(w, first.callback(), t, false);
    w.start(second.callback());  // running: keeps the first callback
    t.write("a.txt", "");
    ASSERT_TRUE(first.waitFor(t.at("a.txt")));
    EXPECT_TRUE(second.all().empty());
    w.stop();
    w.stop();
    EXPECT_FALSE(w.running.load());
    EXPECT_FALSE(w.waitReady(0));
    EXPECT_EQ(w.inotifyFd, -1);
    EXPECT_EQ(w.wakePipe[0], -1);
    EXPECT_TRUE(w.watches.empty());
    EXPECT_EQ(w.roots.size(), 1u);  // roots survive stop
    w.reset();
    EXPECT_TRUE(w.roots.empty());
}

TEST(Watcher, StopWithABatchPendingDropsIt) {
    TempDir t;
    kswatch::Watcher w;
    Batches b;
    startReady(w, b.callback(), t);
    t.write("pending.txt", "");
    auto t0 = std::chrono::steady_clock::now();
    w.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(w.thread.joinable());
    std::size_t after = b.all().size();
    // A second run with a receiver of its own, until it has reported a
    // sentinel: the first receiver hears nothing more, and the dropped batch
    // is not carried over.
    Batches later;
    startReady(w, later.callback(), t, false);
    drain(later, t);
    EXPECT_EQ(b.all().size(), after);  // nothing arrives once stop returned
    EXPECT_FALSE(later.seen(t.at("pending.txt")));
}

// A receiver that stops its own watcher must not hang it; the owner's next
// stop (or the destructor) joins the thread.
TEST(Watcher, CallbackThatStopsItsOwnWatcher) {
    TempDir t;
    Batches b;
    auto record = b.callback();
    auto w = std::make_unique<kswatch::Watcher>();
    kswatch::Watcher* self = w.get();
    w->watch(t.path());
    w->start([&, self](const std::vector<std::string>& paths) {
        record(paths);
        self->stop();
        self->reset();
    });
    ASSERT_TRUE(w->waitReady(kReadyMs));
    t.write("a.txt", "");
    ASSERT_TRUE(b.waitFor(t.at("a.txt")));
    // The receiver records the batch before it stops the watcher.
    ASSERT_TRUE(kstest::eventually([&] { return !w->running.load(); }));
    EXPECT_FALSE(w->running.load());
    EXPECT_FALSE(w->waitReady(0));
    w->start(b.callback());  // joins the ended thread, then starts again
    EXPECT_TRUE(w->running.load());
    EXPECT_TRUE(w->waitReady(kReadyMs));
    w.reset();  // the destructor stops it
}
