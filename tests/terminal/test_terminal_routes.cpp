// The terminal routes and events through the real server: real bash and zsh
// under a pty with HOME and XDG_CACHE_HOME in a temporary folder, prompt and
// exit-code marks, input, resize, kill, "terminal.data" and "terminal.exit".
#include "app_fixture.h"
#include "eventually.h"
#include "proc.h"
#include "temp_home.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <set>
#include <unistd.h>

using kstest::AppFixture;
using kstest::eventually;
using kstest::TempDir;

namespace {

const std::string kEsc = "\x1b";
const std::string kBel = "\x07";
std::string mark(const std::string& body) { return kEsc + "]633;" + body + kBel; }

// A home folder of the test's own, with the user's start-up files.
struct Home {
    TempDir dir;
    kstest::EnvGuard env;
    Home() {
        env.set("HOME", dir.path());
        env.set("XDG_CACHE_HOME", dir.at("cache"));
        ::unsetenv("ZDOTDIR");
    }
};

// The terminal events read from one WebSocket, per terminal id.
struct Events {
    kstest::WsClient& ws;
    std::map<std::string, std::string> data;
    std::map<std::string, std::vector<int>> exits;
    std::vector<std::string> rawData;  // every "terminal.data" message as it came

    explicit Events(kstest::WsClient& w) : ws(w) {}
    // Reads what has arrived within a short while.
    void pump(int ms = 20) {
        std::string text;
        while (ws.readText(text, ms)) {
            bool ok = false;
            ksjson::Json e = ksjson::Json::parse(text, &ok);
            if (!ok) continue;
            const std::string type = e["type"].asString();
            if (type == "terminal.data") {
                rawData.push_back(text);
                data[e["id"].asString()] += e["data"].asString();
            } else if (type == "terminal.exit") {
                exits[e["id"].asString()].push_back(int(e["code"].number));
            }
            ms = 0;
        }
    }
    bool waitData(const std::string& id, const std::string& text, int timeoutMs = kstest::kWaitMs) {
        return eventually(
            [&] {
                pump();
                return data[id].find(text) != std::string::npos;
            },
            timeoutMs);
    }
    bool waitExit(const std::string& id) {
        return eventually([&] {
            pump();
            return !exits[id].empty();
        });
    }
};

ksjson::Json parse(const std::string& text) {
    bool ok = false;
    ksjson::Json j = ksjson::Json::parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return j;
}

std::string settingsJson(const std::vector<std::pair<std::string, std::string>>& roots,
                         const std::map<std::string, std::string>& texts) {
    ksjson::Json s = ksjson::Json::object();
    ksjson::Json list = ksjson::Json::array();
    for (auto& r : roots) {
        ksjson::Json root = ksjson::Json::object();
        root.set("name", r.first);
        root.set("path", r.second);
        list.push(root);
    }
    s.set("roots", list);
    for (auto& kv : texts) s.set(kv.first, kv.second);
    return s.dump();
}

std::string body(const std::map<std::string, std::string>& texts) {
    ksjson::Json b = ksjson::Json::object();
    for (auto& kv : texts) b.set(kv.first, kv.second);
    return b.dump();
}

// Live processes below ours, children of children included.
bool noDescendants() {
    std::map<int, std::vector<int>> kids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return false;
    while (dirent* e = ::readdir(dir)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = kstest::readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (paren != std::string::npos && std::sscanf(stat.c_str() + paren + 2, "%c %d", &state, &ppid) == 2 &&
            state != 'Z')
            kids[ppid].push_back(pid);
    }
    ::closedir(dir);
    return kids[int(::getpid())].empty();
}

}  // namespace

TEST(TerminalRoutes, BashLoadsTheUsersFilesAndMarksPrompts) {
    Home home;
    home.dir.write(".bashrc", "export KS_USER_RC=bash-loaded\nPS1='$ '\n");
    TempDir tree;
    AppFixture fx(settingsJson({{"p", tree.path()}}, {{"shellCommand", " /bin/bash "}}));
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    Events ev(ws);

    auto reply = fx.post("/api/terminal/create", "");
    ASSERT_EQ(reply.status, 200);
    const std::string init = home.dir.at("cache/kestrova/shell/bashrc");
    ksjson::Json r = parse(reply.body);
    EXPECT_TRUE(r["ok"].boolean);
    EXPECT_EQ(r["id"].asString(), "term1");
    EXPECT_EQ(r["kind"].asString(), "shell");
    EXPECT_EQ(r["command"].asString(), "/bin/bash --init-file " + ksproc::quote(init) + " -i");
    EXPECT_EQ(r["cwd"].asString(), tree.path());

    // The first prompt: exit status, prompt start, the user's prompt, prompt end.
    ASSERT_TRUE(ev.waitData("term1", mark("D;0") + mark("A") + "$ " + mark("B"))) << ev.data["term1"];
    EXPECT_EQ(fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "echo $KS_USER_RC:$PWD\r"}})).body,
              R"({"ok":true})");
    EXPECT_TRUE(ev.waitData("term1", "bash-loaded:" + tree.path() + "\r\n"));
    fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "(exit 3)\r"}}));
    EXPECT_TRUE(ev.waitData("term1", mark("D;3") + mark("A")));
    fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "exit 7\r"}}));
    ASSERT_TRUE(ev.waitExit("term1"));
    EXPECT_EQ(ev.exits["term1"], std::vector<int>{7});

    // An exited terminal still takes input until it is killed.
    EXPECT_EQ(fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "x"}})).body, R"({"ok":true})");
    EXPECT_EQ(fx.post("/api/terminal/kill", body({{"id", "term1"}})).body, R"({"ok":true})");
    EXPECT_EQ(fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "x"}})).body, R"({"ok":false})");

    // Closing the program ends running terminals, leaving no process behind.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(fx.post("/api/terminal/create", "{}").status, 200);
    for (const char* id : {"term2", "term3", "term4"}) ASSERT_TRUE(ev.waitData(id, mark("B")));
    fx.shutdown();
    EXPECT_TRUE(noDescendants());
}

TEST(TerminalRoutes, ZshLoadsTheUsersFilesAndMarksPrompts) {
    const std::string zsh = ksutil::findOnPath("zsh");
    ASSERT_FALSE(zsh.empty()) << "zsh is needed (the set-up installs it)";
    Home home;
    home.dir.write(".zshenv", "export KS_ENV=zenv\n");
    home.dir.write(".zshrc", "export KS_USER_RC=zsh-loaded\nPS1='%# '\n");
    TempDir tree;
    AppFixture fx(settingsJson({{"p", tree.path()}}, {{"shellCommand", zsh}}));
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    Events ev(ws);

    auto reply = fx.post("/api/terminal/create", R"({"kind":"shell","cols":100,"rows":40})");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(parse(reply.body)["command"].asString(), zsh);
    ASSERT_TRUE(ev.waitData("term1", mark("D;0"))) << ev.data["term1"];
    ASSERT_TRUE(ev.waitData("term1", mark("A") + "# " + mark("B"))) << ev.data["term1"];

    // The user's files were read; afterwards ZDOTDIR names the user's folder.
    fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "echo $KS_ENV/$KS_USER_RC/$ZDOTDIR/$COLUMNS\r"}}));
    EXPECT_TRUE(ev.waitData("term1", "zenv/zsh-loaded/" + home.dir.path() + "/100\r\n")) << ev.data["term1"];
    fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "false\r"}}));
    EXPECT_TRUE(ev.waitData("term1", mark("D;1")));
    fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "exit 5\r"}}));
    ASSERT_TRUE(ev.waitExit("term1"));
    EXPECT_EQ(ev.exits["term1"], std::vector<int>{5});
}

TEST(TerminalRoutes, RequestsRepliesAndIds) {
    Home home;
    AppFixture fx(settingsJson({}, {{"shellCommand", "/bin/sh"}}));
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    Events ev(ws);
    char here[4096];
    ASSERT_TRUE(::getcwd(here, sizeof here));

    // An empty body: a 120 by 30 shell; without roots, the program's folder.
    auto reply = fx.post("/api/terminal/create", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"command":"/bin/sh","cwd":"","id":"term1","kind":"shell","ok":true})");
    fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "stty size; pwd\n"}}));
    EXPECT_TRUE(ev.waitData("term1", "30 120\r\n" + std::string(here) + "\r\n"));

    // Another kind is a shell too; fractions are dropped; sides are at least 2.
    reply = fx.post("/api/terminal/create", R"({"kind":"other","cols":80.9,"rows":1})");
    EXPECT_EQ(parse(reply.body)["kind"].asString(), "other");
    EXPECT_EQ(parse(reply.body)["id"].asString(), "term2");
    fx.post("/api/terminal/input", body({{"id", "term2"}, {"data", "stty size\n"}}));
    EXPECT_TRUE(ev.waitData("term2", "2 80\r\n"));
    EXPECT_EQ(fx.post("/api/terminal/resize", R"({"id":"term2","cols":100,"rows":40})").body, R"({"ok":true})");
    fx.post("/api/terminal/input", body({{"id", "term2"}, {"data", "stty size\n"}}));
    EXPECT_TRUE(ev.waitData("term2", "40 100\r\n"));

    // Output that is not UTF-8 reaches the client as valid UTF-8.
    fx.post("/api/terminal/input", body({{"id", "term2"}, {"data", "printf 'bin:\\377\\376:end\\n'\n"}}));
    EXPECT_TRUE(ev.waitData("term2", "bin:\xEF\xBF\xBD\xEF\xBF\xBD:end"));
    for (const std::string& raw : ev.rawData) EXPECT_TRUE(ksutil::isValidUtf8(raw)) << raw;

    // Unknown ids: input says so; resize and kill answer ok.
    struct Case {
        const char* path;
        const char* body;
        const char* reply;
    };
    for (const Case& c : {Case{"/api/terminal/input", R"({"id":"term99","data":"x"})", R"({"ok":false})"},
                          Case{"/api/terminal/input", "not json", R"({"ok":false})"},
                          Case{"/api/terminal/resize", R"({"id":"term99"})", R"({"ok":true})"},
                          Case{"/api/terminal/kill", R"({"id":"term99"})", R"({"ok":true})"},
                          Case{"/api/terminal/kill", R"({"id":7})", R"({"ok":true})"}}) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        auto r = fx.post(c.path, c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.reply);
    }

    // Kill: the exit of a running terminal is published (each client's queue
    // delivers it on its own thread, so it may arrive after the reply).
    EXPECT_EQ(fx.post("/api/terminal/kill", body({{"id", "term1"}})).body, R"({"ok":true})");
    ASSERT_TRUE(ev.waitExit("term1"));
    EXPECT_EQ(ev.exits["term1"], std::vector<int>{129});
    EXPECT_EQ(fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "x"}})).body, R"({"ok":false})");
    EXPECT_EQ(parse(fx.post("/api/terminal/create", "{}").body)["id"].asString(), "term3") << "ids are not reused";

    // The exit event, byte for byte.
    fx.post("/api/terminal/input", body({{"id", "term3"}, {"data", "exit 4\n"}}));
    EXPECT_EQ(AppFixture::waitForEvent(ws, "terminal.exit"), R"({"code":4,"id":"term3","type":"terminal.exit"})");
}

// A client that pauses holds a terminal's output back, so what waits for
// it stays within the room and one read, and keeps its socket: once it
// reads again, it gets the whole output.
TEST(TerminalRoutes, APausedClientHoldsTheOutputBackAndKeepsItsSocket) {
    Home home;
    AppFixture fx(settingsJson({}, {{"shellCommand", "/bin/sh"}}));
    const std::uint64_t kRoom = 1 << 20;
    fx.app().server.wsRoomBytes = kRoom;  // taken by a client as it joins
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    ASSERT_EQ(fx.post("/api/terminal/create", "").status, 200);
    // Far more than the room and what the sockets between hold.
    const int kBytes = 16000000;
    fx.post("/api/terminal/input", body({{"id", "term1"}, {"data", "head -c " + std::to_string(kBytes) +
                                                                      " /dev/zero | tr '\\0' '\\121'; echo done-$((6*7))\n"}}));
    ws.pauseReads(3000);
    // Read as it comes, looking for the end only in what is new.
    std::string seen;
    for (;;) {
        std::string text;
        ASSERT_TRUE(ws.readText(text)) << "the socket was lost after " << seen.size() << " bytes";
        const ksjson::Json e = ksjson::Json::parse(text);
        if (e["type"].asString() != "terminal.data") continue;
        const size_t from = seen.size() > 16 ? seen.size() - 16 : 0;
        seen += e["data"].asString();
        if (seen.find("done-42", from) != std::string::npos) break;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 'Q'), kBytes);
    EXPECT_EQ(fx.openWebSockets(), 1u);
    EXPECT_LE(fx.app().server.wsMostWaiting.load(), kRoom + 65536);
}

TEST(TerminalRoutes, WorkingFolderFromAWorkspacePath) {
    Home home;
    TempDir tree;
    tree.write("sub/file.txt", "x");
    AppFixture fx(settingsJson({{"p", tree.path()}}, {{"shellCommand", "/bin/sh"}}));
    struct Case {
        std::string body;
        std::string cwd;
    };
    const std::vector<Case> cases = {
        {R"({"cwd":"p/sub"})", tree.at("sub")},
        {R"({"cwd":"p/sub/file.txt"})", tree.at("sub")},  // a file: its folder
        {R"({"cwd":"p"})", tree.path()},
        {R"({"cwd":"q/sub"})", tree.path()},             // no such root
        {R"({"cwd":"p/../.."})", tree.path()},           // outside the workspace
        {R"({"cwd":5})", tree.path()},                    // not a text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = fx.post("/api/terminal/create", c.body);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(parse(reply.body)["cwd"].asString(), c.cwd);
    }
}

TEST(TerminalRoutes, ClaudeTerminalsRunTheClaudeProgram) {
    Home home;
    TempDir tree;
    const std::string fake = "#!/bin/sh\necho \"fake claude in $PWD with $#\"\nexit 4\n";
    // A configured command runs as written.
    std::string configured = home.dir.write("tools/my-claude", fake);
    ::chmod(configured.c_str(), 0755);
    // Found on PATH in a folder whose name holds a blank: quoted.
    std::string found = home.dir.write("dir with blank/claude", fake);
    ::chmod(found.c_str(), 0755);
    kstest::EnvGuard env;
    env.set("PATH", home.dir.at("dir with blank") + ":" + std::getenv("PATH"));

    struct Case {
        std::string setting;
        std::string command;
    };
    for (const Case& c : {Case{configured, configured}, Case{"claude", ksproc::quote(found)}}) {
        SCOPED_TRACE(c.setting);
        AppFixture fx(settingsJson({{"p", tree.path()}}, {{"claudeCommand", c.setting}}));
        kstest::WsClient ws;
        ASSERT_TRUE(fx.connectWs(ws));
        Events ev(ws);
        auto reply = fx.post("/api/terminal/create", R"({"kind":"claude"})");
        ASSERT_EQ(reply.status, 200);
        ksjson::Json r = parse(reply.body);
        EXPECT_EQ(r["kind"].asString(), "claude");
        EXPECT_EQ(r["command"].asString(), c.command);
        ASSERT_TRUE(ev.waitExit("term1"));
        EXPECT_EQ(ev.exits["term1"], std::vector<int>{4});
        EXPECT_NE(ev.data["term1"].find("fake claude in " + tree.path() + " with 0"), std::string::npos)
            << ev.data["term1"];
    }
}
