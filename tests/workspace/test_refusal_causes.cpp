// Every refusal of the workspace routes names its cause, worded as a save
// words it: a read-only disk, a full one, a name taken by something that is
// no file, a file the account may not read, a root whose folder is gone, a
// Trash that will not take an item. Real files, named pipes, read-only and
// loop-device mounts, real HTTP; nothing refused changes on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "app_fixture.h"
#include "fixture.h"
#include "immutable.h"
#include "json.h"
#include "no_file_rights.h"
#include "reply.h"
#include "temp_home.h"
#include "write_limits.h"

using ksjson::Json;
using kstest::errorBody;
using kstest::object;

namespace {

// GLib reads the home folder once: the Trash a delete would use is the
// test's own, set before anything asks.
kstest::TempHome& home() {
    static kstest::TempHome h;
    return h;
}
const bool kHomeSet = (home(), ::setenv("GIO_USE_VFS", "local", 1), true);

struct Case {
    const char* what;
    const char* route;
    Json body;  // a POST's, or its text; a GET's path
    int status;
    std::string reply;  // the whole body
};

// The routes that read take their path from the query.
bool isGet(const std::string& route) {
    return route == "/api/file/info" || route == "/api/file/read" || route == "/api/file/raw" || route == "/api/tree";
}

std::string replaceBody(const std::string& path) {
    Json paths = Json::array();
    paths.push(path);
    return object({{"query", "hello"}, {"replacement", "bye"}, {"paths", paths}}).dump();
}

// The reply of a replace that left `path` alone for `reason`.
std::string replaceRefused(const std::string& path, const std::string& reason) {
    return "{\"changed\":[],\"failed\":[" + Json(path).dump() + "],\"files\":0,\"ok\":true,\"reasons\":[" +
           Json(reason).dump() + "],\"replacements\":0}";
}

// Every file and folder below `folder` with its text, so that a refused
// request shows when it changed anything.
std::string snapshot(const std::string& folder) {
    return kstest::shOut("cd '" + folder + "' && find . -printf '%p %y\\n' -type f -exec cat {} + | sort");
}

class RefusalCauses : public ::testing::Test {
protected:
    RefusalCauses() : fx(kstest::settingsWithRoot("proj", tree.mkdir("proj"))) {}

    void run(const std::vector<Case>& cases) { run(cases, fx); }
    // The same, through the program of `app`.
    void run(const std::vector<Case>& cases, kstest::AppFixture& app) {
        const std::string before = snapshot(tree.at("proj"));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const kstest::HttpReply r =
                isGet(c.route) ? app.get(std::string(c.route) + "?path=" + kstest::urlEncode(c.body.asString()))
                               : app.post(c.route, c.body.isString() ? c.body.asString() : c.body.dump());
            EXPECT_EQ(r.status, c.status) << r.body;
            EXPECT_EQ(r.body, c.reply);
            EXPECT_EQ(snapshot(tree.at("proj")), before) << "something changed on disk";
        }
    }

    kstest::TempDir tree;
    kstest::AppFixture fx;
};

}  // namespace

// A folder on a read-only disk: create, new folder, duplicate, replace and
// delete say so, as a save does.
TEST_F(RefusalCauses, AReadOnlyDiskIsNamed) {
    tree.write("proj/ro/a.txt", "hello\n");
    tree.write("proj/ro/sub/b.txt", "hello\n");
    kstest::ReadOnlyMount ro(tree.at("proj/ro"));
    KS_REQUIRE_MOUNT(ro);
    const std::string rofs = "read-only file system";
    run({
        {"create", "/api/file/create", object({{"path", "proj/ro/new.txt"}, {"contents", "x"}}), 400,
         errorBody("could not create the file: " + rofs)},
        {"create in a new folder", "/api/file/create", object({{"path", "proj/ro/deep/new.txt"}}), 400,
         errorBody("could not create the containing folder: " + rofs)},
        {"new folder", "/api/file/create", object({{"path", "proj/ro/made"}, {"directory", true}}), 400,
         errorBody("could not create the folder: " + rofs)},
        {"duplicate a file", "/api/file/duplicate", object({{"path", "proj/ro/a.txt"}}), 400,
         errorBody("could not copy a.txt: " + rofs)},
        {"duplicate a folder", "/api/file/duplicate", object({{"path", "proj/ro/sub"}}), 400,
         errorBody("could not copy sub: " + rofs)},
        {"replace", "/api/search/replace", Json(replaceBody("proj/ro/a.txt")), 200,
         replaceRefused("proj/ro/a.txt", "could not write the file: " + rofs)},
        {"save", "/api/file/write", object({{"path", "proj/ro/a.txt"}, {"contents", "x"}}), 400,
         errorBody("could not write the file: " + rofs)},
        {"delete", "/api/file/delete", object({{"path", "proj/ro/a.txt"}}), 400,
         errorBody("could not move it to the Trash: " + rofs)},
    });
    EXPECT_FALSE(home().dir.exists(".local/share/Trash")) << "the refused delete made a Trash";
}

// A name taken by something that is not what the request makes, or that is
// no regular file: the reply says what stands there, whatever the text
// saved (one that is not ASCII makes the save look at the file first).
TEST_F(RefusalCauses, WhatStandsInTheWayIsNamed) {
    tree.mkdir("proj/folder");
    tree.write("proj/plain", "hello\n");
    ASSERT_EQ(::mknod(tree.at("proj/sock.txt").c_str(), S_IFSOCK | 0600, 0), 0);
    ASSERT_EQ(::symlink("loop.txt", tree.at("proj/loop.txt").c_str()), 0);
    const std::string e = "\xC3\xA9";  // é
    run({
        {"create over a folder", "/api/file/create", object({{"path", "proj/folder"}}), 400,
         errorBody("could not create the file: it is a folder")},
        {"create below a file", "/api/file/create", object({{"path", "proj/plain/new.txt"}}), 400,
         errorBody("could not create the containing folder: not a directory")},
        {"new folder over a file", "/api/file/create", object({{"path", "proj/plain"}, {"directory", true}}), 400,
         errorBody("a file with that name already exists")},
        {"new folder below a file", "/api/file/create", object({{"path", "proj/plain/d"}, {"directory", true}}),
         400, errorBody("could not create the folder: not a directory")},
        {"save onto a socket", "/api/file/write", object({{"path", "proj/sock.txt"}, {"contents", "x"}}), 400,
         errorBody("could not write the file: it is a socket")},
        {"save text that is not ASCII onto a socket", "/api/file/write",
         object({{"path", "proj/sock.txt"}, {"contents", e}}), 400,
         errorBody("could not write the file: it is a socket")},
        {"save onto a link that loops", "/api/file/write", object({{"path", "proj/loop.txt"}, {"contents", "x"}}),
         400, errorBody("could not write the file: it is a link that loops")},
        {"save text that is not ASCII onto a link that loops", "/api/file/write",
         object({{"path", "proj/loop.txt"}, {"contents", e}}), 400,
         errorBody("could not write the file: it is a link that loops")},
    });
}

// A file the account may not read: the read says why after its fixed
// start, and so does a replace, which leaves it alone.
TEST_F(RefusalCauses, AFileTheAccountMayNotReadIsNamed) {
    const std::string secret = tree.write("proj/secret.txt", "hello\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    // The server's threads, started now, act without root's power over modes.
    kstest::WithoutFileRights rights;
    ASSERT_TRUE(rights.ok());
    kstest::AppFixture limited(kstest::settingsWithRoot("proj", tree.at("proj")));
    const std::string denied = "could not read the file: permission denied";
    const std::vector<Case> cases = {
        {"read", "/api/file/read", Json("proj/secret.txt"), 404, errorBody(denied)},
        {"raw", "/api/file/raw", Json("proj/secret.txt"), 404, errorBody(denied)},
        {"replace", "/api/search/replace", Json(replaceBody("proj/secret.txt")), 200,
         replaceRefused("proj/secret.txt", denied)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string route = c.route;
        const kstest::HttpReply r = route == "/api/search/replace" ? limited.post(route, c.body.asString())
                                                                   : limited.get(route + "?path=" + c.body.asString());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, c.reply);
    }
    ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
    EXPECT_EQ(tree.read("proj/secret.txt"), "hello\n");
}

// Something that is no file, asked for whole: a copy of it at the top
// refuses, saying what it is, as a save does (inside a folder's copy it is
// skipped); an import of several items refuses before any is copied.
TEST_F(RefusalCauses, ACopyOfWhatIsNoFileIsRefused) {
    ASSERT_EQ(::mkfifo(tree.at("proj/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod(tree.at("proj/sock").c_str(), S_IFSOCK | 0600, 0), 0);
    const bool device = ::mknod(tree.at("proj/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    tree.write("outside/a.txt", "hello\n");
    ASSERT_EQ(::mkfifo(tree.at("outside/fifo").c_str(), 0644), 0);
    auto sources = [this](std::vector<std::string> names) {
        Json list = Json::array();
        for (const std::string& n : names) list.push(tree.at("outside/" + n));
        return list;
    };
    std::vector<Case> cases = {
        {"duplicate a named pipe", "/api/file/duplicate", object({{"path", "proj/fifo"}}), 400,
         errorBody("could not copy fifo: it is a named pipe")},
        {"duplicate a socket", "/api/file/duplicate", object({{"path", "proj/sock"}}), 400,
         errorBody("could not copy sock: it is a socket")},
        {"import a named pipe", "/api/file/import", object({{"sources", sources({"fifo"})}, {"dest", "proj"}}), 400,
         errorBody("could not copy fifo: it is a named pipe")},
        {"import a file and a named pipe", "/api/file/import",
         object({{"sources", sources({"a.txt", "fifo"})}, {"dest", "proj"}}), 400,
         errorBody("could not copy fifo: it is a named pipe")},
    };
    if (device)
        cases.push_back({"duplicate a device", "/api/file/duplicate", object({{"path", "proj/null"}}), 400,
                         errorBody("could not copy null: it is a device")});
    run(cases);
}

// A read, an inspection or a listing of something that is not what it asks
// for names what stands there, as a save does; "file not found" is kept for
// where nothing is.
TEST_F(RefusalCauses, WhatIsNoFileIsNamedWhenRead) {
    tree.mkdir("proj/folder");
    tree.write("proj/plain", "hello\n");
    ASSERT_EQ(::mkfifo(tree.at("proj/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod(tree.at("proj/sock").c_str(), S_IFSOCK | 0600, 0), 0);
    ASSERT_EQ(::symlink("loop", tree.at("proj/loop").c_str()), 0);
    const bool device = ::mknod(tree.at("proj/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    struct Thing {
        std::string name, what;
    };
    std::vector<Thing> things = {
        {"fifo", "it is a named pipe"}, {"sock", "it is a socket"}, {"loop", "it is a link that loops"}};
    if (device) things.push_back({"null", "it is a device"});

    std::vector<Case> cases;
    for (const Thing& t : things) {
        const std::string path = "proj/" + t.name;
        for (const char* route : {"/api/file/info", "/api/file/read", "/api/file/raw"})
            cases.push_back({route, route, Json(path), 404, errorBody("could not read the file: " + t.what)});
        cases.push_back({"tree", "/api/tree", Json(path), 404, errorBody("cannot list: " + path + ": " + t.what)});
        cases.push_back({"replace", "/api/search/replace", Json(replaceBody(path)), 200,
                         replaceRefused(path, "could not read the file: " + t.what)});
    }
    cases.push_back({"read a folder", "/api/file/read", Json("proj/folder"), 404,
                     errorBody("could not read the file: it is a folder")});
    cases.push_back({"replace a folder", "/api/search/replace", Json(replaceBody("proj/folder")), 200,
                     replaceRefused("proj/folder", "could not read the file: it is a folder")});
    cases.push_back({"list a file", "/api/tree", Json("proj/plain"), 404,
                     errorBody("cannot list: proj/plain: it is a file")});
    // Where nothing is, nothing is named.
    for (const char* route : {"/api/file/info", "/api/file/read", "/api/file/raw"})
        cases.push_back({route, route, Json("proj/none"), 404, errorBody("file not found")});
    cases.push_back({"list nothing", "/api/tree", Json("proj/none"), 404, errorBody("cannot list: proj/none")});
    run(cases);
}

// The root's folder is gone while the program runs (removed, or the
// mount point of a drive taken away with the drive), or stands again on the
// disk below a drive unmounted from it: a new file or folder under it, a
// save and an import are refused as a save is, naming the folder, and
// nothing is made where it was, until the folder is opened again.
TEST_F(RefusalCauses, ARootWhoseFolderIsGoneIsNamed) {
    const std::string folder = tree.at("proj");
    tree.write("outside/b.txt", "hello\n");
    Json sources = Json::array();
    sources.push(tree.at("outside/b.txt"));
    auto cases = [&](const std::string& cause) -> std::vector<Case> {
        const std::string why = "the folder " + folder + " " + cause;
        return {
            {"create", "/api/file/create", object({{"path", "proj/new.txt"}, {"contents", "x"}}), 400,
             errorBody("could not create the file: " + why)},
            {"create in a new folder", "/api/file/create", object({{"path", "proj/deep/new.txt"}}), 400,
             errorBody("could not create the file: " + why)},
            {"new folder", "/api/file/create", object({{"path", "proj/made"}, {"directory", true}}), 400,
             errorBody("could not create the folder: " + why)},
            {"save", "/api/file/write", object({{"path", "proj/a.txt"}, {"contents", "x"}}), 400,
             errorBody("could not write the file: " + why)},
            {"import", "/api/file/import", object({{"sources", sources}, {"dest", "proj"}}), 400,
             errorBody("could not copy b.txt: " + why)},
        };
    };
    const std::vector<Case> missing = cases("is missing");
    tree.write("proj/a.txt", "hello\n");
    ASSERT_EQ(kstest::sh("rm -rf '" + folder + "'"), 0);
    run(missing);
    EXPECT_FALSE(tree.exists("proj"));
    // Made again on the same disk, as a fresh clone is: the root's own.
    tree.mkdir("proj");
    const kstest::HttpReply again =
        fx.post("/api/file/create", object({{"path", "proj/new.txt"}, {"contents", "x"}}).dump());
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(tree.read("proj/new.txt"), "x");
    ASSERT_EQ(kstest::sh("rm -rf '" + folder + "'"), 0);

    // A drive's mount point, taken away with the drive when it was unmounted.
    tree.mkdir("proj");
    {
        kstest::ScopedMount drive("ks-drive-test", folder, "tmpfs", 0, "size=256k,mode=0755");
        KS_REQUIRE_MOUNT(drive);
        tree.write("proj/a.txt", "hello\n");
    }
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    run(missing);
    EXPECT_FALSE(tree.exists("proj")) << "the disk below got the root's folder";

    // A drive unmounted from the root's folder, which stays behind on the
    // disk below. The drive is a file system of its own bound onto the
    // folder, so that mounting it there again gives back its device, as a
    // drive's own does.
    const std::string driveTop = tree.mkdir("drive");
    kstest::ScopedMount drive("ks-drive-test", driveTop, "tmpfs", 0, "size=256k,mode=0755");
    KS_REQUIRE_MOUNT(drive);
    tree.mkdir("proj");
    std::unique_ptr<kstest::ScopedMount> mounted(new kstest::ScopedMount(driveTop, folder, nullptr, MS_BIND));
    KS_REQUIRE_MOUNT(*mounted);
    tree.write("proj/a.txt", "hello\n");
    kstest::AppFixture opened(kstest::settingsWithRoot("proj", folder));
    mounted.reset();
    ASSERT_FALSE(tree.exists("proj/a.txt"));
    run(cases("is on another drive than when it was opened: its drive was unmounted, or another mounted over it"), opened);
    EXPECT_EQ(snapshot(folder), ". d\n") << "the disk below got what was meant for the drive";

    // Mounted again, the drive takes new files again.
    mounted.reset(new kstest::ScopedMount(driveTop, folder, nullptr, MS_BIND));
    KS_REQUIRE_MOUNT(*mounted);
    kstest::HttpReply r = opened.post("/api/file/create", object({{"path", "proj/new.txt"}, {"contents", "x"}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    r = opened.post("/api/file/import", object({{"sources", sources}, {"dest", "proj"}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    mounted.reset();
    EXPECT_EQ(tree.read("drive/new.txt"), "x");
    EXPECT_EQ(tree.read("drive/b.txt"), "hello\n");
    EXPECT_EQ(snapshot(folder), ". d\n");

    // Opened again by the user while the drive is away, the folder that
    // stands there is the root's.
    r = opened.post("/api/workspace/add", object({{"path", folder}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    r = opened.post("/api/file/create", object({{"path", "proj/new.txt"}, {"contents", "below"}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(tree.read("proj/new.txt"), "below");
}

// GLib 2.74 keeps two strings of its own each time its rename into the
// Trash fails (an immutable file): the sanitizer build's leak check would
// fail on them, so those cases run in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRenameRefusalsRun = false;
#else
constexpr bool kRenameRefusalsRun = true;
#endif

// A delete the Trash refuses says the system's cause, as a save does, and
// leaves none of the Trash's folders it made: on the disk of the user's
// home (the home Trash) and on a disk of its own (its .Trash-0 at the top).
TEST_F(RefusalCauses, ARefusedDeleteSaysWhyAndLeavesNothing) {
    const std::string trashPrefix = "could not move it to the Trash: ";
    auto refused = [this](const std::string& path) {
        const kstest::HttpReply r = fx.post("/api/file/delete", object({{"path", path}}).dump());
        EXPECT_EQ(r.status, 400) << r.body;
        return kstest::parseJson(r)["error"].asString();
    };
    auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };

    // An immutable file: the Trash makes its folders, then cannot move the
    // file into them.
    auto immutableFile = [&](const std::string& path, const std::string& trash) {
        const std::string file = tree.write(path, "hello\n");
        ASSERT_TRUE(kstest::setImmutable(file, true));
        if (kRenameRefusalsRun) {
            const std::string error = refused(path);
            EXPECT_EQ(error.rfind(trashPrefix, 0), 0u) << error;
            EXPECT_TRUE(endsWith(error, ": Operation not permitted")) << error;
            EXPECT_NE(::access(trash.c_str(), F_OK), 0) << "the refused delete left the Trash it made: " << trash;
        }
        ASSERT_TRUE(kstest::setImmutable(file, false));
        EXPECT_EQ(tree.read(path), "hello\n");
    };
    if (!kstest::setImmutable(tree.write("proj/probe", ""), true)) GTEST_SKIP() << "no immutable files here";
    ASSERT_TRUE(kstest::setImmutable(tree.at("proj/probe"), false));
    ASSERT_EQ(::unlink(tree.at("proj/probe").c_str()), 0);
    // On the home's disk, the home's Trash.
    immutableFile("proj/kept.txt", home().dir.at(".local/share/Trash"));

    // A disk of its own mounted on the root's folder: its Trash at its top.
    kstest::LoopDisk disk(tree.at("disk.img"), tree.at("proj"));
    KS_REQUIRE_MOUNT(disk);
    tree.write("proj/a.txt", "hello\n");
    tree.write("proj/sub/b.txt", "hello\n");
    immutableFile("proj/locked.txt", tree.at("proj/.Trash-0"));

    // A folder no one may change, and one the user may not write.
    ASSERT_TRUE(kstest::setImmutable(tree.at("proj/sub"), true));
    EXPECT_EQ(refused("proj/sub/b.txt"), trashPrefix + "operation not permitted");
    ASSERT_TRUE(kstest::setImmutable(tree.at("proj/sub"), false));
    ASSERT_EQ(::chmod(tree.at("proj/sub").c_str(), 0555), 0);
    {
        // The server's threads, started now, act without root's power over modes.
        kstest::WithoutFileRights rights;
        ASSERT_TRUE(rights.ok());
        kstest::AppFixture limited(kstest::settingsWithRoot("proj", tree.at("proj")));
        const kstest::HttpReply r = limited.post("/api/file/delete", object({{"path", "proj/sub/b.txt"}}).dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody(trashPrefix + "permission denied"));
    }
    ASSERT_EQ(::chmod(tree.at("proj/sub").c_str(), 0755), 0);
    EXPECT_FALSE(tree.exists("proj/.Trash-0"));

    // A full disk: not a block left, for root either.
    {
        const int fd = ::open(tree.at("proj/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Large pieces, then blocks: the last free block goes too.
        const std::string piece(1 << 16, 'x');
        for (std::size_t size : {piece.size(), std::size_t(1024)})
            while (::write(fd, piece.data(), size) > 0) {
            }
        ::fsync(fd);
        ::close(fd);
    }
    const std::string error = refused("proj/a.txt");
    EXPECT_EQ(error.rfind(trashPrefix, 0), 0u) << error;
    EXPECT_TRUE(endsWith(error, ": no room left on the device")) << error;
    EXPECT_FALSE(tree.exists("proj/.Trash-0")) << "the refused delete left the Trash it made";

    // A read-only disk.
    ASSERT_TRUE(disk.readOnly(true));
    EXPECT_EQ(refused("proj/a.txt"), trashPrefix + "read-only file system");
    ASSERT_TRUE(disk.readOnly(false));
    EXPECT_EQ(tree.read("proj/a.txt"), "hello\n");
    EXPECT_EQ(tree.read("proj/sub/b.txt"), "hello\n");
}
