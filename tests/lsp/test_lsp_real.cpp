// Real language servers through the routes: clangd, pyright and
// bash-language-server, started from the catalogue, spoken to through
// /api/lsp/send and heard through "lsp.message" and "lsp.exit".
// A server that is not installed is skipped, except under CI=true, where the
// set-up installs them all.
#include "app_fixture.h"
#include "eventually.h"
#include "fake_lsp.h"
#include "json.h"
#include "lsp.h"
#include "util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using kstest::AppFixture;
using ksjson::Json;

// Only the exact value "true" counts, so CI unset or set to something such as "1" lets a missing
// server be skipped instead of failed.
bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// One row per server: the catalogue id given to /api/lsp/start, the program looked up on PATH, the
// file written under the project root with `text` as its contents, and the languageId sent in
// didOpen.
struct RealServer {
    const char* id;
    const char* program;
    const char* file;
    const char* languageId;
    const char* text;
    // What the server must say about the open file: a diagnostic whose
    // message holds this text, or (when empty) a document symbol named
    // `symbol`.
    const char* diagnostic;
    const char* symbol;
};

// Lets gtest print a parameter by its id alone.
std::ostream& operator<<(std::ostream& out, const RealServer& s) { return out << s.id; }

class LspReal : public ::testing::TestWithParam<RealServer> {
protected:
    kstest::TempDir dir;
    kstest::EnvGuard env;
    std::unique_ptr<AppFixture> fx;
    kstest::WsClient ws;
    // Request ids start at 1 for each test and rise with every request() call, so each answer can
    // be matched to its request by id.
    int nextId = 1;

    static void SetUpTestSuite() { kstest::adoptOrphans(); }
    // Points HOME and the XDG folders into the temporary folder, so whatever the servers cache or
    // configure stays there.
    void SetUp() override {
        env.set("HOME", dir.mkdir("home"));
        env.set("XDG_CACHE_HOME", dir.mkdir("home/.cache"));
        env.set("XDG_CONFIG_HOME", dir.mkdir("home/.config"));
    }
    // The fixture is shut down first, so the app stops its own servers. The child check comes
    // before killChildren, so a leftover process is reported and not only cleaned up.
    void TearDown() override {
        if (fx) fx->shutdown();
        ws.close();
        EXPECT_TRUE(kstest::noChildrenLeft()) << "a child process was left behind";
        kstest::killChildren();
    }

    // The ASSERT here leaves only this helper on failure; the calling test runs on, and its later
    // waits time out.
    void send(const std::string& id, const Json& message) {
        Json body = Json::object();
        body.set("server", id);
        body.set("message", message);
        kstest::HttpReply r = fx->post("/api/lsp/send", body.dump());
        ASSERT_EQ(r.status, 200) << r.body;
    }
    Json request(const std::string& method, const Json& params) {
        Json m = Json::object();
        m.set("jsonrpc", "2.0");
        m.set("id", nextId++);
        m.set("method", method);
        m.set("params", params);
        return m;
    }
    // A notification has no id, so the server sends no answer to it.
    static Json notification(const std::string& method, const Json& params) {
        Json m = Json::object();
        m.set("jsonrpc", "2.0");
        m.set("method", method);
        m.set("params", params);
        return m;
    }
    // Reads events until a message of `server` satisfies `fact`; the message,
    // or null after timeoutMs. Requests from the server get an empty answer,
    // as a client would give.
    Json waitForMessage(const std::string& server, const std::function<bool(const Json&)>& fact,
                        int timeoutMs = kstest::kWaitMs) {
        // The deadline is fixed once, and each read gets only what is left of it, so unrelated
        // events cannot stretch the total wait past timeoutMs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return Json();
            std::string text;
            if (!ws.readText(text, int(left))) return Json();
            Json event = Json::parse(text);
            if (event["type"].asString() != "lsp.message" || event["server"].asString() != server) continue;
            bool ok = false;
            // The LSP message travels as a string inside the event, so it is parsed a second time.
            Json message = Json::parse(event["message"].asString(), &ok);
            EXPECT_TRUE(ok) << event["message"].asString();
            if (fact(message)) return message;
            // Having both a method and an id marks a request from the server; it gets a null
            // result so the server does not wait on it. Notifications and answers that fail `fact`
            // are dropped.
            if (!message["method"].isNull() && !message["id"].isNull()) {
                Json answer = Json::object();
                answer.set("jsonrpc", "2.0");
                answer.set("id", message["id"]);
                answer.set("result", Json());
                send(server, answer);
            }
        }
    }
    std::string waitForEventOf(const std::string& type, int timeoutMs = kstest::kWaitMs) {
        return AppFixture::waitForEvent(ws, type, timeoutMs);
    }
};

TEST_P(LspReal, InitializesAnswersAndShutsDown) {
    const RealServer& s = GetParam();
    if (ksutil::findOnPath(s.program).empty()) {
        if (underCi()) FAIL() << s.program << " is not installed; the test set-up installs it";
        GTEST_SKIP() << s.program << " is not installed (scripts/deps.sh --tests installs it)";
    }
    const std::string root = dir.mkdir("project");
    dir.write(std::string("project/") + s.file, s.text);
    Json settings = Json::object();
    Json rootItem = Json::object();
    rootItem.set("name", "project");
    rootItem.set("path", root);
    Json roots = Json::array();
    roots.push(rootItem);
    settings.set("roots", roots);
    fx.reset(new AppFixture(settings.dump()));
    ASSERT_TRUE(fx->connectWs(ws));

    // Started from the catalogue, with the program found on PATH.
    kstest::HttpReply r = fx->post("/api/lsp/start", std::string("{\"server\":\"") + s.id + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fx->app().lsp.running(s.id));

    const std::string rootUri = "file://" + root;
    const std::string fileUri = rootUri + "/" + s.file;
    Json folder = Json::object();
    folder.set("uri", rootUri);
    folder.set("name", "project");
    Json folders = Json::array();
    folders.push(folder);
    Json params = Json::object();
    params.set("processId", Json());
    params.set("rootUri", rootUri);
    params.set("workspaceFolders", folders);
    params.set("capabilities", Json::object());
    const Json init = request("initialize", params);
    send(s.id, init);
    // Ids are compared as dumped JSON, so the number 1 matches only 1 and not the string "1".
    Json answer = waitForMessage(s.id, [&](const Json& m) { return m["id"].dump() == init["id"].dump(); });
    ASSERT_TRUE(answer["result"]["capabilities"].isObject()) << answer.dump() << "\nlog: " << fx->app().lsp.log(s.id);
    // The initialized notification is sent only after the initialize answer has arrived, the order
    // the protocol asks for.
    send(s.id, notification("initialized", Json::object()));

    Json doc = Json::object();
    doc.set("uri", fileUri);
    doc.set("languageId", s.languageId);
    doc.set("version", 1);
    doc.set("text", s.text);
    Json open = Json::object();
    open.set("textDocument", doc);
    send(s.id, notification("textDocument/didOpen", open));
    // An empty `diagnostic` (as in the bash row) selects the document-symbol check instead.
    if (*s.diagnostic) {
        Json diag = waitForMessage(s.id, [&](const Json& m) {
            return m["method"].asString() == "textDocument/publishDiagnostics" &&
                   m["params"]["uri"].asString() == fileUri &&
                   m["params"]["diagnostics"].dump().find(s.diagnostic) != std::string::npos;
        });
        EXPECT_FALSE(diag.isNull()) << "no diagnostic holding \"" << s.diagnostic << "\"";
    } else {
        Json which = Json::object();
        Json id = Json::object();
        id.set("uri", fileUri);
        which.set("textDocument", id);
        const Json symbols = request("textDocument/documentSymbol", which);
        send(s.id, symbols);
        Json got = waitForMessage(s.id, [&](const Json& m) { return m["id"].dump() == symbols["id"].dump(); });
        // The symbol is searched with its quotes, so "foo" matches a JSON string equal to foo and
        // not one such as foobar.
        EXPECT_NE(got["result"].dump().find(std::string("\"") + s.symbol + "\""), std::string::npos) << got.dump();
    }

    // The protocol's own ending: the server exits by itself, and the
    // interface hears of it.
    const Json shutdown = request("shutdown", Json());
    send(s.id, shutdown);
    Json done = waitForMessage(s.id, [&](const Json& m) { return m["id"].dump() == shutdown["id"].dump(); });
    EXPECT_FALSE(done.isNull());
    // Exit follows the shutdown answer; the server ends by itself, and the exit event must report
    // code 0.
    send(s.id, notification("exit", Json()));
    const std::string exitEvent = waitForEventOf("lsp.exit");
    // The event is compared as exact text, with its keys in byte order.
    EXPECT_EQ(exitEvent, std::string("{\"code\":0,\"server\":\"") + s.id + "\",\"type\":\"lsp.exit\"}");
    EXPECT_FALSE(fx->app().lsp.running(s.id));
}

TEST_P(LspReal, StopEndsTheServerAndAllItsProcesses) {
    const RealServer& s = GetParam();
    if (ksutil::findOnPath(s.program).empty()) {
        if (underCi()) FAIL() << s.program << " is not installed; the test set-up installs it";
        GTEST_SKIP() << s.program << " is not installed (scripts/deps.sh --tests installs it)";
    }
    // No roots are configured, so initialize gets a null rootUri.
    fx.reset(new AppFixture());
    ASSERT_TRUE(fx->connectWs(ws));
    ASSERT_EQ(fx->post("/api/lsp/start", std::string("{\"server\":\"") + s.id + "\"}").status, 200);
    Json params = Json::object();
    params.set("processId", Json());
    params.set("rootUri", Json());
    params.set("capabilities", Json::object());
    const Json init = request("initialize", params);
    send(s.id, init);
    Json answer = waitForMessage(s.id, [&](const Json& m) { return m["id"].dump() == init["id"].dump(); });
    // Waiting for the initialize answer ensures the server is fully up before it is stopped.
    ASSERT_FALSE(answer.isNull());
    EXPECT_EQ(fx->post("/api/lsp/stop", std::string("{\"server\":\"") + s.id + "\"}").body, "{\"ok\":true}");
    EXPECT_FALSE(fx->app().lsp.running(s.id));
    // Also covers processes the server itself started, not only the one the app launched.
    EXPECT_TRUE(kstest::noChildrenLeft());
}

// clangd and pyright are checked by a diagnostic holding undefined_name and assignable
// respectively; bash is checked by the document symbol foo.
const RealServer kServers[] = {
    {"clangd", "clangd", "main.c", "c", "int main(void) { return undefined_name; }\n", "undefined_name", ""},
    {"pyright", "pyright-langserver", "main.py", "python", "x: int = \"text\"\n", "assignable", ""},
    {"bash", "bash-language-server", "main.sh", "shellscript", "#!/bin/bash\nfoo() {\n  echo hi\n}\nfoo\n", "",
     "foo"},
};

// Each test is named by its server id, e.g. Servers/LspReal.InitializesAnswersAndShutsDown/clangd,
// so the ids must stay valid test-name characters.
INSTANTIATE_TEST_SUITE_P(Servers, LspReal, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<RealServer>& info) {
                             std::string name = info.param.id;
                             return name;
                         });

}  // namespace
