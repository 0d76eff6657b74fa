// The index follows the disk from the first moment, through the real server:
// files made in any folder while the first run crawls and right as it says
// "done" are all indexed and found by file-name search, however wide or deep
// the tree; a root moved away or deleted and made again is watched again,
// and what left with it leaves the index.
#include "app_fixture.h"
#include "eventually.h"
#include "reply.h"
#include "util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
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
