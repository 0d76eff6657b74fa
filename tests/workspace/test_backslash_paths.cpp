// A backslash is one byte of a file name here: a workspace path that holds
// one names the entry of exactly that name, never the file behind the
// slash-separated path it would spell elsewhere. Over real HTTP, beside a
// look-alike folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app_fixture.h"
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

// A root "proj" holding both a\b.txt (one file) and a/b.txt (a file in a
// folder), each with its own text.
struct LookAlikes {
    kstest::TempDir proj;
    AppFixture fx;
    LookAlikes() : fx(kstest::settingsWithRoot("proj", proj.path())) {
        proj.write("a\\b.txt", "backslash file\n");
        proj.write("a/b.txt", "file in folder a\n");
    }
    HttpReply get(const std::string& route, const std::string& path) {
        return fx.get(route + "?path=" + urlEncode(path));
    }
    HttpReply post(const std::string& route, Json body) { return fx.post(route, body.dump()); }
    std::vector<std::string> entries(const std::string& path) {
        std::vector<std::string> out;
        const Json listing = parseJson(get("/api/tree", path));
        for (const Json& e : listing["entries"].asArray())
            out.push_back(e["path"].asString() + (e["directory"].boolean ? "/" : ""));
        return out;
    }
};

bool isFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool isFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(BackslashPaths, ReadingReachesTheEntryOfThatName) {
    LookAlikes t;
    EXPECT_EQ(t.entries("proj"), (std::vector<std::string>{"proj/a/", "proj/a\\b.txt"}));

    HttpReply r = t.get("/api/file/read", "proj/a\\b.txt");
    ASSERT_EQ(r.status, 200) << r.body;
    Json v = parseJson(r);
    EXPECT_EQ(v["contents"].asString(), "backslash file\n");
    EXPECT_EQ(v["name"].asString(), "a\\b.txt");
    EXPECT_EQ(parseJson(t.get("/api/file/info", "proj/a\\b.txt"))["size"].number, 15);
    EXPECT_EQ(t.get("/api/file/raw", "proj/a\\b.txt").body, "backslash file\n");
    EXPECT_EQ(parseJson(t.get("/api/file/read", "proj/a/b.txt"))["contents"].asString(), "file in folder a\n");

    // A backslash that names nothing names nothing: no fall-back to a slash.
    EXPECT_EQ(t.get("/api/file/read", "proj/a\\b.txt\\").status, 404);
    t.proj.write("c/d.txt", "only with a slash");
    EXPECT_EQ(t.get("/api/file/read", "proj/c\\d.txt").status, 404);
    EXPECT_EQ(t.get("/api/tree", "proj/a\\b.txt").status, 404);
}

TEST(BackslashPaths, ChangesHitTheEntryOfThatName) {
    LookAlikes t;
    HttpReply r = t.post("/api/file/write", kstest::object({{"path", "proj/a\\b.txt"}, {"contents", "saved"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(t.proj.read("a\\b.txt"), "saved");
    EXPECT_EQ(t.proj.read("a/b.txt"), "file in folder a\n");

    // Creating a name with a backslash makes that one file, not a folder
    // and a file in it.
    r = t.post("/api/file/create", kstest::object({{"path", "proj/new\\x2dunit.mount"}, {"contents", "[Mount]\n"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(isFile(t.proj.at("new\\x2dunit.mount")));
    EXPECT_EQ(t.proj.read("new\\x2dunit.mount"), "[Mount]\n");
    EXPECT_FALSE(t.proj.exists("new"));
    r = t.post("/api/file/create", kstest::object({{"path", "proj/dir\\x"}, {"directory", true}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(isFolder(t.proj.at("dir\\x")));
    EXPECT_FALSE(t.proj.exists("dir"));
    // The existing a\b.txt is found as existing, whatever a/b.txt is.
    r = t.post("/api/file/create", kstest::object({{"path", "proj/a\\b.txt"}, {"contents", "x"}}));
    EXPECT_EQ(r.body, kstest::errorBody("a file with that name already exists"));
    EXPECT_EQ(t.proj.read("a\\b.txt"), "saved");

    r = t.post("/api/file/rename", kstest::object({{"from", "proj/a\\b.txt"}, {"to", "proj/e\\f.txt"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(isFile(t.proj.at("e\\f.txt")));
    EXPECT_FALSE(t.proj.exists("a\\b.txt"));
    EXPECT_EQ(t.proj.read("a/b.txt"), "file in folder a\n");
    EXPECT_FALSE(t.proj.exists("e"));
}

// The paths that the program finds itself (the text search walking the
// roots, the file index) name the entry as it is called.
TEST(BackslashPaths, FoundFilesCarryTheirOwnNames) {
    LookAlikes t;
    t.proj.write("a\\b.txt", "needle\n");
    std::vector<std::string> hits;
    const Json found = parseJson(t.fx.get("/api/search/text?q=needle"));
    for (const Json& e : found["results"].asArray())
        hits.push_back(e["path"].asString());
    EXPECT_EQ(hits, (std::vector<std::string>{"proj/a\\b.txt"}));

    t.fx.app().startIndex();
    t.fx.app().index.waitForScan();
    std::vector<std::string> indexed;
    for (const auto& pair : t.fx.app().index.filesWhere([](const ksindex::FileEntry&) { return true; }))
        indexed.push_back(pair.second);
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, (std::vector<std::string>{"proj/a/b.txt", "proj/a\\b.txt"}));
    ksws::Workspace ws = t.fx.app().workspaceCopy();
    std::string rel;
    ASSERT_TRUE(ws.toRelative(t.proj.at("a\\b.txt"), rel));
    EXPECT_EQ(rel, "proj/a\\b.txt");
}

// A folder whose own name holds a backslash is added as that folder; a path
// that names nothing with its backslashes is still read with slashes.
TEST(BackslashPaths, AddingAFolderNamedWithABackslash) {
    AppFixture fx;
    kstest::TempDir parent;
    const std::string odd = parent.mkdir("my\\proj");
    parent.mkdir("my/proj");
    HttpReply r = fx.post("/api/workspace/add", kstest::object({{"path", odd}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"alreadyOpen\":false,\"name\":\"my\\\\proj\",\"ok\":true}");
    EXPECT_EQ(fx.app().settings().roots.back().path, odd);
}

}  // namespace
