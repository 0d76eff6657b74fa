// The interactive Claude session through its routes and events, against a
// fake program: HTTP requests to a real server, events over a WebSocket.
#include "agent.h"
#include "app.h"
#include "util.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <eventually.h>
#include <fake_claude.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <unistd.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::eventually;
using kstest::useFake;

namespace {

const std::vector<std::string> kBaseArgs = {
    "--print",   "--input-format",           "stream-json", "--output-format", "stream-json",
    "--verbose", "--include-partial-messages", "--permission-prompt-tool", "stdio"};

// Copies the nine base arguments and appends more, so argsWith({"--model", "x"}) gives eleven
// entries, with the two new ones last.
std::vector<std::string> argsWith(std::vector<std::string> more) {
    std::vector<std::string> out = kBaseArgs;
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// Every event pushed to one WebSocket client, kept in order.
class Events {
public:
    // Connects once, at construction. Tests create it before the start whose events they wait for,
    // and assert ok before relying on any event.
    explicit Events(AppFixture& fx) { ok = fx.connectWs(ws_); }
    bool ok = false;

    // Waits until some event satisfies fact.
    bool waitFor(const std::function<bool(const ksjson::Json&)>& fact, int timeoutMs = kstest::kWaitMs) {
        // Each poll first drains whatever has arrived, then scans every event from the first one.
        // An event that came before this call still counts, and eventually repeats the poll until
        // fact holds or timeoutMs runs out.
        return eventually(
            [&] {
                pull();
                for (const auto& e : events_)
                    if (fact(e)) return true;
                return false;
            },
            timeoutMs);
    }
    // Matches only agent.event frames whose line field equals the given text exactly, so it
    // compares the line as the program wrote it, not a reparsed form.
    bool waitForLine(const std::string& line) {
        return waitFor([&](const ksjson::Json& e) { return e["type"].asString() == "agent.event" && e["line"].asString() == line; });
    }
    // Compares whole frames as text, so it also checks the key order and escaping of the server's
    // JSON, which waitForLine does not. It uses eventually's default timeout.
    bool waitForRaw(const std::string& text) {
        return eventually([&] {
            pull();
            for (const auto& r : raw_)
                if (r == text) return true;
            return false;
        });
    }
    // Drains first, so the returned list holds every frame received up to this call.
    const std::vector<std::string>& raw() {
        pull();
        return raw_;
    }
    // Joins the text of every agent.stderr event in arrival order, so error output split over
    // several frames compares as one string.
    std::string stderrText() {
        pull();
        std::string t;
        for (const auto& e : events_)
            if (e["type"].asString() == "agent.stderr") t += e["text"].asString();
        return t;
    }

private:
    // Reads with a short timeout and stops at the first read that returns nothing, so a call never
    // waits long once the socket is quiet. Each frame is kept both as raw text and parsed, at the
    // same index in both lists.
    void pull() {
        std::string text;
        while (ws_.readText(text, 20)) {
            raw_.push_back(text);
            events_.push_back(ksjson::Json::parse(text));
        }
    }
    // Owned per Events object, so each test's client sees only the frames pushed after it
    // connected.
    kstest::WsClient ws_;
    std::vector<std::string> raw_;
    std::vector<ksjson::Json> events_;
};

// The folder this test process runs in, or an empty string if getcwd fails. It is the expected
// working folder when no root provides one.
std::string currentFolder() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// The result line a test expects after sending an ordinary message to the fake.
const char* kResultLine = "{\"type\":\"result\",\"is_error\":false,\"result\":\"done\",\"total_cost_usd\":0.01}";
// The first line the fake emits after it starts; tests wait for it to know the session is up.
const char* kInitLine = "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"fake-1\"}";

}  // namespace

TEST(AgentRoutes, StartChatAndStop) {
    AppFixture fx;
    FakeClaude fake;
    kstest::TempDir root;
    // A single root, so its folder becomes the working folder of the run and no --add-dir is
    // passed.
    useFake(fx, fake, {{"proj", root.path()}});
    Events events(fx);
    ASSERT_TRUE(events.ok);

    auto r = fx.post("/api/agent/start", "");
    EXPECT_EQ(r.status, 200);
    // The start reply names the working folder and the executable, and its keys come out in sorted
    // order.
    EXPECT_EQ(r.body, "{\"cwd\":\"" + root.path() + "\",\"executable\":\"" + fake.program() + "\",\"ok\":true}");
    ASSERT_TRUE(events.waitForLine(kInitLine));
    EXPECT_EQ(fake.cwd(), root.path());
    // With no model or mode in the settings, only the default acceptEdits mode is added to the
    // base arguments.
    EXPECT_EQ(fake.args(), argsWith({"--permission-mode", "acceptEdits"}));

    // A second start while the session runs reports alreadyRunning and ignores its body, model
    // included.
    r = fx.post("/api/agent/start", "{\"model\":\"opus\"}");
    EXPECT_EQ(r.body, "{\"alreadyRunning\":true,\"ok\":true,\"sessionId\":\"\"}");
    // The pid is kept so that later checks can prove no second process was launched.
    const int pid = fake.pid();

    r = fx.post("/api/agent/send", "{\"text\":\"hello\"}");
    EXPECT_EQ(r.body, "{\"ok\":true}");
    // The result line arrives embedded as a quoted string inside the frame, so jsonQuote is used
    // to build the exact expected text.
    ASSERT_TRUE(events.waitForRaw(std::string("{\"line\":") + ksagent::jsonQuote(kResultLine) + ",\"type\":\"agent.event\"}"));
    EXPECT_EQ(fake.pid(), pid);  // the second start ran nothing

    // The test expects the fake to answer the text "stderr" with oops on its error stream, which
    // is pushed as an agent.stderr frame.
    EXPECT_EQ(fx.post("/api/agent/send", "{\"text\":\"stderr\"}").body, "{\"ok\":true}");
    ASSERT_TRUE(events.waitForRaw("{\"text\":\"oops\\n\",\"type\":\"agent.stderr\"}"));

    EXPECT_EQ(fx.get("/api/agent/status").body,
              "{\"executable\":\"" + fake.program() + "\",\"ok\":true,\"running\":true,\"sessionId\":\"\"}");
    // After stop, the exit event reports code 0, and the fake's final line still reaches the
    // client; waitForLine scans every frame, so the order of those two is not checked.
    EXPECT_EQ(fx.post("/api/agent/stop", "").body, "{\"ok\":true}");
    EXPECT_TRUE(events.waitForRaw("{\"code\":0,\"type\":\"agent.exit\"}"));
    EXPECT_TRUE(events.waitForLine("{\"type\":\"result\",\"result\":\"bye\"}"));
    EXPECT_FALSE(kstest::processAlive(pid));
    // Stop must leave no child process of this test behind, not just end the one whose pid was
    // kept.
    EXPECT_TRUE(kstest::livingDescendants().empty());
    EXPECT_EQ(fx.get("/api/agent/status").body,
              "{\"executable\":\"" + fake.program() + "\",\"ok\":true,\"running\":false,\"sessionId\":\"\"}");
}

TEST(AgentRoutes, StartOptionsFromSettingsAndBody) {
    kstest::TempDir a, b, extra;
    const std::string file = extra.write("a-file", "x");
    extra.mkdir("rel");
    struct Case {
        const char* name;
        std::vector<ksindex::Root> roots;
        std::string claude;
        std::string body;
        std::string cwd;  // "" : this process's folder
        std::vector<std::string> args;
    };
    // Case rules checked: a root repeating an earlier folder is dropped, and later roots become
    // --add-dir. Configured extra folders are trimmed and kept only when they name an existing
    // folder, so the file, the missing path, the blank entry and the number are all dropped. A
    // relative folder is checked below the working folder but passed as written. An effort setting
    // ends up after the model.
    const std::vector<Case> cases = {
        {"no roots", {}, "{}", "", "", argsWith({"--permission-mode", "acceptEdits"})},
        {"second root as extra folder, a duplicate folder left out",
         {{"a", a.path()}, {"b", b.path()}, {"a2", a.path()}},
         "{}",
         "",
         a.path(),
         argsWith({"--permission-mode", "acceptEdits", "--add-dir", b.path()})},
        {"configured extra folders: only existing folders, trimmed",
         {{"a", a.path()}},
         "{\"additionalDirectories\":[\" " + extra.path() + " \",\"" + file + "\",\"" + extra.at("missing") +
             "\",\"   \",5]}",
         "",
         a.path(),
         argsWith({"--permission-mode", "acceptEdits", "--add-dir", extra.path()})},
        {"a relative extra folder is looked for below the working folder",
         {{"x", extra.path()}},
         "{\"additionalDirectories\":[\"rel\",\"a-file\"]}",
         "",
         extra.path(),
         argsWith({"--permission-mode", "acceptEdits", "--add-dir", "rel"})},
        {"settings model and mode, extra arguments last",
         {},
         "{\"model\":\"opus\",\"permissionMode\":\"plan\",\"effort\":\"high\"}",
         "",
         "",
         argsWith({"--permission-mode", "plan", "--model", "opus", "--effort", "high"})},
        {"body model default and a body mode outside the table",
         {},
         "{\"model\":\"opus\",\"permissionMode\":\"plan\"}",
         "{\"model\":\"default\",\"permissionMode\":\"bogus\"}",
         "",
         argsWith({"--permission-mode", "acceptEdits"})},
        {"body model that is not a text passes none",
         {},
         "{\"model\":\"opus\"}",
         "{\"model\":5}",
         "",
         argsWith({"--permission-mode", "acceptEdits"})},
        {"bypass mode and resume from the body",
         {},
         "{\"permissionMode\":5}",
         "{\"permissionMode\":\"bypassPermissions\",\"model\":\"sonnet\",\"resume\":\"conv-1\"}",
         "",
         argsWith({"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions", "--model",
                   "sonnet", "--resume=conv-1"})},
    };
    // Each case gets a fresh fixture and a fresh fake, so no settings, runs or processes carry
    // over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture fx;
        FakeClaude fake;
        useFake(fx, fake, c.roots, c.claude);
        // Body values override settings. A body model of "default", or one that is not text, drops
        // even the settings model. A body mode outside the known set falls back to acceptEdits
        // rather than to the settings mode. bypassPermissions adds its extra flag, and resume is
        // passed as a single --resume= argument.
        auto r = fx.post("/api/agent/start", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "{\"cwd\":\"" + c.cwd + "\",\"executable\":\"" + fake.program() + "\",\"ok\":true}");
        // The start reply can arrive before the fake has recorded its folder, so the test waits
        // for it before comparing.
        ASSERT_TRUE(eventually([&] { return !fake.cwd().empty(); }));
        EXPECT_EQ(fake.args(), c.args);
        // An empty cwd in the table stands for this process's own folder.
        EXPECT_EQ(fake.cwd(), c.cwd.empty() ? currentFolder() : c.cwd);
        fx.post("/api/agent/stop", "");
    }
}

// A conversation id only ever reaches the program as the value of --resume:
// anything that could read as an option or hold other bytes is refused.
TEST(AgentRoutes, ConversationIdIsNeverAnOption) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    const std::string refusal =
        "{\"ok\":false,\"error\":\"the conversation id to resume may hold only letters, digits, - and _, and may "
        "not begin with -\"}";
    // The refused ids include option-like text, a lone dash, a space, a separator, a path, an
    // escaped newline and a non-ASCII letter. The same refusal text covers every one of them.
    for (const char* bad : {"--settings={\\\"a\\\":1}", "-r", "-", "a b", "x;y", "../up", "id\\n", "caf\u00e9"}) {
        SCOPED_TRACE(bad);
        auto r = fx.post("/api/agent/start", std::string("{\"resume\":\"") + bad + "\"}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, refusal);
        // Refusal happens before anything is launched, which runCount confirms after the loop.
        EXPECT_FALSE(fx.app().agent.running);
    }
    EXPECT_EQ(fake.runCount(), 0);

    // A valid id, and no id at all, start as before.
    const std::vector<std::pair<std::string, std::vector<std::string>>> good = {
        {"{\"resume\":\"0f1e-Ab_9\"}", argsWith({"--permission-mode", "acceptEdits", "--resume=0f1e-Ab_9"})},
        {"{\"resume\":\"\"}", argsWith({"--permission-mode", "acceptEdits"})},
        {"{\"resume\":7}", argsWith({"--permission-mode", "acceptEdits"})},
    };
    for (size_t i = 0; i < good.size(); ++i) {
        SCOPED_TRACE(good[i].first);
        ASSERT_EQ(fx.post("/api/agent/start", good[i].first).status, 200);
        // Runs accumulate on the one fake across the loop, so case i is done when run i+1 exists.
        ASSERT_TRUE(eventually([&] { return fake.runs().size() == i + 1; }));
        EXPECT_EQ(fake.runs().back().args, good[i].second);
        // Stop before the next case; otherwise that start would report alreadyRunning and launch
        // nothing.
        fx.post("/api/agent/stop", "");
    }
}

// Output that ends without LF is passed on as it is, a trailing CR included.
TEST(AgentRoutes, UnterminatedLastLineKeepsItsCr) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    Events events(fx);
    ASSERT_TRUE(events.ok);
    ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
    // The test expects the fake to answer this text with a result line, then the text tail
    // followed by CR and no LF, and then to exit.
    ASSERT_EQ(fx.post("/api/agent/send", "{\"text\":\"cr at end\"}").status, 200);
    // The unterminated piece is only known to be complete at exit, so the test first waits for the
    // exit event.
    ASSERT_TRUE(events.waitForRaw("{\"code\":0,\"type\":\"agent.exit\"}"));
    EXPECT_TRUE(events.waitForLine("{\"type\":\"result\",\"result\":\"cut\"}"));
    EXPECT_TRUE(events.waitForRaw("{\"line\":\"tail\\r\",\"type\":\"agent.event\"}"));
    // No frame may carry the tail with its CR stripped.
    for (const auto& frame : events.raw()) EXPECT_NE(frame, "{\"line\":\"tail\",\"type\":\"agent.event\"}");
}

TEST(AgentRoutes, SendTextAndImages) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    // Each case is a request body, the expected status and the exact reply. A message with no text
    // counts as empty even when it carries an image of an unaccepted type. Whitespace text is not
    // empty, so it reaches the running check and gets 409, which shows that the emptiness check
    // runs first.
    struct Err {
        std::string body;
        int status;
        std::string reply;
    };
    // Bad input first, then the running test.
    for (const Err& e : {Err{"", 400, "{\"ok\":false,\"error\":\"empty message\"}"},
                         Err{"{\"text\":\"\",\"images\":[{\"mediaType\":\"image/bmp\",\"data\":\"AAAA\"}]}", 400,
                             "{\"ok\":false,\"error\":\"empty message\"}"},
                         Err{"{\"text\":\"hi\"}", 409, "{\"ok\":false,\"error\":\"the Claude session is not running\"}"},
                         Err{"{\"text\":\" \"}", 409, "{\"ok\":false,\"error\":\"the Claude session is not running\"}"}}) {
        SCOPED_TRACE(e.body);
        auto r = fx.post("/api/agent/send", e.body);
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(r.body, e.reply);
    }
    ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
    // Only the png survives here: the bmp type, the gif with empty data and the non-object entry
    // are all dropped. With no text, "(see the image)" is added after the image.
    EXPECT_EQ(fx.post("/api/agent/send",
                      "{\"images\":[{\"mediaType\":\"image/png\",\"data\":\"iVBO\"},{\"mediaType\":\"image/bmp\","
                      "\"data\":\"Qk0\"},{\"mediaType\":\"image/gif\",\"data\":\"\"},\"junk\"]}")
                  .body,
              "{\"ok\":true}");
    EXPECT_EQ(fx.post("/api/agent/send",
                      "{\"text\":\"look\",\"images\":[{\"mediaType\":\"image/webp\",\"data\":\"UklG\"}]}")
                  .body,
              "{\"ok\":true}");
    // An images value that is not an array is ignored, so this is sent as a text-only message. As
    // the expected lines show, its parts keep the order type then text, while image messages come
    // with sorted keys.
    EXPECT_EQ(fx.post("/api/agent/send", "{\"text\":\"plain \\\"quoted\\\"\",\"images\":{}}").body, "{\"ok\":true}");
    ASSERT_TRUE(eventually([&] { return fake.input().size() == 3; }));
    const std::vector<std::string> expected = {
        "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"source\":{\"data\":\"iVBO\",\"media_type\":"
        "\"image/png\",\"type\":\"base64\"},\"type\":\"image\"},{\"text\":\"(see the image)\",\"type\":\"text\"}]}}",
        "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"source\":{\"data\":\"UklG\",\"media_type\":"
        "\"image/webp\",\"type\":\"base64\"},\"type\":\"image\"},{\"text\":\"look\",\"type\":\"text\"}]}}",
        "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"plain "
        "\\\"quoted\\\"\"}]}}",
    };
    EXPECT_EQ(fake.input(), expected);
}

TEST(AgentRoutes, ControlRequests) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    struct Err {
        std::string body;
        int status;
        std::string error;
    };
    // Validation comes before the running check. A bad or missing mode and an unknown subtype get
    // 400. A request that is not an object leaves an empty subtype. A valid get_usage gets 409
    // only because no session runs yet.
    const std::vector<Err> refused = {
        {"{\"request\":{\"subtype\":\"set_permission_mode\",\"mode\":\"bogus\"}}", 400, "unknown permission mode"},
        {"{\"request\":{\"subtype\":\"set_permission_mode\"}}", 400, "unknown permission mode"},
        {"{\"request\":{\"subtype\":\"delete_everything\"}}", 400, "unsupported control request: delete_everything"},
        {"{\"request\":\"interrupt\"}", 400, "unsupported control request: "},
        {"", 400, "unsupported control request: "},
        {"{\"request\":{\"subtype\":\"get_usage\"}}", 409, "the Claude session is not running"},
    };
    for (const auto& e : refused) {
        SCOPED_TRACE(e.body);
        auto r = fx.post("/api/agent/control", e.body);
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"" + e.error + "\"}");
    }
    // The client is created before start, so the control response pushed later is not missed.
    Events events(fx);
    ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
    auto r = fx.post("/api/agent/control", "{\"request\":{\"subtype\":\"set_permission_mode\",\"mode\":\"plan\"}}");
    ASSERT_EQ(r.status, 200);
    const ksjson::Json reply = ksjson::Json::parse(r.body);
    const std::string id = reply["requestId"].asString();
    // The server makes its own request id, and the id always starts with ks-control-.
    EXPECT_EQ(id.rfind("ks-control-", 0), 0u);
    EXPECT_EQ(r.body, "{\"ok\":true,\"requestId\":\"" + id + "\"}");
    ASSERT_TRUE(events.waitForLine("{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"" +
                                   id + "\"}}"));
    // The line written to the fake has the inner request keys sorted, mode before subtype, while
    // the outer keys keep the order type, request_id, request.
    EXPECT_EQ(fake.input().at(0), "{\"type\":\"control_request\",\"request_id\":\"" + id +
                                      "\",\"request\":{\"mode\":\"plan\",\"subtype\":\"set_permission_mode\"}}");
    // Each of these subtypes is accepted by the running session.
    for (const char* subtype : {"set_model", "initialize", "interrupt", "get_usage", "get_context_usage"}) {
        SCOPED_TRACE(subtype);
        EXPECT_EQ(fx.post("/api/agent/control", std::string("{\"request\":{\"subtype\":\"") + subtype + "\"}}").status, 200);
    }
}

TEST(AgentRoutes, PermissionAnswers) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    const std::string required = "{\"ok\":false,\"error\":\"a request id and allow or deny are required\"}";
    // The request id must be non-empty text and behavior exactly allow or deny; any other casing,
    // as in Allow, is refused.
    for (const char* body : {"", "{\"requestId\":\"x\",\"behavior\":\"maybe\"}", "{\"requestId\":\"\",\"behavior\":\"allow\"}",
                             "{\"requestId\":7,\"behavior\":\"deny\"}", "{\"requestId\":\"x\",\"behavior\":\"Allow\"}"}) {
        SCOPED_TRACE(body);
        auto r = fx.post("/api/agent/permission", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, required);
    }
    // A valid answer with no running session gets 409 instead.
    EXPECT_EQ(fx.post("/api/agent/permission", "{\"requestId\":\"x\",\"behavior\":\"allow\"}").status, 409);

    Events events(fx);
    ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
    ASSERT_EQ(fx.post("/api/agent/send", "{\"text\":\"permission please\"}").status, 200);
    // The test expects the fake to ask permission with request id perm-1 after this message.
    ASSERT_TRUE(events.waitFor([](const ksjson::Json& e) {
        return ksjson::Json::parse(e["line"].asString())["request_id"].asString() == "perm-1";
    }));

    struct Case {
        std::string body;
        std::string answer;  // the "response" member written to the program
    };
    // allow turns input that is not an object into an empty updatedInput, and passes
    // updatedPermissions only when it is an array. deny uses a default message when message is not
    // text. It adds interrupt only when that is true, and keeps an empty message as given.
    const std::vector<Case> cases = {
        {"{\"requestId\":\"perm-1\",\"behavior\":\"allow\"}", "{\"behavior\":\"allow\",\"updatedInput\":{}}"},
        {"{\"requestId\":\"perm-1\",\"behavior\":\"allow\",\"input\":[1],\"updatedPermissions\":{}}",
         "{\"behavior\":\"allow\",\"updatedInput\":{}}"},
        {"{\"requestId\":\"perm-1\",\"behavior\":\"allow\",\"input\":{\"command\":\"ls -a\"},\"updatedPermissions\":[{"
         "\"type\":\"addRules\"}]}",
         "{\"behavior\":\"allow\",\"updatedInput\":{\"command\":\"ls -a\"},\"updatedPermissions\":[{\"type\":\"addRules\"}]}"},
        {"{\"requestId\":\"perm-1\",\"behavior\":\"deny\"}", "{\"behavior\":\"deny\",\"message\":\"The user declined this.\"}"},
        {"{\"requestId\":\"perm-1\",\"behavior\":\"deny\",\"interrupt\":false,\"message\":7}",
         "{\"behavior\":\"deny\",\"message\":\"The user declined this.\"}"},
        {"{\"requestId\":\"perm-1\",\"behavior\":\"deny\",\"interrupt\":true,\"message\":\"\"}",
         "{\"behavior\":\"deny\",\"interrupt\":true,\"message\":\"\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(fx.post("/api/agent/permission", c.body).body, "{\"ok\":true}") << c.body;
    // The first input line is the message that prompted the permission request, so the answers
    // start at index 1.
    ASSERT_TRUE(eventually([&] { return fake.input().size() == 1 + cases.size(); }));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].body);
        // Inside the response object the keys come out sorted: request_id, response, subtype.
        EXPECT_EQ(fake.input()[1 + i], "{\"type\":\"control_response\",\"response\":{\"request_id\":\"perm-1\",\"response\":" +
                                           cases[i].answer + ",\"subtype\":\"success\"}}");
    }
}

TEST(AgentRoutes, InterruptAndFailedWrites) {
    // One fixture serves both blocks, each with its own fake, so the second block also shows the
    // session can be started again after a stop.
    AppFixture fx;
    {
        FakeClaude fake;
        useFake(fx, fake);
        // Interrupt needs a running session.
        auto r = fx.post("/api/agent/interrupt", "");
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"the Claude session is not running\"}");
        ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
        EXPECT_EQ(fx.post("/api/agent/interrupt", "").body, "{\"ok\":true}");
        ASSERT_TRUE(eventually([&] { return fake.input().size() == 1; }));
        // Interrupt is written as a control request whose server-made id starts with
        // ks-interrupt-.
        EXPECT_EQ(fake.input()[0].rfind("{\"type\":\"control_request\",\"request_id\":\"ks-interrupt-", 0), 0u);
        EXPECT_EQ(fx.post("/api/agent/stop", "").body, "{\"ok\":true}");
    }
    {
        // The program closed its input but runs on: every write fails with 500.
        FakeClaude fake(FakeClaude::Mode::ClosedInput);
        useFake(fx, fake);
        Events events(fx);
        ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
        ASSERT_TRUE(events.waitForLine(kInitLine));
        const std::string failed = "{\"ok\":false,\"error\":\"could not write to the Claude session\"}";
        // All four write routes fail the same way. The permission answer reaches the write even
        // though no request with id r was ever asked.
        for (auto route : {std::make_pair("/api/agent/send", "{\"text\":\"hi\"}"),
                           std::make_pair("/api/agent/control", "{\"request\":{\"subtype\":\"get_usage\"}}"),
                           std::make_pair("/api/agent/permission", "{\"requestId\":\"r\",\"behavior\":\"deny\"}"),
                           std::make_pair("/api/agent/interrupt", "")}) {
            SCOPED_TRACE(route.first);
            auto r = fx.post(route.first, route.second);
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, failed);
        }
        EXPECT_EQ(fx.post("/api/agent/stop", "").body, "{\"ok\":true}");
        // After this stop the fake reports exit code 143, not the 0 seen in the first test.
        EXPECT_TRUE(events.waitForRaw("{\"code\":143,\"type\":\"agent.exit\"}"));
    }
}

TEST(AgentRoutes, StartFailureStopAndStatusWhenIdle) {
    AppFixture fx;
    kstest::TempDir dir;
    const std::string missing = dir.at("bin/claude");
    // The command points into an empty temporary folder, so no program exists at that path.
    fx.app().changeSettings([&](ksws::Config& c) { c.claudeCommand = missing; });
    // Stop with nothing running still answers ok.
    EXPECT_EQ(fx.post("/api/agent/stop", "").body, "{\"ok\":true}");
    auto r = fx.post("/api/agent/start", "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, std::string("{\"ok\":false,\"error\":\"") +
                          "The Claude CLI was not found. Install it (npm install -g @anthropic-ai/claude-code, or the "
                          "native installer) or set \\\"claudeCommand\\\" in kestrova.json to its full path.\"}");
    // Status reports the configured command even though it could not be started.
    EXPECT_EQ(fx.get("/api/agent/status").body,
              "{\"executable\":\"" + missing + "\",\"ok\":true,\"running\":false,\"sessionId\":\"\"}");
}

TEST(AgentRoutes, ProgramThatEndsOnItsOwnCanBeStartedAgain) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    Events events(fx);
    ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
    // The test expects the fake to answer this text with a final result and then exit on its own
    // with code 3.
    ASSERT_EQ(fx.post("/api/agent/send", "{\"text\":\"exit now\"}").status, 200);
    ASSERT_TRUE(events.waitForRaw("{\"code\":3,\"type\":\"agent.exit\"}"));
    EXPECT_TRUE(events.waitForLine("{\"type\":\"result\",\"result\":\"final\"}"));
    // The running flag clears without any stop, after which sends get 409 and a new start launches
    // a fresh process.
    EXPECT_TRUE(eventually([&] { return !fx.app().agent.running; }));
    EXPECT_EQ(fx.post("/api/agent/send", "{\"text\":\"hi\"}").status, 409);
    auto r = fx.post("/api/agent/start", "");
    EXPECT_EQ(r.body.find("alreadyRunning"), std::string::npos) << r.body;
    EXPECT_EQ(fx.post("/api/agent/send", "{\"text\":\"hi\"}").status, 200);
    EXPECT_TRUE(events.waitForLine(kResultLine));
}

TEST(AgentRoutes, InvalidUtf8ReachesTheInterfaceAsValidText) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    Events events(fx);
    ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
    ASSERT_EQ(fx.post("/api/agent/send", "{\"text\":\"bad bytes\"}").status, 200);
    // The test expects the invalid bytes written by the fake to arrive already repaired, in
    // exactly this form.
    ASSERT_TRUE(events.waitForLine("{\"bad\":\"\xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD\"}"));
    ASSERT_TRUE(eventually([&] { return events.stderrText() == "err \xC3\xA9 done\n"; }));
    // Every frame must equal its own validUtf8 result, so no frame carries invalid bytes.
    for (const auto& frame : events.raw()) EXPECT_EQ(ksutil::validUtf8(frame), frame);
}

// Lines far over the 16 MiB room, one behind the other, reach a client
// that keeps reading at its own pace, whole and in order, though it takes
// nothing for seconds after the first; the program reads the session no
// faster meanwhile, so what waits for the client stays bounded.
TEST(AgentRoutes, LongLinesReachASteadyReaderWhole) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));
    // The client reads at a bounded pace, not all at once, so the server must hold back what it
    // cannot yet deliver.
    ws.paceReads(25000000);
    ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
    // Under the sanitizers every byte costs many times more: two lines.
    std::vector<size_t> sizes = {17000000, 17000001, 17000002};
    // Under the sanitizers only the first two sizes are sent.
    if (kstest::kSlowdown > 1) sizes.pop_back();
    for (size_t size : sizes)
        ASSERT_EQ(fx.post("/api/agent/send", "{\"text\":\"long line " + std::to_string(size) + "\"}").status, 200);
    size_t largest = 0;
    for (size_t size : sizes) {
        const std::string line = "{\"type\":\"stream_event\",\"blob\":\"" + std::string(size, 'x') + "\"}";
        const std::string expected = "{\"line\":" + ksagent::jsonQuote(line) + ",\"type\":\"agent.event\"}";
        std::string text;
        // Smaller frames, such as the init line, are skipped until a frame at least as long as the
        // blob arrives.
        do {
            ASSERT_TRUE(ws.readText(text)) << "the socket was lost before the line of " << size << " bytes";
        } while (text.size() < size);
        // Not EXPECT_EQ: a difference would print megabytes.
        EXPECT_TRUE(text == expected) << text.size() << " bytes, " << expected.size() << " expected";
        // The largest frame received feeds the bound checked at the end.
        largest = std::max(largest, text.size());
        // Busy elsewhere, longer than a page may take in one big message.
        if (size == sizes.front()) ws.pauseReads(3000);
    }
    // The slow reader was not dropped; it is still the only open socket.
    EXPECT_EQ(fx.openWebSockets(), 1u);
    // The room, and one line the reader handed over while there was room.
    EXPECT_LE(fx.app().server.wsMostWaiting.load(), ksnet::kWsRoomBytes + largest + 65536);
}

TEST(AgentRoutes, ConcurrentStartsAndStopsLeaveOneProgramOrNone) {
    AppFixture fx;
    FakeClaude fake;
    useFake(fx, fake);
    std::atomic<int> started{0}, already{0};
    std::vector<std::thread> threads;
    // Four starts race each other; exactly one may launch, and the other three must see
    // alreadyRunning.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto r = fx.post("/api/agent/start", "");
            if (r.body.find("alreadyRunning") != std::string::npos)
                ++already;
            else if (r.status == 200)
                ++started;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(already.load(), 3);
    // Only one child process may exist after the race.
    ASSERT_TRUE(eventually([&] { return kstest::livingDescendants().size() == 1; }));

    // Starts and stops racing each other: whatever wins, a final stop leaves nothing.
    threads.clear();
    // Even-numbered threads start and odd-numbered ones stop, so which call wins each race is left
    // to the scheduler.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] { fx.post(i % 2 ? "/api/agent/stop" : "/api/agent/start", ""); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fx.post("/api/agent/stop", "").body, "{\"ok\":true}");
    EXPECT_FALSE(fx.app().agent.running);
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

TEST(AgentRoutes, ShutdownLeavesNoChild) {
    // In this mode the test expects the fake to start a child of its own. The fake is declared
    // before the fixture, so the fixture is destroyed first.
    FakeClaude fake(FakeClaude::Mode::Grandchild);
    AppFixture fx;
    useFake(fx, fake);
    ASSERT_EQ(fx.post("/api/agent/start", "").status, 200);
    ASSERT_TRUE(eventually([&] { return fake.grandchild() > 0; }));
    const int grandchild = fake.grandchild();
    // Shutdown must end the fake's own child as well, not just the process it started.
    fx.shutdown();
    EXPECT_FALSE(fx.app().agent.running);
    EXPECT_TRUE(eventually([&] { return !kstest::processAlive(grandchild); }));
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

TEST(AgentRoutes, BaseOptionsForAFolder) {
    AppFixture fx;
    FakeClaude fake;
    // A settings model of "default" gives an empty model, and "bypass" is not a known mode, so it
    // becomes acceptEdits. Effort becomes the extra arguments. No folders are added and there is
    // no resume, since only the settings and a folder are passed in.
    useFake(fx, fake, {}, "{\"model\":\"default\",\"permissionMode\":\"bypass\",\"effort\":\"low\"}");
    ksagent::StartOptions o = baseAgentOptions(fx.app().settings(), "/some/folder");
    EXPECT_EQ(o.command, fake.program());
    EXPECT_EQ(o.cwd, "/some/folder");
    EXPECT_EQ(o.model, "");
    EXPECT_EQ(o.permissionMode, "acceptEdits");
    EXPECT_EQ(o.extraArgs, (std::vector<std::string>{"--effort", "low"}));
    EXPECT_TRUE(o.addDirs.empty());
    EXPECT_EQ(o.resume, "");
    // useFake on the same fixture replaces the settings, and both values are kept as given.
    useFake(fx, fake, {}, "{\"model\":\"haiku\",\"permissionMode\":\"dontAsk\"}");
    o = baseAgentOptions(fx.app().settings(), "/f");
    EXPECT_EQ(o.model, "haiku");
    EXPECT_EQ(o.permissionMode, "dontAsk");
}
