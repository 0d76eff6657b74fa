// Every child ends and every buffer stays bounded, through the routes: a
// language server's own child is ended on every path that ends the server,
// a server that talks beyond the caps is cut short (or stopped, with a reason
// in its log), and a Claude program that never ends its line neither grows
// the program nor holds up its shutdown.
#include "app_fixture.h"
#include "child_app_test.h"
#include "eventually.h"
#include "fake_claude.h"
#include "fake_lsp.h"
#include "json.h"
#include "lsp.h"
#include "process_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using kstest::AppFixture;
using kstest::eventually;
using ksjson::Json;

class Children : public kstest::ChildAppTest {
protected:
    // An app with one language server "fake" run by this command line.
    void makeWithServer(const std::string& command) {
        Json custom = Json::object();
        custom.set("fake", command);
        Json settings = Json::object();
        settings.set("languageServers", custom);
        fx.reset(new AppFixture(settings.dump()));
        ASSERT_TRUE(fx->connectWs(ws));
    }
    int readPid(const std::string& path) {
        int pid = -1;
        eventually([&] {
            pid = std::atoi(kstest::readFile(path).c_str());
            return pid > 0;
        });
        return pid;
    }
};

TEST_F(Children, AServersOwnChildEndsOnEveryPathThatEndsTheServer) {
    struct Case {
        const char* name;
        bool exitsAtOnce;
        std::function<void(AppFixture&)> end;
    };
    const std::vector<Case> cases = {
        {"/api/lsp/stop", false, [](AppFixture& f) { EXPECT_EQ(f.post("/api/lsp/stop", "{\"server\":\"fake\"}").status, 200); }},
        {"restart", false,
         [](AppFixture& f) {
             EXPECT_EQ(f.post("/api/lsp/start", "{\"server\":\"fake\",\"restart\":true}").status, 200);
         }},
        {"shutdown", false, [](AppFixture& f) { f.shutdown(); }},
        {"the server exits on its own", true, [](AppFixture&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pidFile = dir.at(std::string("child-") + std::to_string(&c - &cases[0]) + ".pid");
        std::vector<std::string> args = {pidFile};
        if (c.exitsAtOnce) args.push_back("exit");
        makeWithServer(kstest::fakeLspCommand("fork", args));
        ASSERT_EQ(fx->post("/api/lsp/start", "{\"server\":\"fake\"}").status, 200);
        const int child = readPid(pidFile);
        ASSERT_GT(child, 0);
        c.end(*fx);
        // The child ignores SIGTERM: only the sweep of its group ends it.
        EXPECT_TRUE(eventually([&] { return !kstest::processAlive(child); }));
        fx->shutdown();
        ws.close();
        EXPECT_TRUE(kstest::noChildrenLeft());
        fx.reset();
    }
}

// Reading past it blind could mute the server for good: it is stopped.
TEST_F(Children, ALengthOverTheCapStopsTheServerWithAReason) {
    makeWithServer(kstest::fakeLspCommand("giant", {std::to_string(kslsp::kMaxMessageBytes + 1)}));
    const unsigned long long before = kstest::residentBytes();
    ASSERT_EQ(fx->post("/api/lsp/start", "{\"server\":\"fake\"}").status, 200);
    EXPECT_NE(AppFixture::waitForEvent(ws, "lsp.exit"), "");
    const std::string log = fx->get("/api/lsp/log?server=fake").body;
    EXPECT_NE(log.find("a message of 67108865 bytes announced, over the limit of 67108864 bytes; the server is "
                       "stopped"),
              std::string::npos)
        << log;
    EXPECT_EQ(fx->post("/api/lsp/send", "{\"server\":\"fake\",\"message\":{}}").status, 409);
    EXPECT_LT(kstest::residentBytes(), before + (48ull << 20));
}

// A header that never ends is dropped once over its limit, and what follows
// costs no memory: the server goes on, and its next frame is read.
TEST_F(Children, AHeaderThatNeverEndsIsDroppedAndTheServerGoesOn) {
    makeWithServer(kstest::fakeLspCommand("endless-header", {std::to_string(32u << 20)}));
    const unsigned long long before = kstest::residentBytes();
    ASSERT_EQ(fx->post("/api/lsp/start", "{\"server\":\"fake\"}").status, 200);
    ASSERT_EQ(fx->post("/api/lsp/send", "{\"server\":\"fake\",\"message\":{\"after\":1}}").status, 200);
    EXPECT_EQ(AppFixture::waitForEvent(ws, "lsp.message"),
              "{\"message\":\"{\\\"after\\\":1}\",\"server\":\"fake\",\"type\":\"lsp.message\"}");
    const std::string log = fx->get("/api/lsp/log?server=fake").body;
    EXPECT_NE(log.find("[kestrova] dropped a message header longer than 65536 bytes without an end\\n"),
              std::string::npos)
        << log;
    EXPECT_LT(kstest::residentBytes(), before + (16ull << 20));
    EXPECT_TRUE(fx->app().lsp.running("fake"));
}

TEST_F(Children, AClaudeLineOverTheCapIsDroppedAndTheTurnGoesOn) {
    kstest::FakeClaude fake;
    kstest::TempDir root;
    fx.reset(new AppFixture());
    kstest::useFake(*fx, fake, {{"proj", root.path()}});
    ASSERT_TRUE(fx->connectWs(ws));
    const unsigned long long before = kstest::residentBytes();
    ASSERT_EQ(fx->post("/api/agent/start", "").status, 200);
    const size_t size = 3 * ksagent::kMaxLineBytes;
    ASSERT_EQ(fx->post("/api/agent/send", "{\"text\":\"long line " + std::to_string(size) + "\"}").status, 200);
    const std::string note = AppFixture::waitForEvent(ws, "agent.stderr");
    EXPECT_NE(note.find("an output line longer than the limit of 33554432 bytes was dropped"), std::string::npos) << note;
    bool after = false;
    eventually([&] {
        after = AppFixture::waitForEvent(ws, "agent.event").find("after the long line") != std::string::npos;
        return after;
    });
    EXPECT_TRUE(after);
#ifndef __SANITIZE_ADDRESS__
    // Never more than the cap (and its buffer's growth) was held. Under the
    // address sanitizer freed blocks wait in its quarantine, so resident
    // memory says nothing there; bench/children measures it too.
    EXPECT_LT(kstest::residentBytes(), before + 3 * ksagent::kMaxLineBytes);
#else
    (void)before;
#endif
}

TEST_F(Children, ShutdownDuringALineThatNeverEndsIsQuickAndLeavesNoChild) {
    kstest::FakeClaude fake;
    kstest::TempDir root;
    fx.reset(new AppFixture());
    kstest::useFake(*fx, fake, {{"proj", root.path()}});
    ASSERT_TRUE(fx->connectWs(ws));
    ASSERT_EQ(fx->post("/api/agent/start", "").status, 200);
    ASSERT_EQ(fx->post("/api/agent/send", "{\"text\":\"endless line\"}").status, 200);
    // Well past the cap: at least one line has been dropped.
    EXPECT_NE(AppFixture::waitForEvent(ws, "agent.stderr"), "");
    fx->shutdown();
    EXPECT_TRUE(kstest::noChildrenLeft());
}

}  // namespace
