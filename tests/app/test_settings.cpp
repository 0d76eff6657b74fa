// The settings record and kestrova.json: defaults, the type rules of each
// key, loading, saving, and what happens to a file that cannot be loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "eventually.h"
#include "fixture.h"
#include "workspace.h"

namespace {

using ksjson::Json;

// The compact text toJson gives for defaults: thirteen keys in sorted order, with updateUrl
// spliced in from kDefaultUpdateUrl so the expectation follows that constant.
const std::string kDefaultText =
    std::string("{\"automaticUpdates\":true,\"bridgePort\":0,\"claude\":{},\"claudeCommand\":\"claude\","
                "\"discordAppId\":\"\",\"discordPresence\":true,\"discordShowFileNames\":true,"
                "\"languageServers\":{},\"roots\":[],\"shellCommand\":\"\",\"theme\":\"kestrova-dark\","
                "\"updateChannel\":\"stable\",\"updateUrl\":\"") +
    ksws::kDefaultUpdateUrl + "\"}";

// Keeps the permission bits, including setuid, setgid and sticky, and drops the file type. A
// failed stat reads as 0, which fails any mode check.
mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A default-built Config, detectDefaults for an arbitrary folder, and fromJson of null must all
// dump to the same text, so a null input yields defaults rather than an error.
TEST(Settings, DefaultsAndDetectDefaultsAgree) {
    ksws::Config c;
    EXPECT_TRUE(c.roots.empty());
    EXPECT_EQ(c.claudeCommand, "claude");
    EXPECT_EQ(c.claude.type, Json::Type::Object);
    EXPECT_EQ(c.claude.size(), 0u);
    EXPECT_EQ(c.languageServers.type, Json::Type::Object);
    EXPECT_EQ(c.theme, "kestrova-dark");
    EXPECT_EQ(c.updateChannel, "stable");
    EXPECT_EQ(c.bridgePort, 0);
    EXPECT_EQ(c.updateUrl, ksws::kDefaultUpdateUrl);
    EXPECT_EQ(c.toJson().dump(), kDefaultText);
    EXPECT_EQ(ksws::Workspace::detectDefaults("/anything").toJson().dump(), kDefaultText);
    EXPECT_EQ(ksws::Config::fromJson(Json()).toJson().dump(), kDefaultText);
}

TEST(Settings, UpdateUrlPathIsTheUpdateFolder) {
    std::string url = ksws::kDefaultUpdateUrl;
    const std::string tail = "/updates/kestrova";
    // Checked first so that url.size() - tail.size() below cannot wrap around as an unsigned
    // subtraction.
    ASSERT_GT(url.size(), tail.size());
    EXPECT_EQ(url.compare(url.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_EQ(url.compare(0, 8, "https://"), 0);
}

// One row per rule of the loader: the file text, whether it loads, and the
// compact settings text expected afterwards (only the keys the row checks).
struct LoadCase {
    const char* label;
    std::string text;
    bool loads;
    // An empty key skips the comparison, which suits rows that fail to load.
    std::string key;       // a key of toJson() to compare, "" for none
    std::string expected;  // its compact JSON text
};

TEST(Settings, LoadRulesPerKey) {
    // The byte order mark is skipped before a settings object, but the mark alone holds no object
    // and fails to load.
    const std::string bom = "\xEF\xBB\xBF";
    // A key of the wrong type keeps its default while the other keys load, so one bad key never
    // rejects the file. Strings are kept even when empty, except updateUrl, where "" keeps the
    // default. bridgePort is cut toward zero within int range; a non-number, or 3000000000 (past
    // 2147483647), gives 0. A root needs a non-empty name and a string path, and its path is
    // normalised, so "/a/./c/" becomes "/a/c".
    std::vector<LoadCase> cases = {
        {"empty object gives defaults", "{}", true, "theme", "\"kestrova-dark\""},
        // Valid JSON that is not an object is no settings record: not loaded.
        {"array top level", "[]", false, "", ""},
        {"number top level", "42", false, "", ""},
        {"string top level", "\"x\"", false, "", ""},
        {"null top level", "null", false, "", ""},
        {"bom and trailing newline", bom + "{\"theme\":\"x\"}\r\n", true, "theme", "\"x\""},
        {"second object after", "{}{}", false, "", ""},
        {"comment after", "{} // c", false, "", ""},
        {"empty file", "", false, "", ""},
        {"bom alone", bom, false, "", ""},
        {"claudeCommand empty string kept", "{\"claudeCommand\":\"\"}", true, "claudeCommand", "\"\""},
        {"claudeCommand number ignored", "{\"claudeCommand\":5}", true, "claudeCommand", "\"claude\""},
        {"claude string ignored", "{\"claude\":\"x\"}", true, "claude", "{}"},
        {"claude object kept whole", "{\"claude\":{\"zz\":[1,{\"a\":null}],\"model\":\"m\"}}", true,
         "claude", "{\"model\":\"m\",\"zz\":[1,{\"a\":null}]}"},
        {"languageServers array ignored", "{\"languageServers\":[1]}", true, "languageServers", "{}"},
        {"languageServers object kept", "{\"languageServers\":{\"c\":\"clangd\"}}", true,
         "languageServers", "{\"c\":\"clangd\"}"},
        {"shellCommand bool ignored", "{\"shellCommand\":true}", true, "shellCommand", "\"\""},
        {"theme empty kept", "{\"theme\":\"\"}", true, "theme", "\"\""},
        {"updateUrl empty keeps default", "{\"updateUrl\":\"\"}", true, "updateUrl",
         std::string("\"") + ksws::kDefaultUpdateUrl + "\""},
        {"updateUrl taken", "{\"updateUrl\":\"https://h/u\"}", true, "updateUrl", "\"https://h/u\""},
        {"automaticUpdates false", "{\"automaticUpdates\":false}", true, "automaticUpdates", "false"},
        {"automaticUpdates string ignored", "{\"automaticUpdates\":\"no\"}", true, "automaticUpdates", "true"},
        {"updateChannel any text kept", "{\"updateChannel\":\"nightly\"}", true, "updateChannel", "\"nightly\""},
        {"discordAppId taken", "{\"discordAppId\":\"123\"}", true, "discordAppId", "\"123\""},
        {"discordPresence false", "{\"discordPresence\":false}", true, "discordPresence", "false"},
        {"discordPresence number ignored", "{\"discordPresence\":0}", true, "discordPresence", "true"},
        {"discordShowFileNames false", "{\"discordShowFileNames\":false}", true, "discordShowFileNames", "false"},
        {"bridgePort truncated", "{\"bridgePort\":4096.9}", true, "bridgePort", "4096"},
        {"bridgePort negative kept", "{\"bridgePort\":-5}", true, "bridgePort", "-5"},
        {"bridgePort negative fraction toward zero", "{\"bridgePort\":-5.9}", true, "bridgePort", "-5"},
        {"bridgePort string gives 0", "{\"bridgePort\":\"80\"}", true, "bridgePort", "0"},
        {"bridgePort too large gives 0", "{\"bridgePort\":3000000000}", true, "bridgePort", "0"},
        {"bridgePort int max", "{\"bridgePort\":2147483647}", true, "bridgePort", "2147483647"},
        {"bridgePort int min", "{\"bridgePort\":-2147483648}", true, "bridgePort", "-2147483648"},
        {"unknown key dropped", "{\"extra\":1,\"theme\":\"t\"}", true, "extra", "null"},
        {"windows-1252 byte in a string", "{\"theme\":\"caf\xE9\"}", true, "theme", "\"caf\xC3\xA9\""},
        {"roots: bad elements skipped, order kept",
         "{\"roots\":[{\"name\":\"b\",\"path\":\"/b\"},{\"name\":\"\",\"path\":\"/x\"},"
         "{\"name\":\"n\",\"path\":7},{\"name\":\"m\"},3,{\"name\":\"a\",\"path\":\"/a/./c/\"}]}",
         true, "roots", "[{\"name\":\"b\",\"path\":\"/b\"},{\"name\":\"a\",\"path\":\"/a/c\"}]"},
        {"roots: duplicates kept", "{\"roots\":[{\"name\":\"a\",\"path\":\"/a\"},{\"name\":\"a\",\"path\":\"/a\"}]}",
         true, "roots", "[{\"name\":\"a\",\"path\":\"/a\"},{\"name\":\"a\",\"path\":\"/a\"}]"},
        {"roots: not an array", "{\"roots\":{}}", true, "roots", "[]"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.label);
        kstest::TempDir dir;
        std::string path = dir.write("kestrova.json", c.text);
        ksws::Workspace ws;
        // Set beforehand so a failed load can be shown to leave the record as it was.
        ws.config.theme = "before";
        EXPECT_EQ(ws.loadConfig(path), c.loads);
        if (!c.loads) {
            EXPECT_EQ(ws.config.theme, "before");
            continue;
        }
        if (!c.key.empty()) {
            EXPECT_EQ(ws.config.toJson()[c.key].dump(), c.expected);
        }
        // Saving writes all thirteen keys whatever was loaded.
        ASSERT_TRUE(ws.saveConfig(path));
        bool ok = false;
        // Parsed with a success flag, so an unreadable save fails here instead of comparing the
        // size of a default value; the absent "extra" shows that unknown keys are not carried
        // through.
        Json saved = Json::parse(dir.read("kestrova.json"), &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(saved.size(), 13u);
        EXPECT_FALSE(saved.has("extra"));
    }
}

TEST(Settings, RootPathsAreCanonicalAgainstHome) {
    kstest::TempDir dir;
    const char* oldHome = std::getenv("HOME");
    std::string saveHome = oldHome ? oldHome : "";
    ::setenv("HOME", "/home/someone", 1);
    std::string path = dir.write("kestrova.json", "{\"roots\":[{\"name\":\"x\",\"path\":\"~/src/../x/\"}]}");
    ksws::Workspace ws;
    bool loaded = ws.loadConfig(path);
    // HOME is restored, or unset if it had no value, before any ASSERT can return early and leave
    // it changed for later tests.
    if (oldHome) ::setenv("HOME", saveHome.c_str(), 1); else ::unsetenv("HOME");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(ws.config.roots.size(), 1u);
    EXPECT_EQ(ws.config.roots[0].path, "/home/someone/x");
}

TEST(Settings, MissingFileLeavesRecordAndCreatesNothing) {
    kstest::TempDir dir;
    ksws::Workspace ws;
    ws.config.theme = "mine";
    // A missing file is not damage: the load fails, the record is untouched, and neither the file
    // nor a .bad copy is created.
    EXPECT_FALSE(ws.loadConfig(dir.at("kestrova.json")));
    EXPECT_EQ(ws.config.theme, "mine");
    EXPECT_FALSE(dir.exists("kestrova.json"));
    EXPECT_FALSE(dir.exists("kestrova.json.bad"));
}

// Loads on another thread, so that a load stuck on a named pipe fails the
// test instead of hanging it: the pipe's other end is opened to release it.
bool loadWithin(ksws::Workspace& ws, const std::string& path, ksws::LoadOutcome& outcome, bool& loaded,
                const std::string& pipe = "") {
    std::atomic<bool> done{false};
    std::thread loader([&] {
        loaded = ws.loadConfig(path, &outcome);
        done = true;
    });
    // eventually bounds the wait; its answer is the return value, recorded before the loop below
    // forces a stuck load to finish so the thread can be joined.
    bool inTime = kstest::eventually([&] { return done.load(); });
    while (!done) {
        // With O_NONBLOCK, opening a FIFO's write end fails at once while no reader waits, so the
        // loop can keep trying. Once the loader is blocked opening the FIFO for reading, this open
        // succeeds and releases it. With pipe "" the open just fails and the loop only yields.
        int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::yield();
    }
    loader.join();
    return inTime;
}

TEST(Settings, DamagedFilesAreMovedAsideNeverOverAnEarlierCopy) {
    kstest::TempDir dir;
    std::string path = dir.at("kestrova.json");
    // A copy kept by an earlier run, and a name taken by someone else.
    dir.write("kestrova.json.bad", "first");
    dir.write("kestrova.json.bad.1", "second");
    // Damaged text, and valid JSON that holds no object: a save of the
    // defaults would lose either.
    const std::string texts[] = {"{\"theme\":\"precious\",", "[1,2", "", "[{\"theme\":\"precious\"}]",
                                 "\"precious\"", "42"};
    // .bad and .bad.1 are taken, so the first damaged file goes to .bad.2, and each later one
    // takes the next free number, up to .bad.7.
    const char* expectedAside[] = {"kestrova.json.bad.2", "kestrova.json.bad.3", "kestrova.json.bad.4",
                                   "kestrova.json.bad.5", "kestrova.json.bad.6", "kestrova.json.bad.7"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(texts[i]);
        dir.write("kestrova.json", texts[i]);
        ksws::Workspace ws;
        ws.config.theme = "before";
        ksws::LoadOutcome outcome;
        EXPECT_FALSE(ws.loadConfig(path, &outcome));
        EXPECT_EQ(ws.config.theme, "before");
        EXPECT_TRUE(outcome.found);
        EXPECT_EQ(outcome.movedTo, dir.at(expectedAside[i]));
        EXPECT_NE(outcome.message.find(path), std::string::npos) << outcome.message;
        EXPECT_NE(outcome.message.find(dir.at(expectedAside[i])), std::string::npos) << outcome.message;
        // The first three texts are not one JSON value; the last three are valid JSON that holds
        // no object, and the message names which reason applies.
        EXPECT_NE(outcome.message.find(i < 3 ? "(it does not hold one JSON value)" : "(it does not hold a JSON object)"),
                  std::string::npos)
            << outcome.message;
        // The file is moved, not copied: nothing is left at the path, and the aside copy holds the
        // text byte for byte.
        EXPECT_FALSE(dir.exists("kestrova.json"));
        EXPECT_EQ(dir.read(expectedAside[i]), texts[i]);
        // Start-up then writes the defaults; every copy survives beside them.
        ws.config = ksws::Workspace::detectDefaults(dir.path());
        ASSERT_TRUE(ws.saveConfig(path));
        // Saving the defaults after each move leaves the file loadable, so the next row's write
        // starts from a clean state.
        EXPECT_EQ(dir.read("kestrova.json"), kDefaultText);
    }
    EXPECT_EQ(dir.read("kestrova.json.bad"), "first");
    EXPECT_EQ(dir.read("kestrova.json.bad.1"), "second");

    // A file that loads, or no file at all, moves nothing and says nothing.
    for (bool present : {true, false}) {
        if (present) dir.write("kestrova.json", "{}");
        else ::unlink(path.c_str());
        ksws::Workspace ws;
        ksws::LoadOutcome outcome;
        EXPECT_EQ(ws.loadConfig(path, &outcome), present);
        EXPECT_FALSE(outcome.found);
        EXPECT_EQ(outcome.message, "");
        // Neither case claims the next free name, .bad.8.
        EXPECT_FALSE(dir.exists("kestrova.json.bad.8"));
    }
}

// Whatever is not a regular file at the settings path is never opened for
// a read that could wait: it is moved aside whole, like a damaged file.
TEST(Settings, WhatIsNotARegularFileIsMovedAsideWithoutWaiting) {
    enum Kind { Pipe, Socket, Folder, LinkToPipe, LinkLoop };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"named pipe", Pipe},
                 {"socket", Socket},
                 {"folder", Folder},
                 {"link to a named pipe", LinkToPipe},
                 {"link that loops", LinkLoop}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir dir;
        std::string path = dir.at("kestrova.json");
        std::string pipe = path;
        int sock = -1;
        switch (c.kind) {
        // A FIFO at the settings path, where an ordinary open for reading would block until a
        // writer appears.
        case Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Socket: {
            sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // Strictly less, so the zeroed sockaddr keeps a terminating zero after the copied
            // path.
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            std::memcpy(addr.sun_path, path.c_str(), path.size());
            ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            break;
        }
        case Folder: dir.mkdir("kestrova.json/inside"); break;
        case LinkToPipe:
            pipe = dir.at("elsewhere.fifo");
            ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
            ASSERT_EQ(::symlink(pipe.c_str(), path.c_str()), 0);
            break;
        // A link that points to itself, so following it fails instead of reaching any file.
        case LinkLoop: ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0); break;
        }
        struct stat before;
        // lstat records the entry itself rather than its target, so the inode comparison below
        // proves that this very entry was renamed.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        ksws::Workspace ws;
        ksws::LoadOutcome outcome;
        bool loaded = true;
        // For the link case the pipe to release is the link's target, not the settings path.
        EXPECT_TRUE(loadWithin(ws, path, outcome, loaded, pipe)) << "the load waited on the pipe";
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(outcome.found);
        EXPECT_EQ(outcome.movedTo, dir.at("kestrova.json.bad"));
        EXPECT_NE(outcome.message.find(dir.at("kestrova.json.bad")), std::string::npos) << outcome.message;
        // The very same entry, moved whole: a link stays a link.
        struct stat after;
        ASSERT_EQ(::lstat(dir.at("kestrova.json.bad").c_str(), &after), 0);
        // The same inode and file type under .bad show a rename of the entry, not a copy or a new
        // file, so a link stays a link.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        EXPECT_NE(::lstat(path.c_str(), &after), 0);
        // The defaults can now be saved where it stood.
        ASSERT_TRUE(ws.saveConfig(path));
        EXPECT_EQ(dir.read("kestrova.json"), kDefaultText);
        // The socket stays open until its file has been moved and the defaults saved.
        if (sock >= 0) ::close(sock);
    }

    // A link whose target is missing is no damage: the save creates the
    // target through it, as for a settings file kept among dotfiles.
    kstest::TempDir dir;
    std::string path = dir.at("kestrova.json");
    // The link dangles: its target does not exist, even after the dotfiles folder is made.
    ASSERT_EQ(::symlink(dir.at("dotfiles/kestrova.json").c_str(), path.c_str()), 0);
    dir.mkdir("dotfiles");
    ksws::Workspace ws;
    ksws::LoadOutcome outcome;
    // found stays false, so a dangling link is treated like a missing file; the save then writes
    // through the link into the target's folder.
    EXPECT_FALSE(ws.loadConfig(path, &outcome));
    EXPECT_FALSE(outcome.found);
    ASSERT_TRUE(ws.saveConfig(path));
    EXPECT_EQ(dir.read("dotfiles/kestrova.json"), kDefaultText);
}

// A new settings file and the folders made for it are the user's alone.
TEST(Settings, SaveWritesCompactTextWithModeAndCreatesFolders) {
    kstest::TempDir dir;
    // Under umask 022 a plain create would give 0644 files and 0755 folders, so the 0600 and 0700
    // checks show that save sets these modes itself. The umask is restored right after the save.
    mode_t old = ::umask(022);
    ksws::Workspace ws;
    std::string path = dir.at("deep/er/kestrova.json");
    ASSERT_TRUE(ws.saveConfig(path));
    ::umask(old);
    EXPECT_EQ(kstest::readFile(path), kDefaultText);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir.at("deep")), 0700u);
    EXPECT_EQ(modeOf(dir.at("deep/er")), 0700u);
    // No temporary file is left behind.
    EXPECT_EQ(kstest::shOut("ls -A '" + dir.at("deep/er") + "'"), "kestrova.json\n");
}

TEST(Settings, SaveRoundTripsAndKeepsModeAndLink) {
    kstest::TempDir dir;
    std::string real = dir.write("dotfiles/kestrova.json", "{}");
    ::chmod(real.c_str(), 0600);
    ASSERT_EQ(::symlink(real.c_str(), dir.at("kestrova.json").c_str()), 0);

    ksws::Workspace ws;
    ksindex::Root root;
    root.name = "p";
    root.path = "/srv/p";
    ws.config.roots.push_back(root);
    ws.config.bridgePort = 4242;
    // A nested value under claude, which the reload must bring back intact.
    ws.config.claude.set("dispatchLimit", Json(3.0));
    ASSERT_TRUE(ws.saveConfig(dir.at("kestrova.json")));

    struct stat st;
    ASSERT_EQ(::lstat(dir.at("kestrova.json").c_str(), &st), 0);
    // The link must survive the save, with the new text written into its target.
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(modeOf(real), 0600u);

    ksws::Workspace back;
    ASSERT_TRUE(back.loadConfig(dir.at("kestrova.json")));
    // Reloading gives the same dump as the saved record, roots and claude included.
    EXPECT_EQ(back.config.toJson().dump(), ws.config.toJson().dump());
    EXPECT_EQ(back.config.bridgePort, 4242);
}

TEST(Settings, FailedSaveIsReportedAndKeepsMemory) {
    kstest::TempDir dir;
    // A folder at the file's path makes the save fail; the in-memory theme stays "changed" and the
    // folder's contents are untouched.
    dir.mkdir("kestrova.json/inside");  // a folder where the file should be
    ksws::Workspace ws;
    ws.config.theme = "changed";
    EXPECT_FALSE(ws.saveConfig(dir.at("kestrova.json")));
    EXPECT_EQ(ws.config.theme, "changed");
    EXPECT_TRUE(dir.exists("kestrova.json/inside"));

    dir.write("plainfile", "x");  // the folder of the settings is a file
    // A file standing where a parent folder is needed also makes the save fail, and that file
    // keeps its text "x".
    EXPECT_FALSE(ws.saveConfig(dir.at("plainfile/kestrova.json")));
    EXPECT_EQ(dir.read("plainfile"), "x");
}

}  // namespace
