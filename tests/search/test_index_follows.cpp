// The index follows the disk from the first moment, through the real server:
// files made in any folder while the first run crawls and right as it says
// "done" are all indexed and found by file-name search, however wide or deep
// the tree; a root moved away or deleted and made again is watched again,
// and what left with it leaves the index, also when a folder above the root
// moved or the root moved into another root.
#include "app_fixture.h"
#include "eventually.h"
#include "indexer.h"
#include "reply.h"
#include "util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kstest::AppFixture;
using kstest::settingsWithRoot;
using kstest::TempDir;

namespace {

ksjson::Json parse(const std::string& text) { return kstest::parseJson(text); }

void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// Workspace paths that file-name search gives for a query.
std::vector<std::string> found(AppFixture& fx, const std::string& query) {
    std::vector<std::string> out;
    const ksjson::Json reply = parse(fx.get("/api/search/files?q=" + query).body);
    for (const auto& r : reply["results"].asArray()) out.push_back(r["path"].asString());
    return out;
}

bool finds(AppFixture& fx, const std::string& query, const std::string& path) {
    for (const std::string& p : found(fx, query))
        if (p == path) return true;
    return false;
}

// A temporary folder in memory when the system offers one: thousands of
// folders on a disk with discard take many seconds to remove.
std::unique_ptr<TempDir> memoryTempDir() {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    std::unique_ptr<TempDir> dir(new TempDir);
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    return dir;
}

double indexedFiles(AppFixture& fx) { return parse(fx.get("/api/state").body)["index"]["files"].number; }

// Waits for the "done" event of an index run.
bool waitDone(kstest::WsClient& ws) {
    for (int i = 0; i < 4; ++i) {
        std::string e = AppFixture::waitForEvent(ws, "index.progress");
        if (e.empty()) return false;
        if (e.find("\"phase\":\"done\"") != std::string::npos) return true;
    }
    return false;
}

// Waits until the index holds exactly `files` entries; a run over a large
// tree under the sanitizer and a loaded machine may take long.
bool settlesAt(AppFixture& fx, double files) {
    return kstest::eventually([&] { return indexedFiles(fx) == files; });
}

}  // namespace

// A wide tree added as a root: one file is made in every folder while the
// first run crawls, and another in every folder the moment it says "done".
// Every one of them is indexed in the end.
TEST(IndexFollowsDisk, FilesMadeInAWideTreeDuringAndRightAfterTheFirstRun) {
    const int groups = 40, perGroup = 100;
    const std::unique_ptr<TempDir> dir = memoryTempDir();
    const TempDir& tree = *dir;
    std::vector<std::string> folders;
    for (int g = 0; g < groups; ++g) {
        for (int d = 0; d < perGroup; ++d) {
            const std::string rel = "g" + std::to_string(g) + "/d" + std::to_string(d);
            folders.push_back(tree.mkdir(rel));
            touch(folders.back() + "/was.txt");
        }
    }
    const double before = static_cast<double>(folders.size());

    AppFixture fx;
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    ASSERT_EQ(fx.post("/api/workspace/add", "{\"path\":\"" + tree.path() + "\"}").status, 200);
    std::atomic<bool> stop{false};
    std::thread early([&] {
        for (std::size_t i = 0; i < folders.size() && !stop; ++i) touch(folders[i] + "/early.txt");
    });
    const bool done = waitDone(ws);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) touch(*it + "/late.txt");
    early.join();
    ASSERT_TRUE(done) << "the first run never ended";

    const std::string name = ksutil::baseName(tree.path());
    EXPECT_TRUE(settlesAt(fx, 3 * before)) << "indexed " << indexedFiles(fx) << " of " << 3 * before;
    for (int g : {0, groups / 2, groups - 1}) {
        for (int d : {0, perGroup - 1}) {
            const std::string rel = name + "/g" + std::to_string(g) + "/d" + std::to_string(d);
            EXPECT_TRUE(finds(fx, rel + "/late", rel + "/late.txt")) << rel;
            EXPECT_TRUE(finds(fx, rel + "/early", rel + "/early.txt")) << rel;
        }
    }
}

// A chain of nested folders, with the root given at start: a file made in
// each folder of the chain right after "done" is indexed, the deepest too.
TEST(IndexFollowsDisk, FilesMadeInADeepChainRightAfterTheFirstRun) {
    const int depth = 1000;
    const std::unique_ptr<TempDir> dir = memoryTempDir();
    const TempDir& tree = *dir;
    std::string rel = "d";
    for (int i = 1; i < depth; ++i) rel += "/d";
    const std::string deepest = tree.mkdir(rel);
    touch(deepest + "/bottom.txt");

    AppFixture fx(settingsWithRoot("p", tree.path()));
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    // As the program starts: the watcher, then the first run.
    fx.app().watchRoots();
    fx.app().startIndex();
    ASSERT_TRUE(waitDone(ws));
    std::vector<std::string> made;
    for (std::string dir = deepest; dir.size() > tree.path().size(); dir = dir.substr(0, dir.rfind('/'))) {
        const std::string file = dir + "/at" + std::to_string(made.size()) + ".txt";
        touch(file);
        made.push_back(file);
    }
    ASSERT_EQ(made.size(), static_cast<std::size_t>(depth));
    EXPECT_TRUE(settlesAt(fx, depth + 1.0)) << "indexed " << indexedFiles(fx) << " of " << depth + 1;
    EXPECT_TRUE(finds(fx, "at0.txt", "p/" + rel + "/at0.txt"));
}

// A root that goes away (moved aside or deleted) and is made again: the
// index drops what was in it, and files made in the new folder are indexed,
// those made at once and those made later in a new subfolder alike.
TEST(IndexFollowsDisk, ARootMadeAgainIsWatchedAgain) {
    struct Case {
        const char* how;
        const char* command;  // run with the root's path as $1
    };
    const Case cases[] = {
        {"moved away", "mv \"$1\" \"$1.old\""},
        {"deleted", "rm -rf \"$1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir parent;
        const std::string root = parent.mkdir("proj");
        touch(parent.mkdir("proj/sub") + "/old.txt");
        touch(root + "/old-top.txt");

        AppFixture fx(settingsWithRoot("p", root));
        kstest::WsClient ws;
        ASSERT_TRUE(fx.connectWs(ws));
        fx.app().watchRoots();
        fx.app().startIndex();
        ASSERT_TRUE(waitDone(ws));
        ASSERT_TRUE(finds(fx, "old.txt", "p/sub/old.txt"));

        ASSERT_EQ(kstest::sh(std::string("set -- '") + root + "'; " + c.command), 0);
        EXPECT_TRUE(settlesAt(fx, 0)) << "the old files stayed in the index";

        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        touch(root + "/first.txt");
        EXPECT_TRUE(kstest::eventually([&] { return finds(fx, "first.txt", "p/first.txt"); }));

        // Once the new folder is watched, a later subfolder and its file
        // arrive by themselves.
        touch(parent.mkdir("proj/later") + "/second.txt");
        EXPECT_TRUE(kstest::eventually([&] { return finds(fx, "second.txt", "p/later/second.txt"); }));
        EXPECT_TRUE(found(fx, "old").empty());
        EXPECT_EQ(indexedFiles(fx), 2);
    }
}

namespace {

// Workspace paths of the regular files under each root, as a walk of the
// disk finds them now (skipped folders and links left out).
std::set<std::string> onDisk(const std::vector<std::pair<std::string, std::string>>& roots) {
    std::set<std::string> out;
    for (const auto& [name, path] : roots) {
        std::vector<std::pair<std::string, std::string>> stack{{path, name}};
        while (!stack.empty()) {
            const auto [dir, rel] = stack.back();
            stack.pop_back();
            DIR* d = ::opendir(dir.c_str());
            if (!d) continue;
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                struct stat st;
                if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode) && !ksindex::shouldSkipDir(n)) stack.push_back({dir + "/" + n, rel + "/" + n});
                if (S_ISREG(st.st_mode)) out.insert(rel + "/" + n);
            }
            ::closedir(d);
        }
    }
    return out;
}

// Every entry of the index, through file-name search (the fixtures stay far
// below its 200 answers) and the count the state reports.
std::set<std::string> indexed(AppFixture& fx) {
    const std::vector<std::string> all = found(fx, "");
    std::set<std::string> out(all.begin(), all.end());
    if (indexedFiles(fx) != static_cast<double>(all.size())) out.insert("(count differs)");
    return out;
}

std::string listed(const std::set<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) out += p + "\n";
    return out;
}

}  // namespace

// A root leaves without an event of its own: a folder above it is moved
// away, or the root is moved into another root (where it is watched again
// under its new name). Once things are quiet the index equals the disk:
// nothing stays under the root's name, the moved-in files are there, and
// once the root's folder is made again its files come in, those made with
// it and those made later.
TEST(IndexFollowsDisk, ARootThatLeavesWithoutAnEventOfItsOwn) {
    struct Case {
        const char* how;
        const char* command;  // run in the temporary folder
        bool upIsRoot;        // the folder above the root's parent is a root as well
    };
    const Case cases[] = {
        {"its parent moved away", "mv up/parent up/parent.away", false},
        {"a folder two levels up moved away", "mv up up.away", false},
        {"moved into another root", "mv up/parent/root other/moved_in", false},
        {"its parent moved within an enclosing root", "mv up/parent up/parent.away", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir top;
        const std::string root = top.at("up/parent/root");
        top.write("up/parent/root/top.txt", "");
        top.write("up/parent/root/sub/deep/old.txt", "");
        top.write("up/parent/root/sub/other.txt", "");
        top.write("up/parent/beside.txt", "");
        top.write("other/own.txt", "");
        std::vector<std::pair<std::string, std::string>> roots = {{"p", root}, {"o", top.at("other")}};
        if (c.upIsRoot) roots.push_back({"u", top.at("up")});
        ksjson::Json list = ksjson::Json::array();
        for (const auto& [name, path] : roots) {
            ksjson::Json r = ksjson::Json::object();
            r.set("name", name);
            r.set("path", path);
            list.push(r);
        }
        ksjson::Json settings = ksjson::Json::object();
        settings.set("roots", list);

        AppFixture fx(settings.dump());
        kstest::WsClient ws;
        ASSERT_TRUE(fx.connectWs(ws));
        fx.app().watchRoots();
        fx.app().startIndex();
        ASSERT_TRUE(waitDone(ws));
        ASSERT_EQ(indexed(fx), onDisk(roots));
        ASSERT_EQ(indexed(fx).size(), c.upIsRoot ? 8u : 4u);

        ASSERT_EQ(kstest::sh("cd '" + top.path() + "' && " + c.command), 0);
        EXPECT_TRUE(kstest::eventually([&] { return indexed(fx) == onDisk(roots); }))
            << "index:\n" << listed(indexed(fx)) << "disk:\n" << listed(onDisk(roots));

        // The root's folder made again, with files.
        top.write("up/parent/root/again.txt", "");
        top.write("up/parent/root/new/inside.txt", "");
        EXPECT_TRUE(kstest::eventually([&] { return indexed(fx) == onDisk(roots); }))
            << "index:\n" << listed(indexed(fx)) << "disk:\n" << listed(onDisk(roots));
        // Once it is watched again, a later folder and its file come by themselves.
        EXPECT_TRUE(kstest::eventually([&] { return finds(fx, "again.txt", "p/again.txt"); }));
        top.write("up/parent/root/later/last.txt", "");
        EXPECT_TRUE(kstest::eventually([&] { return finds(fx, "last.txt", "p/later/last.txt"); }));
        // (With nested roots a single file's update names the file by the
        // first root that holds it; the enclosing root's name for it waits
        // for the next run.)
        if (!c.upIsRoot) {
            EXPECT_EQ(indexed(fx), onDisk(roots)) << "index:\n" << listed(indexed(fx)) << "disk:\n"
                                                  << listed(onDisk(roots));
        }
    }
}

// A root reached through a symbolic link (its parent, or the root itself)
// that is then pointed elsewhere: the index follows the link to the new
// folder, without a manual run, and that folder is watched from then on.
TEST(IndexFollowsDisk, ARootFollowsALinkOnItsWayWhenTheLinkIsRepointed) {
    struct Case {
        const char* how;
        const char* link;     // made at the start, pointing at its first target
        const char* first;
        const char* root;     // the root's path below the temporary folder
        const char* command;  // re-points the link, run in the temporary folder
    };
    const Case cases[] = {
        {"a new link renamed over its parent", "link", "A", "link/root", "ln -s B link.new && mv -T link.new link"},
        {"its parent link removed and made again", "link", "A", "link/root", "rm link && ln -s B link"},
        {"the root itself a link renamed over", "rootlink", "A/root", "rootlink",
         "ln -s B/root rootlink.new && mv -T rootlink.new rootlink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir top;
        top.write("A/root/first.txt", "");
        top.write("A/root/sub/first-deep.txt", "");
        top.write("B/root/second.txt", "");
        top.write("B/root/sub/second-deep.txt", "");
        top.write("B/root/more/third.txt", "");
        ASSERT_EQ(::symlink(c.first, top.at(c.link).c_str()), 0);
        const std::vector<std::pair<std::string, std::string>> roots = {{"p", top.at(c.root)}};
        AppFixture fx(settingsWithRoot("p", top.at(c.root)));
        kstest::WsClient ws;
        ASSERT_TRUE(fx.connectWs(ws));
        fx.app().watchRoots();
        fx.app().startIndex();
        ASSERT_TRUE(waitDone(ws));
        ASSERT_EQ(indexed(fx), (std::set<std::string>{"p/first.txt", "p/sub/first-deep.txt"}));

        ASSERT_EQ(kstest::sh("cd '" + top.path() + "' && " + c.command), 0);
        const std::set<std::string> second = {"p/second.txt", "p/sub/second-deep.txt", "p/more/third.txt"};
        ASSERT_EQ(onDisk(roots), second);
        EXPECT_TRUE(kstest::eventually([&] { return indexed(fx) == second; }))
            << "index:\n" << listed(indexed(fx));
        // The new folder is watched: a folder made there later comes by itself.
        top.write("B/root/later/last.txt", "");
        EXPECT_TRUE(kstest::eventually([&] { return finds(fx, "last.txt", "p/later/last.txt"); }));
        // The old one no longer is.
        top.write("A/root/stale.txt", "");
        top.write("B/root/fresh.txt", "");
        EXPECT_TRUE(kstest::eventually([&] { return finds(fx, "fresh.txt", "p/fresh.txt"); }));
        EXPECT_FALSE(finds(fx, "stale.txt", "p/stale.txt"));
    }
}
