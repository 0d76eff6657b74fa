// The index routes and events through the real server: /api/reindex with its
// two "index.progress" events, /api/search/files, changes on disk that reach
// the index through the watcher, and the leftovers of killed saves that the
// crawl removes.
#include "app_fixture.h"
#include "eventually.h"
#include "reply.h"
#include "util.h"

#include <gtest/gtest.h>

#include "process_tree.h"

#include <chrono>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using kstest::AppFixture;
using kstest::settingsWithRoot;
using kstest::TempDir;

namespace {

ksjson::Json parse(const std::string& text) { return kstest::parseJson(text); }

std::vector<std::string> resultPaths(const ksjson::Json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["results"].asArray()) out.push_back(r["path"].asString());
    return out;
}

}  // namespace

TEST(IndexRoutes, ReindexSendsTwoEventsThenSearchFindsFiles) {
    TempDir tree;
    for (const char* f : {"main.c", "domain.c", "main_window.cc", "src/main/x.txt", "node_modules/main.js"}) {
        tree.write(f, "");
    }
    AppFixture fx(settingsWithRoot("p", tree.path()));
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));

    auto reply = fx.post("/api/reindex", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");

    std::string first = AppFixture::waitForEvent(ws, "index.progress");
    std::string second = AppFixture::waitForEvent(ws, "index.progress");
    EXPECT_EQ(first, R"({"done":4,"phase":"index","total":0,"type":"index.progress"})");
    ksjson::Json done = parse(second);
    EXPECT_EQ(done["phase"].asString(), "done");
    EXPECT_EQ(done["done"].number, 4);
    EXPECT_EQ(done["total"].number, 4);
    EXPECT_EQ(done["stats"]["files"].number, 4);
    EXPECT_FALSE(done["stats"]["scanning"].boolean);
    EXPECT_FALSE(done["stats"]["truncated"].boolean);
    EXPECT_EQ(AppFixture::waitForEvent(ws, "index.progress", kstest::kQuietMs), "");  // two events, no more

    reply = fx.get("/api/search/files?q=MAIN");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"ok":true,"results":[{"name":"main.c","path":"p/main.c"},{"name":"domain.c","path":"p/domain.c"},)"
              R"({"name":"main_window.cc","path":"p/main_window.cc"},{"name":"x.txt","path":"p/src/main/x.txt"}]})");

    reply = fx.get("/api/search/files?q=src%2Fma");
    EXPECT_EQ(resultPaths(parse(reply.body)), std::vector<std::string>{"p/src/main/x.txt"});
    reply = fx.get("/api/search/files?q=nothing-like-this");
    EXPECT_EQ(reply.body, R"({"ok":true,"results":[]})");
}

TEST(IndexRoutes, ReindexWithoutRoots) {
    AppFixture fx;
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    auto reply = fx.request("PUT", "/api/reindex");  // any method
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(AppFixture::waitForEvent(ws, "index.progress"),
              R"({"done":0,"phase":"index","total":0,"type":"index.progress"})");
    ksjson::Json done = parse(AppFixture::waitForEvent(ws, "index.progress"));
    EXPECT_EQ(done["phase"].asString(), "done");
    EXPECT_EQ(done["done"].number, 0);
    EXPECT_EQ(done["total"].number, 0);
    EXPECT_EQ(done["stats"]["files"].number, 0);
    EXPECT_TRUE(done["stats"]["seconds"].isNumber());
    EXPECT_FALSE(done["stats"]["scanning"].boolean);
    EXPECT_FALSE(done["stats"]["truncated"].boolean);
    EXPECT_EQ(fx.get("/api/search/files").body, R"({"ok":true,"results":[]})");
}

TEST(IndexRoutes, AtMost200ResultsAndTheTokenIsRequired) {
    TempDir tree;
    for (int i = 0; i < 250; ++i) tree.write("f" + std::to_string(i) + ".txt", "");
    AppFixture fx(settingsWithRoot("p", tree.path()));
    fx.app().startIndex();
    fx.app().index.waitForScan();

    auto all = parse(fx.get("/api/search/files").body);
    EXPECT_EQ(all["results"].size(), 200u);
    EXPECT_EQ(parse(fx.get("/api/search/files?q=.txt").body)["results"].size(), 200u);
    EXPECT_EQ(parse(fx.get("/api/search/files?q=f24").body)["results"].size(), 11u);  // f24, f240..f249

    auto refused = kstest::httpGet(fx.port(), "/api/search/files?q=f");
    EXPECT_EQ(refused.status, 401);
    refused = kstest::httpGet(fx.port(), "/api/reindex");
    EXPECT_EQ(refused.status, 401);
}

// Through the watcher and the application's bridge: a folder that appears
// with files already in it, and one that goes away.
TEST(IndexRoutes, ChangesOnDiskReachTheIndex) {
    TempDir tree, outside;
    tree.write("old/a.txt", "");
    AppFixture fx(settingsWithRoot("p", tree.path()));
    fx.app().startIndex();
    fx.app().index.waitForScan();
    fx.app().watchRoots();
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    ASSERT_TRUE(fx.app().watcher.waitReady(10000));

    outside.write("pkg/lib/one.c", "");
    outside.write("pkg/two.c", "");
    ASSERT_EQ(::rename(outside.at("pkg").c_str(), tree.at("pkg").c_str()), 0);
    ASSERT_EQ(kstest::sh("rm -rf '" + tree.at("old") + "'"), 0);

    std::vector<std::string> paths;
    kstest::eventually([&] {
        paths = resultPaths(parse(fx.get("/api/search/files").body));
        return paths == std::vector<std::string>{"p/pkg/two.c", "p/pkg/lib/one.c"};
    });
    EXPECT_EQ(paths, (std::vector<std::string>{"p/pkg/two.c", "p/pkg/lib/one.c"}));
    bool listed = false;
    for (int i = 0; i < 5 && !listed; ++i) {
        listed = AppFixture::waitForEvent(ws, "fs.changed").find("\"p/pkg\"") != std::string::npos;
    }
    EXPECT_TRUE(listed);
}

namespace {

// Another process that runs for the whole test: a save it is writing may
// still be in progress.
struct LiveProcess {
    pid_t pid = -1;
    LiveProcess() {
        char sleepName[] = "sleep";
        char seconds[] = "300";
        char* argv[] = {sleepName, seconds, nullptr};
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~LiveProcess() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

// A save killed mid-way leaves its temporary file beside the target; the
// first crawl of the root removes it even in a folder where nothing is saved
// again. A file whose writer still runs (this process or another), a name
// that is not quite ours, and a link by such a name are left alone.
TEST(IndexRoutes, TheFirstCrawlRemovesTemporariesOfKilledSaves) {
    LiveProcess writer;
    ASSERT_GT(writer.pid, 0);
    const long dead = kstest::deadPid();
    TempDir tree, outside;
    const std::string target = outside.write("target.txt", "not ours\n");
    tree.write("sub/deeper/keep.txt", "kept\n");
    const std::vector<std::string> stale = {
        ".top.txt" + ksutil::saveTempSuffix(dead, 1, 0x18ab),
        "sub/deeper/.keep.txt" + ksutil::saveTempSuffix(dead, 2, 0),
    };
    std::string upper = "sub/deeper/.keep.txt" + ksutil::saveTempSuffix(dead, 5, 0xab);
    upper.replace(upper.size() - 2, 2, "AB");  // upper-case hex: not a save's name
    const std::vector<std::string> kept = {
        "sub/deeper/.keep.txt" + ksutil::saveTempSuffix(writer.pid, 3, 0xff),
        "sub/deeper/.keep.txt" + ksutil::saveTempSuffix(::getpid(), 4, 0xab),
        upper,
        "sub/deeper/keep.txt",
    };
    for (const std::string& f : stale) tree.write(f, "half a save\n");
    for (const std::string& f : kept) tree.write(f, "x\n");
    const std::string link = "sub/.link" + ksutil::saveTempSuffix(dead, 6, 1);
    ASSERT_EQ(::symlink(target.c_str(), tree.at(link).c_str()), 0);

    AppFixture fx(settingsWithRoot("p", tree.path()));
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    ASSERT_EQ(fx.post("/api/reindex", "").status, 200);
    std::string event;
    for (int i = 0; i < 2 && event.find("\"phase\":\"done\"") == std::string::npos; ++i)
        event = AppFixture::waitForEvent(ws, "index.progress");
    ASSERT_NE(event.find("\"phase\":\"done\""), std::string::npos) << event;

    for (const std::string& f : stale) EXPECT_FALSE(tree.exists(f)) << f;
    for (const std::string& f : kept) EXPECT_TRUE(tree.exists(f)) << f;
    EXPECT_TRUE(tree.exists(link));
    EXPECT_EQ(kstest::readFile(target), "not ours\n");
}
