// The workspace routes over real HTTP: roots, the tree, reading, changing
// and revealing files, against an App on a temporary settings folder.
#include <gtest/gtest.h>

#include "process_tree.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <cstdio>
#include <memory>
#include <algorithm>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app_fixture.h"
#include "eventually.h"
#include "fixture.h"
#include "json.h"
#include "reply.h"
#include "util.h"
#include "workspace.h"

namespace {

using ksjson::Json;
using kstest::AppFixture;
using kstest::HttpReply;
using kstest::parseJson;
using kstest::urlEncode;
using kstest::errorBody;

// Everything the desktop side reads lives in private folders, set before
// GLib first looks: the Trash, the MIME handlers (none, so every hand-off
// falls back to xdg-open), a fake xdg-open that logs its argument, and a
// private session bus on which a test may own org.freedesktop.FileManager1.
struct PrivateDesktop {
    // Holds HOME and every XDG folder for the whole test process; desktop() keeps the one instance
    // in a function-local static, so this folder lives until exit.
    kstest::TempDir dir;
    // Stays empty when dbus-daemon could not start; the Reveal test checks this to skip or fail.
    std::string busAddress;
    // The pid that dbus-daemon printed, with trailing newlines and spaces removed so it can be
    // checked as digits before use in a shell command.
    std::string busPid;
    // The fake xdg-open appends each first argument here followed by a newline, which is why the
    // Reveal test searches for a URI plus "\n".
    std::string xdgOpenLog;

    // Only environment variables and files are set here; they have to be in place before GLib
    // reads them, which is what the namespace-scope kDesktopSet initialiser arranges.
    PrivateDesktop() {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.mkdir("data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir.mkdir("config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", dir.mkdir("datadirs").c_str(), 1);
        ::setenv("GIO_USE_VFS", "local", 1);
        // The path is pasted inside single quotes in the script, so the log path is assumed to
        // hold no single quote.
        xdgOpenLog = dir.at("xdg-open.log");
        dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + xdgOpenLog + "'\n");
        ::chmod(dir.at("bin/xdg-open").c_str(), 0755);
        // The private bin folder goes first so this xdg-open is found before any real one; when
        // PATH is unset, "/usr/bin:/bin" stands in after it.
        std::string path = dir.at("bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);

        // A session bus that listens on a socket inside the private folder and allows any name to
        // be owned, so FakeFileManager can take org.freedesktop.FileManager1 there.
        dir.write("bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:dir=" +
                      dir.path() +
                      "</listen><auth>EXTERNAL</auth>"
                      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // With --fork the daemon goes to the background, and the two print options make it write
        // the address on the first line and the pid on the next; stderr is discarded, so a missing
        // dbus-daemon just yields empty output.
        std::string out = kstest::shOut("dbus-daemon --config-file='" + dir.at("bus.conf") +
                                        "' --fork --print-address=1 --print-pid=1 2>/dev/null");
        // Without a newline neither field is set, busAddress stays empty and no bus is assumed.
        auto nl = out.find('\n');
        if (nl != std::string::npos) {
            busAddress = out.substr(0, nl);
            busPid = out.substr(nl + 1);
            while (!busPid.empty() && (busPid.back() == '\n' || busPid.back() == ' ')) busPid.pop_back();
        }
        // The session bus variable is replaced only when a private bus started; otherwise the
        // inherited value is left.
        if (!busAddress.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    }
    // Runs at process exit; the pid is passed to kill only when it is non-empty and all digits.
    ~PrivateDesktop() {
        if (!busPid.empty() && busPid.find_first_not_of("0123456789") == std::string::npos)
            kstest::sh("kill " + busPid + " 2>/dev/null");
    }
};
// Built on its first call and shared by the global initialiser, the Reveal test and
// FakeFileManager::run.
PrivateDesktop& desktop() {
    static PrivateDesktop d;
    return d;
}
// Calls desktop() during static initialisation, before main and so before any test or GLib call,
// which puts the private environment in place first.
const bool kDesktopSet = (desktop(), true);

// Builds the JSON text of an object from name and value pairs, e.g. {{"path", Json("proj/a")}}
// gives an object with a single "path" string.
std::string bodyOf(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& m : members) o.set(m.first, m.second);
    return o.dump();
}

// An App whose settings hold one root "proj" on a fresh folder.
struct ProjApp {
    kstest::TempDir proj;
    AppFixture fx;
    ProjApp()
        : fx(kstest::settingsWithRoot("proj", proj.path())) {}
    // The workspace path is URL-encoded into the "path" query, so spaces and raw bytes in names
    // survive the request line.
    HttpReply get(const std::string& route, const std::string& path) {
        return fx.get(route + "?path=" + urlEncode(path));
    }
    // Sends the body as given, with no encoding.
    HttpReply post(const std::string& route, const std::string& body) { return fx.post(route, body); }
};

// Polls the file with kstest::eventually until it contains needle or timeoutMs passes; returns
// whether it appeared.
bool waitForFileText(const std::string& path, const std::string& needle, int timeoutMs = kstest::kWaitMs) {
    return kstest::eventually([&] { return kstest::readFile(path).find(needle) != std::string::npos; }, timeoutMs);
}

// ---------------------------------------------------------------------------
// Roots

TEST(WorkspaceRoutes, AddAndRemoveRoots) {
    // A fixture with default settings, so the workspace starts with no roots.
    AppFixture fx;
    kstest::TempDir parent;
    std::string folder = parent.mkdir("app");
    parent.write("file.txt", "x");

    // The WebSocket is connected before the add, so the index.progress event the add causes can be
    // caught.
    kstest::WsClient ws;
    ASSERT_TRUE(fx.connectWs(ws));

    // Backslashes count as slashes.
    std::string withBackslashes = folder;
    // Turns every '/' into '\\', e.g. "/tmp/x/app" becomes "\\tmp\\x\\app", which must still
    // resolve to the folder named "app".
    for (char& c : withBackslashes)
        if (c == '/') c = '\\';
    HttpReply r = fx.post("/api/workspace/add", bodyOf({{"path", Json(withBackslashes)}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"alreadyOpen\":false,\"name\":\"app\",\"ok\":true}");
    // A root that was added restarts the index run.
    EXPECT_NE(AppFixture::waitForEvent(ws, "index.progress"), "");

    // "folder/./" is the same folder once normalised, so the reply says alreadyOpen and no second
    // root is stored.
    r = fx.post("/api/workspace/add", bodyOf({{"path", Json(folder + "/./")}}));
    EXPECT_EQ(r.body, "{\"alreadyOpen\":true,\"name\":\"app\",\"ok\":true}");

    // Each case is a body and the message expected after "not a folder: "; the path is echoed when
    // it was a string and left empty when it was a number or the body was empty.
    struct Bad {
        std::string body, message;
    };
    for (const Bad& b : std::vector<Bad>{
             {bodyOf({{"path", Json(parent.at("file.txt"))}}), "not a folder: " + parent.at("file.txt")},
             {bodyOf({{"path", Json(parent.at("none"))}}), "not a folder: " + parent.at("none")},
             {bodyOf({{"path", Json(5.0)}}), "not a folder: "},
             {"", "not a folder: "},
         }) {
        // Names the failing body in gtest output.
        SCOPED_TRACE(b.body);
        r = fx.post("/api/workspace/add", b.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody(b.message));
    }

    // After the failed adds the settings file still holds exactly the one root, stored with
    // forward slashes.
    Json saved = Json::parse(kstest::readFile(fx.configPath()));
    ASSERT_EQ(saved["roots"].size(), 1u);
    EXPECT_EQ(saved["roots"][0]["path"].asString(), folder);

    // Names are matched case by case: "App" does not find the root "app".
    r = fx.post("/api/workspace/remove", bodyOf({{"name", Json("App")}}));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody("no folder called App in the workspace"));

    // The remove reply carries the whole saved configuration, checked here by its member count and
    // an empty roots list.
    r = fx.post("/api/workspace/remove", bodyOf({{"name", Json("app")}}));
    ASSERT_EQ(r.status, 200) << r.body;
    Json reply = parseJson(r);
    EXPECT_TRUE(reply["ok"].boolean);
    EXPECT_EQ(reply["config"].size(), 13u);
    EXPECT_EQ(reply["config"]["roots"].size(), 0u);
    EXPECT_EQ(Json::parse(kstest::readFile(fx.configPath()))["roots"].size(), 0u);
    // Removing a root only edits the settings; the folder on disk stays.
    EXPECT_TRUE(parent.exists("app")) << "the folder itself is never touched";
    // With no roots left the top of the tree is an empty list.
    EXPECT_EQ(fx.get("/api/tree").body, "{\"entries\":[],\"ok\":true}");
}

TEST(WorkspaceRoutes, RemoveDropsTheRootsRepository) {
    kstest::TempDir a, b;
    // Two roots, with the paths passed through Json dump so they arrive quoted and escaped.
    AppFixture fx("{\"roots\":[{\"name\":\"a\",\"path\":" + Json(a.path()).dump() + "},{\"name\":\"b\",\"path\":" +
                  Json(b.path()).dump() + "}]}");
    {
        // repos is written under settingsMutex, the same lock this test takes again before reading
        // it.
        std::lock_guard<std::mutex> lock(fx.app().settingsMutex);
        fx.app().repos = {{"a", a.path()}, {"b", b.path()}};
    }
    // Removing root "a" must also drop the repository named "a", leaving "b" alone.
    ASSERT_EQ(fx.post("/api/workspace/remove", bodyOf({{"name", Json("a")}})).status, 200);
    // Held to the end of the test; the post has already returned, so nothing waits on it.
    std::lock_guard<std::mutex> lock(fx.app().settingsMutex);
    ASSERT_EQ(fx.app().repos.size(), 1u);
    EXPECT_EQ(fx.app().repos[0].name, "b");
}

// ---------------------------------------------------------------------------
// Tree

TEST(WorkspaceRoutes, Tree) {
    // Mixed-case names, a dotfile and a .git folder, to show the order and filtering of the
    // listing.
    ProjApp p;
    p.proj.write("b.txt", "bb");
    p.proj.write("A.txt", "a");
    p.proj.mkdir("lib");
    p.proj.mkdir("Docs");
    p.proj.write(".env", "");
    p.proj.mkdir(".git");

    // No path, an empty path and "/" all list the roots, each as a directory entry of size 0.
    for (const char* top : {"/api/tree", "/api/tree?path=", "/api/tree?path=/"}) {
        SCOPED_TRACE(top);
        HttpReply r = p.fx.get(top);
        EXPECT_EQ(r.body, "{\"entries\":[{\"directory\":true,\"name\":\"proj\",\"path\":\"proj\",\"size\":0}],\"ok\":true}");
    }
    // Lists the inside of the root; each entry's path is the root name joined with the entry name.
    HttpReply r = p.get("/api/tree", "proj");
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> names;
    Json listing = parseJson(r);
    for (const Json& e : listing["entries"].asArray()) {
        names.push_back(e["name"].asString());
        EXPECT_EQ(e["path"].asString(), "proj/" + e["name"].asString());
        // Tree entries carry no modification time.
        EXPECT_FALSE(e.has("modified"));
    }
    // The expected order puts folders before files, sorts each group without regard to case, keeps
    // ".env" and leaves ".git" out.
    EXPECT_EQ(names, (std::vector<std::string>{"Docs", "lib", ".env", "A.txt", "b.txt"}));
    // Entry four is b.txt, whose two bytes "bb" give size 2.
    EXPECT_EQ(listing["entries"][4]["size"].number, 2);

    // A file, a missing name, a step above the root and an unknown root each fail with 404.
    for (const char* bad : {"proj/b.txt", "proj/none", "proj/..", "other"}) {
        SCOPED_TRACE(bad);
        r = p.get("/api/tree", bad);
        EXPECT_EQ(r.status, 404);
        // What stands there instead of a folder is named; nothing is not.
        const std::string why = std::string(bad) == "proj/b.txt" ? ": it is a file" : "";
        EXPECT_EQ(r.body, errorBody(std::string("cannot list: ") + bad + why));
    }
}

// Strict UTF-8 check of what went over the wire.
bool isUtf8(const std::string& text) { return ksutil::validUtf8(text) == text; }

// A file name that is not UTF-8 reaches the page as text with U+FFFD, both
// in the tree and in the change event, and later events still arrive.
TEST(WorkspaceRoutes, NameNotUtf8ShowsReplacementCharacter) {
    // Each ProjApp gets a fresh folder, so the bad name is the only entry in its tree.
    ProjApp p;
    // The watcher must be running and ready before the file is written, or the creation would
    // produce no fs.changed event.
    p.fx.app().watchRoots();
    ASSERT_TRUE(p.fx.app().watcher.waitReady(10000));
    kstest::WsClient ws;
    ASSERT_TRUE(p.fx.connectWs(ws));

    // The byte 0xFF can never occur in UTF-8, so the name cannot be sent as it is.
    p.proj.write("bad-\xff.txt", "x");
    std::string event = AppFixture::waitForEvent(ws, "fs.changed");
    ASSERT_NE(event, "");
    EXPECT_TRUE(isUtf8(event)) << event;
    // The bad byte must appear as EF BF BD, the UTF-8 bytes of U+FFFD, inside an event that is
    // itself valid UTF-8.
    EXPECT_NE(event.find("proj/bad-\xEF\xBF\xBD.txt"), std::string::npos) << event;

    HttpReply r = p.get("/api/tree", "proj");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(isUtf8(r.body)) << r.body;
    // The only entry in the folder, so index 0 is the bad name.
    EXPECT_EQ(parseJson(r)["entries"][0]["name"].asString(), "bad-\xEF\xBF\xBD.txt");

    // A later write shows the watcher still delivers after the bad name; each retry reads one more
    // event and passes only when one names good.txt.
    p.proj.write("good.txt", "y");
    bool seen = kstest::eventually([&] {
        std::string e = AppFixture::waitForEvent(ws, "fs.changed");
        return e.find("proj/good.txt") != std::string::npos;
    });
    EXPECT_TRUE(seen);
}

// A long file is read only as far as the reply goes: the 12 MiB cut, at a
// character's start, and the flag telling that it was cut.
TEST(WorkspaceRoutes, ReadCutsLongTextsAtTheLimit) {
    ProjApp p;
    // The same limit the route cuts at; each case below is traced against it.
    const std::size_t limit = ksws::kMaxTextBytes;
    struct Case {
        const char* name;
        std::string text;
        std::size_t size;  // of the contents sent
        bool truncated;
    } cases[] = {
        {"exactly the limit", std::string(limit, 'a'), limit, false},
        {"one byte more", std::string(limit + 1, 'a'), limit, true},
        {"much more", std::string(limit + (5 << 20), 'a'), limit, true},
        {"character across the cut", std::string(limit - 1, 'a') + "\xC3\xA9" + "tail", limit - 1, true},
    };
    // The same file is rewritten for each case, so the read always sees that case's text.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        p.proj.write("long.txt", k.text);
        HttpReply r = p.get("/api/file/read", "proj/long.txt");
        ASSERT_EQ(r.status, 200);
        Json out = parseJson(r);
        EXPECT_EQ(out["contents"].asString().size(), k.size);
        EXPECT_EQ(out["contents"].asString(), k.text.substr(0, k.size));
        // The truncated member appears only when text was cut, and is missing otherwise.
        EXPECT_EQ(out.has("truncated"), k.truncated);
    }
}


// The temporary files of saves are never shown, indexed or searched; one
// whose writer is gone is removed when its folder is listed.
TEST(WorkspaceRoutes, SaveTemporariesStayHidden) {
    // Two save temporaries share the folder with keep.txt, all holding "needle": one whose writer
    // pid is dead, one whose writer is this process.
    ProjApp p;
    p.proj.write("keep.txt", "needle");
    // saveTempSuffix builds the name pattern of a save temporary from a pid and two numbers;
    // deadPid gives a pid with no process behind it.
    const std::string stale = ".big.txt" + ksutil::saveTempSuffix(kstest::deadPid(), 1, 0x18ab);
    const std::string live = ".other.txt" + ksutil::saveTempSuffix(static_cast<long>(::getpid()), 7, 0xff);
    p.proj.write(stale, "needle");
    p.proj.write(live, "needle");
    p.proj.write(".plain.kstmp-notours", "needle");  // not our pattern: an ordinary file

    // Names as the tree lists them, in the listing's order.
    auto names = [&] {
        std::vector<std::string> out;
        Json listing = parseJson(p.get("/api/tree", "proj"));
        for (const Json& e : listing["entries"].asArray()) out.push_back(e["name"].asString());
        return out;
    };
    // Paths the text search finds, sorted so the two searches compare the same way.
    auto searched = [&] {
        std::vector<std::string> out;
        Json found = parseJson(p.fx.get("/api/search/text?q=needle"));
        for (const Json& e : found["results"].asArray()) out.push_back(e["path"].asString());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Only the ordinary dotfile and keep.txt may ever show; neither temporary does.
    const std::vector<std::string> visible{"proj/.plain.kstmp-notours", "proj/keep.txt"};
    EXPECT_EQ(searched(), visible);  // walked without the index

    // The index is started and awaited until the scan ends with a non-zero file count, so the
    // second search goes through the index.
    p.fx.app().startIndex();
    ASSERT_TRUE(kstest::eventually(
        [&] { return !p.fx.app().index.scanning.load() && p.fx.app().index.stats().files != 0; }));
    // Two files: keep.txt and the ordinary dotfile.
    EXPECT_EQ(p.fx.app().index.stats().files, 2);
    EXPECT_EQ(searched(), visible);  // from the index list
    // Asking the index for the live temporary directly still adds nothing; the count stays 2.
    p.fx.app().index.reindexFile(p.proj.at(live));
    EXPECT_EQ(p.fx.app().index.stats().files, 2);

    // Listing the folder also removes the stale temporary from disk, while the live one, whose
    // writer is this process, stays.
    EXPECT_EQ(names(), (std::vector<std::string>{".plain.kstmp-notours", "keep.txt"}));
    EXPECT_NE(::access(p.proj.at(stale).c_str(), F_OK), 0);
    EXPECT_EQ(::access(p.proj.at(live).c_str(), F_OK), 0);
    // A save to keep.txt still succeeds with the live temporary beside it.
    ASSERT_EQ(p.post("/api/file/write", bodyOf({{"path", Json("proj/keep.txt")}, {"contents", Json("v2")}})).status,
              200);
    EXPECT_EQ(kstest::readFile(p.proj.at("keep.txt")), "v2");
}

// Reads the second field of /proc/self/statm, the resident page count, and multiplies it by the
// page size; gives 0 when the file cannot be read or parsed.
std::uint64_t residentBytes() {
    unsigned long long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A raw file goes out from the disk: clients asking for a 1 GiB file that
// never read hold no copy of it; a small one arrives whole.
TEST(WorkspaceRoutes, RawFilesAreSentFromTheDisk) {
    ProjApp p;
    // The NUL byte checks that the raw body comes back byte for byte.
    p.proj.write("small.bin", std::string("a\0b", 3));
    HttpReply small = p.get("/api/file/raw", "proj/small.bin");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, std::string("a\0b", 3));

    // Truncating an empty file up to 1 << 30 bytes makes a sparse 1 GiB file that takes almost no
    // disk.
    ASSERT_EQ(::truncate(p.proj.write("huge.bin", "").c_str(), 1ll << 30), 0);  // sparse
    // Resident memory before the clients, the base for the growth check.
    const std::uint64_t before = residentBytes();
    // The clients stay open in this vector until the measurement, so each connection still has its
    // reply pending.
    std::vector<std::unique_ptr<kstest::HttpClient>> clients;
    // Each client sends the request by hand with the token header and reads only up to the end of
    // the headers, never the body.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<kstest::HttpClient>(p.fx.port()));
        ASSERT_TRUE(clients.back()->sendRaw("GET /api/file/raw?path=proj/huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "X-Kestrova-Token: " + p.fx.token() + "\r\n\r\n"));
        std::string head;
        char buf[4096];
        // Reads until the blank line ending the headers; a closed connection or error stops the
        // loop.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(clients.back()->fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // The length is the full 1073741824 bytes (1 << 30), so the headers promise the whole
        // file.
        EXPECT_NE(head.find("Content-Length: 1073741824\r\n"), std::string::npos) << head.substr(0, 400);
        EXPECT_NE(head.find("Content-Security-Policy: sandbox allow-scripts\r\n"), std::string::npos);
    }
    // Three pending 1 GiB replies must add under 128 MiB of resident memory; a copy per connection
    // would add about 3 GiB.
    EXPECT_LT(residentBytes() - before, 128ull << 20);
}

// ---------------------------------------------------------------------------
// Reading

TEST(WorkspaceRoutes, InfoAndRead) {
    ProjApp p;
    p.proj.write("src/main.c", "int main;\n");
    // The lone byte 0xE9 is not valid UTF-8; the read returns it as C3 A9.
    p.proj.write("latin.txt", "caf\xE9");
    // A NUL byte makes the read report the file as binary.
    p.proj.write("nul.txt", std::string("a\0b", 3));
    p.proj.write("pic.svg", "<svg/>");
    p.proj.mkdir("folder");

    HttpReply r = p.get("/api/file/info", "proj/src/main.c");
    ASSERT_EQ(r.status, 200);
    Json info = parseJson(r);
    EXPECT_EQ(info["name"].asString(), "main.c");
    EXPECT_EQ(info["path"].asString(), "proj/src/main.c");
    EXPECT_EQ(info["language"].asString(), "c");
    // "int main;\n" is ten bytes.
    EXPECT_EQ(info["size"].number, 10);
    // info describes the file without sending its contents.
    EXPECT_FALSE(info.has("contents"));

    r = p.get("/api/file/info", "proj/folder");
    ASSERT_EQ(r.status, 200);
    info = parseJson(r);
    EXPECT_TRUE(info["directory"].boolean);
    EXPECT_EQ(info["kind"].asString(), "directory");
    EXPECT_EQ(info["size"].number, 0);
    // A folder reports kind "directory" with size and modified both 0.
    EXPECT_EQ(info["modified"].number, 0);

    r = p.get("/api/file/read", "proj/src/main.c");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parseJson(r)["contents"].asString(), "int main;\n");
    EXPECT_FALSE(parseJson(r).has("truncated"));

    r = p.get("/api/file/read", "proj/latin.txt");
    EXPECT_EQ(parseJson(r)["contents"].asString(), "caf\xC3\xA9");

    // Both the file with a NUL and the SVG come back flagged binary with empty contents.
    for (const char* binary : {"proj/nul.txt", "proj/pic.svg"}) {
        SCOPED_TRACE(binary);
        r = p.get("/api/file/read", binary);
        ASSERT_EQ(r.status, 200);
        EXPECT_TRUE(parseJson(r)["binary"].boolean);
        EXPECT_EQ(parseJson(r)["contents"].asString(), "");
    }

    // Every read route answers the same 404 for a missing file, a step out of the root, an unknown
    // root and an empty path.
    for (const char* route : {"/api/file/info", "/api/file/read", "/api/file/raw"}) {
        for (const char* missing : {"proj/none", "proj/../x", "nope/x", ""}) {
            SCOPED_TRACE(std::string(route) + " " + missing);
            r = p.get(route, missing);
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, errorBody("file not found"));
        }
    }
    // read names the folder as the reason, while raw answers the plain not-found message.
    r = p.get("/api/file/read", "proj/folder");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody("could not read the file: it is a folder"));
    r = p.get("/api/file/raw", "proj/folder");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody("file not found"));
}

TEST(WorkspaceRoutes, ReadCutsAtTwelveMebibytes) {
    ProjApp p;
    // 12 × 1024 × 1024 bytes.
    const std::size_t cut = 12582912;
    // A file of exactly the cut size is sent whole and not flagged.
    p.proj.write("exact.txt", std::string(cut, 'e'));
    p.proj.write("big.txt", std::string(20 * 1024 * 1024, 'b'));
    // The first 12 MiB are valid UTF-8; one bad byte further on converts
    // the whole file before the cut.
    p.proj.write("late.txt", std::string(cut - 2, 'a') + "\xE9\xE9\xE9" + std::string(100, 'a') + "\x80");

    HttpReply r = p.get("/api/file/read", "proj/exact.txt");
    Json v = parseJson(r);
    EXPECT_EQ(v["contents"].asString().size(), cut);
    EXPECT_FALSE(v.has("truncated"));

    v = parseJson(p.get("/api/file/read", "proj/big.txt"));
    EXPECT_EQ(v["contents"].asString().size(), cut);
    EXPECT_TRUE(v["truncated"].boolean);
    // size reports the file on disk, 20 MiB, even though only 12 MiB of text came back.
    EXPECT_EQ(v["size"].number, 20 * 1024 * 1024);

    // Converted, each 0xE9 becomes C3 A9, so cut - 2 letters plus the first pair fill exactly the
    // cut; the other two pairs and the rest are dropped and truncated is set.
    v = parseJson(p.get("/api/file/read", "proj/late.txt"));
    const std::string& text = v["contents"].asString();
    ASSERT_EQ(text.size(), cut);
    EXPECT_EQ(text.substr(cut - 2), "\xC3\xA9");
    EXPECT_TRUE(v["truncated"].boolean);
}

TEST(WorkspaceRoutes, NamedPipeIsNamedAndNeverRead) {
    ProjApp p;
    // Opening a FIFO for reading blocks until a writer appears, so each route must answer by kind
    // instead of reading it.
    ASSERT_EQ(::mkfifo(p.proj.at("pipe").c_str(), 0644), 0);
    for (const char* route : {"/api/file/info", "/api/file/read", "/api/file/raw"}) {
        SCOPED_TRACE(route);
        HttpReply r = p.get(route, "proj/pipe");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, errorBody("could not read the file: it is a named pipe"));
    }
}

TEST(WorkspaceRoutes, RawServesBytesSandboxed) {
    ProjApp p;
    // An SVG with a script, served under a sandbox policy and nosniff.
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><script>x()</script></svg>";
    p.proj.write("img/pic.svg", svg);
    // A name with a double quote and the control byte 0x01, to check the filename written into the
    // header.
    p.proj.write("img/we\"ird name\x01.bin", std::string("\x00\x01\xFF", 3));
    p.proj.write("img/README", "plain");

    HttpReply r = p.get("/api/file/raw", "proj/img/pic.svg");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, svg);
    EXPECT_EQ(r.header("content-type"), "image/svg+xml");
    EXPECT_EQ(r.header("content-disposition"), "inline; filename=\"pic.svg\"");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-security-policy"), "sandbox allow-scripts");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");

    r = p.get("/api/file/raw", "proj/img/we\"ird name\x01.bin");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("\x00\x01\xFF", 3));
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    // In the disposition header the quote is escaped with a backslash and the 0x01 byte is
    // dropped.
    EXPECT_EQ(r.header("content-disposition"), "inline; filename=\"we\\\"ird name.bin\"");

    r = p.get("/api/file/raw", "proj/img/README");
    // A name with no extension is served as UTF-8 plain text.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

// ---------------------------------------------------------------------------
// Changing

TEST(WorkspaceRoutes, WriteAndCreate) {
    ProjApp p;
    p.proj.write("keep.txt", "old");
    // A folder whose name looks like a file, to test the folder errors.
    p.proj.mkdir("dir.txt");

    // Empty contents are a valid write, and the reply carries the index stats with a files count.
    HttpReply r = p.post("/api/file/write", bodyOf({{"path", Json("proj/keep.txt")}, {"contents", Json("")}}));
    ASSERT_EQ(r.status, 200) << r.body;
    Json v = parseJson(r);
    EXPECT_TRUE(v["ok"].boolean);
    EXPECT_EQ(v["index"].type, Json::Type::Object);
    EXPECT_TRUE(v["index"].has("files"));
    EXPECT_EQ(p.proj.read("keep.txt"), "");

    // keep.txt holds "v2" before the failing cases, so the check afterwards shows none of them
    // changed it.
    ASSERT_EQ(p.post("/api/file/write", bodyOf({{"path", Json("proj/keep.txt")}, {"contents", Json("v2")}})).status,
              200);
    struct Bad {
        std::string route, body, message;
    };
    // write never makes missing parent folders, while create does; a path outside the root fails
    // before the missing contents matter.
    std::vector<Bad> bad = {
        {"/api/file/write", bodyOf({{"path", Json("proj/dir.txt")}, {"contents", Json("x")}}),
         "could not write the file: it is a folder"},
        {"/api/file/write", bodyOf({{"path", Json("proj/new/a.txt")}, {"contents", Json("x")}}),
         "could not write the file: no such file or directory"},
        {"/api/file/write", bodyOf({{"path", Json("proj/../a.txt")}}), "path is outside the workspace"},
        {"/api/file/create", bodyOf({{"path", Json("proj/keep.txt")}, {"contents", Json("x")}}),
         "a file with that name already exists"},
        {"/api/file/create", bodyOf({{"path", Json("proj/keep.txt/x")}}),
         "could not create the containing folder: not a directory"},
        {"/api/file/create", bodyOf({{"path", Json("proj/dir.txt")}}), "could not create the file: it is a folder"},
        {"/api/file/create", bodyOf({{"path", Json("proj/keep.txt/d")}, {"directory", Json(true)}}),
         "could not create the folder: not a directory"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.route + " " + b.body);
        r = p.post(b.route, b.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody(b.message));
    }
    // The failures left no trace: keep.txt, the dir.txt folder and the absence of "new" are all as
    // before.
    EXPECT_EQ(p.proj.read("keep.txt"), "v2");
    EXPECT_TRUE(p.proj.exists("dir.txt"));
    EXPECT_FALSE(p.proj.exists("new"));

    // create makes the missing parent folder "new" and writes the contents.
    r = p.post("/api/file/create", bodyOf({{"path", Json("proj/new/a.txt")}, {"contents", Json("made")}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(p.proj.read("new/a.txt"), "made");
    // Only the JSON value true makes a folder.
    r = p.post("/api/file/create", bodyOf({{"path", Json("proj/strflag")}, {"directory", Json("true")}}));
    EXPECT_EQ(r.status, 200);
    // The string "true" made an empty file, not a folder.
    EXPECT_EQ(p.proj.read("strflag"), "");
    r = p.post("/api/file/create", bodyOf({{"path", Json("proj/sub/dir")}, {"directory", Json(true)}}));
    EXPECT_EQ(r.status, 200);
    struct stat st;
    ASSERT_EQ(::stat(p.proj.at("sub/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Creating a folder that already exists succeeds again, unlike a file.
    r = p.post("/api/file/create", bodyOf({{"path", Json("proj/sub/dir")}, {"directory", Json(true)}}));
    EXPECT_EQ(r.status, 200);
}

TEST(WorkspaceRoutes, RenameAndDelete) {
    ProjApp p;
    p.proj.write("a.txt", "A");
    p.proj.write("b.txt", "B");
    p.proj.write("tree/x.txt", "X");

    // A rename answers a bare ok and keeps the contents.
    HttpReply r = p.post("/api/file/rename", bodyOf({{"from", Json("proj/a.txt")}, {"to", Json("proj/c.txt")}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(p.proj.read("c.txt"), "A");

    struct Bad {
        std::string route, body, message;
    };
    // A taken destination, a missing source with the system error text, moving or deleting a root,
    // a missing "to" and a step above the root all fail with 400.
    std::vector<Bad> bad = {
        {"/api/file/rename", bodyOf({{"from", Json("proj/b.txt")}, {"to", Json("proj/c.txt")}}),
         "the destination already exists"},
        {"/api/file/rename", bodyOf({{"from", Json("proj/none")}, {"to", Json("proj/d")}}),
         "rename failed: No such file or directory"},
        {"/api/file/rename", bodyOf({{"from", Json("proj")}, {"to", Json("proj/inner")}}),
         "refusing to move a workspace root"},
        {"/api/file/rename", bodyOf({{"from", Json("proj/b.txt")}}), "path is outside the workspace"},
        {"/api/file/delete", bodyOf({{"path", Json("proj")}}), "refusing to delete a workspace root"},
        {"/api/file/delete", bodyOf({{"path", Json("proj/../..")}}), "path is outside the workspace"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.route + " " + b.body);
        r = p.post(b.route, b.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody(b.message));
    }
    // b.txt survived the refused rename onto c.txt.
    EXPECT_EQ(p.proj.read("b.txt"), "B");

    // Delete moves the folder whole into the Trash under the private XDG_DATA_HOME, so its file
    // can be read back there.
    r = p.post("/api/file/delete", bodyOf({{"path", Json("proj/tree")}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_FALSE(p.proj.exists("tree"));
    EXPECT_EQ(kstest::readFile(std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/files/tree/x.txt"), "X");

    // Deleting again fails; rfind(..., 0) == 0 checks the message only by its start, since the
    // rest comes from the system.
    r = p.post("/api/file/delete", bodyOf({{"path", Json("proj/tree")}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parseJson(r)["error"].asString().rfind("could not move it to the Trash: ", 0), 0u);
}

// Collects the path of every index entry, using a filter that accepts all; the order is the one
// filesWhere returns.
std::vector<std::string> indexedPaths(App& app) {
    std::vector<std::string> out;
    for (const auto& pair : app.index.filesWhere([](const ksindex::FileEntry&) { return true; }))
        out.push_back(pair.second);
    return out;
}

TEST(WorkspaceRoutes, ChangesKeepTheIndexCurrent) {
    ProjApp p;
    p.proj.write("old/one.txt", "1");
    p.proj.write("old/two.txt", "2");
    // The scan is awaited so the two existing files are indexed before any change.
    p.fx.app().startIndex();
    p.fx.app().index.waitForScan();
    ASSERT_EQ(indexedPaths(p.fx.app()), (std::vector<std::string>{"proj/old/one.txt", "proj/old/two.txt"}));

    // A new file written through the route is indexed at once; the reply already counts 3.
    HttpReply r = p.post("/api/file/write", bodyOf({{"path", Json("proj/w.txt")}, {"contents", Json("w")}}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parseJson(r)["index"]["files"].number, 3);
    // An empty created file is indexed too, making 4.
    ASSERT_EQ(p.post("/api/file/create", bodyOf({{"path", Json("proj/c.txt")}})).status, 200);
    EXPECT_EQ(indexedPaths(p.fx.app()).size(), 4u);

    // Deleting a folder removes every entry under it.
    ASSERT_EQ(p.post("/api/file/delete", bodyOf({{"path", Json("proj/old")}})).status, 200);
    EXPECT_EQ(indexedPaths(p.fx.app()), (std::vector<std::string>{"proj/c.txt", "proj/w.txt"}));

    // After the rename the test waits for any scan before reading the list, which then holds the
    // new name in place of the old.
    ASSERT_EQ(p.post("/api/file/rename", bodyOf({{"from", Json("proj/c.txt")}, {"to", Json("proj/d.txt")}})).status,
              200);
    p.fx.app().index.waitForScan();
    EXPECT_EQ(indexedPaths(p.fx.app()), (std::vector<std::string>{"proj/d.txt", "proj/w.txt"}));
}

// ---------------------------------------------------------------------------
// Reveal

// org.freedesktop.FileManager1 on the private bus, served from its own
// thread; records the URIs it was asked to show.
class FakeFileManager {
public:
    // The context exists before the thread starts, since run() makes it the thread's default; the
    // wait is bounded by kWaitMs and ends on settled_, so the constructor returns even when setup
    // failed, and ready() tells which.
    FakeFileManager() : context_(g_main_context_new()) {
        thread_ = std::thread([this] { run(); });
        // Generous: the bus may be slow under a loaded, sanitised run.
        std::unique_lock<std::mutex> lock(mutex_);
        setUp_.wait_for(lock, std::chrono::milliseconds(kstest::kWaitMs), [this] { return settled_; });
    }
    // stop_ is set first, then the context is woken so the blocking iteration in run() returns and
    // sees it; the context is released only after the thread has joined.
    ~FakeFileManager() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }
    // True once the bus answered the request for the file manager's name.
    bool ready() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ready_;
    }
    // A copy taken under the lock, since onCall appends from the other thread.
    std::vector<std::string> shown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

private:
    // Records the URIs of each ShowItems call under the lock; g_variant_get_strv returns an array
    // pointing into the variant, so only the array is freed and the strings are copied into shown_
    // first. Every call gets an empty reply.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        if (std::string(method) == "ShowItems") {
            GVariant* uris = g_variant_get_child_value(params, 0);
            gsize n = 0;
            const gchar** list = g_variant_get_strv(uris, &n);
            {
                std::lock_guard<std::mutex> lock(fm->mutex_);
                for (gsize i = 0; i < n; ++i) fm->shown_.push_back(list[i]);
            }
            g_free(list);
            g_variant_unref(uris);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Everything here runs on the private thread with context_ as its default, so the connection's
    // calls into onCall are dispatched by the loop below.
    void run() {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // Connects to the private bus from PrivateDesktop; as a message bus connection it
        // registers with the bus before returning.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            desktop().busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Describes ShowItems as taking a string array of URIs and a startup id.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startupId' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        // Static so the table outlives the registration that points at it.
        static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {nullptr}};
        if (bus && node) {
            // this is passed as user data, which onCall casts back to reach shown_.
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            // Asks the bus for the file manager's name with a 30 second timeout; a reply marks the
            // fake as ready.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
                nullptr, nullptr);
            if (reply) {
                g_variant_unref(reply);
                std::lock_guard<std::mutex> lock(mutex_);
                ready_ = true;
            }
        }
        if (error) g_error_free(error);
        {
            // Set whether setup worked or not, then the constructor is woken.
            std::lock_guard<std::mutex> lock(mutex_);
            settled_ = true;
        }
        setUp_.notify_all();
        // stop_ is checked under the lock before each blocking iteration; the destructor's wakeup
        // makes the iteration return.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) break;
            }
            g_main_context_iteration(context_, TRUE);
        }
        // The connection is closed and released on this thread, after the loop that served it.
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
    }

    // Owned here: created in the constructor, released in the destructor after the thread has
    // ended.
    GMainContext* context_;
    std::thread thread_;
    // Guards settled_, ready_, stop_ and shown_, which both threads touch.
    std::mutex mutex_;
    std::condition_variable setUp_;
    bool settled_ = false;  // the thread finished setting up, ready or not
    // Set by run() only when the name request got a reply.
    bool ready_ = false;
    // Set by the destructor; run() leaves its loop on seeing it.
    bool stop_ = false;
    // Each URI from each ShowItems call, in the order received.
    std::vector<std::string> shown_;
};

// The file URI GIO builds for a path, with characters such as spaces escaped as %20; empty when
// none is returned.
std::string fileUri(const std::string& path) {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(f);
    return out;
}

TEST(WorkspaceRoutes, Reveal) {
    // With no private bus the test fails when CI is "true" and skips otherwise.
    if (desktop().busAddress.empty()) {
        // CI installs dbus-daemon (scripts/deps.sh --tests); elsewhere skip.
        const char* ci = std::getenv("CI");
        ASSERT_FALSE(ci && std::string(ci) == "true") << "dbus-daemon could not start a private bus";
        GTEST_SKIP() << "no private session bus (dbus-daemon missing)";
    }
    ProjApp p;
    p.proj.write("sub dir/file one.txt", "x");
    const std::string log = desktop().xdgOpenLog;

    // A path above the root is refused before anything is handed to the desktop.
    HttpReply r = p.post("/api/shell/reveal", bodyOf({{"path", Json("proj/../x")}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("path is outside the workspace"));

    {
        // The fake lives only in this block, so after it no one owns the file manager's name on
        // the bus.
        FakeFileManager fm;
        ASSERT_TRUE(fm.ready());
        r = p.post("/api/shell/reveal", bodyOf({{"path", Json("proj/sub dir/file one.txt")}}));
        EXPECT_EQ(r.body, "{\"ok\":true}");
        // The file manager was asked to show exactly this one file.
        EXPECT_EQ(fm.shown(), std::vector<std::string>{fileUri(p.proj.at("sub dir/file one.txt"))});
    }

    // A folder goes straight to the desktop's handler (here xdg-open).
    r = p.post("/api/shell/reveal", bodyOf({{"path", Json("proj/sub dir")}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    // The folder's URI reaches the fake xdg-open, which appends it with a newline.
    EXPECT_TRUE(waitForFileText(log, fileUri(p.proj.at("sub dir")) + "\n"));

    // Without a file manager on the bus, the file's folder is opened.
    ::unlink(log.c_str());
    // missing.txt does not exist, yet the reply is ok and the containing folder's URI reaches
    // xdg-open.
    r = p.post("/api/shell/reveal", bodyOf({{"path", Json("proj/sub dir/missing.txt")}}));
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_TRUE(waitForFileText(log, fileUri(p.proj.at("sub dir")) + "\n"));
}

}  // namespace
