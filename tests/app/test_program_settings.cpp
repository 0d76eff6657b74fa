// The real program under a display, started on settings and state files that
// cannot be used: it comes up on the defaults within a bounded time, keeps
// every earlier copy, and says on its error output where each one went.
#include "display.h"
#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "immutable.h"
#include "json.h"
#include "proc.h"
#include "program_layout.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#define REQUIRE_DISPLAY() KS_REQUIRE_DISPLAY_WHEN(kstest::displayOpens())

// A page that asks for nothing, so that only the test writes state.
const char* kQuietPage = "<!doctype html><html><body>quiet</body></html>";

// One run of the program in a layout, its error output kept in err.txt.
struct ProgramRun {
    const kstest::ProgramLayout& layout;
    int pid = -1;
    int port = 0;
    std::string token;
    int status = 0;
    bool reaped = false;

    explicit ProgramRun(const kstest::ProgramLayout& l) : layout(l) {}
    ~ProgramRun() {
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    bool reap() {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    }
    std::string err() const { return layout.t.read("err.txt"); }
    std::map<std::string, std::string> auth() const { return {{"x-kestrova-token", token}}; }

    // Starts the program without waiting for it.
    void launch() {
        ksproc::Child child;
        std::string error;
        ASSERT_TRUE(ksproc::spawnPiped("exec " + ksproc::quote(layout.program) + " >/dev/null 2>" +
                                           ksproc::quote(layout.t.at("err.txt")),
                                       layout.t.path(), layout.env, false, child, error))
            << error;
        child.stdoutFd.reset();
        child.stderrFd.reset();
        pid = child.pid;
    }

    // Starts the program and waits (bounded) until it has written its
    // session address.
    void start() {
        ::unlink(layout.sessionFile().c_str());
        ASSERT_NO_FATAL_FAILURE(launch());
        bool up = kstest::eventually(
            [&] { return !kstest::readFile(layout.sessionFile()).empty() || reap(); }, kstest::kProgramStartMs);
        ASSERT_TRUE(up) << "no session address within " << kstest::kProgramStartMs / 1000
                        << " s; error output: " << err();
        ASSERT_FALSE(reaped) << "the program ended with status " << status << ": " << err();
        ASSERT_NO_FATAL_FAILURE(readSession());
    }

    // Reads the port and the token from the session address file.
    void readSession() {
        std::string url = kstest::readFile(layout.sessionFile());
        char text[64] = {0};
        ASSERT_EQ(std::sscanf(url.c_str(), "http://127.0.0.1:%d/?token=%48s", &port, text), 2) << url;
        token = text;
    }

    void shutdown() {
        kstest::HttpReply r = kstest::httpRequest(port, "POST", "/api/shutdown", "", auth(), kstest::kWaitMs);
        EXPECT_EQ(r.status, 200);
        expectEnd("/api/shutdown");
    }

    // Ends the program the orderly way when its address is not known.
    void terminate() {
        ::kill(pid, SIGTERM);
        expectEnd("SIGTERM");
    }

    void expectEnd(const char* after) {
        EXPECT_TRUE(kstest::eventually([&] { return reap(); }, kstest::kProgramExitMs)) << "still running after " << after;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        if (::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
    }
};

bool isRegular(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isPipe(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

// Named pipes at the settings and the interface-state paths: the start goes
// on at once, each pipe is moved aside beside an earlier copy it must not
// replace, and the error output names where each went. A damaged file at the
// next start goes under the next free name.
TEST(ProgramSettings, PipesAndDamagedFilesAreMovedAsideAndNamed) {
    REQUIRE_DISPLAY();
    kstest::ProgramLayout l(kQuietPage);
    const std::string folder = l.t.mkdir("config/kestrova");
    const std::string settings = folder + "/kestrova.json";
    const std::string uiState = folder + "/ui-state.json";
    l.t.write("config/kestrova/kestrova.json.bad", "an earlier copy");
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(uiState.c_str(), 0600), 0);

    {
        ProgramRun run(l);
        ASSERT_NO_FATAL_FAILURE(run.start());
        const std::string err = run.err();
        EXPECT_NE(err.find(settings + ".bad.1"), std::string::npos) << err;
        EXPECT_NE(err.find(uiState + ".bad"), std::string::npos) << err;
        EXPECT_EQ(kstest::readFile(settings + ".bad"), "an earlier copy");
        EXPECT_TRUE(isPipe(settings + ".bad.1"));
        EXPECT_TRUE(isPipe(uiState + ".bad"));
        // The defaults were written where the pipe stood, the port with them.
        ASSERT_TRUE(isRegular(settings));
        ksws::Workspace saved;
        ASSERT_TRUE(saved.loadConfig(settings));
        EXPECT_EQ(saved.config.bridgePort, run.port);
        EXPECT_EQ(saved.config.theme, "kestrova-dark");
        // The interface's state starts empty and can be stored again.
        kstest::HttpReply r = kstest::httpRequest(run.port, "GET", "/api/ui-state", "", run.auth());
        EXPECT_EQ(r.body, "{}");
        r = kstest::httpRequest(run.port, "POST", "/api/ui-state", "{\"a\":1}", run.auth());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(kstest::readFile(uiState), "{\"a\":1}");
        run.shutdown();
    }

    // The next start finds a damaged settings file.
    l.t.write("config/kestrova/kestrova.json", "{\"theme\":\"mine\",");
    {
        ProgramRun run(l);
        ASSERT_NO_FATAL_FAILURE(run.start());
        const std::string err = run.err();
        EXPECT_NE(err.find(settings + ".bad.2"), std::string::npos) << err;
        EXPECT_EQ(err.find(uiState), std::string::npos) << err;
        EXPECT_EQ(kstest::readFile(settings + ".bad.2"), "{\"theme\":\"mine\",");
        EXPECT_EQ(kstest::readFile(settings + ".bad"), "an earlier copy");
        EXPECT_TRUE(isPipe(settings + ".bad.1"));
        EXPECT_EQ(kstest::readFile(uiState), "{\"a\":1}");
        run.shutdown();
    }
}

// A damaged settings file that cannot be moved aside (every ".bad" name is
// taken) is kept whole through a run: the error output says so, the program
// runs on the defaults, and a change is refused with a reply naming the file.
// An interface state larger than any the interface stores is moved aside,
// with a line saying where.
TEST(ProgramSettings, ADamagedFileThatCannotBeMovedIsKeptAndAnOversizedStateIsMoved) {
    REQUIRE_DISPLAY();
    kstest::ProgramLayout l(kQuietPage);
    const std::string folder = l.t.mkdir("config/kestrova");
    const std::string settings = folder + "/kestrova.json";
    const std::string uiState = folder + "/ui-state.json";
    const std::string damaged = "{\"theme\":\"mine\",\"bridgePort\":5,\"roots\":[{\"name\":\"x\",\"path\":\"/x\"}]";
    l.t.write("config/kestrova/kestrova.json", damaged);
    for (int n = 0; n < ksws::kMaxAsideNames; ++n)
        l.t.write("config/kestrova/kestrova.json.bad" + (n ? "." + std::to_string(n) : std::string()), "taken");
    ASSERT_EQ(::truncate(l.t.write("config/kestrova/ui-state.json", "{").c_str(), off_t(16u << 20) + 1), 0);

    ProgramRun run(l);
    ASSERT_NO_FATAL_FAILURE(run.start());
    const std::string err = run.err();
    EXPECT_NE(err.find("the settings file " + settings + " could not be used"), std::string::npos) << err;
    EXPECT_NE(err.find("it is kept as it is"), std::string::npos) << err;
    EXPECT_NE(err.find(uiState + " could not be used (it is larger than 512 KiB); it was moved to " + uiState +
                       ".bad"),
              std::string::npos)
        << err;
    // The port it bound differs from the defaults' and is not written.
    EXPECT_EQ(kstest::readFile(settings), damaged);

    kstest::HttpReply r = kstest::httpRequest(run.port, "POST", "/api/config", "{\"claudeCommand\":\"cc\"}", run.auth());
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find(settings + " could not be loaded and is kept as it is"), std::string::npos) << r.body;
    r = kstest::httpRequest(run.port, "GET", "/api/ui-state", "", run.auth());
    EXPECT_TRUE(r.body == "{}") << r.body.size() << " bytes";
    run.shutdown();
    EXPECT_EQ(kstest::readFile(settings), damaged);
    struct stat st;
    ASSERT_EQ(::stat((uiState + ".bad").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(16u << 20) + 1);
}

// Valid JSON that holds no object is no settings record: each start moves it
// aside under the next free name and says so, and the defaults, with the
// port that was bound, are written where it stood.
TEST(ProgramSettings, SettingsThatHoldNoObjectAreMovedAsideNotOverwritten) {
    REQUIRE_DISPLAY();
    kstest::ProgramLayout l(kQuietPage);
    const std::string settings = l.t.mkdir("config/kestrova") + "/kestrova.json";
    const std::string texts[] = {"[{\"theme\":\"mine\"}]", "\"mine\"", "42"};
    const std::string aside[] = {settings + ".bad", settings + ".bad.1", settings + ".bad.2"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(texts[i]);
        l.t.write("config/kestrova/kestrova.json", texts[i]);
        ProgramRun run(l);
        ASSERT_NO_FATAL_FAILURE(run.start());
        const std::string err = run.err();
        EXPECT_NE(err.find("Kestrova: the settings file " + settings +
                           " could not be used (it does not hold a JSON object); it was moved to " + aside[i] +
                           " and the defaults are used\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(kstest::readFile(aside[i]), texts[i]);
        ksws::Workspace saved;
        ASSERT_TRUE(saved.loadConfig(settings));
        EXPECT_EQ(saved.config.bridgePort, run.port);
        EXPECT_EQ(saved.config.theme, "kestrova-dark");
        run.shutdown();
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kstest::readFile(aside[i]), texts[i]);
}

// The session folder takes no new name, so no new file can replace the
// address file. The file, when it is a regular file of the user's own with
// no other name, is written in place (owner-only, no temporary left behind);
// anything else (a link, another user's file) is left alone, and the error
// output says the address could not be written, rather than leaving an old
// address with a stale port and token unremarked.
TEST(ProgramSettings, ASessionFolderThatTakesNoNewNameGetsTheAddressInPlaceOrALine) {
    REQUIRE_DISPLAY();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set file flags and give a file away";
    enum What { OwnFile, LinkToNotes, OthersFile };
    struct Case {
        const char* name;
        int folderFlag;
        What what;
        const char* refusal;  // why it is not written; null when it is
    } cases[] = {
        {"an immutable folder, the user's own file", FS_IMMUTABLE_FL, OwnFile, nullptr},
        {"an append-only folder, the user's own file", FS_APPEND_FL, OwnFile, nullptr},
        {"an immutable folder, a link to the user's notes", FS_IMMUTABLE_FL, LinkToNotes, "it is a link"},
        {"an immutable folder, another user's file", FS_IMMUTABLE_FL, OthersFile, "it belongs to another user"},
    };
    const std::string stale = "http://127.0.0.1:1/?token=stale0stale0stale0stale0stale0stale0stale0stale0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::ProgramLayout l(kQuietPage);
        const std::string folder = l.t.mkdir("runtime/kestrova");
        const std::string file = l.sessionFile();
        const std::string notes = l.t.write("home/notes.txt", "mine");
        switch (c.what) {
        case OwnFile:
        case OthersFile:
            l.t.write("runtime/kestrova/session-url.txt", stale);
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            if (c.what == OthersFile) {
                ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            }
            break;
        case LinkToNotes: ASSERT_EQ(::symlink(notes.c_str(), file.c_str()), 0); break;
        }
        const std::string before = kstest::readFile(file);
        if (!kstest::setFileFlag(folder, c.folderFlag, true)) GTEST_SKIP() << "no folder flags here";
        struct Undo {
            std::string folder;
            int flag;
            ~Undo() { kstest::setFileFlag(folder, flag, false); }
        } undo{folder, c.folderFlag};

        ProgramRun run(l);
        ASSERT_NO_FATAL_FAILURE(run.launch());
        // The window's single-instance socket is made after the address is
        // written.
        ASSERT_TRUE(kstest::eventually([&] { return ::access(l.socket().c_str(), F_OK) == 0 || run.reap(); }, kstest::kProgramStartMs))
            << run.err();
        ASSERT_FALSE(run.reaped) << "the program ended with status " << run.status << ": " << run.err();
        const std::string line = "Kestrova: could not write the session address file " + file;
        struct stat st;
        if (!c.refusal) {
            EXPECT_EQ(run.err().find(line), std::string::npos) << run.err();
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(folder)), "session-url.txt\n");
            ASSERT_NE(kstest::readFile(file), stale) << "the stale address was kept";
            ASSERT_NO_FATAL_FAILURE(run.readSession());
            run.shutdown();
        } else {
            EXPECT_NE(run.err().find(line + " (" + c.refusal + ")\n"), std::string::npos) << run.err();
            EXPECT_EQ(kstest::readFile(file), before);
            EXPECT_EQ(kstest::readFile(notes), "mine");
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), c.what == LinkToNotes);
            run.terminate();
        }
    }
}
