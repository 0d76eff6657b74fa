// The Claude session against a fake program, its quoting helpers, and the
// program lookup and arguments taken from the settings.
#include "agent.h"

#include <gtest/gtest.h>

#include <eventually.h>
#include <fake_claude.h>
#include <fixture.h>
#include <temp_home.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using kstest::FakeClaude;
using kstest::eventually;

namespace {

// Collects what a session hands to its callbacks.
struct Recorder {
    // The callbacks and the test's polling can run on different threads, so every read and write
    // of the three fields below takes this lock.
    std::mutex mutex;
    // One entry per onLine call, in arrival order; repeated lines are kept, which lets tests
    // compare the whole sequence.
    std::vector<std::string> lines;
    // Stderr text is appended as it is delivered, so pieces that arrive separately join into one
    // string that tests compare whole.
    std::string err;
    // One entry per onExit call; tests compare the whole vector, so a second exit report would
    // show up as an extra entry.
    std::vector<int> exits;

    // Replaces the session's three callbacks. Every test attaches before start, so the program's
    // first output is already recorded.
    void attach(ksagent::Session& s) {
        s.onLine = [this](const std::string& l) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(l);
        };
        s.onStderr = [this](const std::string& t) {
            std::lock_guard<std::mutex> lock(mutex);
            err += t;
        };
        s.onExit = [this](int code) {
            std::lock_guard<std::mutex> lock(mutex);
            exits.push_back(code);
        };
    }
    // Exact, whole-line match; a line that only contains l does not count.
    bool hasLine(const std::string& l) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& x : lines)
            if (x == l) return true;
        return false;
    }
    // Returns a copy taken under the lock, so the caller can compare it while the session keeps
    // appending.
    std::vector<std::string> linesCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::string errCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return err;
    }
    std::vector<int> exitsCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return exits;
    }
};

// Only the command is set. The "bare" command-line case shows that the other defaults add no
// options.
ksagent::StartOptions optionsFor(const FakeClaude& fake) {
    ksagent::StartOptions o;
    o.command = fake.program();
    return o;
}

// Writes a script that only exits 0 and gives it mode 0755. The resolver tests only check which
// path is chosen, so the script's content does not matter as long as it is an executable file.
std::string executable(kstest::TempDir& dir, const std::string& rel) {
    std::string p = dir.write(rel, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

}  // namespace

// ---------------------------------------------------------------- quoting

TEST(AgentQuoting, JsonQuoteTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x01\x1b\x1f", 3), "\"\\u0001\\u001b\\u001f\""},
        {"a/b \x7f", "\"a/b \x7f\""},
        {"gr\xc3\xbc\xc3\x9f \xff", "\"gr\xc3\xbc\xc3\x9f \xef\xbf\xbd\""},  // valid text kept, a stray byte replaced
    };
    // SCOPED_TRACE puts the input into any failure message, so a failing row can be told apart
    // from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(ksagent::jsonQuote(c.first), c.second);
    }
}

// A path of plain characters stays bare. Empty text, a blank, or $(...) get single quotes. An
// embedded single quote closes the quotes, adds an escaped quote and reopens: it's becomes
// 'it'\''s'.
TEST(AgentQuoting, QuoteArgumentTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/local/bin/claude", "/usr/local/bin/claude"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"a b", "'a b'"},
        {"$(rm -rf /)", "'$(rm -rf /)'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(ksagent::quoteArgument(c.first), c.second);
    }
}

TEST(AgentCommandLine, Table) {
    // Every command line starts with these options in this order; the cases below only append to
    // it.
    const std::string base =
        "/p/claude --print --input-format stream-json --output-format stream-json --verbose "
        "--include-partial-messages --permission-prompt-tool stdio";
    struct Case {
        const char* name;
        ksagent::StartOptions options;
        std::string expected;
    };
    // Builds options with a fixed command, so each case differs only in the fields under test.
    auto opts = [](std::string mode, std::string model, std::string resume, std::vector<std::string> dirs,
                   std::vector<std::string> extra) {
        ksagent::StartOptions o;
        o.command = "/p/claude";
        o.permissionMode = mode;
        o.model = model;
        o.resume = resume;
        o.addDirs = dirs;
        o.extraArgs = extra;
        return o;
    };
    // The "default mode" case fills StartOptions by position, so it depends on the member order of
    // StartOptions; reordering those members moves acceptEdits into another field.
    const std::vector<Case> cases = {
        {"bare", opts("", "", "", {}, {}), base},
        {"default mode", ksagent::StartOptions{"/p/claude", "", "", "acceptEdits", "", {}, {}},
         base + " --permission-mode acceptEdits"},
        {"bypass", opts("bypassPermissions", "", "", {}, {}),
         base + " --permission-mode bypassPermissions --allow-dangerously-skip-permissions"},
        {"everything", opts("plan", "opus", "abc-1", {"/w/a", "/w/b c"}, {"--effort", "it's"}),
         base + " --permission-mode plan --model opus --resume=abc-1 --add-dir /w/a --add-dir '/w/b c' --effort "
                "'it'\\''s'"},
        // Callers refuse such ids; the line never carries one as an option.
        {"resume that is no id", opts("", "", "--settings={}", {}, {}), base},
        {"resume with a blank", opts("", "", "a b", {}, {}), base},
        {"empty extra argument", opts("", "", "", {}, {""}), base + " ''"},
    };
    // Order in the expected text is permission mode, model, resume joined with "=", one --add-dir
    // per folder, then the extra arguments, each quoted only when needed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ksagent::commandLine(c.options), c.expected);
    }
}

// ---------------------------------------------------------------- session

TEST(AgentSession, ChatsAndDeliversAwkwardLineEndings) {
    // One session through start, two messages and stop, checking both what it delivers and what
    // the program received.
    FakeClaude fake;
    ksagent::Session s;
    Recorder rec;
    rec.attach(s);
    std::string error;
    // On failure start leaves its reason in error, which is printed with the failed assertion.
    ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
    EXPECT_TRUE(s.running);
    // pid is positive while the program runs; after stop it reads -1.
    EXPECT_GT(s.pid.load(), 0);
    // eventually returns false if the condition never holds, so the ASSERT fails instead of the
    // test hanging.
    ASSERT_TRUE(eventually([&] { return rec.hasLine("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"fake-1\"}"); }));

    // queued turns the send's result into true when the line was accepted for writing.
    ASSERT_TRUE(ksproc::queued(s.sendUserMessage("awkward")));
    ASSERT_TRUE(eventually([&] { return rec.hasLine("end"); }));
    std::vector<std::string> lines = rec.linesCopy();
    // The expected lines show the splitting rule: a CR inside a line stays, as in "lone\rcr", and
    // the lines keep their order exactly.
    const std::vector<std::string> expected = {
        "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"fake-1\"}", "crlf", "crcr\r", "lone\rcr", "end"};
    EXPECT_EQ(lines, expected);

    // This message makes the fake write to its error stream, which reaches onStderr rather than
    // onLine.
    ASSERT_TRUE(ksproc::queued(s.sendUserMessage("stderr")));
    ASSERT_TRUE(eventually([&] { return rec.errCopy() == "oops\n"; }));

    // The line that reached the program is the documented user message.
    ASSERT_TRUE(eventually([&] { return fake.input().size() == 2; }));
    // The user message puts the text into a content array with one item of type text.
    EXPECT_EQ(fake.input()[0],
              "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"awkward\"}]}}");
    // The program's first argument is --print, the first option of every command line.
    EXPECT_EQ(fake.args()[0], "--print");
    s.stop();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.pid.load(), -1);
}

// Three ways a program can end. In each, the output it printed just before ending must still reach
// the callbacks.
TEST(AgentSession, LastLinesBeforeExitReachTheCallbacks) {
    {
        // Output that ends without LF comes as one last line; the exit code follows.
        FakeClaude fake(FakeClaude::Mode::ExitAtOnce);
        ksagent::Session s;
        Recorder rec;
        rec.attach(s);
        std::string error;
        ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
        // The exit is reported without any call to stop, and running is already false by then.
        ASSERT_TRUE(eventually([&] { return rec.exitsCopy() == std::vector<int>{5}; }));
        EXPECT_FALSE(s.running);
        s.stop();
        // Checked after stop. The second line had no LF, yet it is delivered as a line of its own.
        EXPECT_EQ(rec.linesCopy(), (std::vector<std::string>{"{\"type\":\"result\",\"result\":\"early\"}", "last words"}));
        // exitCode holds the same value that onExit received.
        EXPECT_EQ(s.exitCode.load(), 5);
    }
    {
        // A program that prints its result and exits at once: the result arrives.
        FakeClaude fake;
        ksagent::Session s;
        Recorder rec;
        rec.attach(s);
        std::string error;
        ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
        // This message makes the fake print a result and exit with code 3.
        ASSERT_TRUE(ksproc::queued(s.sendUserMessage("exit now")));
        ASSERT_TRUE(eventually([&] { return rec.exitsCopy() == std::vector<int>{3}; }));
        s.stop();
        EXPECT_TRUE(rec.hasLine("{\"type\":\"result\",\"result\":\"final\"}"));
    }
    {
        // The line a program prints when its input closes arrives through stop.
        FakeClaude fake;
        ksagent::Session s;
        Recorder rec;
        rec.attach(s);
        std::string error;
        ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
        // Waiting for the first line means stop meets a running program.
        ASSERT_TRUE(eventually([&] { return !rec.linesCopy().empty(); }));
        s.stop();
        // stop closed the program's input. The line the program prints in answer still arrives,
        // and its exit code 0 is reported once.
        EXPECT_TRUE(rec.hasLine("{\"type\":\"result\",\"result\":\"bye\"}"));
        EXPECT_EQ(rec.exitsCopy(), std::vector<int>{0});
    }
}

TEST(AgentSession, InvalidUtf8ArrivesAsReplacementCharacters) {
    FakeClaude fake;
    ksagent::Session s;
    Recorder rec;
    rec.attach(s);
    std::string error;
    ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
    // This message makes the fake write invalid bytes on both streams.
    ASSERT_TRUE(ksproc::queued(s.sendUserMessage("bad bytes")));
    // "done" comes last on stderr, so once it is seen all of that output has arrived.
    ASSERT_TRUE(eventually([&] { return rec.errCopy().find("done") != std::string::npos; }));
    // The invalid bytes arrive as replacement sequences, and the valid text around them is kept.
    EXPECT_TRUE(rec.hasLine("{\"bad\":\"\xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD\"}"));
    // "é" written in two pieces stays one character.
    EXPECT_EQ(rec.errCopy(), "err \xc3\xa9 done\n");
    s.stop();
}

TEST(AgentSession, RequestIdsCountPerKindAcrossSessions) {
    FakeClaude fake;
    // Two sessions share one fake program file, so its input record holds lines from both
    // processes.
    ksagent::Session a, b;
    Recorder ra, rb;
    ra.attach(a);
    rb.attach(b);
    std::string error;
    ASSERT_TRUE(a.start(optionsFor(fake), error)) << error;
    ASSERT_TRUE(b.start(optionsFor(fake), error)) << error;
    std::string id1, id2, id3;
    // sendControl fills id with the request id it assigned.
    ASSERT_TRUE(ksproc::queued(a.sendControl("{\"subtype\":\"get_usage\"}", id1)));
    ASSERT_TRUE(ksproc::queued(b.sendControl("{\"subtype\":\"get_usage\"}", id2)));
    ASSERT_TRUE(ksproc::queued(a.interrupt()));
    ASSERT_TRUE(ksproc::queued(b.interrupt()));
    ASSERT_TRUE(ksproc::queued(a.sendControl("{\"subtype\":\"initialize\"}", id3)));
    // Control ids count up across both sessions, and interrupts do not use up control numbers. If
    // id1 is ks-control-7, then id2 is ks-control-8 and id3 is ks-control-9, even with two
    // interrupts sent in between.
    const int n1 = std::atoi(id1.c_str() + std::strlen("ks-control-"));
    EXPECT_EQ(id1.rfind("ks-control-", 0), 0u);
    EXPECT_EQ(id2, "ks-control-" + std::to_string(n1 + 1));
    EXPECT_EQ(id3, "ks-control-" + std::to_string(n1 + 2));
    // The program answers each control request by its id.
    ASSERT_TRUE(eventually([&] {
        return ra.hasLine("{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"" + id3 + "\"}}");
    }));
    // Five lines in all: three from a and two from b.
    ASSERT_TRUE(eventually([&] { return fake.input().size() >= 5; }));
    bool sawInterrupt = false;
    // An interrupt is a control_request whose id starts with ks-interrupt- and whose request
    // subtype is interrupt.
    for (const auto& l : fake.input())
        if (l.find("\"request\":{\"subtype\":\"interrupt\"}") != std::string::npos &&
            l.rfind("{\"type\":\"control_request\",\"request_id\":\"ks-interrupt-", 0) == 0)
            sawInterrupt = true;
    EXPECT_TRUE(sawInterrupt);
    a.stop();
    b.stop();
}

TEST(AgentSession, ConcurrentWritersNeverInterleave) {
    FakeClaude fake;
    ksagent::Session s;
    std::string error;
    ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
    // Large payloads make each write long enough that writes from several threads could overlap.
    const std::string big(20000, 'x');  // the fake reads byte by byte
    std::vector<std::thread> writers;
    // Four threads each send five responses, so the fake must record exactly 20 lines.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // sendControlResponse wraps the payload in a control_response envelope.
            for (int i = 0; i < 5; ++i) s.sendControlResponse("{\"n\":" + std::to_string(t) + ",\"pad\":\"" + big + "\"}");
        });
    for (auto& w : writers) w.join();
    ASSERT_TRUE(eventually([&] { return fake.input().size() == 20; }));
    // n is a single digit, so every intact line has the same length: one envelope plus one
    // payload. A mixed-up line would fail on its prefix or on its size.
    for (const auto& line : fake.input()) {
        EXPECT_EQ(line.rfind("{\"type\":\"control_response\",\"response\":{\"n\":", 0), 0u);
        EXPECT_EQ(line.size(), std::string("{\"type\":\"control_response\",\"response\":{\"n\":0,\"pad\":\"\"}}").size() + big.size());
    }
    s.stop();
}

TEST(AgentSession, StopEndsEachKindOfProgramWithItsCode) {
    struct Case {
        const char* name;
        FakeClaude::Mode mode;
        int code;
    };
    // The codes show the steps stop takes. It exits 0 when closing input is enough. A SIGTERM
    // shows as 128+15 = 143. When even that is ignored, SIGKILL shows as 128+9 = 137.
    const std::vector<Case> cases = {
        {"ends on end of input", FakeClaude::Mode::ExitOnEof, 0},
        {"ignores end of input", FakeClaude::Mode::IgnoreEof, 128 + SIGTERM},
        {"ignores SIGTERM too", FakeClaude::Mode::IgnoreTerm, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClaude fake(c.mode);
        ksagent::Session s;
        Recorder rec;
        rec.attach(s);
        std::string error;
        ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
        ASSERT_TRUE(eventually([&] { return !rec.linesCopy().empty(); }));
        // The pid is taken from the fake, because the session resets its own pid to -1 on stop.
        const int pid = fake.pid();
        s.stop();
        EXPECT_EQ(rec.exitsCopy(), std::vector<int>{c.code});
        EXPECT_EQ(s.exitCode.load(), c.code);
        EXPECT_FALSE(kstest::processAlive(pid));
        // No child of the test process may outlive stop.
        EXPECT_TRUE(kstest::livingDescendants().empty());
        // After stop, writes are refused rather than queued.
        EXPECT_FALSE(ksproc::queued(s.sendUserMessage("too late")));
        s.stop();  // harmless again
    }
}

TEST(AgentSession, StopIsBoundedWhateverHoldsThePipes) {
    struct Case {
        const char* name;
        FakeClaude::Mode mode;
    };
    // In both modes a child of the program keeps the pipes open. In the second mode that child has
    // its own session, so stop cannot reach it through the program's group.
    for (const Case& c : {Case{"a child in its group", FakeClaude::Mode::Grandchild},
                          Case{"a child in a session of its own", FakeClaude::Mode::EscapedChild}}) {
        SCOPED_TRACE(c.name);
        FakeClaude fake(c.mode);
        ksagent::Session s;
        Recorder rec;
        rec.attach(s);
        std::string error;
        ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
        // grandchild() is positive once the fake has started its child.
        ASSERT_TRUE(eventually([&] { return !rec.linesCopy().empty() && fake.grandchild() > 0; }));
        const int grandchild = fake.grandchild();
        std::atomic<bool> stopped{false};
        // stop runs on its own thread so the test can detect a hang and recover from it.
        std::thread stopper([&] {
            s.stop();
            stopped = true;
        });
        const bool ended = eventually([&] { return stopped.load(); });
        if (!ended) ::kill(grandchild, SIGKILL);  // let the test end rather than hang
        stopper.join();
        EXPECT_TRUE(ended);
        // The line printed when input closed still arrives while another process holds the pipes.
        EXPECT_TRUE(rec.hasLine("{\"type\":\"result\",\"result\":\"bye\"}"));
        // Only the child in the program's group is expected to die with it; the other is outside
        // what stop signals.
        if (c.mode == FakeClaude::Mode::Grandchild) {
            EXPECT_TRUE(eventually([&] { return !kstest::processAlive(grandchild); }));
            EXPECT_TRUE(kstest::livingDescendants().empty());
        }
    }
}

TEST(AgentSession, AProgramThatDoesNotReadHoldsNoWriterAndStopEndsIt) {
    // NoRead mode: the program never reads its input.
    FakeClaude fake(FakeClaude::Mode::NoRead);
    ksagent::Session s;
    Recorder rec;
    rec.attach(s);
    std::string error;
    ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
    ASSERT_TRUE(eventually([&] { return !rec.linesCopy().empty(); }));
    // More than the pipe holds is taken at once; an interrupt after it too.
    std::atomic<int> result{-1};
    std::thread writer([&] {
        // 4 << 20 is 4194304 bytes. Both sends must return without waiting for the program to
        // read.
        result = ksproc::queued(s.sendUserMessage(std::string(4 << 20, 'y'))) && ksproc::queued(s.interrupt());
    });
    const bool answered = eventually([&] { return result.load() >= 0; });
    if (!answered) s.stop();  // ends a write that waits, so the test ends
    writer.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(result.load(), 1);
    s.stop();
    // Writes are refused once stop has run.
    EXPECT_FALSE(ksproc::queued(s.sendUserMessage("after the stop")));
    EXPECT_TRUE(kstest::livingDescendants().empty());
}

TEST(AgentSession, WritesFailOnceTheProgramClosedItsInput) {
    // ClosedInput mode: the program closes its input but keeps running.
    FakeClaude fake(FakeClaude::Mode::ClosedInput);
    ksagent::Session s;
    Recorder rec;
    rec.attach(s);
    std::string error;
    ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
    ASSERT_TRUE(eventually([&] { return !rec.linesCopy().empty(); }));
    EXPECT_FALSE(ksproc::queued(s.sendUserMessage("hello")));  // a broken pipe, not a SIGPIPE
    // Only the program's input is gone, so the session still counts as running.
    EXPECT_TRUE(s.running);
    s.stop();
}

TEST(AgentSession, StartFailures) {
    kstest::TempDir dir;
    // Every way of not finding the program yields this same message.
    const std::string notFound = ksagent::kNotFoundError;
    // The message tells the user which setting to change.
    EXPECT_NE(notFound.find("set \"claudeCommand\" in kestrova.json"), std::string::npos);
    struct Case {
        const char* name;
        std::string command;
    };
    // An empty command, a missing path, a folder, and a bare name found on no PATH entry all fail
    // before anything is started.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"missing path", dir.at("nope/claude")},
        {"a folder", dir.mkdir("folder")},
        {"a bare name on no PATH entry", "kestrova-no-such-program-xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksagent::Session s;
        ksagent::StartOptions o;
        o.command = c.command;
        std::string error;
        EXPECT_FALSE(s.start(o, error));
        EXPECT_EQ(error, notFound);
        EXPECT_FALSE(s.running);
    }
    {
        // A file that cannot be executed starts; the shell reports 126.
        ksagent::Session s;
        Recorder rec;
        rec.attach(s);
        ksagent::StartOptions o;
        // A plain text file exists but is not executable. It passes the lookup, so only the shell
        // fails and exits 126.
        o.command = dir.write("plain", "not a program\n");
        std::string error;
        ASSERT_TRUE(s.start(o, error)) << error;
        ASSERT_TRUE(eventually([&] { return rec.exitsCopy() == std::vector<int>{126}; }));
        s.stop();
        // The shell's complaint names the file and arrives on stderr.
        EXPECT_NE(rec.errCopy().find("plain"), std::string::npos);
    }
    {
        // A working folder that cannot be entered fails the start, with the reason.
        FakeClaude fake;
        ksagent::Session s;
        Recorder rec;
        rec.attach(s);
        ksagent::StartOptions o = optionsFor(fake);
        o.cwd = dir.at("missing-folder");
        std::string error;
        EXPECT_FALSE(s.start(o, error));
        // The error joins a fixed prefix, the folder and the system's reason text.
        EXPECT_EQ(error, "Could not start the Claude CLI: cannot enter the working folder " + o.cwd +
                             ": No such file or directory");
        EXPECT_FALSE(s.running);
        s.stop();
        // No program ran, so no exit is reported.
        EXPECT_TRUE(rec.exitsCopy().empty());
    }
}

TEST(AgentSession, BareNameIsFoundOnPathAndRelativePathAgainstOurFolder) {
    FakeClaude fake;
    kstest::EnvGuard env;
    // The fake's folder goes first; the old PATH, or /usr/bin:/bin when PATH is unset, follows it.
    env.set("PATH", fake.dir().path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    kstest::TempDir work;
    ksagent::Session s;
    Recorder rec;
    rec.attach(s);
    ksagent::StartOptions o;
    o.command = "claude";
    o.cwd = work.path();
    std::string error;
    ASSERT_TRUE(s.start(o, error)) << error;
    ASSERT_TRUE(eventually([&] { return !rec.linesCopy().empty(); }));
    // The program runs in the configured working folder, not in the test's own.
    EXPECT_EQ(fake.cwd(), work.path());
    s.stop();

    // "./claude" names the file beside us, even though the program runs elsewhere.
    char here[4096];
    // The current folder is saved so it can be restored after the relative-path start.
    ASSERT_TRUE(getcwd(here, sizeof here));
    ASSERT_EQ(chdir(fake.dir().path().c_str()), 0);
    o.command = "./claude";
    const bool started = s.start(o, error);
    // The folder is restored before the ASSERT, because a failed ASSERT returns at once and would
    // leave the test in the wrong folder.
    EXPECT_EQ(chdir(here), 0);
    ASSERT_TRUE(started) << error;
    // Three lines means the second run has started. The first run left two lines, its init line
    // and the line printed on stop.
    ASSERT_TRUE(eventually([&] { return rec.linesCopy().size() >= 3; }));
    s.stop();
    // The callbacks stay attached across both starts, so one recorder sees both exits.
    EXPECT_EQ(rec.exitsCopy(), (std::vector<int>{0, 0}));
}

TEST(AgentSession, RestartsAfterItsProgramEnded) {
    FakeClaude fake;
    ksagent::Session s;
    Recorder rec;
    rec.attach(s);
    std::string error;
    ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
    // "exit now" ends the program with code 3.
    ASSERT_TRUE(ksproc::queued(s.sendUserMessage("exit now")));
    ASSERT_TRUE(eventually([&] { return rec.exitsCopy().size() == 1; }));
    // Once the program has ended, writes are refused until the session starts again.
    EXPECT_FALSE(ksproc::queued(s.sendUserMessage("anyone?")));
    ASSERT_TRUE(s.start(optionsFor(fake), error)) << error;
    ASSERT_TRUE(ksproc::queued(s.sendUserMessage("hello")));
    ASSERT_TRUE(eventually([&] { return rec.hasLine("{\"type\":\"result\",\"is_error\":false,\"result\":\"done\",\"total_cost_usd\":0.01}"); }));
    s.stop();
    // Exit codes are recorded in order: 3 from the first run and 0 from the stopped second run.
    EXPECT_EQ(rec.exitsCopy(), (std::vector<int>{3, 0}));
}

TEST(AgentSession, StopOnAnIdleSessionReturnsAtOnce) {
    // A session that never started can be stopped and closed any number of times.
    ksagent::Session s;
    s.stop();
    s.stop();
    s.closeHandles();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(ksproc::queued(s.writeLine("x")));
}

// ---------------------------------------------------------------- program and arguments

TEST(ClaudeProgram, SplitListTable) {
    // Commas split only outside parentheses, and items are trimmed, with empty ones dropped. Line
    // ends split everywhere. An unmatched ")" does not stop the next comma from splitting.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"Read, Grep ,Bash(git log:*)", {"Read", "Grep", "Bash(git log:*)"}},
        {"Bash(git diff:*, git log:*),Edit", {"Bash(git diff:*, git log:*)", "Edit"}},
        {"a,,  ,b,", {"a", "b"}},
        {"one\ntwo\r\nthree", {"one", "two", "three"}},
        {"x(a\nb),c", {"x(a", "b)", "c"}},  // a line end ends the item at any depth
        {"a),b", {"a)", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(splitList(c.first), c.second);
    }
}

TEST(ClaudeProgram, ArgumentsTable) {
    struct Case {
        const char* settings;
        std::vector<std::string> args;
    };
    // A settings value that is not an object yields nothing. effort is trimmed and case-sensitive.
    // Blank strings add nothing. List settings put all their items after one flag. A non-blank
    // systemPrompt wins over appendSystemPrompt, and both keep their blanks. Flags need a real
    // JSON true. The budget must be a positive number and gets two decimals: 2.5 gives "2.50". A
    // trimmed outputStyle other than "default" goes inside a --settings object.
    const std::vector<Case> cases = {
        {"{}", {}},
        {"[]", {}},
        {"{\"effort\":\" high \"}", {"--effort", "high"}},
        {"{\"effort\":\"High\"}", {}},
        {"{\"effort\":\"max\",\"fallbackModel\":\" sonnet \",\"agent\":\"  \"}", {"--effort", "max", "--fallback-model", "sonnet"}},
        {"{\"allowedTools\":\"Read,Bash(a, b)\",\"disallowedTools\":\",,\"}", {"--allowedTools", "Read", "Bash(a, b)"}},
        {"{\"systemPrompt\":\"   \",\"appendSystemPrompt\":\" more \"}", {"--append-system-prompt", " more "}},
        {"{\"systemPrompt\":\" be brief \",\"appendSystemPrompt\":\"more\"}", {"--system-prompt", " be brief "}},
        {"{\"mcpConfig\":\"a.json\\nb.json\",\"strictMcpConfig\":true}", {"--mcp-config", "a.json", "b.json", "--strict-mcp-config"}},
        {"{\"strictMcpConfig\":\"true\",\"safeMode\":1}", {}},
        {"{\"autocompact\":\" on \"}", {"--autocompact", "on"}},
        {"{\"maxBudgetUsd\":2.5}", {"--max-budget-usd", "2.50"}},
        {"{\"maxBudgetUsd\":0}", {}},
        {"{\"maxBudgetUsd\":\"3\"}", {}},
        {"{\"outputStyle\":\"default\"}", {}},
        {"{\"outputStyle\":\" Explanatory \"}", {"--settings", "{\"outputStyle\":\"Explanatory\"}"}},
        {"{\"forkSession\":true,\"disableSlashCommands\":true,\"chrome\":true,\"safeMode\":true}",
         {"--safe-mode", "--chrome", "--disable-slash-commands", "--fork-session"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(claudeArguments(ksjson::Json::parse(c.settings)), c.args);
    }
}

TEST(ClaudeProgram, PermissionModes) {
    // Only these exact names count: matching is case-sensitive and nothing is trimmed.
    for (const char* m : {"default", "manual", "acceptEdits", "plan", "auto", "dontAsk", "bypassPermissions"})
        EXPECT_TRUE(isPermissionMode(m)) << m;
    for (const char* m : {"", "bypass", "AcceptEdits", "plan "}) EXPECT_FALSE(isPermissionMode(m)) << m;
}

TEST(ClaudeProgram, ResolveLooksInTheUsualPlaces) {
    kstest::TempDir home, bin, prefix;
    kstest::EnvGuard env;
    env.set("HOME", home.path());
    env.set("PATH", bin.path());
    env.unset("NPM_CONFIG_PREFIX");
    // A claude installed in one of these places would be found in place of the bare name, so the
    // two bare-name checks are skipped then.
    const bool systemClaude = ::access("/usr/local/bin/claude", X_OK) == 0 || ::access("/usr/bin/claude", X_OK) == 0 ||
                              ::access("/home/linuxbrew/.linuxbrew/bin/claude", X_OK) == 0;

    // A configured command other than "claude" stands as it is.
    EXPECT_EQ(resolveClaudeCommand("/nowhere/claude"), "/nowhere/claude");
    EXPECT_EQ(resolveClaudeCommand("my-claude"), "my-claude");
    if (!systemClaude) {
        EXPECT_EQ(resolveClaudeCommand(""), "claude");
        EXPECT_EQ(resolveClaudeCommand("claude"), "claude");
    }

    // Home places, in order.
    const std::string pnpm = executable(home, ".local/share/pnpm/claude");
    // The order shown below is PATH, then the newest nvm version, then NPM_CONFIG_PREFIX/bin, then
    // ~/.local/bin, then pnpm's folder.
    EXPECT_EQ(resolveClaudeCommand(""), pnpm);
    const std::string local = executable(home, ".local/bin/claude");
    EXPECT_EQ(resolveClaudeCommand("claude"), local);

    // NPM_CONFIG_PREFIX comes before the home places.
    const std::string npm = executable(prefix, "bin/claude");
    env.set("NPM_CONFIG_PREFIX", prefix.path());
    EXPECT_EQ(resolveClaudeCommand(""), npm);

    // The newest nvm version comes first; a non-executable newest is passed over.
    executable(home, ".nvm/versions/node/v18.20.4/bin/claude");
    const std::string v20 = executable(home, ".nvm/versions/node/v20.11.1/bin/claude");
    // A folder named claude and a version folder without a leading "v" are not counted as
    // versions.
    home.mkdir(".nvm/versions/node/v99.0.0/bin/claude");  // a folder: ignored
    home.write(".nvm/versions/node/x30.0.0/bin/claude", "");  // no "v": ignored
    EXPECT_EQ(resolveClaudeCommand(""), v20);
    const std::string v21 = home.write(".nvm/versions/node/v21.1/bin/claude", "not executable");
    ::chmod(v21.c_str(), 0644);
    // Only the newest nvm version is tried. While it is not executable, nvm is skipped entirely
    // and the npm prefix is used, not v20.
    EXPECT_EQ(resolveClaudeCommand(""), npm);
    ::chmod(v21.c_str(), 0755);
    EXPECT_EQ(resolveClaudeCommand(""), v21);

    // PATH wins over everything.
    const std::string onPath = executable(bin, "claude");
    EXPECT_EQ(resolveClaudeCommand(""), onPath);
}

TEST(ClaudeProgram, NvmVersionsCompareAsNumbers) {
    kstest::TempDir home, bin;
    kstest::EnvGuard env;
    env.set("HOME", home.path());
    env.set("PATH", bin.path());
    env.unset("NPM_CONFIG_PREFIX");
    executable(home, ".nvm/versions/node/v20/bin/claude");
    // Versions compare number by number: v20.1 beats v20, and both beat v9.99.99, which a text
    // comparison would rank first.
    const std::string v201 = executable(home, ".nvm/versions/node/v20.1/bin/claude");
    executable(home, ".nvm/versions/node/v9.99.99/bin/claude");
    EXPECT_EQ(resolveClaudeCommand(""), v201);
}

TEST(ClaudeProgram, WithoutHomeNothingBelowTmpIsTried) {
    kstest::TempDir bin;
    kstest::EnvGuard env;
    env.unset("HOME");
    env.set("PATH", bin.path());
    env.unset("NPM_CONFIG_PREFIX");
    // With HOME unset, the result must not be a path under /tmp/.
    const std::string r = resolveClaudeCommand("");
    EXPECT_EQ(r.rfind("/tmp/", 0), std::string::npos) << r;
}
