// Blueprint steps through HTTP: questions and agent steps against a fake
// Claude program in print mode, one-line shell commands for real, and a
// shutdown while long steps run.
#include "app.h"
#include "claude_run.h"

#include <gtest/gtest.h>

#include <reply.h>

#include <app_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <http_client.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::TempDir;
using kstest::eventually;
using kstest::errorBody;
using kstest::object;
using kstest::kReadOnlyArgs;
using kstest::useFake;

namespace {

// Builds the success body of ask and agent; the text goes through the JSON library's own dump, so
// its escapes match the server's, and the keys are in alphabetical order, as in every expected
// body here.
std::string okText(const std::string& text) { return "{\"ok\":true,\"text\":" + ksjson::Json(text).dump() + "}"; }

// A request whose reply may come only after a step's whole time limit: read
// for longer than any limit these tests set, so a late reply still shows.
kstest::HttpReply slowPost(AppFixture& fx, const std::string& path, const std::string& body) {
    // This client is separate from the fixture's, so the token header is set by hand and the read
    // limit passed is kReplyMs.
    kstest::HttpClient client(fx.port());
    return client.request("POST", path, body, {{"x-kestrova-token", fx.token()}}, kstest::kReplyMs);
}

// The start of a reply that may be megabytes long, for failure messages.
std::string head(const std::string& text) { return text.substr(0, 120); }

}  // namespace

// ------------------------------------------------------------------ ask

TEST(BlueprintAsk, PromptContextModelAndFolder) {
    // Each case checks four things: the answer trimmed at both ends ("  the answer \n" becomes
    // "the answer"), the exact prompt, the command line and the working folder. A blank context
    // adds no CONTEXT part, but a kept context keeps its own leading blanks and line end.
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir first, second;
    useFake(fx, fake, {{"first", first.path()}, {"second", second.path()}});
    fake.answer("", "  the answer \n");
    // 50000 'a' then 150000 'b' make 200000 characters, and the expected prompt holds only the
    // 'b's, so an overlong context loses its start and keeps its end.
    const std::string older(50000, 'a'), recent(150000, 'b');
    struct Case {
        const char* name;
        ksjson::Json body;
        std::string prompt;
        std::vector<std::string> modelArgs;
        std::string folder;
    };
    // An unknown root such as "nope" falls back to the first root. A model name with a blank or a
    // semicolon, or one that is not text, is dropped without an error, and the run has no --model
    // argument.
    const std::vector<Case> cases = {
        {"plain", object({{"prompt", "  why?\n"}, {"root", "second"}}), "why?", {}, second.path()},
        {"blank context", object({{"prompt", "why?"}, {"context", " \n\t "}}), "why?", {}, first.path()},
        {"leading blanks kept", object({{"prompt", "why?"}, {"context", "  indented\n"}}),
         "why?\n\nCONTEXT:\n  indented\n", {}, first.path()},
        {"long context keeps its end", object({{"prompt", "why?"}, {"context", older + recent}}),
         "why?\n\nCONTEXT:\n" + recent, {}, first.path()},
        {"model", object({{"prompt", "why?"}, {"model", "claude-sonnet-4.5_x"}, {"root", "nope"}}), "why?",
         {"--model", "claude-sonnet-4.5_x"}, first.path()},
        {"model with a blank", object({{"prompt", "why?"}, {"model", "sonnet x"}}), "why?", {}, first.path()},
        {"model with a semicolon", object({{"prompt", "why?"}, {"model", "x;touch pwned"}}), "why?", {}, first.path()},
        {"model not a text", object({{"prompt", "why?"}, {"model", 4}}), "why?", {}, first.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fx.post("/api/blueprint/ask", c.body.dump());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, okText("the answer"));
        EXPECT_EQ(fake.prompt(), c.prompt);
        // The expected order is the read-only arguments, then --model when a name was kept, then
        // --add-dir with the chosen folder last.
        std::vector<std::string> args = kReadOnlyArgs;
        args.insert(args.end(), c.modelArgs.begin(), c.modelArgs.end());
        args.insert(args.end(), {"--add-dir", c.folder});
        EXPECT_EQ(fake.args(), args);
        EXPECT_EQ(fake.cwd(), c.folder);
    }
}

// A prompt of only blanks and line ends is refused with 400 before the fake runs. A run that exits
// with 1 gives 500 with its stderr trimmed, and its stdout is not used.
TEST(BlueprintAsk, Failures) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir root;
    useFake(fx, fake, {{"r", root.path()}});
    auto r = fx.post("/api/blueprint/ask", object({{"prompt", " \r\n "}, {"context", "some"}}).dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("the prompt is empty"));
    EXPECT_EQ(fake.runCount(), 0);
    fake.answer("fail", "out\n", 1, " overloaded \n");
    r = fx.post("/api/blueprint/ask", object({{"prompt", "fail"}}).dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("overloaded"));
}

// ------------------------------------------------------------------ agent

TEST(BlueprintAgent, CommandLineAndAnswer) {
    // The agent's command line has no read-only arguments: it has acceptEdits, forbids Bash,
    // WebFetch and WebSearch, then adds the request's model and the chosen root. The prompt is
    // trimmed before the context is joined to it.
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir first, second;
    // Settings arguments are not passed to a blueprint agent.
    useFake(fx, fake, {{"first", first.path()}, {"second", second.path()}}, "{\"effort\":\"high\",\"model\":\"opus\"}");
    fake.answer("do the thing", "\n  Done: edited two files.  \n");
    auto r = fx.post("/api/blueprint/agent",
                     object({{"prompt", " do the thing "}, {"context", "ctx"}, {"model", "haiku"}, {"root", "second"}})
                         .dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, okText("Done: edited two files."));
    EXPECT_EQ(fake.prompt(), "do the thing\n\nCONTEXT:\nctx");
    EXPECT_EQ(fake.cwd(), second.path());
    EXPECT_EQ(fake.args(), (std::vector<std::string>{"--print", "--permission-mode", "acceptEdits", "--disallowedTools",
                                                     "Bash", "WebFetch", "WebSearch", "--model", "haiku", "--add-dir",
                                                     second.path()}));

    // "bad model" holds a blank, so no --model is passed, and with no root given the first root is
    // used.
    r = fx.post("/api/blueprint/agent", object({{"prompt", "do the thing"}, {"model", "bad model"}}).dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(fake.args(), (std::vector<std::string>{"--print", "--permission-mode", "acceptEdits", "--disallowedTools",
                                                     "Bash", "WebFetch", "WebSearch", "--add-dir", first.path()}));
}

// The cases trace where the error text comes from: trimmed stderr when it has words; the fixed
// message when stderr was given but is blank, even though stdout has text; trimmed stdout when no
// stderr was given; the fixed message when nothing was printed.
TEST(BlueprintAgent, Failures) {
    AppFixture fx;
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir root;
    useFake(fx, fake, {{"r", root.path()}});
    fake.answer("blank stderr", "a message on stdout\n", 1, "  \n");
    fake.answer("stderr", "ignored", 2, "\n permission denied \n");
    fake.answer("stdout only", "\n what happened \n", 1);
    fake.answer("silent", "", 4);
    struct Case {
        const char* prompt;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"  ", 400, "the command is empty"},
        {"blank stderr", 500, "Claude could not finish"},
        {"stderr", 500, "permission denied"},
        {"stdout only", 500, "what happened"},
        {"silent", 500, "Claude could not finish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        auto r = fx.post("/api/blueprint/agent", object({{"prompt", c.prompt}}).dump());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, errorBody(c.error));
    }
}

// With three-second limits the hanging fake is ended, and on both routes its partial output,
// trimmed, becomes the 500 error. No child process is left once the replies are back.
TEST(BlueprintAgent, TimeLimit) {
    AppFixture fx;
    RequestLimits limits = fx.app().claudeLimits.get();
    limits.agentMs = 3000;
    limits.askMs = 3000;
    fx.app().claudeLimits.set(limits);
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir root;
    useFake(fx, fake, {{"r", root.path()}});
    fake.hangOn("slow", "working on it\n");
    for (const char* route : {"/api/blueprint/agent", "/api/blueprint/ask"}) {
        SCOPED_TRACE(route);
        auto r = fx.post(route, object({{"prompt", "slow"}}).dump());
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, errorBody("working on it"));
    }
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

// Both routes run the same endless script and must refuse with kAnswerTooLong; slowPost reads long
// enough for a reply that comes late.
TEST(BlueprintAgent, AnAnswerThatNeverEndsIsRefusedAtTheCap) {
    AppFixture fx;
    // Long limits: only the cap may end these runs.
    RequestLimits limits = fx.app().claudeLimits.get();
    limits.agentMs = 60000;
    limits.askMs = 60000;
    fx.app().claudeLimits.set(limits);
    TempDir root, bin;
    // The script reads its standard input to the end and then prints forever, so its output grows
    // past any cap.
    const std::string claude = bin.write("claude", "#!/bin/sh\ncat >/dev/null\nexec yes\n");
    ::chmod(claude.c_str(), 0755);
    // The command is set directly, since here it is a real script and not the fake.
    fx.app().changeSettings([&](ksws::Config& c) {
        c.roots = {{"r", root.path()}};
        c.claudeCommand = claude;
    });
    for (const char* route : {"/api/blueprint/ask", "/api/blueprint/agent"}) {
        SCOPED_TRACE(route);
        auto r = slowPost(fx, route, object({{"prompt", "say yes"}}).dump());
        EXPECT_EQ(r.status, 500);
        // EXPECT_TRUE with == keeps a failure short: it prints the size and the first 120 bytes
        // instead of a reply that may be megabytes long.
        EXPECT_TRUE(r.body == errorBody(kAnswerTooLong)) << r.body.size() << " bytes: " << head(r.body);
    }
    EXPECT_TRUE(eventually([] { return kstest::livingDescendants().empty(); }));
}

// ------------------------------------------------------------------ exec

TEST(BlueprintExec, Refusals) {
    // Every case is refused with 400: a missing or blank command, a line end or carriage return
    // inside it, and a cwd that is a file, a missing folder, a path climbing out of the root or an
    // absolute folder outside the workspace. The cwd in the message is trimmed, as " r/missing "
    // shows.
    AppFixture fx;
    TempDir root;
    root.write("file.txt", "x");
    fx.app().changeSettings([&](ksws::Config& c) { c.roots = {{"r", root.path()}}; });
    struct Case {
        ksjson::Json body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {object({}), "the command is empty"},
        {object({{"command", " \n\t"}}), "the command is empty"},
        {object({{"command", "touch a\ntouch b"}}), "a command must be one line"},
        {object({{"command", "touch a\rtouch b"}}), "a command must be one line"},
        {object({{"command", "touch a"}, {"cwd", "r/file.txt"}}), "that folder is not in the workspace: r/file.txt"},
        {object({{"command", "touch a"}, {"cwd", " r/missing "}}), "that folder is not in the workspace: r/missing"},
        {object({{"command", "touch a"}, {"cwd", "r/../.."}}), "that folder is not in the workspace: r/../.."},
        {object({{"command", "touch a"}, {"cwd", "/tmp"}}), "that folder is not in the workspace: /tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto r = fx.post("/api/blueprint/exec", c.body.dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody(c.error));
    }
    // touch a would have made a file named a; its absence shows that no refused case ran in the
    // root.
    EXPECT_FALSE(root.exists("a"));
}

// pwd prints the working folder. A trailing line end is accepted, an unknown root falls back to
// the first, a cwd wins over the root and may name a folder under another root, and a blank cwd is
// ignored.
TEST(BlueprintExec, RunsInTheChosenFolder) {
    AppFixture fx;
    TempDir first, second;
    const std::string sub = first.mkdir("sub dir");
    fx.app().changeSettings([&](ksws::Config& c) { c.roots = {{"first", first.path()}, {"second", second.path()}}; });
    struct Case {
        ksjson::Json body;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {object({{"command", "pwd"}}), first.path()},
        {object({{"command", "pwd\n"}, {"root", "second"}}), second.path()},
        {object({{"command", "pwd"}, {"root", "nope"}}), first.path()},
        {object({{"command", "pwd"}, {"root", "second"}, {"cwd", "first/sub dir"}}), sub},
        {object({{"command", "pwd"}, {"root", "second"}, {"cwd", "   "}}), second.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto r = fx.post("/api/blueprint/exec", c.body.dump());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"err\":\"\",\"exitCode\":0,\"ok\":true,\"out\":" + ksjson::Json(c.folder + "\n").dump() + "}");
    }
}

TEST(BlueprintExec, ExitCodeOutputsAndCuts) {
    AppFixture fx;
    TempDir root;
    fx.app().changeSettings([&](ksws::Config& c) { c.roots = {{"r", root.path()}}; });
    // A nonzero exit is still a successful request: ok is true, the code comes in exitCode, and
    // stdout and stderr stay apart.
    auto r = fx.post("/api/blueprint/exec", object({{"command", "echo out; echo err >&2; exit 3"}}).dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"err\":\"err\\n\",\"exitCode\":3,\"ok\":true,\"out\":\"out\\n\"}");

    // Bytes that are not UTF-8 reach the interface as U+FFFD.
    r = fx.post("/api/blueprint/exec", object({{"command", "printf 'a\\377b\\303'; printf '\\342\\202\\254' >&2"}}).dump());
    // Each stray byte in stdout becomes one replacement character, while the stderr bytes form one
    // whole UTF-8 sequence and pass unchanged.
    EXPECT_EQ(r.body, "{\"err\":\"\xE2\x82\xAC\",\"exitCode\":0,\"ok\":true,\"out\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");

    // Standard input is /dev/null: a reader ends at once.
    r = fx.post("/api/blueprint/exec", object({{"command", "cat; echo read"}}).dump());
    EXPECT_EQ(r.body, "{\"err\":\"\",\"exitCode\":0,\"ok\":true,\"out\":\"read\\n\"}");

    // 300000 bytes on each output arrive as their last 200000.
    r = fx.post("/api/blueprint/exec",
                object({{"command", "head -c 299997 /dev/zero | tr '\\0' a; printf END; "
                                 "head -c 299997 /dev/zero | tr '\\0' e >&2; printf END >&2"}})
                    .dump());
    ASSERT_EQ(r.status, 200);
    ksjson::Json reply = ksjson::Json::parse(r.body);
    // 299997 letters plus END make 300000 bytes; keeping the last 200000 leaves 199997 letters and
    // END, and END shows that the end is what survives.
    EXPECT_EQ(reply["out"].asString(), std::string(199997, 'a') + "END");
    EXPECT_EQ(reply["err"].asString(), std::string(199997, 'e') + "END");
}

// The shell starts a background sleep, saves its pid and waits. At the limit the reply is still
// 200 with ok true, exitCode 1 and the output so far, and the sleep is ended as well as the shell.
TEST(BlueprintExec, TimeLimitEndsTheCommand) {
    AppFixture fx;
    TempDir root;
    fx.app().changeSettings([&](ksws::Config& c) { c.roots = {{"r", root.path()}}; });
    // 0.5 s counts as the least limit, one second.
    auto r = fx.post(
        "/api/blueprint/exec",
        object({{"command", "echo started; sleep 600 & echo $! > child.pid; wait"}, {"timeout", 0.5}}).dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"err\":\"\",\"exitCode\":1,\"ok\":true,\"out\":\"started\\n\"}");
    // atoi gives 0 for text holding no number, and ASSERT_GT then stops before that pid is used.
    const int child = std::atoi(root.read("child.pid").c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(eventually([&] { return !kstest::processAlive(child); }));
}

// Each case leaves a sleeper outside the command's process group that keeps its outputs open. The
// reply must still carry the command's own result, exitCode 0 and "hi", not a result cut off at
// the 60-second limit.
TEST(BlueprintExec, AProcessThatLeftTheCommandsGroupDoesNotHoldTheAnswer) {
    AppFixture fx;
    TempDir root;
    fx.app().changeSettings([&](ksws::Config& c) { c.roots = {{"r", root.path()}}; });
    // Each leaves a sleeper holding the command's outputs for minutes, far
    // past the command's own end.
    struct Case {
        const char* name;
        std::string command;
    };
    const std::vector<Case> cases = {
        // The pid is written once the sleeper is in its own session; the
        // command waits for that, so its group never holds the sleeper.
        {"a session of its own",
         "setsid sh -c 'echo $$ > sleeper.pid; exec sleep 300' & while [ ! -s sleeper.pid ]; do sleep 0.01; done; "
         "echo hi"},
        {"a job of its own", "bash -c 'set -m; sleep 300 & echo $! > sleeper.pid'; echo hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(root.at("sleeper.pid").c_str());
        auto r = slowPost(fx, "/api/blueprint/exec", object({{"command", c.command}, {"timeout", 60}}).dump());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"err\":\"\",\"exitCode\":0,\"ok\":true,\"out\":\"hi\\n\"}");
        int sleeper = 0;
        // The lambda stores each read, so sleeper keeps the last number seen even when the wait
        // fails.
        EXPECT_TRUE(eventually([&] { return (sleeper = kstest::numberIn(root.at("sleeper.pid"))) > 0; }));
        if (sleeper > 0) {
            // Left running by the command on purpose, and so not ended with it.
            EXPECT_TRUE(kstest::processAlive(sleeper));
            ::kill(sleeper, SIGKILL);
        }
    }
}

// ------------------------------------------------------------------ shutdown

TEST(BlueprintShutdown, LongStepsEndWithTheServer) {
    // The test starts an agent run on a hanging fake and an exec with a 30-minute limit, then
    // shuts the server down while both run.
    auto fx = std::make_unique<AppFixture>();
    FakeClaude fake(FakeClaude::Mode::Print);
    TempDir root;
    useFake(*fx, fake, {{"r", root.path()}});
    fake.hangOn("work for fifteen minutes");
    // Counts the request threads whose post has returned, whatever their reply.
    std::atomic<int> answered{0};
    std::thread agent([&] {
        fx->post("/api/blueprint/agent", object({{"prompt", "work for fifteen minutes"}}).dump());
        ++answered;
    });
    std::thread exec([&] {
        fx->post("/api/blueprint/exec",
                 object({{"command", "sleep 1700 & echo $! > sleeper.pid; wait"}, {"timeout", 1800}}).dump());
        ++answered;
    });
    // The pid file is made before the shell writes the number into it.
    int claude = -1, sleeper = -1;
    const bool started = eventually([&] {
        claude = fake.pid();
        sleeper = kstest::numberIn(root.at("sleeper.pid"));
        return claude > 0 && sleeper > 0;
    });
    EXPECT_TRUE(started);
    if (started) {
        EXPECT_TRUE(kstest::processAlive(claude));
        EXPECT_TRUE(kstest::processAlive(sleeper));
    }

    // The server goes down in any case, so that the requests' threads end.
    std::atomic<bool> down{false};
    // Shutdown runs on its own thread so that eventually below can bound how long it takes.
    std::thread closer([&] {
        fx->shutdown();
        down = true;
    });
    // Within seconds, not the 15 and 30 minutes the steps were given.
    EXPECT_TRUE(eventually([&] { return down.load() && answered.load() == 2; }));
    // The threads capture fx, fake and the flags by reference, so all are joined before the test
    // returns.
    closer.join();
    agent.join();
    exec.join();
    if (started) {
        EXPECT_FALSE(kstest::processAlive(claude));
        EXPECT_FALSE(kstest::processAlive(sleeper));
    }
    // No child process of the test is left, shells included.
    EXPECT_TRUE(kstest::livingDescendants().empty());
}
