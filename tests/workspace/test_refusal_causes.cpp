// Every refusal of the workspace routes names its cause, worded as a save
// words it: a read-only disk, a name taken by something that is no file, a
// file the account may not read. Real files, a read-only mount, real HTTP;
// nothing refused changes on disk.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "app_fixture.h"
#include "fixture.h"
#include "json.h"
#include "no_file_rights.h"
#include "reply.h"
#include "write_limits.h"

using ksjson::Json;
using kstest::errorBody;
using kstest::object;

namespace {

struct Case {
    const char* what;
    const char* route;
    Json body;  // a POST's, or its text; a GET's path
    int status;
    std::string reply;  // the whole body
};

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

    void run(const std::vector<Case>& cases) {
        const std::string before = snapshot(tree.at("proj"));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const kstest::HttpReply r = fx.post(c.route, c.body.isString() ? c.body.asString() : c.body.dump());
            EXPECT_EQ(r.status, c.status) << r.body;
            EXPECT_EQ(r.body, c.reply);
            EXPECT_EQ(snapshot(tree.at("proj")), before) << "something changed on disk";
        }
    }

    kstest::TempDir tree;
    kstest::AppFixture fx;
};

}  // namespace

// A folder on a read-only disk: create, new folder, duplicate and replace
// say so, as a save does.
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
    });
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
