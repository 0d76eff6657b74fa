// The file index: skipped folders, the crawl, single-file updates, runs and
// their progress events, and file-name search, on real temporary trees.
#include "indexer.h"

#include "eventually.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using kstest::TempDir;

namespace {

// Progress events of runs, as the callback sees them.
struct Progress {
    struct Event {
        std::string phase;
        int done;
        int total;
        std::string stats;  // statsJson at the time of the call, for "done"
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Event> events;

    ksindex::ProgressCallback callback(ksindex::Index& index) {
        return [this, &index](const std::string& phase, int done, int total) {
            std::string stats = phase == "done" ? index.statsJson().dump() : "";
            std::lock_guard<std::mutex> g(m);
            events.push_back({phase, done, total, stats});
            cv.notify_all();
        };
    }
    // Waits (generously) until n events have arrived.
    bool waitFor(std::size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(kstest::kWaitMs), [&] { return events.size() >= n; });
    }
    std::vector<Event> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
};

std::set<std::string> indexedPaths(const ksindex::Index& index) {
    std::set<std::string> out;
    for (const auto& p : index.filesWhere([](const ksindex::FileEntry&) { return true; })) out.insert(p.second);
    return out;
}

// Runs one full index run over the roots and waits for its end.
void runOnce(ksindex::Index& index, Progress& progress) {
    std::size_t before = progress.snapshot().size();
    index.rescanAsync(progress.callback(index));
    ASSERT_TRUE(progress.waitFor(before + 2));
}

void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// A tree of empty files, folders x 1000 of them, built once per test
// program and removed at exit. The files are hard links of one empty file:
// the crawl sees as many regular files, while making and removing them costs
// no inode each.
class GeneratedTree {
public:
    explicit GeneratedTree(int folders) {
        std::string seed;
        for (int d = 0; d < folders; ++d) {
            std::string sub = dir_.mkdir("d" + std::to_string(d));
            for (int f = 0; f < 1000; ++f) {
                std::string name = sub + "/f" + std::to_string(f) + ".txt";
                if (!seed.empty() && ::link(seed.c_str(), name.c_str()) == 0) continue;
                touch(name);
                seed = name;  // the first file, or one past the file system's limit of links
            }
        }
    }
    ~GeneratedTree() {
        // Plain removal first: the fixture's own clean-up also walks the
        // tree to fix its modes, which is slow at this size.
        kstest::sh("rm -rf '" + dir_.path() + "'/d*");
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

const TempDir& generatedTree(int folders) {
    static std::mutex m;
    static std::map<int, std::unique_ptr<GeneratedTree>> trees;
    std::lock_guard<std::mutex> g(m);
    auto& tree = trees[folders];
    if (!tree) tree = std::make_unique<GeneratedTree>(folders);
    return tree->dir();
}

// 205000 files: more than one index holds.
const TempDir& bigTree() { return generatedTree(205); }
// 30000 files: a crawl that cannot end before the next statement runs.
const TempDir& mediumTree() { return generatedTree(30); }

}  // namespace

// ---------------------------------------------------------------------------
// Skipped folders

TEST(SkipDirs, TableHasTheTwentyOneNames) {
    EXPECT_EQ(std::size(ksindex::kSkipDirs), 21u);
    for (const char* name : ksindex::kSkipDirs) EXPECT_TRUE(ksindex::shouldSkipDir(name)) << name;
}

TEST(SkipDirs, ShouldSkipDir) {
    struct Row {
        const char* name;
        bool skip;
    };
    const Row rows[] = {
        {".git", true},          {".GIT", true},     {"node_modules", true}, {"Node_Modules", true},
        {"TARGET", true},        {"obj", true},      {"__pycache__", true},  {".cache", true},
        {"objects", false},      {".github", false}, {"git", false},         {"", false},
        {"node_modules2", false}, {".venvs", false}, {"src", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ksindex::shouldSkipDir(r.name), r.skip);
    }
}

TEST(SkipDirs, InSkippedDir) {
    struct Row {
        const char* path;
        bool inside;
    };
    const Row rows[] = {
        {"proj/src/node_modules/a.js", true},
        {"proj/a/target/", true},
        {"proj/.GIT/config", true},
        {"proj/x/Obj/y/z.c", true},
        {"proj/target", false},       // the last segment is not tested
        {"target/a.c", false},        // nor the root name
        {"node_modules/x/a.js", false},
        {"proj//a.c", false},         // an empty segment never matches
        {"proj", false},
        {"", false},
        {"proj/.github/workflows/ci.yml", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(ksindex::inSkippedDir(r.path), r.inside);
    }
}

// ---------------------------------------------------------------------------
// Crawl and paths

TEST(Crawl, SkipsFoldersAndLinksKeepsHiddenFiles) {
    TempDir t;
    t.write("a.txt", "hello");
    t.write(".env", "X=1");
    t.write(".github/workflows/ci.yml", "on: push");
    t.write("src/main.c", "int main;");
    t.write("node_modules/x.js", "");
    t.write("deep/Node_Modules/y.js", "");
    t.write("sub/.GIT/config", "");
    t.write("build/TARGET/out.o", "");
    t.write("target", "a file named like a skipped folder");
    ASSERT_EQ(::symlink(t.at("src").c_str(), t.at("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(t.at("a.txt").c_str(), t.at("filelink").c_str()), 0);
    ASSERT_EQ(::mkfifo(t.at("pipe").c_str(), 0644), 0);

    ksindex::Index index;
    index.setRoots({{"proj", t.path()}});
    Progress progress;
    runOnce(index, progress);

    std::set<std::string> want = {"proj/.env", "proj/.github/workflows/ci.yml", "proj/a.txt", "proj/src/main.c",
                                  "proj/target"};
    EXPECT_EQ(indexedPaths(index), want);

    auto found = index.searchFiles("a.txt", 10);
    ASSERT_EQ(found.size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(t.at("a.txt").c_str(), &st), 0);
    EXPECT_EQ(found[0].path, "proj/a.txt");
    EXPECT_EQ(found[0].absPath, t.at("a.txt"));
    EXPECT_EQ(found[0].name, "a.txt");
    EXPECT_EQ(found[0].root, "proj");
    EXPECT_EQ(found[0].size, 5u);
    EXPECT_EQ(found[0].modified, static_cast<std::int64_t>(st.st_mtime));

    // The public crawl gives the same records.
    std::vector<ksindex::FileEntry> records;
    index.collect({{"proj", t.path()}}, records, ksindex::kMaxFiles);
    std::set<std::string> crawled;
    for (const auto& e : records) {
        crawled.insert(e.path);
        EXPECT_EQ(e.absPath, t.path() + e.path.substr(4));
    }
    EXPECT_EQ(crawled, want);
}

TEST(Crawl, SeveralRootsAndAMissingOne) {
    TempDir a, b;
    a.write("one.txt", "");
    b.write("x/two.txt", "");
    ksindex::Index index;
    index.setRoots({{"a", a.path()}, {"gone", a.at("does-not-exist")}, {"b", b.path() + "/./"}});
    Progress progress;
    runOnce(index, progress);
    EXPECT_EQ(indexedPaths(index), (std::set<std::string>{"a/one.txt", "b/x/two.txt"}));
    std::string abs;
    ASSERT_TRUE(index.toAbsolute("b/x/two.txt", abs));
    EXPECT_EQ(abs, b.at("x/two.txt"));
}

TEST(Index, ToRelativeAndToAbsolute) {
    ksindex::Index index;
    index.setRoots({{"proj", "/home/u/proj/"}, {"other", "/srv/other"}});
    struct Row {
        const char* absolute;
        bool ok;
        const char* rel;
    };
    const Row rows[] = {
        {"/home/u/proj/a.c", true, "proj/a.c"},
        {"/home/u/proj/./src//x", true, "proj/src/x"},
        {"/home/u/proj/", true, "proj/"},
        {"/home/u/proj", true, "proj/"},
        {"/home/u/proj2/a", false, ""},
        {"/home/u/pro", false, ""},
        {"/srv/other/k/../l", true, "other/l"},
        {"/elsewhere", false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.absolute);
        std::string out = "untouched";
        EXPECT_EQ(index.toRelative(r.absolute, out), r.ok);
        EXPECT_EQ(out, r.ok ? r.rel : "untouched");
    }
    std::string abs;
    EXPECT_TRUE(index.toAbsolute("proj/src/a.c", abs));
    EXPECT_EQ(abs, "/home/u/proj/src/a.c");
    EXPECT_FALSE(index.toAbsolute("proj", abs));
    EXPECT_FALSE(index.toAbsolute("nope/a", abs));
    EXPECT_FALSE(index.toAbsolute("", abs));
}

TEST(Index, StatsJsonOfANewIndex) {
    ksindex::Index index;
    EXPECT_EQ(index.statsJson().dump(), R"({"files":0,"scanning":false,"seconds":0,"truncated":false})");
    EXPECT_TRUE(index.searchFiles("", 10).empty());
}

TEST(Index, SingleFileUpdates) {
    TempDir t;
    t.write("a.txt", "1");
    t.write("dir/b.txt", "2");
    t.write("dir/sub/c.txt", "3");
    t.write("keep/d.txt", "4");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});

    // Before any run: a root's own folder changes nothing.
    index.reindexFile(t.at("a.txt"));
    index.removeFile(t.path());
    EXPECT_EQ(indexedPaths(index), (std::set<std::string>{"p/a.txt"}));

    Progress progress;
    runOnce(index, progress);
    ASSERT_EQ(index.stats().files, 4);

    // A new file enters, a changed one is refreshed.
    t.write("new.txt", "new");
    index.reindexFile(t.at("new.txt"));
    t.write("a.txt", "longer now");
    index.reindexFile(t.at("a.txt"));
    EXPECT_EQ(index.stats().files, 5);
    auto hits = index.searchFiles("a.txt", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].size, 10u);

    // Ignored: missing, a folder, outside every root, inside a skipped folder.
    index.reindexFile(t.at("missing.txt"));
    index.reindexFile(t.at("dir"));
    index.reindexFile("/etc/hostname");
    t.write("node_modules/m.js", "");
    index.reindexFile(t.at("node_modules/m.js"));
    EXPECT_EQ(index.stats().files, 5);

    // A link to a file is indexed under its own path by a single update.
    ASSERT_EQ(::symlink(t.at("a.txt").c_str(), t.at("alias.txt").c_str()), 0);
    index.reindexFile(t.at("alias.txt"));
    hits = index.searchFiles("alias", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, "p/alias.txt");
    EXPECT_EQ(hits[0].absPath, t.at("alias.txt"));

    // One file; then a deleted folder with everything under it.
    index.removeFile(t.at("new.txt"));
    EXPECT_EQ(indexedPaths(index).count("p/new.txt"), 0u);
    ASSERT_EQ(kstest::sh("rm -rf '" + t.at("dir") + "'"), 0);
    index.removeFile(t.at("dir"));
    EXPECT_EQ(indexedPaths(index), (std::set<std::string>{"p/a.txt", "p/alias.txt", "p/keep/d.txt"}));
    EXPECT_EQ(index.stats().files, 3);
    // A path outside every root changes nothing.
    index.removeFile("/etc");
    EXPECT_EQ(index.stats().files, 3);
}

// A folder that appears under a root (made, or moved in from elsewhere)
// brings the files it already holds; a folder that goes away takes its own.
TEST(Index, FolderThatAppearsIsCrawledIn) {
    TempDir t, outside;
    t.write("a.txt", "");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    Progress progress;
    runOnce(index, progress);

    outside.write("pkg/one.c", "");
    outside.write("pkg/inner/two.c", "");
    outside.write("pkg/node_modules/skip.js", "");
    ASSERT_EQ(::rename(outside.at("pkg").c_str(), t.at("pkg").c_str()), 0);
    index.removeFile(t.at("pkg"));  // what the bridge does for a folder
    EXPECT_EQ(indexedPaths(index), (std::set<std::string>{"p/a.txt", "p/pkg/inner/two.c", "p/pkg/one.c"}));

    // Renamed within the root: the old name's files leave, the new name's come.
    ASSERT_EQ(::rename(t.at("pkg").c_str(), t.at("lib").c_str()), 0);
    index.removeFile(t.at("pkg"));
    index.removeFile(t.at("lib"));
    EXPECT_EQ(indexedPaths(index), (std::set<std::string>{"p/a.txt", "p/lib/inner/two.c", "p/lib/one.c"}));
    EXPECT_EQ(index.stats().files, 3);

    // A folder inside a skipped folder brings nothing.
    t.write("node_modules/dep/x.js", "");
    index.removeFile(t.at("node_modules/dep"));
    EXPECT_EQ(index.stats().files, 3);
}

TEST(Index, FilesWhereSortsBytewise) {
    TempDir t;
    for (const char* f : {"a.txt", "B.txt", "a/z.txt", "a.b/c.txt", "_x"}) t.write(f, "");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    Progress progress;
    runOnce(index, progress);
    auto all = index.filesWhere([](const ksindex::FileEntry&) { return true; });
    std::vector<std::string> order;
    for (const auto& p : all) {
        order.push_back(p.second);
        EXPECT_EQ(p.first, t.path() + p.second.substr(1));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"p/B.txt", "p/_x", "p/a.b/c.txt", "p/a.txt", "p/a/z.txt"}));
    auto some = index.filesWhere([](const ksindex::FileEntry& e) { return e.name == "c.txt" || e.name == "B.txt"; });
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].second, "p/B.txt");
    EXPECT_EQ(some[1].second, "p/a.b/c.txt");
}

// The entry store against a plain map under random adds, refreshes and
// removals (single and by folder), including a table grown and compacted.
TEST(EntryStore, MatchesAReferenceMapUnderChurn) {
    ksindex::EntryStore store;
    std::map<std::string, std::uint64_t> ref;
    std::map<std::string, std::string> names;
    std::mt19937 rng(7);
    const ksindex::Root root{"r", "/r"};
    auto pathOf = [&](unsigned n) {
        return "r/a-longer-folder-name-" + std::to_string(n % 37) + "/file-with-a-long-name-" + std::to_string(n) + ".txt";
    };
    auto expectSame = [&] {
        for (const auto& [key, size] : ref) {
            long at = store.find(key);
            ASSERT_GE(at, 0) << key;
            EXPECT_EQ(store.rec(static_cast<std::size_t>(at)).size, size);
            EXPECT_EQ(store.key(static_cast<std::size_t>(at)), key);
            EXPECT_EQ(store.name(static_cast<std::size_t>(at)), names[key]);
        }
    };
    for (int step = 0; step < 200000; ++step) {
        unsigned op = rng() % 10;
        unsigned n = rng() % 5000;
        std::string key = pathOf(n);
        if (op < 6) {
            // Some names are not the key's last segment (a single update
            // through a path with backslashes can give such a record).
            std::string name = n % 3 == 0 ? "other" + std::to_string(step) : key.substr(key.rfind('/') + 1);
            ASSERT_TRUE(store.put(key, name, root, step, 0, ksindex::kMaxFiles));
            ref[key] = static_cast<std::uint64_t>(step);
            names[key] = name;
        } else if (op < 9) {
            long at = store.find(key);
            ASSERT_EQ(at >= 0, ref.count(key) == 1) << key;
            if (at >= 0) store.erase(static_cast<std::size_t>(at));
            ref.erase(key);
        } else if (step % 50 == 0) {
            std::string folder = "r/a-longer-folder-name-" + std::to_string(n % 37);
            store.eraseUnder(folder);
            for (auto it = ref.begin(); it != ref.end();) {
                it = it->first.compare(0, folder.size() + 1, folder + "/") == 0 ? ref.erase(it) : std::next(it);
            }
        }
        ASSERT_EQ(store.size(), ref.size());
        if (step % 5000 == 0) expectSame();
    }
    expectSame();
    EXPECT_EQ(store.find("r/missing"), -1);
    // A store at its limit refuses new keys and still refreshes known ones.
    ASSERT_FALSE(ref.empty());
    EXPECT_FALSE(store.put("r/new", "new", root, 1, 1, store.size()));
    EXPECT_TRUE(store.put(ref.begin()->first, "renamed", root, 1, 1, store.size()));
}

// ---------------------------------------------------------------------------
// File-name search

TEST(FileSearch, Ranking) {
    TempDir t;
    for (const char* f : {"main.c", "domain.c", "main_window.cc", "src/main/x.txt", "main/xmain.h", "README.md", "readme.txt",
                          "\xC3\x84rger.txt", "src/utils/a.c", "src/utils/bb.c", "src/util.h", "zzz/qq.bin"}) {
        t.write(f, "");
    }
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    Progress progress;
    runOnce(index, progress);

    struct Row {
        const char* query;
        int limit;
        std::vector<std::string> names;  // in rank order
    };
    const std::vector<Row> rows = {
        // Scores: main.c -99994, xmain.h -99992 (its folder matches first),
        // domain.c -99990, main_window.cc -99986, then the path hit x.txt.
        {"main", 200, {"main.c", "xmain.h", "domain.c", "main_window.cc", "x.txt"}},
        {"MAIN", 200, {"main.c", "xmain.h", "domain.c", "main_window.cc", "x.txt"}},
        {"READ", 200, {"README.md", "readme.txt"}},
        {"\xC3\x84rger", 200, {"\xC3\x84rger.txt"}},
        {"\xC3\xA4rger", 200, {}},  // only ASCII letters fold
        {"src/ut", 200, {"util.h", "a.c", "bb.c"}},  // path hits: shorter paths first
        {"main", 2, {"main.c", "xmain.h"}},
        {"main", 0, {}},
        {"main", -3, {}},
        {"a-query-longer-than-every-name-and-every-path-in-this-tree", 200, {}},
        {"", 3, {"p/main.c", "p/domain.c", "p/README.md"}},  // shortest workspace paths first
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("query '") + r.query + "' limit " + std::to_string(r.limit));
        auto got = index.searchFiles(r.query, r.limit);
        std::vector<std::string> names;
        for (const auto& e : got) names.push_back(r.query[0] ? e.name : e.path);
        EXPECT_EQ(names, r.names);
    }
}

TEST(FileSearch, ContainsLower) {
    std::size_t pos = 99;
    EXPECT_TRUE(ksindex::containsLower("ReadMe", "", pos));
    EXPECT_EQ(pos, 0u);
    EXPECT_TRUE(ksindex::containsLower("xxReadMe", "readme", pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_TRUE(ksindex::containsLower("aAaAb", "aab", pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_FALSE(ksindex::containsLower("ab", "abc", pos));
    EXPECT_FALSE(ksindex::containsLower("README", "READ", pos));  // the needle must be lower case
}

// ---------------------------------------------------------------------------
// Runs and progress

TEST(Runs, ExactlyTwoEventsPerRun) {
    TempDir t;
    t.write("a/b.txt", "");
    t.write("c.txt", "");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    // The crawl waits until the flag has been looked at: on a busy machine
    // it could otherwise end before this thread runs again.
    std::atomic<bool> looked{false};
    index.setBeforeListing([&](const std::string&) {
        while (!looked) std::this_thread::yield();
    });
    Progress progress;
    index.rescanAsync(progress.callback(index));
    EXPECT_TRUE(index.scanning.load());  // set before rescanAsync returns
    looked = true;
    ASSERT_TRUE(progress.waitFor(2));
    index.waitForScan();
    auto ev = progress.snapshot();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].phase, "index");
    EXPECT_EQ(ev[0].done, 2);
    EXPECT_EQ(ev[0].total, 0);
    EXPECT_EQ(ev[1].phase, "done");
    EXPECT_EQ(ev[1].done, 2);
    EXPECT_EQ(ev[1].total, 2);
    EXPECT_NE(ev[1].stats.find(R"("files":2,"scanning":false,)"), std::string::npos) << ev[1].stats;
    EXPECT_NE(ev[1].stats.find(R"("truncated":false})"), std::string::npos) << ev[1].stats;
    EXPECT_GT(index.stats().seconds, 0.0);
    EXPECT_FALSE(index.scanning.load());
}

TEST(Runs, NoRoots) {
    ksindex::Index index;
    Progress progress;
    runOnce(index, progress);
    auto ev = progress.snapshot();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].phase, "index");
    EXPECT_EQ(ev[0].done, 0);
    EXPECT_EQ(ev[1].phase, "done");
    EXPECT_EQ(ev[1].done, 0);
    EXPECT_EQ(ev[1].total, 0);
    EXPECT_NE(ev[1].stats.find(R"({"files":0,"scanning":false,)"), std::string::npos) << ev[1].stats;
}

TEST(Runs, CapsAt200000Files) {
    const TempDir& big = bigTree();
    ksindex::Index index;
    index.setRoots({{"big", big.path()}});
    Progress progress;
    runOnce(index, progress);
    auto ev = progress.snapshot();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].done, ksindex::kMaxFiles);
    EXPECT_EQ(ev[0].total, 0);
    EXPECT_EQ(ev[1].done, ksindex::kMaxFiles);
    EXPECT_NE(ev[1].stats.find(R"("truncated":true)"), std::string::npos) << ev[1].stats;
    ksindex::Stats s = index.stats();
    EXPECT_EQ(s.files, ksindex::kMaxFiles);
    EXPECT_TRUE(s.truncated);

    // Full: a new file stays out, a known one is refreshed.
    TempDir extra;
    index.setRoots({{"big", big.path()}, {"extra", extra.path()}});
    extra.write("new.txt", "x");
    index.reindexFile(extra.at("new.txt"));
    EXPECT_EQ(index.stats().files, ksindex::kMaxFiles);
    EXPECT_TRUE(index.searchFiles("new.txt", 5).empty());
    auto known = index.searchFiles("", 1);
    ASSERT_EQ(known.size(), 1u);
    kstest::sh("printf 12345 > '" + known[0].absPath + "'");
    index.reindexFile(known[0].absPath);
    bool refreshed = false;
    for (const auto& e : index.searchFiles(known[0].name, 1000)) {
        if (e.path == known[0].path) refreshed = e.size == 5;
    }
    EXPECT_TRUE(refreshed);
    EXPECT_EQ(index.stats().files, ksindex::kMaxFiles);
    kstest::sh("truncate -s 0 '" + known[0].absPath + "'");

    std::vector<ksindex::FileEntry> records;
    index.collect({{"big", big.path()}}, records, ksindex::kMaxFiles);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(ksindex::kMaxFiles));
}

TEST(Runs, NewRunCancelsTheOneInProgress) {
    ksindex::Index index;
    index.setRoots({{"big", mediumTree().path()}});
    Progress progress;
    index.rescanAsync(progress.callback(index));
    index.rescanAsync(progress.callback(index));  // waits for the first run to stop
    ASSERT_TRUE(progress.waitFor(4));
    index.waitForScan();
    auto ev = progress.snapshot();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].phase, "index");
    EXPECT_LT(ev[0].done, 30000);  // cut short
    EXPECT_EQ(ev[1].phase, "done");
    EXPECT_EQ(ev[1].done, 0);  // the unchanged count
    EXPECT_EQ(ev[2].phase, "index");
    EXPECT_EQ(ev[3].phase, "done");
    EXPECT_EQ(ev[3].done, 30000);
}

TEST(Runs, ShutdownDuringARunKeepsThePreviousEntries) {
    TempDir small;
    small.write("a.txt", "");
    small.write("b/c.txt", "");
    ksindex::Index index;
    index.setRoots({{"s", small.path()}});
    Progress progress;
    runOnce(index, progress);
    ASSERT_EQ(index.stats().files, 2);

    index.setRoots({{"big", mediumTree().path()}});
    index.rescanAsync(progress.callback(index));
    index.cancel = true;
    index.waitForScan();
    auto ev = progress.snapshot();
    ASSERT_EQ(ev.size(), 4u);  // both events arrive before the join returns
    EXPECT_EQ(ev[3].phase, "done");
    EXPECT_EQ(ev[3].done, 2);
    EXPECT_EQ(indexedPaths(index), (std::set<std::string>{"s/a.txt", "s/b/c.txt"}));
    EXPECT_FALSE(index.scanning.load());
}

TEST(Runs, DestroyingTheIndexEndsItsRun) {
    Progress progress;
    {
        ksindex::Index index;
        index.setRoots({{"big", mediumTree().path()}});
        index.rescanAsync(progress.callback(index));
    }
    EXPECT_EQ(progress.snapshot().size(), 2u);
}

// Updates that arrive after the crawl passed their folder but before the
// swap are applied again on the new entries.
TEST(Runs, UpdatesDuringACrawlSurviveTheSwap) {
    TempDir t;
    t.write("old.txt", "");
    t.write("gone.txt", "");
    t.write("again.txt", "");
    t.write("dir/x.txt", "");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    Progress progress;
    auto record = progress.callback(index);
    index.rescanAsync([&](const std::string& phase, int done, int total) {
        if (phase == "index") {
            // The crawl has ended; its records are not in place yet.
            t.write("saved.txt", "");
            index.reindexFile(t.at("saved.txt"));
            ::unlink(t.at("gone.txt").c_str());
            index.removeFile(t.at("gone.txt"));
            t.write("dir/y.txt", "");
            index.removeFile(t.at("dir"));
            // Deleted, then made again: its own update may land after the
            // swap, before the deletion is applied again.
            ::unlink(t.at("again.txt").c_str());
            index.removeFile(t.at("again.txt"));
            t.write("again.txt", "back");
        }
        record(phase, done, total);
    });
    ASSERT_TRUE(progress.waitFor(2));
    index.waitForScan();
    EXPECT_EQ(indexedPaths(index),
              (std::set<std::string>{"p/again.txt", "p/dir/x.txt", "p/dir/y.txt", "p/old.txt", "p/saved.txt"}));
    auto ev = progress.snapshot();
    EXPECT_EQ(ev[1].done, 5);
}

// A root's own folder reported as changed (events were lost, or the root
// moved) starts a full run once the index has run.
TEST(Runs, RootFolderChangeStartsAFullRun) {
    TempDir t;
    t.write("a.txt", "");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    Progress progress;
    runOnce(index, progress);
    t.write("unreported/b.txt", "");
    index.removeFile(t.path());
    ASSERT_TRUE(progress.waitFor(4));
    index.waitForScan();
    EXPECT_EQ(indexedPaths(index), (std::set<std::string>{"p/a.txt", "p/unreported/b.txt"}));
}

// Once the owner has asked the index to stop for good, a root's own folder
// reported by a watcher that still runs starts no new run.
TEST(Runs, NoRunStartsAfterShutdownBegan) {
    TempDir t;
    t.write("a.txt", "");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    Progress progress;
    runOnce(index, progress);
    index.cancel = true;
    index.waitForScan();
    index.removeFile(t.path());
    EXPECT_FALSE(index.scanning.load());
    index.waitForScan();
    EXPECT_EQ(progress.snapshot().size(), 2u);
}

// ---------------------------------------------------------------------------
// The text search's list kept with the index

namespace {

std::vector<std::string> listPaths(const ksindex::SearchList& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list.path(i));
    return out;
}

}  // namespace

TEST(IndexSearchList, SortedFilteredAndKeptUntilTheFilesChange) {
    TempDir t;
    for (const char* f : {"b.txt", "A.txt", "sub/c.txt", "backups/old.txt", "Backups/kept.txt", "x/backups"})
        t.write(f, "12345");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    Progress progress;
    runOnce(index, progress);

    auto first = index.searchList();
    ASSERT_TRUE(first);
    // "/backups/" is left out in lower case only; a file named backups stays.
    EXPECT_EQ(listPaths(*first),
              (std::vector<std::string>{"p/A.txt", "p/Backups/kept.txt", "p/b.txt", "p/sub/c.txt", "p/x/backups"}));
    std::string abs;
    first->absPathInto(3, abs);
    EXPECT_EQ(abs, t.at("sub/c.txt"));
    EXPECT_EQ(first->name(3), "c.txt");
    EXPECT_EQ(first->fileSize(3), 5u);
    // Nothing changed: the same list, not a new one.
    EXPECT_EQ(index.searchList(), first);

    // A new file and a removed one show at once; the old list stays whole
    // for whoever still holds it.
    t.write("sub/new.txt", "x");
    index.reindexFile(t.at("sub/new.txt"));
    ::unlink(t.at("b.txt").c_str());
    index.removeFile(t.at("b.txt"));
    auto second = index.searchList();
    EXPECT_EQ(listPaths(*second),
              (std::vector<std::string>{"p/A.txt", "p/Backups/kept.txt", "p/sub/c.txt", "p/sub/new.txt", "p/x/backups"}));
    EXPECT_EQ(first->size(), 5u);

    // A refresh that keeps the size changes nothing; a new size is taken up
    // in the background while searches go on with the list they have.
    index.reindexFile(t.at("sub/c.txt"));
    EXPECT_EQ(index.searchList(), second);
    t.write("sub/c.txt", "1234567890");
    index.reindexFile(t.at("sub/c.txt"));
    EXPECT_TRUE(kstest::eventually([&] { return index.searchList()->fileSize(2) == 10; }));

    // A folder deleted with its files.
    for (const char* f : {"sub/c.txt", "sub/new.txt"}) ::unlink(t.at(f).c_str());
    ::rmdir(t.at("sub").c_str());
    index.removeFile(t.at("sub"));
    EXPECT_EQ(listPaths(*index.searchList()), (std::vector<std::string>{"p/A.txt", "p/Backups/kept.txt", "p/x/backups"}));

    // A new run publishes a list of what it found.
    t.write("later.txt", "");
    runOnce(index, progress);
    EXPECT_EQ(listPaths(*index.searchList()),
              (std::vector<std::string>{"p/A.txt", "p/Backups/kept.txt", "p/later.txt", "p/x/backups"}));
}

TEST(IndexSearchList, BurstOfUpdatesWhileSearchesReadTheList) {
    TempDir t;
    for (int i = 0; i < 50; ++i) t.write("f" + std::to_string(i) + ".txt", "x");
    ksindex::Index index;
    index.setRoots({{"p", t.path()}});
    Progress progress;
    runOnce(index, progress);
    // Readers take lists while a writer adds and removes files; every list
    // they get is sorted and whole, and the last one holds every change.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                auto list = index.searchList();
                for (std::size_t i = 1; i < list->size(); ++i)
                    if (!(list->path(i - 1) < list->path(i))) ++bad;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        const std::string name = "g" + std::to_string(i) + ".txt";
        t.write(name, "y");
        index.reindexFile(t.at(name));
        if (i < 25) index.removeFile(t.at("f" + std::to_string(i) + ".txt"));
    }
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
    auto list = index.searchList();
    EXPECT_EQ(list->size(), 50u + 200u - 25u);
    EXPECT_EQ(listPaths(*list).size(), indexedPaths(index).size());
}
