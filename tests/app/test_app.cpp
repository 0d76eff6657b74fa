// The application object and its routes, over real HTTP and WebSocket
// against an App on a temporary settings folder (no window).
#include "app_fixture.h"
#include "immutable.h"
#include "memory.h"
#include "temp_home.h"
#include "write_limits.h"
#include "private_files.h"
#include "process_tree.h"
#include "reply.h"

#include "routes.h"
#include "util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using kstest::AppFixture;
using kstest::HttpReply;
using kstest::parseJson;
using kstest::WsClient;

// ---- the plain reply ------------------------------------------------------

TEST(RespondOk, ReplacesTheWholeResponse) {
    ksnet::Response res = ksnet::Response::error(409, "busy");
    res.contentType = "text/plain";
    res.headers["X-Extra"] = "1";
    respondOk(res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(res.body, "{\"ok\":true}");
    EXPECT_TRUE(res.headers.empty());
}

// ---- roots ---------------------------------------------------------------

TEST(EnsureRoot, NamesAreUniqueWithoutRegardToCase) {
    AppFixture f;
    App& app = f.app();
    std::string one = f.dir().mkdir("w1/app");
    std::string two = f.dir().mkdir("w2/app");
    std::string three = f.dir().mkdir("w3/App");
    bool added = false;
    EXPECT_EQ(app.ensureRoot(one, added), "app");
    EXPECT_TRUE(added);
    EXPECT_EQ(app.ensureRoot(two, added), "app-2");
    EXPECT_EQ(app.ensureRoot(three, added), "App-3");
    EXPECT_TRUE(added);

    // The same folder written differently finds its root and adds nothing.
    for (const std::string& same : {one + "/", one + "/./", one + "/../app", f.dir().at("w1//app")}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(app.ensureRoot(same, added), "app");
        EXPECT_FALSE(added);
    }
    EXPECT_EQ(app.ensureRoot("/", added), "folder");
    EXPECT_TRUE(added);

    // Every addition was saved at once, in order.
    ksws::Workspace saved;
    ASSERT_TRUE(saved.loadConfig(f.configPath()));
    ASSERT_EQ(saved.config.roots.size(), 4u);
    EXPECT_EQ(saved.config.roots[1].name, "app-2");
    EXPECT_EQ(saved.config.roots[1].path, two);
    EXPECT_EQ(saved.config.roots[3].path, "/");
}

// ---- /api/open, open requests and /api/state -----------------------------

TEST(OpenRoute, AddsRootsAndAnnouncesTargets) {
    AppFixture f;
    std::string proj = f.dir().mkdir("proj");
    f.dir().write("proj/src/a.c", "int a;\n");
    std::string outside = f.dir().write("loose/notes.md", "# n\n");
    WsClient ws;
    ASSERT_TRUE(f.connectWs(ws));

    ksjson::Json body = ksjson::Json::object();
    ksjson::Json paths = ksjson::Json::array();
    paths.push(proj + "/");
    paths.push(proj + "/src/a.c");
    paths.push(42);
    paths.push("");
    paths.push(f.dir().at("missing"));
    paths.push(outside);
    paths.push(proj);
    body.set("paths", paths);
    HttpReply r = f.post("/api/open", body.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");

    std::string event = AppFixture::waitForEvent(ws, "open.request");
    EXPECT_EQ(event,
              "{\"rootsChanged\":true,\"targets\":["
              "{\"directory\":true,\"path\":\"proj\"},"
              "{\"directory\":false,\"path\":\"proj/src/a.c\"},"
              "{\"directory\":false,\"path\":\"loose/notes.md\"},"
              "{\"directory\":true,\"path\":\"proj\"}],\"type\":\"open.request\"}");
    // Roots that were added restart the index on them.
    EXPECT_NE(AppFixture::waitForEvent(ws, "index.progress"), "");

    // A second request for known paths adds nothing.
    r = f.post("/api/open", "{\"paths\":[\"" + proj + "/src/a.c\"]}");
    EXPECT_EQ(AppFixture::waitForEvent(ws, "open.request"),
              "{\"rootsChanged\":false,\"targets\":[{\"directory\":false,\"path\":\"proj/src/a.c\"}],"
              "\"type\":\"open.request\"}");

    // Nothing to open, or no "paths" at all: 200 and no event.
    for (const char* b : {"{\"paths\":[\"/nonexistent/x\", [\"/\"], null]}", "{}", "not json"}) {
        SCOPED_TRACE(b);
        r = f.post("/api/open", b);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"ok\":true}");
    }
    EXPECT_EQ(AppFixture::waitForEvent(ws, "open.request", kstest::kQuietMs), "");

    // Open requests of the interface are never queued.
    r = f.get("/api/state");
    EXPECT_EQ(parseJson(r.body)["pendingOpen"].dump(), "[]");

    ksws::Workspace saved;
    ASSERT_TRUE(saved.loadConfig(f.configPath()));
    ASSERT_EQ(saved.config.roots.size(), 2u);
    EXPECT_EQ(saved.config.roots[0].name, "proj");
    EXPECT_EQ(saved.config.roots[1].name, "loose");
}

TEST(StateRoute, HandsQueuedTargetsOutOnce) {
    AppFixture f;
    std::string proj = f.dir().mkdir("proj");
    f.dir().write("proj/x.txt", "x");
    f.app().requestOpen({proj + "/x.txt", f.dir().at("nothing-here"), proj}, true);

    HttpReply r = f.get("/api/state");
    ASSERT_EQ(r.status, 200);
    ksjson::Json state = parseJson(r.body);
    EXPECT_EQ(state["ok"].boolean, true);
    EXPECT_EQ(state["version"].asString(), "0.2.5");
    EXPECT_EQ(state["presenceConnected"].type, ksjson::Json::Bool);
    EXPECT_FALSE(state["presenceConnected"].boolean);
    EXPECT_EQ(state["pendingOpen"].dump(),
              "[{\"directory\":false,\"path\":\"proj/x.txt\"},{\"directory\":true,\"path\":\"proj\"}]");
    EXPECT_EQ(state["config"]["roots"][0]["name"].asString(), "proj");
    EXPECT_EQ(state["config"].size(), 13u);
    for (const char* key : {"files", "truncated", "seconds", "scanning"}) EXPECT_TRUE(state["index"].has(key)) << key;

    r = f.get("/api/state");
    EXPECT_EQ(parseJson(r.body)["pendingOpen"].dump(), "[]");
}

// ---- /api/config ---------------------------------------------------------

TEST(ConfigRoute, StoresOnlyWhatTheInterfaceMayChange) {
    AppFixture f("{\"theme\":\"light\",\"claude\":{\"dispatchLimit\":4,\"model\":\"m\"},\"bridgePort\":4000,"
                 "\"discordAppId\":\"\"}");
    struct Case {
        const char* name;
        std::string body;
        const char* key;
        const char* expected;  // compact JSON of the stored value
    } cases[] = {
        {"presence as a string counts as true", "{\"discordPresence\":\"no\"}", "discordPresence", "true"},
        {"presence false", "{\"discordPresence\":false}", "discordPresence", "false"},
        {"file names null counts as true", "{\"discordShowFileNames\":null}", "discordShowFileNames", "true"},
        {"automatic updates false", "{\"automaticUpdates\":false}", "automaticUpdates", "false"},
        {"channel beta", "{\"updateChannel\":\"beta\"}", "updateChannel", "\"beta\""},
        {"channel Beta is stable", "{\"updateChannel\":\"Beta\"}", "updateChannel", "\"stable\""},
        {"channel number is stable", "{\"updateChannel\":1}", "updateChannel", "\"stable\""},
        {"command of blanks", "{\"claudeCommand\":\"   \"}", "claudeCommand", "\"claude\""},
        {"command null", "{\"claudeCommand\":null}", "claudeCommand", "\"claude\""},
        {"command trimmed", "{\"claudeCommand\":\"  /opt/claude \\n\"}", "claudeCommand", "\"/opt/claude\""},
        {"claude replaced whole", "{\"claude\":{\"model\":\"x\"}}", "claude", "{\"model\":\"x\"}"},
        {"claude not an object", "{\"claude\":\"x\"}", "claude", "{\"model\":\"x\"}"},
        {"roots ignored", "{\"roots\":[{\"name\":\"r\",\"path\":\"/r\"}]}", "roots", "[]"},
        {"port ignored", "{\"bridgePort\":5000}", "bridgePort", "4000"},
        {"theme ignored", "{\"theme\":\"dark\"}", "theme", "\"light\""},
        {"invalid body changes nothing", "{oops", "theme", "\"light\""},
        {"array body changes nothing", "[{\"theme\":1}]", "automaticUpdates", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = f.post("/api/config", c.body);
        ASSERT_EQ(r.status, 200);
        ksjson::Json reply = parseJson(r.body);
        EXPECT_TRUE(reply["ok"].boolean);
        EXPECT_EQ(reply["config"].size(), 13u);
        EXPECT_EQ(reply["config"][c.key].dump(), c.expected);
        // The file holds what the reply says.
        ksws::Workspace saved;
        ASSERT_TRUE(saved.loadConfig(f.configPath()));
        EXPECT_EQ(saved.config.toJson().dump(), reply["config"].dump());
    }
    EXPECT_EQ(f.app().updater.channel, ksupdate::Channel::Stable);
    f.post("/api/config", "{\"updateChannel\":\"beta\"}");
    EXPECT_EQ(f.app().updater.channel, ksupdate::Channel::Beta);
}

// Keys that differ only in bytes that are no UTF-8 are one key once read, so
// the reply and the saved file are each one object that reads back the same.
TEST(ConfigRoute, KeysDifferingOnlyInInvalidBytesAreOneKey) {
    AppFixture f;
    const std::string r = "\xEF\xBF\xBD";
    HttpReply reply = f.post("/api/config", "{\"claude\":{\"m\xFF\":1,\"m\xFE\":2,\"x\":\"v\xC0\"}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string expected = "{\"m" + r + "\":2,\"x\":\"v" + r + "\"}";
    EXPECT_EQ(parseJson(reply.body)["config"]["claude"].dump(), expected);
    // Written text that reads back differently would hold a duplicate key.
    EXPECT_EQ(parseJson(reply.body).dump(), reply.body);
    const std::string file = f.dir().read("kestrova.json");
    ksws::Workspace saved;
    ASSERT_TRUE(saved.loadConfig(f.configPath()));
    EXPECT_EQ(saved.config.claude.dump(), expected);
    EXPECT_EQ(file.find("\"m" + r + "\"", file.find("\"m" + r + "\"") + 1), std::string::npos) << file;
}

TEST(ConfigRoute, ConcurrentChangesAreAllKept) {
    AppFixture f;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { f.post("/api/config", "{\"automaticUpdates\":false}"); });
    threads.emplace_back([&] { f.post("/api/config", "{\"updateChannel\":\"beta\"}"); });
    threads.emplace_back([&] { f.post("/api/config", "{\"claudeCommand\":\"cc\"}"); });
    for (auto& t : threads) t.join();
    ksws::Workspace saved;
    ASSERT_TRUE(saved.loadConfig(f.configPath()));
    EXPECT_FALSE(saved.config.automaticUpdates);
    EXPECT_EQ(saved.config.updateChannel, "beta");
    EXPECT_EQ(saved.config.claudeCommand, "cc");
}

namespace {

// One change of the settings through each route that makes one. "%" in the
// body stands for a folder to add ("extra"); the fixture holds the root "p".
struct SettingsChange {
    const char* route;
    std::string body;
    const char* key;         // a member of /api/state's "config"
    const char* expectedIn;  // a text that its compact JSON then holds
};

std::vector<SettingsChange> settingsChanges() {
    return {
        {"/api/config", "{\"claudeCommand\":\"/opt/cc\"}", "claudeCommand", "/opt/cc"},
        {"/api/workspace/add", "{\"path\":\"%\"}", "roots", "\"name\":\"extra\""},
        {"/api/workspace/remove", "{\"name\":\"p\"}", "roots", "[]"},
        {"/api/dispatch/limit", "{\"limit\":3}", "claude", "\"dispatchLimit\":3"},
        {"/api/open", "{\"paths\":[\"%\"]}", "roots", "\"name\":\"extra\""},
    };
}

std::string withFolder(std::string body, const std::string& folder) {
    if (body.find('%') != std::string::npos) body.replace(body.find('%'), 1, folder);
    return body;
}

struct FileId {
    ino_t ino = 0;
    std::string text;
    bool operator==(const FileId& o) const { return ino == o.ino && text == o.text; }
};

// The inode and the bytes of a file: a save replaces the inode.
FileId fileId(const std::string& path) {
    FileId id;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) id.ino = st.st_ino;
    id.text = kstest::readFile(path);
    return id;
}

}  // namespace

// Every route that changes the settings says so when they could not be saved
// (a folder stands where kestrova.json belongs). The change stays in memory
// for the rest of the run, and the next save that succeeds writes it.
TEST(SettingsRoutes, AFailedSaveIsAnErrorAndTheChangeIsKeptInMemory) {
    const std::string error = kstest::errorBody("could not save the settings: Is a directory");
    for (const SettingsChange& c : settingsChanges()) {
        SCOPED_TRACE(c.route);
        kstest::TempDir work;
        std::string extra = work.mkdir("extra");
        AppFixture f(kstest::settingsWithRoot("p", work.mkdir("p")));
        ASSERT_EQ(::unlink(f.configPath().c_str()), 0);
        f.dir().mkdir("kestrova.json");

        HttpReply r = f.post(c.route, withFolder(c.body, extra));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, error);
        std::string held = parseJson(f.get("/api/state"))["config"][c.key].dump();
        EXPECT_NE(held.find(c.expectedIn), std::string::npos) << held;

        // Once the folder is gone, the next change writes what was kept.
        ASSERT_EQ(::rmdir(f.configPath().c_str()), 0);
        r = f.post("/api/config", "{\"automaticUpdates\":false}");
        EXPECT_EQ(r.status, 200) << r.body;
        ksws::Workspace saved;
        ASSERT_TRUE(saved.loadConfig(f.configPath()));
        EXPECT_EQ(saved.config.toJson()[c.key].dump(), held);
        EXPECT_FALSE(saved.config.automaticUpdates);
    }
}

// A settings file that could not be loaded, and could not be moved aside
// either, holds the user's only copy of the settings: no save writes over
// it. Each change is refused with a reply naming the file and holds in
// memory; once the file is gone, saving goes on.
TEST(SettingsRoutes, AFileThatCouldNotBeLoadedNorMovedAsideIsNeverWrittenOver) {
    const std::string damaged = "{\"theme\":\"mine\",\"roots\":[{\"name\":\"hand\",\"path\":\"/hand/written\"}],";
    enum Block { EveryNameTaken, FolderImmutable };
    for (Block block : {EveryNameTaken, FolderImmutable}) {
        SCOPED_TRACE(block == EveryNameTaken ? "every .bad name taken" : "folder not writable");
        for (const SettingsChange& c : settingsChanges()) {
            SCOPED_TRACE(c.route);
            kstest::TempDir work;
            const std::string extra = work.mkdir("extra");
            bool blocked = true;
            AppFixture f([&](kstest::TempDir& d) {
                d.write("kestrova.json", damaged);
                if (block == EveryNameTaken) {
                    for (int n = 0; n < ksws::kMaxAsideNames; ++n)
                        d.write("kestrova.json.bad" + (n ? "." + std::to_string(n) : std::string()), "taken");
                } else {
                    blocked = kstest::setImmutable(d.path(), true);
                }
            });
            if (!blocked) {
                std::printf("note: the immutable attribute cannot be set here; the read-only folder case is skipped\n");
                break;
            }
            const std::string path = f.configPath();
            // The settings run on the defaults.
            EXPECT_EQ(parseJson(f.get("/api/state"))["config"]["theme"].asString(), "kestrova-dark");
            // A call that changes nothing needs no save.
            HttpReply r = f.post("/api/config", "{}");
            EXPECT_EQ(r.status, 200) << r.body;

            // The root "p" exists for this run only, so that there is one to remove.
            bool added = false;
            f.app().ensureRoot(work.mkdir("p"), added);
            r = f.post(c.route, withFolder(c.body, extra));
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, kstest::errorBody("could not save the settings: " + path +
                                                " could not be loaded and is kept as it is; remove it, or "
                                                "fix it and restart"));
            EXPECT_EQ(kstest::readFile(path), damaged);
            std::string held = parseJson(f.get("/api/state"))["config"][c.key].dump();
            EXPECT_NE(held.find(c.expectedIn), std::string::npos) << held;

            // Removed by the user: the next change writes what was kept.
            if (block == FolderImmutable) {
                ASSERT_TRUE(kstest::setImmutable(f.dir().path(), false));
            }
            ASSERT_EQ(::unlink(path.c_str()), 0);
            r = f.post("/api/config", "{\"automaticUpdates\":false}");
            EXPECT_EQ(r.status, 200) << r.body;
            ksws::Workspace saved;
            ASSERT_TRUE(saved.loadConfig(path));
            EXPECT_EQ(saved.config.toJson()[c.key].dump(), held);
        }
    }
}

// A call that leaves the settings as they are writes nothing: the file keeps
// its inode and bytes, and a file nobody may write (a link into a read-only
// store) answers those calls with 200. A real change is still refused.
TEST(SettingsRoutes, ACallThatChangesNothingWritesNothing) {
    kstest::TempDir work;
    const std::string proj = work.mkdir("proj");
    const std::string stored = "{\"claude\":{\"dispatchLimit\":3},\"roots\":[{\"name\":\"proj\",\"path\":\"" + proj +
                               "\"}],\"updateChannel\":\"beta\"}";
    AppFixture f([&](kstest::TempDir& d) {
        d.write("store/kestrova.json", stored);
        ASSERT_EQ(::symlink(d.at("store/kestrova.json").c_str(), d.at("kestrova.json").c_str()), 0);
    });
    const std::string target = f.dir().at("store/kestrova.json");
    const struct {
        const char* method;
        const char* route;
        std::string body;
    } calls[] = {
        {"GET", "/api/config", ""},
        {"POST", "/api/config", "{}"},
        {"POST", "/api/config", "not json"},
        {"POST", "/api/config", "{\"updateChannel\":\"beta\",\"discordPresence\":true,\"claudeCommand\":\" claude \"}"},
        {"POST", "/api/config", "{\"claude\":{\"dispatchLimit\":3}}"},
        {"POST", "/api/dispatch/limit", "{\"limit\":3}"},
        {"POST", "/api/workspace/add", "{\"path\":\"" + proj + "/\"}"},
        {"POST", "/api/workspace/remove", "{\"name\":\"other\"}"},
        {"POST", "/api/open", "{\"paths\":[\"" + proj + "\"]}"},
    };
    auto callAll = [&](const char* phase) {
        for (const auto& c : calls) {
            SCOPED_TRACE(std::string(phase) + " " + c.route + " " + c.body);
            const FileId before = fileId(target);
            HttpReply r = f.request(c.method, c.route, c.body);
            const bool removeOfNothing = std::string(c.route) == "/api/workspace/remove";
            EXPECT_EQ(r.status, removeOfNothing ? 404 : 200) << r.body;
            EXPECT_TRUE(fileId(target) == before) << "the settings file was written";
        }
    };
    callAll("writable");

    if (!kstest::setImmutable(target, true)) {
        std::printf("note: the immutable attribute cannot be set here; the read-only file case is skipped\n");
        return;
    }
    callAll("read-only");
    HttpReply r = f.post("/api/config", "{\"updateChannel\":\"stable\"}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kstest::errorBody("could not save the settings: Operation not permitted"));
    EXPECT_EQ(kstest::readFile(target), stored);
}

// A settings file kept among dotfiles may be a link made before its target:
// the first save creates the target (and its folder) through the link, which
// stays a link.
TEST(SettingsRoutes, ALinkToAFileNotMadeYetIsCreatedThroughIt) {
    const struct {
        const char* name;
        const char* link;     // what kestrova.json holds
        const char* created;  // where the file appears
    } cases[] = {
        {"absolute, folder there", "%/dotfiles/kestrova.json", "dotfiles/kestrova.json"},
        {"absolute, folder missing", "%/dotfiles/new/kestrova.json", "dotfiles/new/kestrova.json"},
        {"relative, through a second link", "via", "dotfiles/deep/er/kestrova.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture f([&](kstest::TempDir& d) {
            d.mkdir("dotfiles");
            ASSERT_EQ(::symlink("dotfiles/deep/er/kestrova.json", d.at("via").c_str()), 0);
            ASSERT_EQ(::symlink(withFolder(c.link, d.path()).c_str(), d.at("kestrova.json").c_str()), 0);
        });
        // Start-up wrote the defaults there.
        ksws::Workspace saved;
        ASSERT_TRUE(saved.loadConfig(f.dir().at(c.created)));
        HttpReply r = f.post("/api/config", "{\"claudeCommand\":\"cc\"}");
        EXPECT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(saved.loadConfig(f.dir().at(c.created)));
        EXPECT_EQ(saved.config.claudeCommand, "cc");
        struct stat st;
        ASSERT_EQ(::lstat(f.configPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// The settings and the interface's state are the user's alone however the
// saver writes them (a temporary renamed into place, or in place where the
// folder lets no name go); a file the user made keeps the mode it has.
TEST(SettingsRoutes, TheProgramsOwnFilesAreTheUsersAlone) {
    const struct {
        const char* name;
        bool appendOnly;     // the folder takes new names but lets none go
        const char* before;  // the mode of files the user made first, or null
        mode_t after;
    } cases[] = {
        {"made through a temporary", false, nullptr, 0600},
        {"made in place", true, nullptr, 0600},
        {"the user's own files", false, "0644", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool flagged = false;
        AppFixture f([&](kstest::TempDir& d) {
            if (c.before) {
                d.write("kestrova.json", "{}");
                d.write("ui-state.json", "{}");
                ASSERT_EQ(kstest::sh(std::string("chmod ") + c.before + " " + d.at("kestrova.json") + " " +
                                     d.at("ui-state.json")),
                          0);
            }
            if (c.appendOnly) flagged = kstest::setFileFlag(d.path(), FS_APPEND_FL, true);
        });
        if (c.appendOnly && !flagged) {
            std::printf("skipped \"%s\": no append-only folders here\n", c.name);
            continue;
        }
        // Cleared before the folder is removed.
        struct Unflag {
            bool on;
            const std::string& path;
            ~Unflag() {
                if (on) kstest::setFileFlag(path, FS_APPEND_FL, false);
            }
        } unflag{flagged, f.dir().path()};
        HttpReply r = f.post("/api/config", "{\"claudeCommand\":\"secret-claude\"}");
        EXPECT_EQ(r.status, 200) << r.body;
        r = f.post("/api/ui-state", "{\"secret\":\"secret-state\"}");
        EXPECT_EQ(r.status, 200) << r.body;
        for (const char* file : {"kestrova.json", "ui-state.json"}) {
            struct stat st;
            ASSERT_EQ(::stat(f.dir().at(file).c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 07777, c.after) << file;
        }
        if (c.before || !kstest::openToOthers(f.dir().path())) continue;
        EXPECT_EQ(kstest::foundByOtherAccount(f.dir().path(), "secret"), "");
    }
}

// ---- /api/ui-state ---------------------------------------------------------

TEST(UiStateRoute, StoresExactlyWhatWasPosted) {
    AppFixture f;
    HttpReply r = f.get("/api/ui-state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");

    const std::string text = "not json at all \x01\xff\n";
    r = f.post("/api/ui-state", text);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(f.get("/api/ui-state").body, text);
    EXPECT_EQ(f.dir().read("ui-state.json"), text);

    // Only an upper-case POST writes.
    r = f.request("post", "/api/ui-state", "{\"x\":1}");
    EXPECT_EQ(r.body, text);

    std::string limit(524288, 'a');
    r = f.post("/api/ui-state", limit);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(f.dir().read("ui-state.json"), limit);
    r = f.post("/api/ui-state", limit + "b");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"ui state too large\"}");
    EXPECT_EQ(f.dir().read("ui-state.json"), limit);

    r = f.post("/api/ui-state", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(f.get("/api/ui-state").body, "{}");
}

// The state belongs to the interface: a file found at start with damaged
// text is not checked nor moved aside, but served as it is and replaced by
// the next store, with no copy kept (unlike kestrova.json, which is moved
// to kestrova.json.bad).
TEST(UiStateRoute, DamagedTextIsServedAsItIsAndReplacedWithoutACopy) {
    const std::string damaged = "{\"panes\": [1, 2";
    AppFixture f([&](kstest::TempDir& d) {
        d.write("ui-state.json", damaged);
        d.write("kestrova.json", damaged);
    });
    EXPECT_TRUE(f.dir().exists("kestrova.json.bad"));
    EXPECT_EQ(f.dir().read("kestrova.json.bad"), damaged);
    EXPECT_EQ(f.get("/api/ui-state").body, damaged);
    ASSERT_EQ(f.post("/api/ui-state", "{\"panes\":[]}").status, 200);
    EXPECT_EQ(f.dir().read("ui-state.json"), "{\"panes\":[]}");
    EXPECT_EQ(kstest::shOut("ls -A " + f.dir().path() + " | grep -c ui-state"), "1\n");
}

// The settings and the state are saved through temporaries beside them; one
// left by a run killed mid-save goes at the next start, while a live
// writer's stays.
TEST(UiStateRoute, ADeadSavesTemporaryGoesAtStart) {
    const std::string dead = ".ui-state.json" + ksutil::saveTempSuffix(kstest::deadPid(), 1, 0xab);
    const std::string live = ".kestrova.json" + ksutil::saveTempSuffix(static_cast<long>(::getpid()), 2, 0xcd);
    AppFixture f([&](kstest::TempDir& d) {
        d.write("kestrova.json", "{}");  // loaded as it is: nothing is saved at start
        d.write(dead, "{\"half");
        d.write(live, "{\"half");
    });
    EXPECT_FALSE(f.dir().exists(dead));
    EXPECT_TRUE(f.dir().exists(live));
}

TEST(UiStateRoute, FailedWriteKeepsNothingHalfWrittenAndSaysSo) {
    AppFixture f;
    f.dir().mkdir("ui-state.json/inner");
    HttpReply r = f.post("/api/ui-state", "{\"a\":1}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"could not write ui-state.json: it is a folder\"}");
    EXPECT_EQ(f.get("/api/ui-state").body, "{}");
    // No temporary file is left beside it.
    EXPECT_EQ(kstest::shOut("ls -A " + f.dir().path() + " | grep -c ui-state"), "1\n");
}

// On a full disk every write says why after its own words, as a create
// does: a save, a memory note and the interface's state alike, each of
// them leaving the old file as it was.
TEST(FullDisk, EveryWriteNamesItsCause) {
    kstest::TempHome home;
    kstest::TempDir proj;
    AppFixture f(kstest::settingsWithRoot("proj", proj.path()));
    const std::string memory = ksmem::memoryFolderOf(proj.path());
    ASSERT_TRUE(ksutil::ensureDir(memory));
    const std::string state = ksutil::dirName(f.app().uiStatePath());
    const std::string big(200u << 10, 'x');  // more than each small file system holds
    struct Row {
        const char* name;
        std::string folder;  // where a small file system is mounted
        std::string file;    // the file written there
        std::string route, body, error;
        int status;
    };
    ksjson::Json note = ksjson::Json::object();
    note.set("file", "note.md");
    note.set("contents", big);
    ksjson::Json save = ksjson::Json::object();
    save.set("path", "proj/a.txt");
    save.set("contents", big);
    const std::string noRoom = ": no room left on the device";
    const Row rows[] = {
        {"a save", proj.path(), "a.txt", "/api/file/write", save.dump(), "could not write the file" + noRoom, 400},
        {"a memory note", memory, "note.md", "/api/memory/write", note.dump(), "could not write the memory" + noRoom, 500},
        {"the interface's state", state, "ui-state.json", "/api/ui-state", "\"" + big + "\"",
         "could not write ui-state.json" + noRoom, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kstest::ScopedMount small("ks-full-disk-test", row.folder, "tmpfs", 0, "size=64k,mode=0700");
        if (!small.error.empty()) {
            if (std::getenv("CI")) FAIL() << "no tmpfs: " << small.error;
            GTEST_SKIP() << "no tmpfs: " << small.error;
        }
        const std::string file = row.folder + "/" + row.file;
        ASSERT_TRUE(ksutil::writeFileRaw(file, "old"));
        const HttpReply r = f.post(row.route, row.body);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"" + row.error + "\"}");
        EXPECT_EQ(kstest::readFile(file), "old");
    }
}

// A named pipe at the state path is never opened for a read that could wait:
// the state reads as empty, and a write is refused without replacing it.
TEST(UiStateRoute, ANamedPipeIsNeverWaitedOn) {
    AppFixture f;
    const std::string pipe = f.dir().at("ui-state.json");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    kstest::HttpClient c(f.port());
    HttpReply r = c.request("GET", "/api/ui-state", "", {{"x-kestrova-token", f.token()}});
    // A handler stuck in open() is released, so that the fixture can stop.
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(r.status, 200) << "no answer within 5 s";
    EXPECT_EQ(r.body, "{}");

    r = f.post("/api/ui-state", "{\"a\":1}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"could not write ui-state.json: it is a named pipe\"}");
    struct stat st;
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The interface never stores more than a POST may hold (512 KiB): a larger
// file is none of its state. One found at start is moved aside; one that
// appears later is never read, and the state reads as empty.
TEST(UiStateRoute, AFileLargerThanAPostMayStoreIsNeverRead) {
    const std::size_t limit = 524288;
    for (std::size_t size : {limit + 1, std::size_t(16u << 20) + 1}) {
        SCOPED_TRACE(size);
        AppFixture f([size](kstest::TempDir& d) {
            // Sparse: only its size matters.
            ASSERT_EQ(::truncate(d.write("ui-state.json", "{").c_str(), off_t(size)), 0);
        });
        struct stat st;
        ASSERT_EQ(::stat(f.dir().at("ui-state.json.bad").c_str(), &st), 0) << "not moved aside";
        EXPECT_EQ(std::size_t(st.st_size), size);
        EXPECT_FALSE(f.dir().exists("ui-state.json"));
        EXPECT_EQ(f.get("/api/ui-state").body, "{}");

        ASSERT_EQ(::truncate(f.dir().write("ui-state.json", "{").c_str(), off_t(size)), 0);
        HttpReply r = f.get("/api/ui-state");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == "{}") << r.body.size() << " bytes";
        // The largest state a POST stores still reads back.
        const std::string largest(limit, 'a');
        ASSERT_EQ(f.post("/api/ui-state", largest).status, 200);
        EXPECT_EQ(f.get("/api/ui-state").body, largest);
    }
}

TEST(UiStateRoute, ConcurrentWritesNeverMix) {
    AppFixture f;
    std::string a(300000, 'a'), b(300000, 'b');
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { f.post("/api/ui-state", i % 2 ? a : b); });
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            std::string got = f.get("/api/ui-state").body;
            EXPECT_TRUE(got == a || got == b || got == "{}") << got.size();
        });
    for (auto& t : threads) t.join();
    std::string final = f.dir().read("ui-state.json");
    EXPECT_TRUE(final == a || final == b);
}

// ---- window-bound routes without a window ---------------------------------

TEST(WindowRoutes, AnswerWithoutAWindow) {
    AppFixture f;
    ASSERT_EQ(g_host.load(), nullptr);
    struct Case {
        const char* path;
        const char* body;
        int status;
        const char* reply;
    } cases[] = {
        {"/api/window", "{\"cmd\":\"state\"}", 503, "{\"ok\":false,\"error\":\"the window is not ready\"}"},
        {"/api/window", "", 503, "{\"ok\":false,\"error\":\"the window is not ready\"}"},
        {"/api/browser", "{\"cmd\":\"navigate\",\"url\":\"https://example.com/\"}", 503,
         "{\"ok\":false,\"error\":\"the window is not ready\"}"},
        {"/api/browser", "{\"cmd\":\"external\",\"url\":\"HTTPS://example.com/\"}", 400,
         "{\"ok\":false,\"error\":\"only web addresses can be opened\"}"},
        {"/api/shutdown", "", 200, "{\"ok\":true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        HttpReply r = f.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
    // Shutdown without a window leaves the program running.
    EXPECT_EQ(f.get("/api/state").status, 200);
    // Every shell route needs the token.
    for (const char* p : {"/api/config", "/api/ui-state", "/api/state", "/api/shutdown", "/api/open",
                          "/api/window", "/api/browser", "/api/artifact/open"}) {
        SCOPED_TRACE(p);
        HttpReply r = kstest::httpRequest(f.port(), "GET", p);
        EXPECT_EQ(r.status, 401);
    }
}

TEST(VendorRoute, ServesBelowTheVendorFolderWithoutTheToken) {
    AppFixture f;
    f.dir().write("vendor/lib/x.js", "var x;");
    f.dir().write("web/index.html", "<p>");
    struct Case {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/vendor/lib/x.js", 200, "var x;"},
        {"/vendor/lib/x.js?token=wrong", 200, "var x;"},
        {"/vendor/../web/index.html", 403, "{\"ok\":false,\"error\":\"path escapes static root\"}"},
        {"/vendor/", 404, "{\"ok\":false,\"error\":\"not found: \"}"},
        {"/vendor/lib/", 404, "{\"ok\":false,\"error\":\"not found: lib/\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply r = kstest::httpRequest(f.port(), "GET", c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(ArtifactRoute, RefusesWhatItMayNotOpen) {
    AppFixture f;
    f.dir().write("proj/out/report.txt", "x");
    f.dir().mkdir("proj/site.html");
    f.dir().write("other/page.html", "<p>");
    bool added;
    f.app().ensureRoot(f.dir().at("proj"), added);
    const char* kLocal = "only local http addresses can be opened";
    const char* kSave = "save the artifact to the workspace first";
    struct Case {
        std::string body;
        const char* error;
    } cases[] = {
        {"{\"url\":\"https://localhost:3000/\"}", kLocal},
        {"{\"url\":\"http://localhost/\"}", kLocal},
        {"{\"url\":\"HTTP://localhost:3000/\"}", kLocal},
        {"{\"url\":\"http://127.0.0.1.evil:80/\"}", kLocal},
        {"{\"url\":\"file:///etc/passwd\",\"path\":\"proj/out/report.txt\"}", kLocal},
        {"{}", kSave},
        {"{\"url\":5,\"path\":7}", kSave},
        {"{\"path\":\"proj/out/report.txt\"}", kSave},
        {"{\"path\":\"proj/site.html\"}", kSave},
        {"{\"path\":\"proj/missing.md\"}", kSave},
        {"{\"path\":\"proj/../other/page.html\"}", kSave},
        {"{\"path\":\"nope/page.html\"}", kSave},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = f.post("/api/artifact/open", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}");
    }
}

// ---- file-change bridge ------------------------------------------------------

TEST(FsChanges, UpdatesTheIndexAndReportsTheBatch) {
    AppFixture f;
    std::string proj = f.dir().mkdir("proj");
    bool added;
    f.app().ensureRoot(proj, added);
    f.app().index.setRoots(f.app().workspace.config.roots);
    WsClient ws;
    ASSERT_TRUE(f.connectWs(ws));

    std::vector<std::string> batch;
    for (int i = 0; i < 250; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        batch.push_back(f.dir().write(std::string("proj/") + name, "x"));
    }
    handleFsChanges(f.app(), batch);
    ksjson::Json event = parseJson(AppFixture::waitForEvent(ws, "fs.changed"));
    EXPECT_EQ(event["count"].number, 250);
    ASSERT_EQ(event["paths"].size(), 200u);
    EXPECT_EQ(event["paths"][0].asString(), "proj/f000.txt");
    EXPECT_EQ(event["paths"][199].asString(), "proj/f199.txt");
    EXPECT_EQ(f.app().index.statsJson()["files"].number, 250);

    // Deleted files leave the index; a path outside every root is listed as
    // it was given.
    ::unlink(batch[0].c_str());
    handleFsChanges(f.app(), {batch[0], "/nowhere/else.txt"});
    event = parseJson(AppFixture::waitForEvent(ws, "fs.changed"));
    EXPECT_EQ(event.dump(),
              "{\"count\":2,\"paths\":[\"proj/f000.txt\",\"/nowhere/else.txt\"],\"type\":\"fs.changed\"}");
    EXPECT_EQ(f.app().index.statsJson()["files"].number, 249);
}

// ---- module stops --------------------------------------------------------

TEST(Presence, StartRacingStopLeavesNoWorkerBehind) {
    // /api/config may start the presence on one connection thread while
    // another request, or the close hook, stops it.
    for (int i = 0; i < 300; ++i) {
        ksdiscord::Presence p;
        std::thread a([&] { p.start("1234"); });
        std::thread b([&] { p.stop(); });
        a.join();
        b.join();
        p.stop();
        ASSERT_FALSE(p.worker.joinable()) << "round " << i;
        ASSERT_FALSE(p.running.load());
    }
}
