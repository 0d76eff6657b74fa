// The desktop entry with HOME and XDG_DATA_HOME in a temporary folder and
// fake cache tools first on PATH; the folder picker's answers without a
// window and when the server stops.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "eventually.h"
#include "fixture.h"
#include "json.h"
#include "proc.h"
#include "shellreg.h"
#include "temp_home.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// A private home, and the two cache tools as scripts that log their
// arguments.
struct DesktopEnv : ::testing::Test {
    // Gives the test a private HOME; every change the tests make to the environment goes through
    // home.env, as SetUp does for PATH and APPIMAGE.
    kstest::TempHome home;
    // Holds the two fake cache tools and the log file they append to; it is put first on PATH in
    // SetUp.
    kstest::TempDir bin;
    void SetUp() override {
        // Each script appends one line, its own name and then its arguments, to bin's log, so the
        // log records how often, in what order and with what arguments each cache was refreshed.
        for (const char* tool : {"update-desktop-database", "gtk-update-icon-cache"}) {
            bin.write(tool, std::string("#!/bin/sh\necho ") + tool + " \"$@\" >> '" + bin.at("log") + "'\n");
            ::chmod(bin.at(tool).c_str(), 0755);
        }
        // With bin first on PATH, the scripts are found before any installed tool of the same
        // name.
        home.env.set("PATH", bin.path() + ":" + std::getenv("PATH"));
        // Without APPIMAGE the running program is what gets registered; the AppImage test sets it
        // again on purpose.
        home.env.unset("APPIMAGE");
    }
    // The data folder inside the private home; the entry and icon paths below are built from it,
    // so they move with the home.
    std::string data() { return home.dir.at(".local/share"); }
    std::string entry() { return data() + "/applications/kestrova.desktop"; }
    std::string icon() { return data() + "/icons/hicolor/256x256/apps/kestrova.png"; }
    std::string toolLog() { return bin.read("log"); }
    // One cache refresh runs both tools once, in this order and with these flags, so register and
    // unregister are each expected to add exactly this text to the log.
    std::string expectedLog() {
        return "update-desktop-database -q " + data() + "/applications\n" +
               "gtk-update-icon-cache -q -t -f " + data() + "/icons/hicolor\n";
    }
};

}  // namespace

// execQuote and execProgram must read each other back, including paths with a space, a double
// quote, a dollar, a backtick, a backslash, an empty path and a path that itself contains %F.
TEST(ExecLine, QuoteAndReadBack) {
    const std::string programs[] = {"/opt/Kestrova/kestrova", "/home/a b/kes\"tr$o`va\\x", "", "/x/%F"};
    for (const std::string& p : programs) {
        SCOPED_TRACE(p);
        // The quoted program is followed by the " %F" field code, which execProgram must drop
        // while keeping a %F that sits inside the quotes.
        EXPECT_EQ(ksshell::execProgram(ksshell::execQuote(p) + " %F"), p);
    }
    // Worked example: the whole path goes in double quotes, and the dollar and the inner quote
    // each get a backslash in front.
    EXPECT_EQ(ksshell::execQuote("/a b/$x\"y"), "\"/a b/\\$x\\\"y\"");
    EXPECT_EQ(ksshell::execQuote(""), "\"\"");
    // An unquoted Exec value gives its first word, ending at the space before the field code.
    EXPECT_EQ(ksshell::execProgram("kestrova %F"), "kestrova");
    EXPECT_EQ(ksshell::execProgram("/usr/bin/kestrova"), "/usr/bin/kestrova");
    // An opening quote with no closing one reads to the end of the text, and a trailing backslash
    // with nothing after it stays as it is.
    EXPECT_EQ(ksshell::execProgram("\"/a\\"), "/a\\");
}

TEST_F(DesktopEnv, RegisterWritesTheEntryAndRefreshesTheCaches) {
    kstest::AppFixture f;
    // Before registering, status shows no entry and an empty registered path; currentExecutable is
    // the running program.
    auto before = f.post("/api/shell/status", "");
    EXPECT_EQ(before.status, 200);
    std::string self = ksshell::runningProgram();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(before.body, "{\"currentExecutable\":\"" + self +
                               "\",\"ok\":true,\"registered\":false,\"registeredExecutable\":\"\",\"stale\":false}");

    auto reg = f.post("/api/shell/register", "");
    EXPECT_EQ(reg.status, 200);
    EXPECT_EQ(reg.body, "{\"ok\":true}");
    // The Exec lines are expected to hold the running program quoted exactly as execQuote gives
    // it.
    std::string e = ksshell::execQuote(self);
    EXPECT_EQ(kstest::readFile(entry()),
              "[Desktop Entry]\nType=Application\nName=Kestrova\nGenericName=Code Editor\n"
              "Comment=A code editor with Claude built in\nExec=" + e + " %F\nIcon=kestrova\nTerminal=false\n"
              "StartupNotify=true\nStartupWMClass=kestrova\nCategories=Development;IDE;TextEditor;\n"
              "Keywords=code;editor;ide;claude;\nMimeType=" + std::string(ksshell::kMimeTypes) +
                  "\nActions=new-window;\n\n[Desktop Action new-window]\nName=Open Kestrova\nExec=" + e + "\n");
    // Pins the length of the MIME list, so any change to that list also has to change this test.
    EXPECT_EQ(std::string(ksshell::kMimeTypes).size(), 629u);
    struct stat st {};
    ASSERT_EQ(::stat(entry().c_str(), &st), 0);
    // The entry is written with mode 0755, not with the usual file mode.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Registering refreshed both caches once.
    EXPECT_EQ(toolLog(), expectedLog());

    auto after = f.post("/api/shell/status", "");
    EXPECT_EQ(after.body, "{\"currentExecutable\":\"" + self +
                              "\",\"ok\":true,\"registered\":true,\"registeredExecutable\":\"" + self +
                              "\",\"stale\":false}");

    // The icon goes, the entry goes, the caches are refreshed again.
    ASSERT_TRUE(ksutil::ensureDir(ksutil::dirName(icon())));
    // Puts a file at the icon path, so the test can check that unregister removes it.
    ASSERT_TRUE(ksutil::writeFileRaw(icon(), "png"));
    auto unreg = f.post("/api/shell/unregister", "");
    EXPECT_EQ(unreg.status, 200);
    EXPECT_EQ(unreg.body, "{\"ok\":true}");
    EXPECT_FALSE(ksutil::fileExists(entry()));
    EXPECT_FALSE(ksutil::fileExists(icon()));
    // Unregister refreshes both caches a second time, appending the same two lines again.
    EXPECT_EQ(toolLog(), expectedLog() + expectedLog());
}

TEST_F(DesktopEnv, AppImageWithAwkwardCharactersReadsBackUnchanged) {
    // The file name holds a space, a double quote and a dollar, each of which the Exec quoting has
    // to escape.
    std::string program = home.dir.write("odd dir/kes\"tr$o.AppImage", "");
    // With APPIMAGE set, that path is what gets registered and counted as current, not the test
    // binary.
    home.env.set("APPIMAGE", program);
    std::string error;
    ASSERT_TRUE(ksshell::registerShell(error)) << error;
    EXPECT_NE(kstest::readFile(entry()).find("Exec=\"" + home.dir.path() + "/odd dir/kes\\\"tr\\$o.AppImage\" %F\n"),
              std::string::npos);
    ksshell::Status st = ksshell::status();
    EXPECT_TRUE(st.registered);
    EXPECT_EQ(st.registeredExecutable, program);
    EXPECT_EQ(st.currentExecutable, program);
    // The registered and current paths are equal, so the entry is not stale.
    EXPECT_FALSE(st.stale);
}

TEST_F(DesktopEnv, StatusOfEntriesWrittenByOthers) {
    std::string self = ksshell::runningProgram();
    // A link to the running program in bin, which is on PATH, lets a bare name resolve to this
    // program.
    ASSERT_EQ(::symlink(self.c_str(), bin.at("kestrova-link").c_str()), 0);
    struct Case {
        const char* name;
        std::string exec;
        std::string registered;
        bool stale;
    };
    const Case cases[] = {
        {"bare name on PATH, a link to us", "Exec=kestrova-link %F", "kestrova-link", false},
        {"bare name not on PATH", "Exec=no-such-kestrova %F", "no-such-kestrova", true},
        {"another program's path", "Exec=/opt/other/kestrova", "/opt/other/kestrova", true},
        {"first Exec line further down", "Name=Kestrova", "/second", true},
        {"blanks around the line", "  \tExec=\"" + self + "\" %F \r", self, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's line is followed by Exec=/second, so only the first Exec line counts; a case
        // without an Exec line of its own reads /second.
        home.dir.write(".local/share/applications/kestrova.desktop", "[Desktop Entry]\n" + c.exec + "\nExec=/second\n");
        ksshell::Status st = ksshell::status();
        // Any entry file at the path counts as registered, even one whose Exec names another
        // program or none that exists.
        EXPECT_TRUE(st.registered);
        EXPECT_EQ(st.registeredExecutable, c.registered);
        EXPECT_EQ(st.stale, c.stale);
    }
}

TEST_F(DesktopEnv, FailuresAndFoldersInTheWay) {
    kstest::AppFixture f;
    // A file where the applications folder belongs.
    home.dir.write(".local/share/applications", "x");
    auto reply = f.post("/api/shell/register", "");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"could not create " + data() + "/applications\"}");
    ::unlink((data() + "/applications").c_str());

    // A folder where the entry belongs: register fails, unregister removes
    // only the icon, status looks past it.
    home.dir.mkdir(".local/share/applications/kestrova.desktop");
    reply = f.post("/api/shell/register", "");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"could not write " + entry() + "\"}");
    ASSERT_TRUE(ksutil::ensureDir(ksutil::dirName(icon())));
    ASSERT_TRUE(ksutil::writeFileRaw(icon(), "png"));
    reply = f.post("/api/shell/unregister", "");
    EXPECT_EQ(reply.status, 200);
    // Unregister still answers 200 and removes the icon, but leaves a folder at the entry path in
    // place.
    EXPECT_TRUE(ksutil::dirExists(entry()));
    EXPECT_FALSE(ksutil::fileExists(icon()));
    // With the local entry path taken by a folder, registered depends only on the system-wide
    // entries in the two shared application folders.
    EXPECT_EQ(ksshell::status().registered, ksutil::fileExists("/usr/share/applications/kestrova.desktop") ||
                                                ksutil::fileExists("/usr/local/share/applications/kestrova.desktop"));
}

// A folder on the way to the entry that another account could change: the
// desktop would run what it put there. Nothing is written or removed there,
// the caches are not rebuilt from it, and the reply says why.
TEST_F(DesktopEnv, NothingIsWrittenWhereAnotherAccountCouldChangeIt) {
    // Changing a folder's owner needs root, so the test is skipped for any other account.
    if (::geteuid() != 0) GTEST_SKIP() << "needs the rights to give a folder away";
    kstest::AppFixture f;
    struct Case {
        const char* name;
        std::function<void(DesktopEnv&)> setUp;
        // The folder that the error message names, and the reason it gives for refusing to use it.
        std::string failing;
        std::string reason;
    };
    const Case cases[] = {
        {"applications open to all",
         [](DesktopEnv& e) { ::chmod(e.home.dir.mkdir(".local/share/applications").c_str(), 0777); },
         data() + "/applications", "others may write to it"},
        {"a data folder of another account's",
         [](DesktopEnv& e) {
             e.home.dir.mkdir(".local/share/applications");
             ::chown(e.data().c_str(), 54321, 54321);
         },
         data(), "it belongs to another account"},
        {"applications a link of another account's",
         [](DesktopEnv& e) {
             e.home.dir.mkdir(".local/share");
             const std::string link = e.data() + "/applications";
             ::symlink(e.home.dir.mkdir("elsewhere").c_str(), link.c_str());
             ASSERT_EQ(::lchown(link.c_str(), 54321, 54321), 0);
         },
         data() + "/applications", "it is another account's link to " + home.dir.at("elsewhere")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left behind: the .local tree, the link target and the
        // tool log.
        ASSERT_EQ(kstest::sh("rm -rf " + ksproc::quote(home.dir.at(".local")) + " " +
                             ksproc::quote(home.dir.at("elsewhere")) + " " + ksproc::quote(bin.at("log"))),
                  0);
        c.setUp(*this);
        // The message is built through Json so that quotes or backslashes in the path come out
        // escaped as in the reply.
        const std::string error = "{\"ok\":false,\"error\":" + ksjson::Json(c.failing + ": " + c.reason).dump() + "}";
        auto reply = f.post("/api/shell/register", "");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, error);
        // After a refused register, no file whose name starts with the program's name exists
        // anywhere in the home.
        EXPECT_EQ(kstest::shOut("find " + ksproc::quote(home.dir.path()) + " -name 'kestrova*'"), "");
        // What another account put there stays, and is not named to the desktop's caches.
        ASSERT_TRUE(ksutil::writeFileRaw(entry(), "[Desktop Entry]\nExec=/theirs\n"));
        reply = f.post("/api/shell/unregister", "");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, error);
        EXPECT_TRUE(ksutil::fileExists(entry()));
        // Neither cache tool ran during the refused register or the refused unregister.
        EXPECT_EQ(toolLog(), "");
    }
}

// ---- folder picker -------------------------------------------------------

TEST(PickFolder, WithoutAWindowTheRouteAnswers503) {
    // The fixture hosts no window, so the picker route cannot show a dialog and answers 503
    // straight away.
    kstest::AppFixture f;
    auto reply = f.post("/api/shell/pick-folder", "");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"the window is not ready\"}");
}

TEST(PickFolder, AWaitingRequestIsAnsweredWhenTheServerStops) {
    // No main loop runs here, so the dialog never shows: only the stop can
    // answer.
    std::string answer = "unset";
    // Set by the waiter thread only after pickFolder has returned, which the test then waits for.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        answer = ksshell::pickFolder();
        returned = true;
    });
    // Waits until the request is counted as waiting, so the stop below answers a request that
    // really exists.
    ASSERT_TRUE(kstest::eventually([] { return ksshell::waitingFolderPicks() == 1; }));
    // terminateAll puts the process into its stopping state, which resumeRuns below undoes;
    // cancelFolderPicks then answers the waiting request.
    ksproc::terminateAll();
    ksshell::cancelFolderPicks();
    ASSERT_TRUE(kstest::eventually([&] { return returned.load(); }));
    waiter.join();
    // A cancelled pick answers with an empty path, the same answer as a pick with nothing chosen.
    EXPECT_EQ(answer, "");
    EXPECT_EQ(ksshell::waitingFolderPicks(), 0u);
    // Once stopping, a new request does not wait at all.
    EXPECT_EQ(ksshell::pickFolder(), "");
    // Leaves the stopping state, so later tests in this binary can run and pick again; the loop
    // after it runs the idle callbacks until none is left.
    ksproc::resumeRuns();
    // The idle callbacks left behind find their requests answered.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}
