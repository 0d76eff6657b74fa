// How long-lived children start, through the routes: a start whose working
// folder or command line cannot be used is answered with the reason (the
// language server, the Claude session, a terminal's command line); a
// terminal whose folder is gone starts in the home folder and says so; and a
// child gets every signal at its default, whatever the program ignores.
#include "app_fixture.h"
#include "child_app_test.h"
#include "eventually.h"
#include "fake_claude.h"
#include "fake_lsp.h"
#include "json.h"
#include "proc.h"
#include "process_tree.h"
#include "reply.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using kstest::AppFixture;
using kstest::eventually;
using kstest::HttpReply;
using ksjson::Json;

// Longer than one argument of a program may be.
const std::string kTooLong = "true " + std::string(200000, 'x');

class ChildStart : public kstest::ChildAppTest {
protected:
    kstest::FakeClaude claude;
    std::string root;

    // An app with the root "proj", a language server "fake" that runs and
    // one "long" whose command line is too long, a shell and the fake Claude.
    void SetUp() override {
        ChildAppTest::SetUp();
        root = dir.mkdir("proj");
        Json servers = Json::object();
        servers.set("fake", kstest::fakeLspCommand("echo"));
        servers.set("long", kTooLong);
        Json settings = Json::object();
        settings.set("languageServers", servers);
        settings.set("shellCommand", "/bin/sh");
        fx.reset(new AppFixture(settings.dump()));
        kstest::useFake(*fx, claude, {{"proj", root}});
        ASSERT_TRUE(fx->connectWs(ws));
    }
};

TEST_F(ChildStart, AFolderOrCommandLineThatCannotBeUsedIsAnsweredWithTheReason) {
    HttpReply r = fx->post("/api/lsp/start", "{\"server\":\"long\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kstest::errorBody("could not start the language server: the command line is too long"));

    // The first root is renamed while the program runs.
    ASSERT_EQ(std::rename(root.c_str(), (root + "-renamed").c_str()), 0);
    const std::string gone = "cannot enter the working folder " + root + ": No such file or directory";
    struct Case {
        const char* route;
        const char* body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/api/lsp/start", "{\"server\":\"fake\"}", 400, "could not start the language server: " + gone},
        {"/api/agent/start", "{}", 500, "Could not start the Claude CLI: " + gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        r = fx->post(c.route, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, kstest::errorBody(c.error));
    }
    EXPECT_EQ(fx->get("/api/agent/status").body.find("\"running\":false") != std::string::npos, true);
    EXPECT_FALSE(fx->app().lsp.running("fake"));

    // A terminal starts in the home folder instead, and its reply says so.
    r = fx->post("/api/terminal/create", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json reply = Json::parse(r.body);
    EXPECT_EQ(reply["cwd"].asString(), dir.at("home"));
    const std::string id = reply["id"].asString();
    fx->post("/api/terminal/input", kstest::object({{"data", "pwd\n"}, {"id", id}}).dump());
    std::string seen;
    EXPECT_TRUE(eventually([&] {
        std::string text;
        while (ws.readText(text, 20)) {
            const Json e = Json::parse(text);
            if (e["type"].asString() == "terminal.data") seen += e["data"].asString();
        }
        return seen.find(dir.at("home") + "\r\n") != std::string::npos;
    })) << seen;
}

// Ignores a signal in this process while it lives.
class IgnoredSignal {
public:
    explicit IgnoredSignal(int sig) : sig_(sig) {
        struct sigaction ign;
        std::memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        ::sigaction(sig_, &ign, &old_);
    }
    ~IgnoredSignal() { ::sigaction(sig_, &old_, nullptr); }

private:
    int sig_;
    struct sigaction old_;
};

// Started with SIGQUIT ignored (as `cmd &` starts a program), the program
// still gives its terminals the signal: Ctrl-\ ends what runs in one.
TEST(ChildSignals, CtrlBackslashEndsAProgramInATerminalWhateverWeIgnore) {
    IgnoredSignal quit(SIGQUIT);
    std::mutex mutex;
    std::vector<int> exits;
    std::string output;
    {
        ksterm::Manager m;
        m.onOutput = [&](const std::string&, const std::string& chunk) {
            std::lock_guard<std::mutex> lock(mutex);
            output += chunk;
        };
        m.onExit = [&](const std::string&, int code) {
            std::lock_guard<std::mutex> lock(mutex);
            exits.push_back(code);
        };
        ksterm::SpawnOptions o;
        o.command = "sh -c 'echo ready; exec cat'";
        std::string error;
        const std::string id = m.create(o, error);
        ASSERT_FALSE(id.empty()) << error;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return output.find("ready") != std::string::npos;
        }));
        m.write(id, "\x1c");
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !exits.empty();
        }));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(exits, std::vector<int>{128 + SIGQUIT});
    }
    EXPECT_TRUE(kstest::noChildrenLeft());
}

}  // namespace
