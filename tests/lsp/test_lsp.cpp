// Language servers below the routes: the catalogue and its resolution, the
// framing of messages both ways, and server processes with the manager,
// driven against a fake server of our own and small shell scripts.
#include "lsp.h"

#include "eventually.h"
#include "fake_lsp.h"
#include "fixture.h"
#include "proc.h"
#include "util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kstest::eventually;

// ---- catalogue ---------------------------------------------------------

TEST(LspCatalogue, HoldsTheTwentyEightRowsInOrder) {
    // Every call returns the same single list; its order is checked position by position against
    // ids.
    const auto& rows = kslsp::knownServers();
    const std::vector<std::string> ids = {
        "clangd", "pyright", "rust-analyzer", "gopls", "lua", "csharp", "java", "php", "ruby", "kotlin",
        "swift", "dart", "zig", "yaml", "bash", "powershell", "haskell", "ocaml", "elixir", "scala",
        "terraform", "docker", "sql", "markdown", "r", "julia", "graphql", "solidity"};
    // A size mismatch stops the test here, before the indexed loop can read past the end of ids.
    ASSERT_EQ(rows.size(), ids.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(rows[i].id, ids[i]);
        EXPECT_FALSE(rows[i].name.empty());
        EXPECT_FALSE(rows[i].languages.empty());
        // compare returns 0 only when the first 8 characters match exactly, so every homepage must
        // start with this scheme.
        EXPECT_EQ(rows[i].homepage.compare(0, 8, "https://"), 0);
    }
    // One list, made once, the same from every thread.
    std::vector<std::thread> threads;
    // Counts the threads that got back the very address held in rows; if all 8 do, the list was
    // built once and is shared.
    std::atomic<int> same{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { same += &kslsp::knownServers() == &rows ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(same.load(), 8);
}

TEST(LspCatalogue, RowsCarryTheirNamesLanguagesAndHints) {
    // A local table of what the test pins down for a subset of the catalogue ids.
    struct Row {
        const char* id;
        const char* name;
        std::vector<std::string> languages;
        // Only a prefix of the install hint is checked, because the hints carry on past what the
        // test fixes; an empty prefix instead requires an empty hint.
        const char* installPrefix;
    };
    const std::vector<Row> rows = {
        {"clangd", "clangd", {"c", "cpp", "objective-c"},
         "sudo apt install clangd  (or dnf install clang-tools-extra, pacman -S clang)"},
        {"pyright", "Pyright", {"python"}, "npm install -g pyright"},
        {"gopls", "gopls", {"go"}, "go install golang.org/x/tools/gopls@latest"},
        {"lua", "Lua Language Server", {"lua"}, "pacman -S lua-language-server  (or from https://"},
        {"java", "Eclipse JDT (jdtls)", {"java"}, "pacman -S jdtls  (or from https://"},
        {"zig", "ZLS", {"zig"}, "pacman -S zls  (or from https://"},
        {"bash", "Bash Language Server", {"shell"}, "npm install -g bash-language-server"},
        {"powershell", "PowerShell Editor Services", {"powershell"}, ""},
        {"terraform", "Terraform LS", {"hcl"}, "from https://"},
        {"sql", "sqls", {"sql", "mysql", "pgsql"}, "go install "},
        {"markdown", "Marksman", {"markdown"}, "snap install marksman  (or from https://"},
        {"r", "R languageserver", {"r"}, "R -e \"install.packages('languageserver')\""},
        {"solidity", "Solidity", {"sol"}, "npm install -g @nomicfoundation/solidity-language-server"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const kslsp::ServerSpec* spec = kslsp::findServer(row.id);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->name, row.name);
        EXPECT_EQ(spec->languages, row.languages);
        // The comparison covers strlen(prefix) characters, so an empty prefix compares nothing and
        // always passes; the check below handles that case.
        EXPECT_EQ(spec->install.compare(0, std::strlen(row.installPrefix), row.installPrefix), 0) << spec->install;
        if (std::string(row.installPrefix).empty()) {
            EXPECT_EQ(spec->install, "");
        }
    }
    EXPECT_EQ(kslsp::findServer("Clangd"), nullptr);  // ids match case-sensitively
    // An id with no candidates has nothing resolve can find, which SearchesTheListedFoldersOnly
    // confirms.
    EXPECT_TRUE(kslsp::findServer("powershell")->candidates.empty());
}

// A folder of fake programs, with PATH and HOME pointed where a test says.
class LspResolve : public ::testing::Test {
protected:
    // Scratch folder that holds every fake program and HOME.
    kstest::TempDir dir;
    kstest::EnvGuard env;

    // PATH starts at an empty folder, so nothing installed on the machine can be found, and HOME
    // is a private folder, so the only per-user locations are the ones a test creates.
    void SetUp() override {
        env.set("HOME", dir.mkdir("home"));
        env.set("PATH", dir.mkdir("empty"));
    }
    // Each fake program is a shell script that exits 0, given mode 0755 so it can be executed; the
    // returned path is unquoted.
    std::string program(const std::string& rel) {
        std::string path = dir.write(rel, "#!/bin/sh\nexit 0\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // findServer's result is dereferenced without a check, so only ids that exist in the catalogue
    // may be passed.
    static bool resolveId(const std::string& id, std::string& line, std::string& path) {
        return kslsp::resolve(*kslsp::findServer(id), line, path);
    }
};

TEST_F(LspResolve, BuildsTheQuotedCommandLineOfTheProgramFoundOnPath) {
    // args is appended directly to the bare path; an empty args means the command line is just the
    // path.
    struct Case {
        const char* id;
        const char* program;
        const char* args;  // the expected command line after the program's path
    };
    const std::vector<Case> cases = {
        {"clangd", "clangd", " --background-index --header-insertion=never"},
        {"julia", "julia", " --startup-file=no -e 'using LanguageServer; runserver()'"},
        {"r", "R", " --slave -e 'languageserver::run()'"},
        {"graphql", "graphql-lsp", " server -m stream"},
        {"rust-analyzer", "rust-analyzer", ""},
    };
    // PATH puts the empty folder before bin, so the search has to move past a folder that lacks
    // the program.
    const std::string bin = dir.mkdir("bin");
    env.set("PATH", dir.at("empty") + ":" + bin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Every case writes into the same bin folder; the program names differ, so a file left
        // from one case cannot satisfy another.
        const std::string path = program(std::string("bin/") + c.program);
        std::string line, found;
        ASSERT_TRUE(resolveId(c.id, line, found));
        EXPECT_EQ(found, path);
        // Example: for the R case the expected line is the full path of bin/R followed by "
        // --slave -e 'languageserver::run()'".
        EXPECT_EQ(line, path + c.args);
    }
}

TEST_F(LspResolve, PrefersTheEarlierCandidateWhereverItLies) {
    const std::string bin = dir.mkdir("bin");
    env.set("PATH", bin);
    // Only the later candidate is installed, on PATH, so it is the one chosen.
    const std::string pylsp = program("bin/pylsp");
    std::string line, path;
    ASSERT_TRUE(resolveId("pyright", line, path));
    EXPECT_EQ(line, pylsp);  // no arguments
    // The first candidate in a per-user folder beats a later one on PATH.
    const std::string pyright = program("home/.local/bin/pyright-langserver");
    // Resolving again after the earlier candidate appears under HOME shows that the candidate
    // order decides, not whether a copy is on PATH or in a per-user folder.
    ASSERT_TRUE(resolveId("pyright", line, path));
    EXPECT_EQ(path, pyright);
    EXPECT_EQ(line, pyright + " --stdio");
}

TEST_F(LspResolve, SearchesTheListedFoldersOnly) {
    // PATH is still the empty folder, so these can only be found in per-user folders; zls sits in
    // a folder that is not listed.
    program("home/go/bin/gopls");
    program("home/.cargo/bin/rust-analyzer");
    program("home/elsewhere/zls");
    std::string line, path;
    ASSERT_TRUE(resolveId("gopls", line, path));
    EXPECT_EQ(path, dir.at("home/go/bin/gopls"));
    ASSERT_TRUE(resolveId("rust-analyzer", line, path));
    EXPECT_EQ(path, dir.at("home/.cargo/bin/rust-analyzer"));
    // Sentinel values show that a failed resolve leaves both outputs untouched.
    line = "untouched";
    path = "untouched";
    EXPECT_FALSE(resolveId("zig", line, path));
    EXPECT_EQ(line, "untouched");
    EXPECT_EQ(path, "untouched");
    // An id without candidates fails no matter what is installed.
    EXPECT_FALSE(resolveId("powershell", line, path));
}

TEST_F(LspResolve, QuotesAProgramPathWithBlanksAndQuotes) {
    // A folder name containing a blank and a single quote forces the path to be shell-quoted.
    const std::string odd = dir.mkdir("it's a dir");
    env.set("PATH", odd);
    const std::string path = program("it's a dir/marksman");
    std::string line, found;
    ASSERT_TRUE(resolveId("markdown", line, found));
    EXPECT_EQ(found, path);
    // The line must start with exactly ksproc::quote's form of the path, and its leading quote
    // shows the path was not left bare.
    EXPECT_EQ(line, ksproc::quote(path) + " server");
    EXPECT_EQ(line.front(), '\'');
}

// Without HOME nothing is looked for in /tmp, where anyone may put a program.
TEST_F(LspResolve, SkipsHomeFoldersWhenHomeIsUnset) {
    // A real file in /tmp is needed, because the test must show that a HOME of /tmp would find it.
    const std::string planted = "/tmp/.local/bin/zls";
    // Records whether the folders were missing beforehand, so cleanup removes only folders this
    // test created.
    const bool madeDir = ::access("/tmp/.local/bin", F_OK) != 0;
    // Refuses to run over a file that already exists, since the test deletes the planted path at
    // the end.
    ASSERT_NE(::access(planted.c_str(), F_OK), 0) << "leftover " << planted;
    ::mkdir("/tmp/.local", 0755);
    ::mkdir("/tmp/.local/bin", 0755);
    ASSERT_TRUE(ksutil::writeFileRaw(planted, "#!/bin/sh\n"));
    ::chmod(planted.c_str(), 0755);
    std::string line, path;
    // Tries three HOME settings in turn; the results are stored and asserted only after cleanup,
    // so a failing check cannot leave the planted program in /tmp.
    env.unset("HOME");
    const bool unsetFound = resolveId("zig", line, path);
    env.set("HOME", "");
    const bool emptyFound = resolveId("zig", line, path);
    env.set("HOME", "/tmp");
    const bool tmpFound = resolveId("zig", line, path);
    ::unlink(planted.c_str());
    if (madeDir) {
        ::rmdir("/tmp/.local/bin");
        ::rmdir("/tmp/.local");
    }
    EXPECT_FALSE(unsetFound);
    EXPECT_FALSE(emptyFound);
    EXPECT_TRUE(tmpFound);  // a HOME that says /tmp is taken at its word
}

// ---- framing -----------------------------------------------------------

TEST(LspFraming, FramesWithOneLengthHeader) {
    const std::string body = "{\"a\":1,\"bb\":\"xyz\"}";
    ASSERT_EQ(body.size(), 18u);
    const std::string seventeen(17, 'x');
    EXPECT_EQ(kslsp::frameMessage(seventeen), "Content-Length: 17\r\n\r\n" + seventeen);
    // Worked count: "Content-Length: 17" is 18 bytes, plus CRLF CRLF makes 22, plus the 17-byte
    // body gives 39.
    EXPECT_EQ(kslsp::frameMessage(seventeen).size(), 39u);
    // An empty body still gets a header with length 0 and the blank line.
    EXPECT_EQ(kslsp::frameMessage(""), "Content-Length: 0\r\n\r\n");
}

// Feeds the stream to a fresh reader in pieces that end at each cut, then feeds the rest. Cuts
// must be ascending and at most stream.size(). With no cuts, the whole stream goes in through one
// call.
std::vector<std::string> feedAll(const std::string& stream, const std::vector<size_t>& cuts) {
    kslsp::FrameReader reader;
    std::vector<std::string> got;
    size_t at = 0;
    for (size_t cut : cuts) {
        reader.feed(stream.data() + at, cut - at, [&](std::string b) { got.push_back(std::move(b)); });
        at = cut;
    }
    reader.feed(stream.data() + at, stream.size() - at, [&](std::string b) { got.push_back(std::move(b)); });
    return got;
}

std::string frame(const std::string& body) { return kslsp::frameMessage(body); }

// Whole, byte by byte and cut at every place: the same bodies, each one whole
// JSON, in order. A bad frame costs at most itself: the reader finds the
// next frame wherever it begins, inside a line or inside the bytes a wrong
// length took.
TEST(LspFraming, ReadsTheSameMessagesHoweverTheBytesArrive) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> bodies;
    };
    const std::string accented = "{\"s\":\"caf\xC3\xA9 na\xC3\xAFve\"}";  // 21 bytes, 19 characters
    // When a header is malformed or a body is not exactly one JSON value, that frame alone is
    // lost. In the cases where a wrong length swallows following bytes, the frames inside those
    // bytes are still recovered.
    const std::vector<Case> cases = {
        {"one", "Content-Length: 7\r\n\r\n{\"a\":1}", {"{\"a\":1}"}},
        {"two in a row", "Content-Length: 3\r\n\r\n[1]Content-Length: 2\r\n\r\n{}", {"[1]", "{}"}},
        {"upper case, no blank", "CONTENT-LENGTH:4\r\n\r\ntrue", {"true"}},
        {"content type first",
         "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}", {"{}"}},
        {"content type after", "Content-Length: 2\r\nContent-Type: x\r\n\r\n[]", {"[]"}},
        {"no length: block dropped", "X-Other: 1\r\n\r\nContent-Length: 1\r\n\r\n7", {"7"}},
        {"length without digits", "Content-Length: abc\r\n\r\nContent-Length: 1\r\n\r\n7", {"7"}},
        {"negative length", "Content-Length: -5\r\n\r\nContent-Length: 1\r\n\r\n7", {"7"}},
        {"empty length", "Content-Length:\r\n\r\nContent-Length: 1\r\n\r\n7", {"7"}},
        {"digits then junk", "Content-Length: 3x\r\n\r\nContent-Length: 1\r\n\r\n7", {"7"}},
        {"name only inside another", "X-Content-Length: 1\r\n\r\nContent-Length: 1\r\n\r\n7", {"7"}},
        {"blanks around the value", "Content-Length :  2 \t\r\n\r\n{}", {"{}"}},
        {"LF line ends", "Content-Length: 2\n\n{}Content-Length: 2\r\n\r\n[]", {"{}", "[]"}},
        {"LF after other headers", "Content-Type: x\nContent-Length: 1\n\n1Content-Length: 1\r\n\r\n2", {"1", "2"}},
        {"stray line ends between messages", "\r\nContent-Length: 1\r\n\r\n1\n\r\nContent-Length: 1\r\n\r\n2",
         {"1", "2"}},
        {"separator and header inside the body", frame("[\"Content-Length: 9\",\r\n\r\n1]"),
         {"[\"Content-Length: 9\",\r\n\r\n1]"}},
        {"incomplete tail held", "Content-Length: 1\r\n\r\n1Content-Length: 10\r\n\r\n[\"short", {"1"}},
        {"bytes that are not UTF-8", frame("\"\xff\xfe\x80\""), {"\"\xff\xfe\x80\""}},
        // A bad frame with a body, then good ones.
        {"negative length, then a body", "Content-Length: -5\r\n\r\n{\"a\":1}" + frame("[1]") + frame("[2]"),
         {"[1]", "[2]"}},
        {"plus sign", "Content-Length: +7\r\n\r\n{\"a\":1}" + frame("[1]"), {"[1]"}},
        {"letters, then a body", "Content-Length: abc\r\n\r\n{\"a\":1}" + frame("[1]"), {"[1]"}},
        {"no length, then a body", "Content-Type: x\r\n\r\n{\"a\":1}" + frame("[1]"), {"[1]"}},
        {"a bad length after another header", "Content-Type: x\r\nContent-Length: -1\r\n\r\n{}" + frame("[1]"),
         {"[1]"}},
        {"CR-only line ends", "Content-Length: 7\r\r{\"a\":1}" + frame("[1]") + frame("[2]"), {"[1]", "[2]"}},
        {"length counted in characters", "Content-Length: 19\r\n\r\n" + accented + frame("[1]") + frame("[2]"),
         {"[1]", "[2]"}},
        {"length too long", "Content-Length: 30\r\n\r\n{\"a\":1}" + frame("[1]") + frame("[2]"), {"[1]", "[2]"}},
        {"length swallowing two frames", "Content-Length: 60\r\n\r\n{\"a\":1}" + frame("[1]") + frame("[2]") +
                                             frame("[3]") + frame("[4]"),
         {"[1]", "[2]", "[3]", "[4]"}},
        {"body that is no JSON", frame("hello") + frame("[1]"), {"[1]"}},
        {"empty body", frame("") + frame("[1]"), {"[1]"}},
        {"two values in one body", frame("{}{}") + frame("[1]"), {"[1]"}},
        {"a value and more", frame("{} x") + frame("[1]"), {"[1]"}},
        {"white space around the value", frame(" \r\n{}\n "), {" \r\n{}\n "}},
        {"lower-case name found inside a line", "Content-Length: 7\r\r{\"a\":1}content-length: 3\r\n\r\n[1]",
         {"[1]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole stream in a single feed.
        EXPECT_EQ(feedAll(c.stream, {}), c.bodies) << "whole";
        std::vector<size_t> every;
        // Cuts at every offset from 1 to size-1 make every feed one byte long.
        for (size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
        EXPECT_EQ(feedAll(c.stream, every), c.bodies) << "byte by byte";
        // Then each single split point in turn; ASSERT ends the test at the first failing split
        // instead of reporting every later one.
        for (size_t i = 1; i < c.stream.size(); ++i) {
            ASSERT_EQ(feedAll(c.stream, {i}), c.bodies) << "split at " << i;
        }
    }
}

// Each dropped frame is reported once; a length over the cap gives the
// stream up at once, holding nothing.
TEST(LspFraming, ReportsWhatItDropsAndGivesUpOnALengthOverTheCap) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> bodies;
        std::string problem;  // "" none
        // True when the reader gives up on the stream for good.
        bool fatal;
    };
    // One past kMaxMessageBytes, the smallest length that must be refused outright.
    const std::string over = std::to_string(kslsp::kMaxMessageBytes + 1);
    // The filler alone is already kMaxHeaderBytes long, so this header passes the header limit
    // before any blank line arrives.
    const std::string longHeader = "Content-Length: 2\r\nX-Filler: " + std::string(kslsp::kMaxHeaderBytes, 'x');
    // The expected texts show control characters escaped as \r and \n, and long excerpts cut short
    // with "..."; in the 100000-byte case the excerpt keeps 120 body bytes (hello plus 115 x)
    // before the cut.
    const std::vector<Case> cases = {
        {"negative", "Content-Length: -5\r\n\r\nContent-Length: 1\r\n\r\n7", {"7"},
         "dropped a message header without a usable Content-Length: Content-Length: -5", false},
        {"missing", "X: 1\nY: 2\n\nContent-Length: 1\r\n\r\n7", {"7"},
         "dropped a message header without a usable Content-Length: X: 1\\nY: 2", false},
        {"CR-only line ends", "Content-Length: 7\r\r{\"a\":1}" + frame("[1]"), {"[1]"},
         "dropped a message header without a usable Content-Length: Content-Length: 7\\r\\r{\"a\":1}Content-Length: 3",
         false},
        {"not JSON", frame("hello") + frame("[1]"), {"[1]"},
         "dropped a message that is not JSON (Content-Length: 5): hello", false},
        {"refused before its end", "Content-Length: 1000\r\n\r\n{\"a\":1} and more" + frame("[1]"), {"[1]"},
         "dropped a message that is not JSON (Content-Length: 1000): {\"a\":1} and moreContent-Length: 3\\r\\n\\r\\n[1]",
         false},
        // Long enough to be gathered at the buffer's start, as a body to hand over.
        {"a long message that is not JSON",
         "Content-Length: 100000\r\n\r\nhello" + std::string(99995, 'x') + frame("[1]"), {"[1]"},
         "dropped a message that is not JSON (Content-Length: 100000): hello" + std::string(115, 'x') + "...", false},
        {"a header without an end", longHeader + "\r\n\r\n{}" + frame("[1]"), {"[1]"},
         "dropped a message header longer than 65536 bytes without an end", false},
        {"a header without an end, still arriving", longHeader + "xx", {},
         "dropped a message header longer than 65536 bytes without an end", false},
        {"just over the cap", "Content-Length: 1\r\n\r\n1Content-Length: " + over + "\r\n\r\nxxxx", {"1"},
         "a message of " + over + " bytes announced, over the limit of 67108864 bytes", true},
        {"a gigabyte", "Content-Length: 1073741824\r\n\r\n" + std::string(5000, 'x'), {},
         "a message of 1073741824 bytes announced, over the limit of 67108864 bytes", true},
        {"2^64 and more", "Content-Length: 999999999999999999999999999999999\r\n\r\n", {},
         "a message of 999999999999999999999999999999... bytes announced, over the limit of 67108864 bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kslsp::FrameReader reader;
        std::vector<std::string> got, problems;
        bool fatal = false;
        // The fourth argument receives each problem's text and whether it is fatal.
        reader.feed(
            c.stream.data(), c.stream.size(), [&](std::string b) { got.push_back(std::move(b)); },
            [&](const std::string& text, bool f) {
                problems.push_back(text);
                fatal = fatal || f;
            });
        EXPECT_EQ(got, c.bodies);
        // Exactly one problem per case: a bad frame is reported once, even when its bytes arrive
        // together with the frames after it.
        ASSERT_EQ(problems.size(), 1u) << problems.back();
        EXPECT_EQ(problems[0], c.problem);
        EXPECT_EQ(fatal, c.fatal);
        // failed() must agree with the fatal flag passed to the callback.
        EXPECT_EQ(reader.failed(), c.fatal);
        // A well-formed frame fed afterwards shows whether reading carries on.
        const std::string after = frame("{}");
        reader.feed(after.data(), after.size(), [&](std::string b) { got.push_back(std::move(b)); });
        if (c.fatal) {
            // Nothing more is read, and nothing is held.
            EXPECT_EQ(got, c.bodies);
            EXPECT_EQ(reader.pendingSize(), 0u);
            // After the reader gives up, its buffer is shrunk below 64 KiB, so a huge announced
            // length leaves no large allocation behind.
            EXPECT_LT(reader.bufferBytes(), 64u * 1024);
        } else {
            // Reading goes on, holding nothing of what was dropped.
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), "{}");
            EXPECT_EQ(reader.pendingSize(), 0u);
        }
    }
}

// Bytes that hold no frame are let go as they arrive: a server that writes
// junk for ever costs no memory, and its next frame is read.
TEST(LspFraming, HoldsNothingOfJunkBetweenFrames) {
    kslsp::FrameReader reader;
    std::vector<std::string> got;
    auto take = [&](std::string b) { got.push_back(std::move(b)); };
    // A refused length puts the reader into searching for the next header, which is the state the
    // junk arrives in.
    const std::string start = "Content-Length: -1\r\n\r\n";
    reader.feed(start.data(), start.size(), take);
    const std::string junk(kslsp::kReadChunk, 'j');
    // 200 chunks of junk, each kReadChunk long; fewer than 16 bytes stay pending, so only a short
    // tail that might begin a header is kept.
    for (int i = 0; i < 200; ++i) {
        reader.feed(junk.data(), junk.size(), take);
        ASSERT_LT(reader.pendingSize(), 16u);
    }
    // A header that starts but never ends while filler keeps coming.
    const std::string header = "Content-Length: 2\r\nX-Filler: ";
    reader.feed(header.data(), header.size(), take);
    for (int i = 0; i < 200; ++i) {
        reader.feed(junk.data(), junk.size(), take);
        // While the reader is inside a header, what it holds is bounded by the header cap plus two
        // chunks; once past the cap, the header is dropped.
        ASSERT_LT(reader.pendingSize(), kslsp::kMaxHeaderBytes + 2 * kslsp::kReadChunk);
    }
    const std::string last = "\r\n\r\n{}" + frame("[1]");
    reader.feed(last.data(), last.size(), take);
    // The over-long header is dropped along with its {} body, so only the frame that follows is
    // delivered.
    EXPECT_EQ(got, (std::vector<std::string>{"[1]"}));
    EXPECT_EQ(reader.pendingSize(), 0u);
}

TEST(LspFraming, PassesAMessageOfManyMegabytesInChunks) {
    // 6 MiB plus 7 bytes, quoted at both ends so it is one JSON string, and well under
    // kMaxMessageBytes.
    std::string body(6 * 1024 * 1024 + 7, 'm');
    body.front() = '"';
    body.back() = '"';
    const std::string stream = kslsp::frameMessage(body) + kslsp::frameMessage("{}");
    kslsp::FrameReader reader;
    std::vector<std::string> got;
    // Fed in kReadChunk pieces, as pipe reads would deliver them; the last piece may be shorter.
    for (size_t at = 0; at < stream.size(); at += kslsp::kReadChunk) {
        const size_t n = std::min(kslsp::kReadChunk, stream.size() - at);
        reader.feed(stream.data() + at, n, [&](std::string b) { got.push_back(std::move(b)); });
    }
    ASSERT_EQ(got.size(), 2u);
    // EXPECT_TRUE on == avoids printing 6 MiB when it fails.
    EXPECT_TRUE(got[0] == body);
    EXPECT_EQ(got[1], "{}");
    EXPECT_EQ(reader.pendingSize(), 0u);
    EXPECT_LT(reader.bufferBytes(), 2u * 1024 * 1024);  // the big buffer was given back
}

// ---- processes ---------------------------------------------------------

// What a server reported, collected from its callbacks' threads.
struct Collector {
    // Guards both vectors, because the callbacks run on the server's threads while the test reads
    // them.
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<int> exits;

    // The callbacks capture this, so a Collector must outlive any server that may still call them.
    std::function<void(const std::string&)> onMessage() {
        return [this](const std::string& m) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(m);
        };
    }
    std::function<void(int)> onExit() {
        return [this](int code) {
            std::lock_guard<std::mutex> lock(mutex);
            exits.push_back(code);
        };
    }
    size_t messageCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
    // Returns a copy taken under the lock, so callers can inspect it without holding the mutex.
    std::vector<int> exitCodes() {
        std::lock_guard<std::mutex> lock(mutex);
        return exits;
    }
};

class LspProcess : public ::testing::Test {
protected:
    kstest::TempDir dir;

    // Runs once, before any test of the suite starts a server.
    static void SetUpTestSuite() { kstest::adoptOrphans(); }
    // Every test must end with no child process left; killChildren runs after the check, so a
    // leftover does not carry into the next test.
    void TearDown() override {
        EXPECT_TRUE(kstest::noChildrenLeft()) << "a child process was left behind";
        kstest::killChildren();
    }
    // A shell script file run as the server (avoids quoting in the tests).
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir.write(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        // The result is used directly as a shell command line, so the path is quoted.
        return ksproc::quote(path);
    }
    // Reports start's error text through EXPECT and returns the outcome, so callers can ASSERT on
    // it.
    bool start(kslsp::Server& server, Collector& c, const std::string& command, const std::string& cwd = "") {
        std::string error;
        bool ok = server.start(command, cwd, c.onMessage(), c.onExit(), error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
};

TEST_F(LspProcess, RoundTripsFramesThroughTheServer) {
    kslsp::Server server;
    Collector c;
    // Runs the fake server in echo mode; the extra argument names the file that receives the raw
    // bytes written to the server, which are read back below.
    ASSERT_TRUE(start(server, c, kstest::fakeLspCommand("echo", {dir.at("stdin.bin")})));
    const std::string body = "{\"jsonrpc\":\"2.0\"}";
    ASSERT_EQ(body.size(), 17u);
    ASSERT_TRUE(ksproc::queued(server.send(body)));
    // Echoed as an empty frame, which holds no JSON: dropped, and logged.
    ASSERT_TRUE(ksproc::queued(server.send("")));
    const std::string big = "\"" + std::string(300000, 'b') + "\"";  // more than a pipe holds at once
    ASSERT_TRUE(ksproc::queued(server.send(big)));
    // Two messages, not three: the empty frame comes back as well but is dropped because it is not
    // JSON.
    ASSERT_TRUE(eventually([&] { return c.messageCount() == 2; }));
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        EXPECT_EQ(c.messages[0], body);
        EXPECT_TRUE(c.messages[1] == big);
    }
    // A drop is logged with the excerpt after the colon, here empty, followed by a newline.
    EXPECT_NE(server.recentLog().find("[kestrova] dropped a message that is not JSON (Content-Length: 0): \n"),
              std::string::npos)
        << server.recentLog();
    const std::string written = dir.read("stdin.bin");
    // Bytes 0 to 38 are the first frame (22 header bytes plus the 17-byte body); the next 21 bytes
    // are the empty frame, which is only its header.
    EXPECT_EQ(written.substr(0, 39), "Content-Length: 17\r\n\r\n" + body);
    EXPECT_EQ(written.substr(39, 21), "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(server.running.load());
    server.stop();
    EXPECT_FALSE(server.running.load());
    // A stopped server refuses sends.
    EXPECT_FALSE(ksproc::queued(server.send("{}")));
    EXPECT_TRUE(c.exitCodes().empty());  // a stopped server makes no exit call
}

TEST_F(LspProcess, SplitAndJoinedFramesFromARealPipe) {
    kslsp::Server server;
    Collector c;
    // The second half of a frame comes only after the server is poked, so
    // the reader surely sees the frame in two reads.
    ASSERT_TRUE(start(server, c, script("split.sh",
        "printf 'Content-Length: 3\\r\\n\\r\\n[1]Content-Length: 2\\r\\n\\r\\n{}'\n"
        "printf 'X: y\\r\\n\\r\\nContent-Length: 6\\r\\n\\r\\n\"ha'\n"
        "head -c 1 >/dev/null\n"
        "printf 'lv\"'\n"
        "exec cat >/dev/null\n")));
    // The first printf holds two whole frames. The second printf sends a header block without a
    // length, then a frame cut off after two of its six body bytes.
    ASSERT_TRUE(eventually([&] { return c.messageCount() == 2; }));
    // Any input lets head -c 1 return, which releases the rest of the body.
    ASSERT_TRUE(ksproc::queued(server.send("poke")));
    ASSERT_TRUE(eventually([&] { return c.messageCount() == 3; }));
    std::lock_guard<std::mutex> lock(c.mutex);
    // The block without a length is dropped, and the body split across two reads is joined.
    EXPECT_EQ(c.messages, (std::vector<std::string>{"[1]", "{}", "\"halv\""}));
}

TEST_F(LspProcess, KeepsTheLast16KiBOfErrorOutput) {
    kslsp::Server server;
    Collector c;
    ASSERT_TRUE(start(server, c, script("noisy.sh",
        "i=0; while [ $i -lt 2000 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done\n"
        "exec cat >/dev/null\n")));
    // 2000 lines of 10 bytes: 20000 bytes in all.
    ASSERT_TRUE(eventually([&] { return server.recentLog().find("000001999\n") != std::string::npos; }));
    {
        // log is read directly under logMutex; it is capped at 16384 bytes and keeps the newest
        // output.
        std::lock_guard<std::mutex> lock(server.logMutex);
        EXPECT_EQ(server.log.size(), 16384u);
        EXPECT_EQ(server.log.substr(server.log.size() - 10), "000001999\n");
    }
    const std::string recent = server.recentLog();
    EXPECT_EQ(recent.size(), 2000u);
    EXPECT_EQ(recent.substr(0, 10), "000001800\n");
}

TEST_F(LspProcess, ReportsHowTheChildEnded) {
    struct Case {
        const char* name;
        std::string body;
        int code;
    };
    // Codes follow the shell convention: 128 plus the signal number when a signal ends the child
    // (SIGSEGV, 11, gives 139), and 127 when the program cannot be run. ulimit -c 0 keeps the
    // signal from writing a core file.
    const std::vector<Case> cases = {
        {"exit status", "exit 3\n", 3},
        {"SIGSEGV", "ulimit -c 0; kill -SEGV $$\n", 139},
        {"missing program", "exec /nonexistent/lsp-program\n", 127},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kslsp::Server server;
        Collector c;
        // Every case rewrites the same end.sh, and each server starts in the scratch folder.
        ASSERT_TRUE(start(server, c, script("end.sh", k.body), dir.path()));
        ASSERT_TRUE(eventually([&] { return !c.exitCodes().empty(); }));
        EXPECT_EQ(c.exitCodes(), std::vector<int>{k.code});
        EXPECT_FALSE(server.running.load());
        // pid returns to -1 once the child has been reaped.
        EXPECT_EQ(server.pid.load(), -1);
        EXPECT_FALSE(ksproc::queued(server.send("{}")));
        // Stopping an ended server twice does nothing and adds no exit call.
        server.stop();
        server.stop();
        EXPECT_EQ(c.exitCodes().size(), 1u);  // stop of an ended server adds nothing
    }
    // Killed from outside.
    kslsp::Server server;
    Collector c;
    ASSERT_TRUE(start(server, c, kstest::fakeLspCommand("echo")));
    ::kill(server.pid.load(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !c.exitCodes().empty(); }));
    // SIGKILL is 9, so 128 + 9 gives 137.
    EXPECT_EQ(c.exitCodes(), std::vector<int>{137});
}

TEST_F(LspProcess, StopEndsAServerThatIgnoresTerminate) {
    kslsp::Server server;
    Collector c;
    ASSERT_TRUE(start(server, c, script("stubborn.sh",
        "trap '' TERM\n"
        "echo ready >&2\n"
        "while :; do sleep 1; done\n")));
    // Waiting for ready ensures the trap is in place before stop sends its terminate signal.
    ASSERT_TRUE(eventually([&] { return server.recentLog() == "ready\n"; }));
    const int pid = server.pid.load();
    server.stop();
    // stop returns only after the process is gone, so it must go beyond the ignored terminate
    // signal.
    EXPECT_FALSE(kstest::processAlive(pid));
    EXPECT_TRUE(c.exitCodes().empty());
    EXPECT_FALSE(server.pipesOpen());
}

// A process outside the server's group keeps its output pipe open: stop
// must not wait for the end of that pipe.
TEST_F(LspProcess, StopReturnsWhileAnotherProcessHoldsThePipes) {
    kslsp::Server server;
    Collector c;
    const std::string pidFile = dir.at("holder.pid");
    // The holder runs in its own session through setsid, so ending the server's group leaves it
    // alive, still holding the inherited output pipe.
    ASSERT_TRUE(start(server, c, script("holder.sh",
        "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' " + ksproc::quote(pidFile) + " &\n"
        "exec cat >/dev/null\n")));
    int holder = -1;
    ASSERT_TRUE(eventually([&] {
        holder = kstest::numberIn(pidFile);
        return holder > 0;
    }));
    // stop runs on another thread so that a hang shows up as a timeout after kWaitMs, rather than
    // blocking the test.
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    const bool returned = stopped.wait_for(std::chrono::milliseconds(kstest::kWaitMs)) == std::future_status::ready;
    ::kill(holder, SIGKILL);
    stopped.wait();
    // Reaped here so that TearDown's check for leftover children passes.
    kstest::reapOrphan(holder);
    EXPECT_TRUE(returned) << "stop waited for a pipe another process holds";
}

TEST_F(LspProcess, ASendToAServerThatDoesNotReadWaitsForNothingAndStopEndsIt) {
    kslsp::Server server;
    Collector c;
    // This server ignores terminate and never reads its stdin.
    ASSERT_TRUE(start(server, c, script("deaf.sh", "trap '' TERM\nexec sleep 300\n")));
    // 4 MiB is far more than a pipe holds, so a send that wrote directly would block.
    const std::string big(4 * 1024 * 1024, 'x');
    // Taken at once although the server reads nothing: it waits in the queue.
    auto sent = std::async(std::launch::async, [&] { return server.send(big); });
    ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(kstest::kWaitMs)), std::future_status::ready);
    EXPECT_EQ(sent.get(), ksproc::InputResult::Queued);
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(kstest::kWaitMs)), std::future_status::ready);
    // After stop, send reports Closed instead of queuing.
    EXPECT_EQ(server.send("{}"), ksproc::InputResult::Closed);
}

TEST_F(LspProcess, ASendToAServerThatClosedItsInputFails) {
    kslsp::Server server;
    Collector c;
    ASSERT_TRUE(start(server, c, script("closed.sh", "exec 0<&-\necho closed >&2\nexec sleep 300\n")));
    // Waiting for the log line ensures stdin is already closed when the send is made.
    ASSERT_TRUE(eventually([&] { return server.recentLog() == "closed\n"; }));
    EXPECT_FALSE(ksproc::queued(server.send("{\"after\":\"close\"}")));  // EPIPE, and the process lives on
    server.stop();
}

TEST_F(LspProcess, StartsInTheGivenFolder) {
    kslsp::Server server;
    Collector c;
    const std::string work = dir.mkdir("work");
    ASSERT_TRUE(start(server, c, kstest::fakeLspCommand("echo"), work));
    // The log must hold the folder path, preceded by a blank and followed by a newline.
    ASSERT_TRUE(eventually([&] { return server.recentLog().find(" " + work + "\n") != std::string::npos; }))
        << server.recentLog();
    server.stop();
}

// ---- manager -----------------------------------------------------------

struct EventLog {
    // Guards events, because onEvent runs on the manager's threads.
    std::mutex mutex;
    std::vector<ksjson::Json> events;

    void attach(kslsp::Manager& m) {
        // Replaces any earlier onEvent, so attach is called before ensure to avoid missing events.
        m.onEvent = [this](const ksjson::Json& e) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
        };
    }
    size_t count(const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        // Events are counted by their type field.
        for (auto& e : events) n += e["type"].asString() == type ? 1 : 0;
        return n;
    }
    std::vector<ksjson::Json> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// Keeps LspProcess's leftover-child checks and also points HOME at a private folder, so the only
// per-user server folders are ones a test creates.
class LspManager : public LspProcess {
protected:
    kstest::EnvGuard env;
    void SetUp() override { env.set("HOME", dir.mkdir("home")); }
};

TEST_F(LspManager, StartsRelaysAndReportsEvents) {
    kslsp::Manager manager;
    EventLog log;
    log.attach(manager);
    std::string error;
    ASSERT_TRUE(manager.ensure("mine", "", kstest::fakeLspCommand("echo"), error)) << error;
    EXPECT_TRUE(manager.running("mine"));
    ASSERT_TRUE(ksproc::queued(manager.send("mine", "{\"x\":\"\xC3\xA9\"}")));
    ASSERT_TRUE(eventually([&] { return log.count("lsp.message") == 1; }));
    // The dumped event lists its keys in sorted order and carries the body as an escaped string
    // under message.
    EXPECT_EQ(log.all()[0].dump(), "{\"message\":\"{\\\"x\\\":\\\"\xC3\xA9\\\"}\",\"server\":\"mine\",\"type\":\"lsp.message\"}");
    // Bytes that are not UTF-8 reach the event replaced.
    ASSERT_TRUE(ksproc::queued(manager.send("mine", "\"\xFF\"")));
    ASSERT_TRUE(eventually([&] { return log.count("lsp.message") == 2; }));
    // Bytes that are not UTF-8 arrive replaced by the three bytes EF BF BD.
    EXPECT_EQ(log.all()[1]["message"].asString(), "\"\xEF\xBF\xBD\"");
    // No server is named other, so nothing is queued.
    EXPECT_FALSE(ksproc::queued(manager.send("other", "{}")));
    manager.stop("mine");
    EXPECT_FALSE(manager.running("mine"));
    // The log of a stopped server is gone, and stop produces no lsp.exit event.
    EXPECT_EQ(manager.log("mine"), "");
    EXPECT_EQ(log.count("lsp.exit"), 0u);
}

TEST_F(LspManager, EnsureErrorsAndTheRunningServerKept) {
    kslsp::Manager manager;
    EventLog log;
    log.attach(manager);
    std::string error;
    {
        // An empty PATH for this block only, so no catalogue id can resolve; the guard restores
        // PATH when the block ends.
        kstest::EnvGuard nothingInstalled;
        nothingInstalled.set("PATH", dir.mkdir("empty"));
        EXPECT_FALSE(manager.ensure("nosuch", "", "", error));
        // With no command line, an id missing from the catalogue cannot start; for catalogue ids,
        // the error uses the catalogue name.
        EXPECT_EQ(error, "unknown language server: nosuch");
        EXPECT_FALSE(manager.ensure("ocaml", "", "", error));
        EXPECT_EQ(error, "OCaml LSP is not installed");
        EXPECT_FALSE(manager.ensure("powershell", "", "", error));
        EXPECT_EQ(error, "PowerShell Editor Services is not installed");
    }

    // A custom command line works for any id; a second ensure keeps the first server.
    ASSERT_TRUE(manager.ensure("nosuch", "", kstest::fakeLspCommand("echo"), error)) << error;
    // The log begins with a started line, so its text identifies this particular server instance.
    ASSERT_TRUE(eventually([&] { return manager.log("nosuch").find("started ") == 0; }));
    const std::string first = manager.log("nosuch");
    // A running server is kept: the new command line is ignored and the log does not change.
    ASSERT_TRUE(manager.ensure("nosuch", "", "exit 9", error));
    EXPECT_TRUE(manager.running("nosuch"));
    EXPECT_EQ(manager.log("nosuch"), first);
    ASSERT_TRUE(manager.ensure("nosuch", "", "", error));  // running: no catalogue needed
    manager.stopAll();
    // Calling stopAll twice is harmless and emits no lsp.exit.
    manager.stopAll();
    EXPECT_FALSE(manager.running("nosuch"));
    EXPECT_EQ(log.count("lsp.exit"), 0u);
}

TEST_F(LspManager, AnEndedServerKeepsItsLogUntilReplaced) {
    kslsp::Manager manager;
    EventLog log;
    log.attach(manager);
    std::string error;
    ASSERT_TRUE(manager.ensure("gone", "", script("gone.sh", "echo last words >&2\nexit 5\n"), error)) << error;
    ASSERT_TRUE(eventually([&] { return log.count("lsp.exit") == 1; }));
    // The script's exit 5 shows up as code 5 in the event.
    EXPECT_EQ(log.all()[0].dump(), "{\"code\":5,\"server\":\"gone\",\"type\":\"lsp.exit\"}");
    EXPECT_FALSE(manager.running("gone"));
    EXPECT_FALSE(ksproc::queued(manager.send("gone", "{}")));
    // The stderr output stays readable after the exit.
    ASSERT_TRUE(eventually([&] { return manager.log("gone") == "last words\n"; }));

    // A start that fails leaves the ended entry, log and all.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    // A limit of 3 descriptors is already used up by stdin, stdout and stderr, leaving no room for
    // the server's pipes, so ensure must fail.
    tight.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool started = manager.ensure("gone", "", kstest::fakeLspCommand("echo"), error);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(started);
    // rfind at position 0 checks that the error starts with this prefix.
    EXPECT_EQ(error.rfind("could not start the language server: ", 0), 0u) << error;
    EXPECT_EQ(manager.log("gone"), "last words\n");

    // A later start replaces it.
    ASSERT_TRUE(manager.ensure("gone", "", kstest::fakeLspCommand("echo"), error)) << error;
    EXPECT_TRUE(manager.running("gone"));
    ASSERT_TRUE(eventually([&] { return manager.log("gone").find("started ") == 0; }));
    manager.stopAll();
    // Still one lsp.exit in total: stopping the replacement adds none.
    EXPECT_EQ(log.count("lsp.exit"), 1u);
}

// Replacing an ended server whose pipe another process still holds: ensure
// returns, and meanwhile the other language-server calls are not held up.
TEST_F(LspManager, ReplacingAnEndedServerDoesNotBlockTheManager) {
    kslsp::Manager manager;
    EventLog log;
    log.attach(manager);
    const std::string pidFile = dir.at("holder.pid");
    std::string error;
    // The server ends only once the holder has left its group (members
    // still in it are ended with it).
    ASSERT_TRUE(manager.ensure("held", "",
                               "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' " + ksproc::quote(pidFile) +
                                   " & while [ ! -s " + ksproc::quote(pidFile) + " ]; do sleep 0.05; done; exit 0",
                               error));
    ASSERT_TRUE(eventually([&] { return log.count("lsp.exit") == 1; }));
    int holder = -1;
    ASSERT_TRUE(eventually([&] {
        holder = kstest::numberIn(pidFile);
        return holder > 0;
    }));
    // ensure runs on another thread so that a block shows up as a timeout.
    auto replaced = std::async(std::launch::async, [&] {
        std::string e;
        return manager.ensure("held", "", kstest::fakeLspCommand("echo"), e);
    });
    const bool returned = replaced.wait_for(std::chrono::milliseconds(kstest::kWaitMs)) == std::future_status::ready;
    ::kill(holder, SIGKILL);
    kstest::reapOrphan(holder);
    EXPECT_TRUE(returned) << "ensure waited for the ended server's pipe";
    EXPECT_TRUE(replaced.get());
    EXPECT_TRUE(manager.running("held"));
    manager.stopAll();
}

TEST_F(LspManager, ConcurrentSendsNeverInterleaveFrames) {
    kslsp::Manager manager;
    EventLog log;
    log.attach(manager);
    std::string error;
    ASSERT_TRUE(manager.ensure("echo", "", kstest::fakeLspCommand("echo"), error)) << error;
    // 4 threads times 50 sends gives 200 frames of more than 5000 bytes each, large enough that
    // unsynchronised writes could mix.
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each body names its thread and has its own length, 5000 + i bytes of padding.
                std::string body = "{\"t\":" + std::to_string(t) + ",\"pad\":\"" + std::string(5000 + i, 'p') + "\"}";
                EXPECT_TRUE(ksproc::queued(manager.send("echo", body)));
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(eventually([&] { return log.count("lsp.message") == size_t(kThreads * kEach); }));
    // Every echoed message must parse as JSON; bytes from two frames mixed together would not.
    for (const auto& e : log.all()) {
        bool ok = false;
        ksjson::Json m = ksjson::Json::parse(e["message"].asString(), &ok);
        EXPECT_TRUE(ok);
    }
    manager.stopAll();
}

}  // namespace
