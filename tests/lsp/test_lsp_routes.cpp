// The language-server routes and events over real HTTP and WebSocket, with a
// fake server of our own started from the languageServers setting.
#include "app_fixture.h"
#include "child_app_test.h"
#include "eventually.h"
#include "fake_lsp.h"
#include "json.h"
#include "lsp.h"
#include "proc.h"
#include "util.h"

#include <gtest/gtest.h>

#include <reply.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using kstest::AppFixture;
using kstest::eventually;
using kstest::HttpReply;
using kstest::errorBody;
using ksjson::Json;

Json parsed(const HttpReply& r) {
    bool ok = false;
    Json v = Json::parse(r.body, &ok);
    EXPECT_TRUE(ok) << r.body;
    return v;
}

std::string currentFolder() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

class LspRoutes : public kstest::ChildAppTest {
protected:
    void SetUp() override {
        ChildAppTest::SetUp();
        env.set("PATH", dir.mkdir("bin") + ":/usr/bin:/bin");
    }
    // An app whose languageServers setting holds the given command lines,
    // with a WebSocket client connected.
    void make(const std::map<std::string, std::string>& servers, const std::string& root = "") {
        Json settings = Json::object();
        Json custom = Json::object();
        for (const auto& kv : servers) custom.set(kv.first, kv.second);
        settings.set("languageServers", custom);
        if (!root.empty()) {
            Json item = Json::object();
            item.set("name", "proj");
            item.set("path", root);
            Json roots = Json::array();
            roots.push(item);
            settings.set("roots", roots);
        }
        fx.reset(new AppFixture(settings.dump()));
        ASSERT_TRUE(fx->connectWs(ws));
    }
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir.write(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return ksproc::quote(path);
    }
    HttpReply post(const std::string& route, const Json& body) { return fx->post(route, body.dump()); }
    HttpReply start(const std::string& id, const Json& restart = Json()) {
        Json body = Json::object();
        body.set("server", id);
        if (!restart.isNull()) body.set("restart", restart);
        return post("/api/lsp/start", body);
    }
    HttpReply send(const std::string& id, const Json& message) {
        Json body = Json::object();
        body.set("server", id);
        body.set("message", message);
        return post("/api/lsp/send", body);
    }
    std::string log(const std::string& id) { return parsed(fx->get("/api/lsp/log?server=" + id))["log"].asString(); }
    Json serverRow(const std::string& id) {
        const Json list = parsed(fx->get("/api/lsp/servers"));
        for (const Json& row : list["servers"].asArray())
            if (row["id"].asString() == id) return row;
        return Json();
    }
    // The next event; null on time-out.
    Json nextEvent(int timeoutMs = kstest::kWaitMs) {
        std::string text;
        if (!ws.readText(text, timeoutMs)) return Json();
        return Json::parse(text);
    }
};

TEST_F(LspRoutes, ServersListsTheCatalogueWithWhatIsInstalledAndRunning) {
    const std::string fake = kstest::fakeLspCommand("echo");
    const std::string gopls = dir.write("bin/gopls", "#!/bin/sh\n");
    ::chmod(gopls.c_str(), 0755);
    make({{"powershell", fake}});
    HttpReply r = fx->get("/api/lsp/servers");
    ASSERT_EQ(r.status, 200);
    Json body = parsed(r);
    EXPECT_EQ(body["ok"].dump(), "true");
    const auto& rows = body["servers"].asArray();
    ASSERT_EQ(rows.size(), kslsp::knownServers().size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const kslsp::ServerSpec& spec = kslsp::knownServers()[i];
        SCOPED_TRACE(spec.id);
        EXPECT_EQ(rows[i]["id"].asString(), spec.id);
        EXPECT_EQ(rows[i]["name"].asString(), spec.name);
        EXPECT_EQ(rows[i]["languages"].size(), spec.languages.size());
        EXPECT_EQ(rows[i]["install"].asString(), spec.install);
        EXPECT_EQ(rows[i]["homepage"].asString(), spec.homepage);
        EXPECT_EQ(rows[i]["running"].dump(), "false");
        EXPECT_EQ(rows[i].asObject().size(), 8u);
    }
    EXPECT_EQ(serverRow("gopls")["available"].dump(), "true");
    EXPECT_EQ(serverRow("gopls")["path"].asString(), gopls);
    EXPECT_EQ(serverRow("sql")["languages"].dump(), "[\"sql\",\"mysql\",\"pgsql\"]");
    // The custom command line counts as installed and is shown as the path.
    EXPECT_EQ(serverRow("powershell")["available"].dump(), "true");
    EXPECT_EQ(serverRow("powershell")["path"].asString(), fake);

    // Started from that line unchanged; then listed as running.
    r = start("powershell");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(serverRow("powershell")["running"].dump(), "true");
    ASSERT_TRUE(eventually([&] { return log("powershell").find("started ") == 0; }));

    // Installed while the program runs: found on the next call.
    EXPECT_EQ(serverRow("scala")["available"].dump(), "false");
    EXPECT_EQ(serverRow("scala")["path"].asString(), "");
    const std::string metals = dir.write("home/.local/share/coursier/bin/metals", "#!/bin/sh\n");
    ::chmod(metals.c_str(), 0755);
    EXPECT_EQ(serverRow("scala")["path"].asString(), metals);
}

TEST_F(LspRoutes, StartFailuresAnswer400WithTheReason) {
    make({});
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{}", "unknown language server: "},
        {"not json", "unknown language server: "},
        {"{\"server\":5}", "unknown language server: "},
        {"{\"server\":\"cobol\"}", "unknown language server: cobol"},
        {"{\"server\":\"ocaml\"}", "OCaml LSP is not installed"},
        {"{\"server\":\"powershell\",\"restart\":true}", "PowerShell Editor Services is not installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = fx->post("/api/lsp/start", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody(c.error));
    }
}

TEST_F(LspRoutes, RestartsOnlyForJsonTrue) {
    make({{"fake", kstest::fakeLspCommand("echo")}});
    ASSERT_EQ(start("fake").status, 200);
    ASSERT_TRUE(eventually([&] { return log("fake").find("started ") == 0; }));
    const std::string first = log("fake");
    for (const Json& notTrue : {Json("true"), Json(1), Json(false), Json::object()}) {
        SCOPED_TRACE(notTrue.dump());
        EXPECT_EQ(start("fake", notTrue).status, 200);
        EXPECT_EQ(log("fake"), first);  // a new server would have a new (or empty) log
    }
    EXPECT_EQ(start("fake", Json(true)).status, 200);
    ASSERT_TRUE(eventually([&] {
        std::string now = log("fake");
        return now.find("started ") == 0 && now != first;
    }));
}

TEST_F(LspRoutes, StartsInTheFirstRootOrElseInOurOwnFolder) {
    make({{"fake", kstest::fakeLspCommand("echo")}});
    ASSERT_EQ(start("fake").status, 200);
    ASSERT_TRUE(eventually([&] { return log("fake").find("started ") == 0; }));
    EXPECT_NE(log("fake").find(" " + currentFolder() + "\n"), std::string::npos) << log("fake");
    fx->shutdown();
    ws.close();

    const std::string root = dir.mkdir("project");
    make({{"fake", kstest::fakeLspCommand("echo")}}, root);
    ASSERT_EQ(start("fake").status, 200);
    ASSERT_TRUE(eventually([&] { return log("fake").find(" " + root + "\n") != std::string::npos; })) << log("fake");
}

TEST_F(LspRoutes, SendFramesTheMessageAndRelaysTheAnswer) {
    const std::string record = dir.at("stdin.bin");
    make({{"fake", kstest::fakeLspCommand("echo", {record})}});
    ASSERT_EQ(start("fake").status, 200);
    // Members given out of order go out in byte order of their keys.
    HttpReply r = fx->post("/api/lsp/send",
                           "{\"server\":\"fake\",\"message\":{\"method\":\"x\",\"id\":7,\"jsonrpc\":\"2.0\","
                           "\"params\":{\"z\":\"\xC3\xA9\",\"a\":[1,2]}}}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    const std::string body = "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{\"a\":[1,2],\"z\":\"\xC3\xA9\"}}";
    const std::string event = AppFixture::waitForEvent(ws, "lsp.message");
    std::string quoted;
    Json::dumpString(body, quoted);
    EXPECT_EQ(event, "{\"message\":" + quoted + ",\"server\":\"fake\",\"type\":\"lsp.message\"}");
    ASSERT_TRUE(eventually([&] { return kstest::readFile(record).size() >= body.size(); }));
    EXPECT_EQ(kstest::readFile(record), "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

    // What cannot be carried is refused with the reason, "not running" only
    // for a server that is not running; nothing is written in either case.
    const std::string deep = std::string(ksjson::kMaxDepth, '[') + std::string(ksjson::kMaxDepth, ']');
    struct Bad {
        const char* name;
        std::string body;
        int status;
        std::string error;
    };
    const std::string invalid = "the message is not valid JSON: ";
    const std::string notObject = "the message is not a JSON object";
    const std::vector<Bad> bad = {
        {"array", "{\"server\":\"fake\",\"message\":[1,2]}", 400, notObject},
        {"text", "{\"server\":\"fake\",\"message\":\"{}\"}", 400, notObject},
        {"number", "{\"server\":\"fake\",\"message\":3}", 400, notObject},
        {"missing", "{\"server\":\"fake\"}", 400, notObject},
        {"too large", "{\"server\":\"fake\",\"message\":{\"id\":1e400}}", 400,
         invalid + "number out of range at byte 33"},
        {"too small", "{\"server\":\"fake\",\"message\":{\"x\":[-1e-400]}}", 400,
         invalid + "number out of range at byte 33"},
        {"too deep", "{\"server\":\"fake\",\"message\":{\"x\":" + deep + "}}", 400,
         invalid + "nested deeper than 512 levels at byte " + std::to_string(32 + ksjson::kMaxDepth - 2)},
        {"not JSON", "{\"server\":\"fake\",\"message\":{\"x\":tru}}", 400,
         invalid + "unexpected character at byte 32"},
        {"cut short", "{\"server\":\"fake\",\"message\":{\"x\":", 400, invalid + "unexpected end at byte 32"},
        {"unknown server", "{\"server\":\"other\",\"message\":{}}", 409, "the language server is not running"},
        {"no server", "{\"message\":{}}", 409, "the language server is not running"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        r = fx->post("/api/lsp/send", b.body);
        EXPECT_EQ(r.status, b.status);
        EXPECT_EQ(r.body, errorBody(b.error));
    }
    EXPECT_EQ(kstest::readFile(record), "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(LspRoutes, NumbersReachTheServerAndComeBackExactly) {
    const std::string record = dir.at("stdin.bin");
    make({{"fake", kstest::fakeLspCommand("echo", {record})}});
    ASSERT_EQ(start("fake").status, 200);
    // Integers that 64 bits hold keep every digit, other numbers take the
    // shortest form that reads back as the same double.
    HttpReply r = fx->post("/api/lsp/send",
                           "{\"server\":\"fake\",\"message\":{\"id\":9007199254740993,\"params\":"
                           "[0.1,12345678901234567890123,-9223372036854775808,18446744073709551615,"
                           "1.5e-7,-0,1E3,2.50,100000000000000000000]}}");
    EXPECT_EQ(r.status, 200);
    const std::string body =
        "{\"id\":9007199254740993,\"params\":[0.1,1.2345678901234568e+22,-9223372036854775808,"
        "18446744073709551615,1.5e-07,-0,1000,2.5,1e+20]}";
    ASSERT_TRUE(eventually([&] { return kstest::readFile(record).size() >= body.size(); }));
    EXPECT_EQ(kstest::readFile(record), "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // The server's answer, with the same id, reaches the interface as written.
    const std::string event = AppFixture::waitForEvent(ws, "lsp.message");
    EXPECT_EQ(Json::parse(event)["message"].asString(), body);
}

// Every finite double the writer produces reads back as itself, the
// subnormals too; a lone surrogate escape is one U+FFFD.
TEST_F(LspRoutes, SubnormalsAndLoneSurrogatesAreCarried) {
    const std::string record = dir.at("stdin.bin");
    make({{"fake", kstest::fakeLspCommand("echo", {record})}});
    ASSERT_EQ(start("fake").status, 200);
    HttpReply r = fx->post("/api/lsp/send",
                           "{\"server\":\"fake\",\"message\":{\"id\":1,\"params\":"
                           "[5e-324,1e-310,-1e-320,2.225073858507201e-308,\"a\\ud800b\"]}}");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string body =
        "{\"id\":1,\"params\":[5e-324,1e-310,-1e-320,2.225073858507201e-308,\"a\xEF\xBF\xBD" "b\"]}";
    ASSERT_TRUE(eventually([&] { return kstest::readFile(record).size() >= body.size(); }));
    EXPECT_EQ(kstest::readFile(record), "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(LspRoutes, MessagesThatAreNotUtf8ArriveReplaced) {
    make({{"bytes", script("bytes.sh",
                           "printf 'Content-Length: 7\\r\\n\\r\\n\"\\303\\251\\377A\\303\"'\n"
                           "exec cat >/dev/null\n")}});
    ASSERT_EQ(start("bytes").status, 200);
    const std::string event = AppFixture::waitForEvent(ws, "lsp.message");
    ASSERT_NE(event, "");
    EXPECT_EQ(ksutil::validUtf8(event), event);
    EXPECT_EQ(Json::parse(event)["message"].asString(), "\"\xC3\xA9\xEF\xBF\xBD" "A\xEF\xBF\xBD\"");
}

TEST_F(LspRoutes, LogGivesTheTailOfErrorOutput) {
    make({{"quiet", "cat"},
          {"chatty", script("chatty.sh",
                            "i=0; while [ $i -lt 1500 ]; do printf '\\303\\251' >&2; i=$((i+1)); done\n"
                            "printf x >&2\n"
                            "exec cat >/dev/null\n")}});
    ASSERT_EQ(start("quiet").status, 200);
    EXPECT_EQ(fx->get("/api/lsp/log?server=quiet").body, "{\"log\":\"\",\"ok\":true}");
    EXPECT_EQ(fx->get("/api/lsp/log?server=never").body, "{\"log\":\"\",\"ok\":true}");
    EXPECT_EQ(fx->get("/api/lsp/log").body, "{\"log\":\"\",\"ok\":true}");
    ASSERT_EQ(start("chatty").status, 200);
    // 3001 bytes; the last 2000 begin inside a two-byte character.
    ASSERT_TRUE(eventually([&] { return !log("chatty").empty() && log("chatty").back() == 'x'; }));
    const std::string tail = log("chatty");
    EXPECT_EQ(tail.substr(0, 3), "\xEF\xBF\xBD");
    EXPECT_EQ(tail.size(), 3u + 999u * 2u + 1u);
}

TEST_F(LspRoutes, AServerThatEndsOnItsOwnSendsExit) {
    make({{"haskell", script("brief.sh", "echo bye >&2\nexit 3\n")},
          {"ocaml", kstest::fakeLspCommand("echo")}});
    ASSERT_EQ(start("haskell").status, 200);
    EXPECT_EQ(AppFixture::waitForEvent(ws, "lsp.exit"), "{\"code\":3,\"server\":\"haskell\",\"type\":\"lsp.exit\"}");
    EXPECT_EQ(serverRow("haskell")["running"].dump(), "false");
    EXPECT_EQ(send("haskell", Json::object()).status, 409);
    ASSERT_TRUE(eventually([&] { return log("haskell") == "bye\n"; }));

    ASSERT_EQ(start("ocaml").status, 200);
    ASSERT_TRUE(eventually([&] { return log("ocaml").find("started ") == 0; }));
    const int pid = std::atoi(log("ocaml").c_str() + 8);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(AppFixture::waitForEvent(ws, "lsp.exit"), "{\"code\":137,\"server\":\"ocaml\",\"type\":\"lsp.exit\"}");
    EXPECT_EQ(serverRow("ocaml")["running"].dump(), "false");
    EXPECT_EQ(log("ocaml").find("started "), 0u);  // still readable
    // A missing program starts, then ends with 127.
    fx->app().changeSettings([](ksws::Config& c) { c.languageServers.set("missing", "/nonexistent/lsp"); });
    EXPECT_EQ(start("missing").status, 200);
    EXPECT_EQ(AppFixture::waitForEvent(ws, "lsp.exit"), "{\"code\":127,\"server\":\"missing\",\"type\":\"lsp.exit\"}");
    // The error output may still be on its way when the exit is told.
    EXPECT_TRUE(eventually([&] { return log("missing").find("not found") != std::string::npos; })) << log("missing");
}

TEST_F(LspRoutes, StopAndShutdownMakeNoExitEvent) {
    make({{"kotlin", kstest::fakeLspCommand("echo")}, {"swift", kstest::fakeLspCommand("echo")}});
    EXPECT_EQ(post("/api/lsp/stop", Json::object()).body, "{\"ok\":true}");
    EXPECT_EQ(fx->post("/api/lsp/stop", "{\"server\":\"never\"}").body, "{\"ok\":true}");
    ASSERT_EQ(start("kotlin").status, 200);
    ASSERT_EQ(start("swift").status, 200);
    EXPECT_EQ(fx->post("/api/lsp/stop", "{\"server\":\"kotlin\"}").body, "{\"ok\":true}");
    EXPECT_EQ(serverRow("kotlin")["running"].dump(), "false");
    EXPECT_EQ(log("kotlin"), "");
    EXPECT_EQ(send("kotlin", Json::object()).status, 409);
    // Events come in order on one connection: swift's answer is the next event.
    Json ping = Json::object();
    ping.set("after", "stop");
    ASSERT_EQ(send("swift", ping).status, 200);
    Json event = nextEvent();
    EXPECT_EQ(event["type"].asString(), "lsp.message");
    EXPECT_EQ(event["server"].asString(), "swift");
    // A restart makes no exit event either.
    ASSERT_EQ(start("swift", Json(true)).status, 200);
    ASSERT_EQ(send("swift", ping).status, 200);
    event = nextEvent();
    EXPECT_EQ(event["type"].asString(), "lsp.message");
    // The close hook stops every server quietly.
    stopAll(fx->app());
    EXPECT_FALSE(fx->app().lsp.running("swift"));
    EXPECT_TRUE(kstest::noChildrenLeft());
}

// Servers that ignore SIGTERM each wait out their whole grace before
// SIGKILL. The close hook stops them side by side, and so do stops of single
// servers that come at once: either way many servers take about one grace,
// never one grace each, and none is left.
class StubbornLspRoutes : public LspRoutes {
protected:
    static constexpr int kServers = 20;
    std::vector<std::string> ids;
    void SetUp() override {
        LspRoutes::SetUp();
        std::map<std::string, std::string> servers;
        for (int i = 0; i < kServers; ++i) {
            ids.push_back("stubborn" + std::to_string(i));
            servers[ids.back()] = kstest::fakeLspCommand("stubborn");
        }
        make(servers);
        for (const std::string& id : ids) ASSERT_EQ(start(id).status, 200) << id;
        // Each has begun ignoring SIGTERM.
        for (const std::string& id : ids)
            ASSERT_TRUE(eventually([&] { return log(id).find("stubborn ") != std::string::npos; })) << id;
    }
    // Less than half of what stopping them one after another takes at least.
    static int64_t sideBySideBoundMs() { return int64_t(kServers) * kslsp::kStopGraceMs / 2; }
    static int64_t msSince(std::chrono::steady_clock::time_point began) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count();
    }
};

TEST_F(StubbornLspRoutes, ShutdownStopsThemSideBySide) {
    const auto began = std::chrono::steady_clock::now();
    stopAll(fx->app());
    EXPECT_LT(msSince(began), sideBySideBoundMs());
    for (const std::string& id : ids) EXPECT_FALSE(fx->app().lsp.running(id)) << id;
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

TEST_F(StubbornLspRoutes, StopsThatComeAtOnceDoNotWaitForEachOther) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<HttpReply> replies(ids.size());
    std::vector<std::thread> stops;
    for (size_t i = 0; i < ids.size(); ++i)
        stops.emplace_back([&, i] { replies[i] = fx->post("/api/lsp/stop", "{\"server\":\"" + ids[i] + "\"}"); });
    for (std::thread& t : stops) t.join();
    EXPECT_LT(msSince(began), sideBySideBoundMs());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(replies[i].body, "{\"ok\":true}") << ids[i];
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

// Header blocks without a usable length are dropped with a line in the log,
// and the frames after them still arrive whole; line ends of LF alone are
// read as such. Only whole frames of the server become messages.
TEST_F(LspRoutes, MalformedHeadersAreDroppedAndTheNextFrameIsRead) {
    make({{"odd", script("odd.sh", R"(printf 'Content-Length: -5\r\n\r\n'
printf 'Content-Length: 7\r\n\r\n{"n":1}'
printf 'Content-Length: abc\r\n\r\n'
printf 'Content-Length: 7\r\n\r\n{"n":2}'
printf 'Content-Type: text/plain\r\n\r\n'
printf 'Content-Length: 7\r\n\r\n{"n":3}'
printf 'Content-Length: 7\n\n{"n":4}'
printf 'Content-Length: 7\r\n\r\n{"n":5}'
exec cat >/dev/null
)")}});
    ASSERT_EQ(start("odd").status, 200);
    std::vector<std::string> messages;
    while (messages.size() < 5) {
        const Json event = nextEvent();
        ASSERT_FALSE(event.isNull()) << "got only " << messages.size() << " messages";
        ASSERT_EQ(event["type"].asString(), "lsp.message") << event.dump();
        messages.push_back(event["message"].asString());
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}", "{\"n\":5}"}));
    const std::string text = log("odd");
    for (const char* header : {"Content-Length: -5", "Content-Length: abc", "Content-Type: text/plain"}) {
        EXPECT_NE(text.find(std::string("[kestrova] dropped a message header without a usable Content-Length: ") +
                            header + "\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_TRUE(fx->app().lsp.running("odd"));
}

// One bad frame costs at most itself: after a header without a usable
// length, or a body that is not whole JSON, the reader finds the next
// frame wherever it starts, so every later frame arrives, in order, and
// no message that is not JSON is ever passed on.
TEST_F(LspRoutes, ABadFrameCostsOnlyItself) {
    auto frame = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string accented = "{\"text\":\"caf\xC3\xA9 na\xC3\xAFve\"}";  // 23 bytes, 21 characters
    const std::string small = "{\"a\":1}";
    struct Case {
        const char* name;
        std::string bad;  // what the server writes before its good frames
    };
    const std::vector<Case> cases = {
        {"negative length", "Content-Length: -5\r\n\r\n" + small},
        {"letters", "Content-Length: abc\r\n\r\n" + small},
        {"plus sign", "Content-Length: +7\r\n\r\n" + small},
        {"no length", "Content-Type: application/vscode-jsonrpc\r\n\r\n" + small},
        {"CR-only line ends", "Content-Length: 7\r\r" + small},
        {"length in characters", "Content-Length: 21\r\n\r\n" + accented},
        {"length too long", "Content-Length: 40\r\n\r\n" + small},
    };
    std::map<std::string, std::string> servers;
    std::vector<std::string> expected;
    std::string good;
    for (int i = 0; i < 10; ++i) {
        const std::string body = "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"i\":" + std::to_string(i) +
                                 ",\"s\":\"caf\xC3\xA9\"}}";
        expected.push_back(body);
        good += frame(body);
    }
    const std::string last = "{\"last\":true}";
    expected.push_back(last);
    good += frame(last);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string out = dir.write("out" + std::to_string(i), cases[i].bad + good);
        servers["s" + std::to_string(i)] =
            script("s" + std::to_string(i) + ".sh", "cat " + ksproc::quote(out) + "\nexec cat >/dev/null\n");
    }
    make(servers);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string id = "s" + std::to_string(i);
        ASSERT_EQ(start(id).status, 200);
        std::vector<std::string> messages;
        while (messages.empty() || messages.back() != last) {
            const Json event = nextEvent();
            ASSERT_FALSE(event.isNull()) << "got only " << messages.size() << " messages; log: " << log(id);
            ASSERT_EQ(event["type"].asString(), "lsp.message") << event.dump();
            ASSERT_EQ(event["server"].asString(), id);
            messages.push_back(event["message"].asString());
            bool json = false;
            Json::parse(messages.back(), &json);
            EXPECT_TRUE(json) << messages.back();
        }
        EXPECT_EQ(messages, expected);
        EXPECT_NE(log(id).find("[kestrova] dropped a message"), std::string::npos) << log(id);
        EXPECT_TRUE(fx->app().lsp.running(id));
        post("/api/lsp/stop", Json::parse("{\"server\":\"" + id + "\"}"));
    }
}

// The page's socket carries every message the program accepted: big
// messages of two servers at once, each over the 16 MiB room, reach a
// client that keeps reading at its own pace whole and each server's in
// order. A client that stopped reading holds the servers back until it has
// taken nothing for the stall limit; then it is closed and they go on.
TEST_F(LspRoutes, BigMessagesReachASteadyReaderWhileAStalledClientIsClosed) {
    const size_t kSize = 17000000;
    // Under the sanitizers every byte costs many times more: one each.
    const int kCount = kstest::kSlowdown > 1 ? 1 : 2;
    const std::vector<std::string> ids = {"a", "b"};
    std::map<std::string, std::string> servers;
    for (const std::string& id : ids)
        servers[id] = kstest::fakeLspCommand("burst", {std::to_string(kCount), std::to_string(kSize)});
    make(servers);
    fx->app().server.wsStallMs = 2000;
    kstest::WsClient stalled;
    ASSERT_TRUE(stalled.connect(fx->port(), fx->token(), {}, "/ws", 4096));
    ws.paceReads(25000000);
    for (const std::string& id : ids) ASSERT_EQ(start(id).status, 200);

    // Every server sends the same bodies: each event is its body's text,
    // made once, and the server's name.
    std::vector<std::string> message(kCount);
    std::map<std::string, int> next;
    for (int got = 0; got < kCount * int(ids.size());) {
        std::string text;
        ASSERT_TRUE(ws.readText(text)) << "the socket was lost after " << got << " messages";
        std::string id, end;
        for (const std::string& s : ids) {
            const std::string tail = ",\"server\":\"" + s + "\",\"type\":\"lsp.message\"}";
            if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
                id = s;
                end = tail;
            }
        }
        if (id.empty()) continue;  // another event
        const int n = next[id]++;
        ASSERT_LT(n, kCount) << "more messages of " << id << " than it sent";
        if (message[n].empty()) {
            message[n] = "{\"message\":";
            Json::dumpString(kstest::fakeLspBigBody(n, kSize), message[n]);
        }
        // Not EXPECT_EQ: a difference would print megabytes.
        EXPECT_TRUE(text.size() == message[n].size() + end.size() && text.compare(0, message[n].size(), message[n]) == 0)
            << "message " << n << " of " << id << ": " << text.size() << " bytes, " << message[n].size() + end.size()
            << " expected";
        ++got;
    }
    EXPECT_TRUE(eventually([&] { return fx->openWebSockets() == 1; }));
    EXPECT_TRUE(stalled.waitClosed());
    for (const std::string& id : ids) EXPECT_TRUE(fx->app().lsp.running(id));
}

// A page busy elsewhere for seconds while messages of tens of megabytes
// flow keeps its socket and gets every message whole and in order: the
// server is not read meanwhile, so what waits for the page stays bounded.
TEST_F(LspRoutes, APageThatPausesKeepsItsSocketAndEveryMessage) {
    const size_t kSize = 20000000;
    // Under the sanitizers every byte costs many times more.
    const int kCount = kstest::kSlowdown > 1 ? 2 : 3;
    make({{"a", kstest::fakeLspCommand("burst", {std::to_string(kCount), std::to_string(kSize)})}});
    ASSERT_EQ(start("a").status, 200);
    const std::string tail = ",\"server\":\"a\",\"type\":\"lsp.message\"}";
    size_t largest = 0;
    for (int n = 0; n < kCount;) {
        std::string text;
        ASSERT_TRUE(ws.readText(text)) << "the socket was lost after " << n << " messages";
        if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) continue;
        std::string message = "{\"message\":";
        Json::dumpString(kstest::fakeLspBigBody(n, kSize), message);
        // Not EXPECT_EQ: a difference would print megabytes.
        EXPECT_TRUE(text.size() == message.size() + tail.size() && text.compare(0, message.size(), message) == 0)
            << "message " << n << ": " << text.size() << " bytes, " << message.size() + tail.size() << " expected";
        largest = std::max(largest, text.size());
        // Longer than a page may take in one big message on a busy machine.
        if (++n == 1) ws.pauseReads(6000);
    }
    EXPECT_EQ(fx->openWebSockets(), 1u);
    // What waited for the page: the room, and what the server's reader
    // handed over with its last read while there was room (one message,
    // its frame head, a few small events beside).
    EXPECT_LE(fx->app().server.wsMostWaiting.load(), ksnet::kWsRoomBytes + largest + 65536);
    EXPECT_TRUE(fx->app().lsp.running("a"));
}

// A server held back for a client that reads nothing still stops when
// asked, and the program still closes, long before that client would be
// closed for taking nothing: no reader waits for room past a stop.
TEST_F(LspRoutes, AServerHeldBackForAClientStillStopsAndTheProgramCloses) {
    const std::string burst = kstest::fakeLspCommand("burst", {"3", "20000000"});
    make({{"a", burst}, {"b", burst}});
    const auto bound = std::chrono::milliseconds(ksnet::kWsStallSec * 1000 / 2);
    // The test's client never reads: its 60 MB cannot all be let through.
    ASSERT_EQ(start("a").status, 200);
    ASSERT_TRUE(eventually([&] { return !fx->app().server.room->hasRoom(); }));
    auto t0 = std::chrono::steady_clock::now();
    Json body = Json::object();
    body.set("server", "a");
    EXPECT_EQ(post("/api/lsp/stop", body).status, 200);
    EXPECT_FALSE(fx->app().lsp.running("a"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);

    ASSERT_EQ(start("b").status, 200);
    ASSERT_TRUE(eventually([&] { return !fx->app().server.room->hasRoom(); }));
    t0 = std::chrono::steady_clock::now();
    fx->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

// Reading a gigabyte blind would mute the server for good: it is stopped,
// with the reason in its log, and nothing it sent becomes a message.
TEST_F(LspRoutes, ALengthOverTheCapStopsTheServer) {
    make({{"liar", script("liar.sh", R"(printf 'Content-Length: 1073741824\r\n\r\n'
head -c 8000000 /dev/zero
printf 'Content-Length: 7\r\n\r\n{"n":1}'
exec cat >/dev/null
)")}});
    ASSERT_EQ(start("liar").status, 200);
    const Json event = nextEvent();
    EXPECT_EQ(event["type"].asString(), "lsp.exit") << event.dump();
    EXPECT_EQ(event["server"].asString(), "liar");
    EXPECT_NE(log("liar").find("[kestrova] a message of 1073741824 bytes announced, over the limit of 67108864 "
                               "bytes; the server is stopped\n"),
              std::string::npos)
        << log("liar");
    EXPECT_FALSE(fx->app().lsp.running("liar"));
}

}  // namespace
