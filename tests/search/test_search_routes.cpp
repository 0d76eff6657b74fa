// The search, replace, import and duplicate routes over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app_fixture.h"
#include "eventually.h"
#include "fixture.h"
#include "thread_count.h"
#include "json.h"
#include "match.h"
#include "reply.h"
#include "search.h"

using kstest::parseJson;
using kstest::urlEncode;

namespace {


// Collects the path of each result in reply order, so a file with two hits appears twice.
std::vector<std::string> resultPaths(const ksjson::Json& body) {
    std::vector<std::string> out;
    for (const auto& r : body["results"].asArray()) out.push_back(r["path"].asString());
    return out;
}

// A tree, and an App whose one root "proj" is its folder "proj".
class SearchRoutes : public ::testing::Test {
protected:
    // tree is declared before fx, so it is built first and prepare can fill it before the fixture
    // reads the root's folder. Swapping the two declarations would hand prepare an unbuilt
    // TempDir.
    SearchRoutes() : tree(), fx(kstest::settingsWithRoot("proj", prepare(tree))) {}

    static std::string prepare(kstest::TempDir& t) {
        // main.c spells the word "Needle" and notes.md has CRLF lines in two cases. The Backups,
        // node_modules and svg files exist to be skipped.
        t.write("proj/src/main.c", "int main(void) {\n\treturn Needle;\n}\n");
        t.write("proj/notes.md", "a needle here\r\nand NEEDLE there\r\n");
        t.write("proj/Backups/old.c", "needle\n");
        t.write("proj/node_modules/x.js", "needle\n");
        t.write("proj/logo.svg", "<svg>needle</svg>");
        return t.at("proj");
    }

    // Goes through the fixture's get, unlike the bare httpGet below, which is answered 401.
    kstest::HttpReply search(const std::string& query) { return fx.get("/api/search/text?" + query); }

    kstest::TempDir tree;
    kstest::AppFixture fx;
};

}  // namespace

TEST_F(SearchRoutes, TextSearchByFolderWalk) {
    auto reply = search("q=needle");
    ASSERT_EQ(reply.status, 200);
    auto body = parseJson(reply);
    EXPECT_TRUE(body["ok"].boolean);
    EXPECT_EQ(body["error"].asString(), "");
    // notes.md has two case-insensitive hits. Backups, node_modules and the svg are not searched.
    EXPECT_EQ(resultPaths(body), (std::vector<std::string>{"proj/notes.md", "proj/notes.md", "proj/src/main.c"}));
    const auto& hit = body["results"][2];
    // dump writes keys in sorted order. Column 9 counts the tab and "return ", and matchColumn 8
    // is measured after the tab is trimmed.
    EXPECT_EQ(hit.dump(),
              "{\"column\":9,\"length\":6,\"line\":2,\"matchColumn\":8,\"path\":\"proj/src/main.c\","
              "\"text\":\"return Needle;\"}");
    // The CRLF line's text has no trailing CR.
    EXPECT_EQ(body["results"][1]["text"].asString(), "and NEEDLE there");

    // A flag is on as "1"; the extension filter is split and trimmed.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=1"))),
              (std::vector<std::string>{"proj/notes.md"}));
    // " .C, ,SVG" is split on commas and normalised to c and svg, and the empty middle entry is
    // dropped. The svg is now searched and notes.md is not.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&ext=" + urlEncode(" .C, ,SVG")))),
              (std::vector<std::string>{"proj/logo.svg", "proj/src/main.c"}));
    // "N..dle" as a case-sensitive regex matches "Needle" but not "NEEDLE", whose "DLE" is in
    // capitals.
    EXPECT_EQ(resultPaths(parseJson(search("q=" + urlEncode("N..dle") + "&regex=1&case=1"))),
              (std::vector<std::string>{"proj/src/main.c"}));
}

TEST_F(SearchRoutes, TextSearchErrors) {
    auto reply = search("q=");
    EXPECT_EQ(reply.status, 200);
    // An error is still a 200 reply, with ok false and an empty results array.
    EXPECT_EQ(reply.body, "{\"error\":\"nothing to search for\",\"ok\":false,\"results\":[]}");

    auto body = parseJson(search("q=" + urlEncode("(") + "&regex=1"));
    EXPECT_FALSE(body["ok"].boolean);
    EXPECT_EQ(body["error"].asString().rfind("invalid pattern: ", 0), 0u) << body.dump();
    EXPECT_EQ(body["results"].size(), 0u);

    // A pattern that runs into the backtracking engine's limits (look-ahead
    // keeps it there) ends with an error reply.
    tree.write("proj/evil.txt", std::string(40, 'a') + "!");
    body = parseJson(search("q=" + urlEncode("(?=a)(a+)+$") + "&regex=1"));
    EXPECT_FALSE(body["ok"].boolean);
    EXPECT_EQ(body["error"].asString().rfind(ksmatch::kTooComplexPrefix, 0), 0u) << body.dump();
    EXPECT_EQ(body["results"].size(), 0u);

    // The token is required.
    auto anon = kstest::httpGet(fx.port(), "/api/search/text?q=needle");
    EXPECT_EQ(anon.status, 401);
}

TEST_F(SearchRoutes, IndexListOnceTheIndexIsReady) {
    // No run yet: the walk skips Backups in any letter case.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=1"))), (std::vector<std::string>{"proj/notes.md"}));
    fx.app().startIndex();
    kstest::eventually(
        [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; });
    // The wait at the previous step is not asserted, so its end state is checked here.
    ASSERT_FALSE(fx.app().index.scanning.load());
    ASSERT_GT(fx.app().index.stats().files, 0);
    // The index list drops only "/backups/" in lower case.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=1"))),
              (std::vector<std::string>{"proj/Backups/old.c", "proj/notes.md"}));
}

TEST_F(SearchRoutes, FileWhereTheEngineGivesUpDoesNotSinkTheSearch) {
    // A long run of "a" exceeds the backtracking engine's limits for this
    // pattern (the back-reference keeps it on that engine); another file
    // holds a real hit. Both the folder walk and the index list are checked.
    tree.write("proj/a_long.txt", std::string(30000, 'a') + "\nb\n");
    tree.write("proj/b_hit.txt", "one aab two\n");
    const std::string q = "q=" + urlEncode("(a+)+\\1b") + "&regex=1";
    // Pass 0 uses the folder walk; pass 1 builds the index first and searches its list.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "folder walk" : "index list");
        if (pass == 1) {
            fx.app().startIndex();
            ASSERT_TRUE(kstest::eventually(
                [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; }));
        }
        auto body = parseJson(search(q));
        // A hit exists elsewhere, so the file the engine gave up on does not turn the reply into
        // an error.
        EXPECT_TRUE(body["ok"].boolean) << body.dump();
        EXPECT_EQ(body["error"].asString(), "");
        EXPECT_EQ(resultPaths(body), (std::vector<std::string>{"proj/b_hit.txt"}));

        // No hit and no file given up on: an empty success.
        body = parseJson(search("q=" + urlEncode("(a+)+\\1c") + "&regex=1"));
        // With the 'c' pattern the reply is an empty success, and only once c_long.txt is present
        // does the error follow.
        EXPECT_TRUE(body["ok"].boolean) << body.dump();
        EXPECT_EQ(body["results"].size(), 0u);
        // Without any hit, the reply says why nothing came back.
        tree.write("proj/c_long.txt", std::string(30000, 'a') + "\nc\n");
        // On the index pass, the new file must be added to the index or the search would not read
        // it.
        if (pass == 1) fx.app().index.reindexFile(tree.at("proj/c_long.txt"));
        body = parseJson(search("q=" + urlEncode("(a+)+\\1c") + "&regex=1"));
        EXPECT_FALSE(body["ok"].boolean);
        EXPECT_EQ(body["error"].asString().rfind(ksmatch::kTooComplexPrefix, 0), 0u) << body.dump();
        EXPECT_EQ(body["results"].size(), 0u);
        ::unlink(tree.at("proj/c_long.txt").c_str());
        if (pass == 1) fx.app().index.removeFile(tree.at("proj/c_long.txt"));
    }
}

TEST_F(SearchRoutes, IndexListFollowsSingleFileChanges) {
    fx.app().startIndex();
    ASSERT_TRUE(kstest::eventually(
        [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; }));
    // No file holds "fresh" yet.
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh"))), (std::vector<std::string>{}));
    // A file written through the file route is found by the next search.
    ASSERT_EQ(fx.post("/api/file/write", "{\"path\":\"proj/src/new.c\",\"contents\":\"fresh\\n\"}").status, 200);
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh"))), (std::vector<std::string>{"proj/src/new.c"}));
    // A file that left the index is no longer read.
    fx.app().index.removeFile(tree.at("proj/src/new.c"));
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh"))), (std::vector<std::string>{}));
    // The extension filter still applies per request.
    fx.app().index.reindexFile(tree.at("proj/src/new.c"));
    // The extension filter is applied to the index list on each request: md excludes the .c file.
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh&ext=md"))), (std::vector<std::string>{}));
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh&ext=c"))), (std::vector<std::string>{"proj/src/new.c"}));
}

TEST_F(SearchRoutes, ConcurrentClientsGetTheirOwnResults) {
    // Forty files; word<k> is in every fourth of them.
    for (int i = 0; i < 40; ++i)
        tree.write("proj/many/f" + std::to_string(100 + i) + ".txt", "word" + std::to_string(i % 4) + "\n");
    fx.app().startIndex();
    ASSERT_TRUE(kstest::eventually(
        [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; }));
    // The first search lets the pool start its threads before the baseline is taken.
    ASSERT_TRUE(parseJson(search("q=word0"))["ok"].boolean);
    // The pool may still start threads up to its limit, and no more.
    const std::size_t limit = ksws::searchWorkerCount(1000, std::thread::hardware_concurrency()) - 1;
    const int most = kstest::threadCount() + static_cast<int>(limit - ksws::searchPoolThreads());
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            std::vector<std::string> expected;
            // Expected paths run f10c, f10c+4, … in name order, matching the sorted list.
            for (int i = c; i < 40; i += 4) expected.push_back("proj/many/f" + std::to_string(100 + i) + ".txt");
            for (int r = 0; r < 8; ++r) {
                auto body = parseJson(search("q=word" + std::to_string(c)));
                // A failed reply or a wrong list from any of the eight rounds is counted.
                if (!body["ok"].boolean || resultPaths(body) != expected) ++wrong;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Once the connections' own threads have ended, only pool threads can
    // have come, up to the pool's limit.
    EXPECT_TRUE(kstest::eventually([&] { return kstest::threadCount() <= most; })) << kstest::threadCount();
    EXPECT_LE(ksws::searchPoolThreads(), limit);
}

TEST_F(SearchRoutes, ReplaceAcrossFiles) {
    auto reply = fx.post("/api/search/replace", "{}");
    EXPECT_EQ(reply.status, 400);
    // This error reply lists "ok" before "error", unlike the sorted keys of the search route's
    // replies.
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"nothing to search for\"}");
    reply = fx.post("/api/search/replace", "not json");
    EXPECT_EQ(reply.status, 400);
    reply = fx.post("/api/search/replace", "{\"query\":\"(\",\"regex\":true}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parseJson(reply)["error"].asString().rfind("invalid pattern: ", 0), 0u);
    reply = fx.post("/api/search/replace", "{\"query\":\"a\",\"replacement\":\"\"}");
    EXPECT_EQ(reply.status, 200);
    // Without paths nothing is read: all counts are zero and every list is empty.
    EXPECT_EQ(reply.body, "{\"changed\":[],\"failed\":[],\"files\":0,\"ok\":true,\"reasons\":[],\"replacements\":0}");

    tree.write("proj/kv/a.conf", "key=value\n");
    tree.write("proj/kv/b.conf", "KEY=other\n");
    tree.write("proj/kv/latin1.conf", std::string("caf\xE9 key=value\n"));
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"(\\\\w+)=(\\\\w+)\",\"replacement\":\"$2=$1\",\"regex\":true,\"case\":true,"
                    "\"paths\":[\"proj/kv/a.conf\",\"proj/kv/latin1.conf\",\"proj/kv/none\",7,\"proj/kv/b.conf\"]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body,
              "{\"changed\":[\"proj/kv/a.conf\",\"proj/kv/b.conf\"],"
              "\"failed\":[\"proj/kv/latin1.conf\",\"proj/kv/none\",\"\"],\"files\":2,\"ok\":true,"
              "\"reasons\":[\"the file is not valid UTF-8; rewriting it would change its encoding\","
              "\"file not found\",\"path is outside the workspace\"],\"replacements\":2}");
    EXPECT_EQ(tree.read("proj/kv/a.conf"), "value=key\n");
    EXPECT_EQ(tree.read("proj/kv/b.conf"), "other=KEY\n");
    EXPECT_EQ(tree.read("proj/kv/latin1.conf"), std::string("caf\xE9 key=value\n"));

    // A literal replacement keeps '$' as written; case false ignores case.
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"VALUE\",\"replacement\":\"$&\",\"case\":false,\"paths\":[\"proj/kv/a.conf\"]}");
    EXPECT_EQ(reply.body,
              "{\"changed\":[\"proj/kv/a.conf\"],\"failed\":[],\"files\":1,\"ok\":true,\"reasons\":[],"
              "\"replacements\":1}");
    EXPECT_EQ(tree.read("proj/kv/a.conf"), "$&=key\n");

    // A pattern that runs into the engine's limits: the file whole, listed
    // with the reason.
    tree.write("proj/kv/evil.txt", std::string(40, 'a') + "!");
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"(?=a)(a+)+$\",\"replacement\":\"x\",\"regex\":true,\"paths\":[\"proj/kv/evil.txt\"]}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(parseJson(reply)["failed"].dump(), "[\"proj/kv/evil.txt\"]");
    EXPECT_EQ(parseJson(reply)["reasons"][0].asString().rfind(ksmatch::kTooComplexPrefix, 0), 0u) << reply.body;
    EXPECT_EQ(tree.read("proj/kv/evil.txt"), std::string(40, 'a') + "!");
}

// A request that lost its replacement text must not delete every hit: only
// a string replaces, and "" deletes on purpose.
TEST_F(SearchRoutes, ReplaceRefusesARequestWithoutItsText) {
    tree.write("proj/kv/c.conf", "key=value\n");
    // The first member is empty, so the replacement is absent. null, a number, an array, an object
    // and a boolean follow.
    for (const char* member : {"", ",\"replacement\":null", ",\"replacement\":5", ",\"replacement\":[\"x\"]",
                               ",\"replacement\":{}", ",\"replacement\":true"}) {
        SCOPED_TRACE(member);
        auto reply = fx.post("/api/search/replace",
                             std::string("{\"query\":\"value\",\"paths\":[\"proj/kv/c.conf\"]") + member + "}");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"replacement must be a string\"}");
        // Each refusal leaves the file unread and unchanged.
        EXPECT_EQ(tree.read("proj/kv/c.conf"), "key=value\n");
    }
    auto reply = fx.post("/api/search/replace",
                         "{\"query\":\"value\",\"replacement\":\"\",\"paths\":[\"proj/kv/c.conf\"]}");
    EXPECT_EQ(reply.body,
              "{\"changed\":[\"proj/kv/c.conf\"],\"failed\":[],\"files\":1,\"ok\":true,\"reasons\":[],"
              "\"replacements\":1}");
    // An empty string deletes the hit on purpose: "key=value" becomes "key=".
    EXPECT_EQ(tree.read("proj/kv/c.conf"), "key=\n");
}

TEST_F(SearchRoutes, ImportAndDuplicate) {
    kstest::TempDir outside;
    std::string a = outside.write("a.txt", "A");
    // The non-string sources 5 and null are passed over, and the reply still reports success.
    std::string body = "{\"sources\":[\"" + a + "\",5,null],\"dest\":\"proj/src\"}";
    for (int i = 0; i < 2; ++i) {
        auto reply = fx.post("/api/file/import", body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{\"ok\":true}");
    }
    EXPECT_EQ(tree.read("proj/src/a.txt"), "A");
    // The second import of the same name adds " - Copy" before the extension instead of
    // overwriting.
    EXPECT_EQ(tree.read("proj/src/a - Copy.txt"), "A");

    auto reply = fx.post("/api/file/duplicate", "{\"path\":\"proj/src\"}");
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    // Duplicating a folder copies its contents into "<name> - Copy" beside it.
    EXPECT_EQ(tree.read("proj/src - Copy/main.c"), tree.read("proj/src/main.c"));

    struct Case {
        const char* route;
        std::string body;
        std::string error;
    };
    // proj/out is a link to the outside folder, used by the last case.
    ASSERT_EQ(::symlink(outside.path().c_str(), tree.at("proj/out").c_str()), 0);
    // Duplicating the root and paths that resolve outside the workspace are refused. An import
    // fails when the destination is a file or when no source exists. Copying proj into its own src
    // is refused, and so is copying outside into proj/out, which resolves to outside itself
    // through the link.
    const std::vector<Case> cases = {
        {"/api/file/duplicate", "{\"path\":\"proj\"}", "refusing to copy a workspace root"},
        {"/api/file/duplicate", "{\"path\":\"proj/..\"}", "path is outside the workspace"},
        {"/api/file/duplicate", "{}", "path is outside the workspace"},
        {"/api/file/import", "{\"sources\":[\"" + a + "\"],\"dest\":\"proj/notes.md\"}",
         "the destination is not a folder in the workspace"},
        {"/api/file/import", "{\"sources\":[\"/no/such\"],\"dest\":\"proj\"}", "nothing to copy"},
        {"/api/file/import", "{\"sources\":[\"" + tree.at("proj") + "\"],\"dest\":\"proj/src\"}",
         "a folder cannot be copied into itself"},
        {"/api/file/import", "{\"sources\":[\"" + outside.path() + "\"],\"dest\":\"proj/out\"}",
         "a folder cannot be copied into itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = fx.post(c.route, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(parseJson(r)["error"].asString(), c.error);
    }
    // outside still holds only a.txt, so nothing was copied into it through the link.
    EXPECT_EQ(kstest::shOut("ls -A '" + outside.path() + "'"), "a.txt\n");
    // Nothing, such as "proj - Copy", was created beside the root.
    EXPECT_EQ(kstest::shOut("ls -A '" + tree.path() + "'"), "proj\n");
}

// Every spelling of one file (nested roots, "." and ".." segments, a path
// given twice, a link, a second name) is rewritten once and counted once.
TEST_F(SearchRoutes, ReplaceRewritesEachFileOnce) {
    tree.write("proj/a.txt", "foo\n");
    tree.write("proj/sub/n.txt", "foo\n");
    // link.txt is a symbolic link and hard.txt a hard link, both to a.txt.
    ASSERT_EQ(::symlink("a.txt", tree.at("proj/link.txt").c_str()), 0);
    ASSERT_EQ(::link(tree.at("proj/a.txt").c_str(), tree.at("proj/hard.txt").c_str()), 0);
    // The added root is proj/sub, so n.txt gains a second workspace name, returned in "name".
    auto added = fx.post("/api/workspace/add", "{\"path\":" + ksjson::Json(tree.at("proj/sub")).dump() + "}");
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string inner = parseJson(added)["name"].asString();
    ASSERT_FALSE(inner.empty());

    ksjson::Json paths = ksjson::Json::array();
    // Nine spellings, all of two files.
    for (const std::string& p : {inner + "/n.txt", std::string("proj/sub/n.txt"), std::string("proj/a.txt"),
                                 std::string("proj/sub/../a.txt"), std::string("proj/./a.txt"),
                                 std::string("proj/a.txt"), std::string("proj/link.txt"),
                                 std::string("proj/hard.txt"), std::string("proj/sub/./n.txt")})
        paths.push(p);
    auto reply = fx.post("/api/search/replace",
                         "{\"query\":\"foo\",\"replacement\":\"foo!\",\"paths\":" + paths.dump() + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // "foo!" written once; a second rewrite would give "foo!!".
    EXPECT_EQ(tree.read("proj/sub/n.txt"), "foo!\n");
    EXPECT_EQ(tree.read("proj/a.txt"), "foo!\n");
    EXPECT_EQ(tree.read("proj/hard.txt"), "foo!\n");
    const ksjson::Json body = parseJson(reply);
    EXPECT_EQ(body["files"].number, 2) << reply.body;
    EXPECT_EQ(body["replacements"].number, 2) << reply.body;
    EXPECT_EQ(body["failed"].size(), 0u) << reply.body;
    // Each file is named once, under the first spelling the request gave.
    EXPECT_EQ(body["changed"].dump(), "[" + ksjson::Json(inner + "/n.txt").dump() + ",\"proj/a.txt\"]");
}

// A flag is a JSON boolean: a text or a number is refused, naming the flag,
// before any file is read; null and a missing member keep the default.
TEST_F(SearchRoutes, ReplaceRefusesFlagsThatAreNotBooleans) {
    const std::string text = "Foo FOO foo food\n";
    tree.write("proj/f.txt", text);
    struct Case {
        const char* member;
        const char* error;
    };
    // Strings, numbers, arrays and objects are all refused for each of the three flags.
    const std::vector<Case> refused = {
        {"\"case\":\"true\"", "case must be true or false"}, {"\"case\":1", "case must be true or false"},
        {"\"case\":\"false\"", "case must be true or false"}, {"\"case\":[]", "case must be true or false"},
        {"\"word\":\"true\"", "word must be true or false"}, {"\"word\":1", "word must be true or false"},
        {"\"word\":{}", "word must be true or false"},       {"\"regex\":\"true\"", "regex must be true or false"},
        {"\"regex\":0", "regex must be true or false"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.member);
        // The flag member is spliced between the replacement and the paths.
        auto reply = fx.post("/api/search/replace", std::string("{\"query\":\"foo\",\"replacement\":\"X\",") + c.member +
                                                        ",\"paths\":[\"proj/f.txt\"]}");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}");
        EXPECT_EQ(tree.read("proj/f.txt"), text);
    }
    struct Kept {
        const char* members;
        const char* result;
    };
    // The results show the defaults: case, word and regex are all off. With case on and word on,
    // only the lower-case standalone "foo" changes. With case on and word null, "food" loses its
    // "foo" too. With case null and word on, all three spellings change but "food" does not.
    const std::vector<Kept> kept = {
        {"\"case\":true,\"word\":true", "Foo FOO X food\n"},
        {"\"case\":true,\"word\":null", "Foo FOO X Xd\n"},
        {"\"case\":null,\"word\":true,\"regex\":null", "X X X food\n"},
        {"\"case\":false,\"word\":false,\"regex\":false", "X X X Xd\n"},
    };
    for (const Kept& k : kept) {
        SCOPED_TRACE(k.members);
        // Each row starts from the same text.
        tree.write("proj/f.txt", text);
        auto reply = fx.post("/api/search/replace", std::string("{\"query\":\"foo\",\"replacement\":\"X\",") +
                                                        k.members + ",\"paths\":[\"proj/f.txt\"]}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(tree.read("proj/f.txt"), k.result);
    }
}

// The text search reads its flags from the query: "1" or "0"; anything
// else is refused, naming the flag; a missing or empty one is off.
TEST_F(SearchRoutes, TextSearchRefusesFlagsThatAreNotOneOrZero) {
    for (const char* flag : {"case", "word", "regex"}) {
        for (const char* value : {"true", "false", "yes", "2", "on"}) {
            const std::string query = std::string("q=needle&") + flag + "=" + value;
            SCOPED_TRACE(query);
            auto reply = search(query);
            EXPECT_EQ(reply.status, 400);
            // The message names the offending flag, whichever one it is.
            EXPECT_EQ(reply.body, std::string("{\"ok\":false,\"error\":\"") + flag + " must be 1 or 0\"}");
        }
    }
    // Explicit zeros give the same three hits as the defaults.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=0&word=0&regex=0"))).size(), 3u);
    // An empty flag counts as off. Whole word keeps all three hits, since each "needle" stands
    // alone.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=&word=1"))).size(), 3u);
    // Case on and whole word on leave only notes.md's lower-case "needle".
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=1&word=1"))), (std::vector<std::string>{"proj/notes.md"}));
}

// The engine gives up on one file: the files rewritten before and after it
// are named in the reply, and that one is listed as failed with the reason.
TEST_F(SearchRoutes, ReplaceNamesWhatChangedWhenThePatternGivesUpOnAFile) {
    const std::string slow = std::string(40, 'a') + "!";
    // "aa" at the end of "b aa" satisfies "$", so it becomes "x"; the same goes for b.txt.
    tree.write("proj/r/a.txt", "b aa");
    tree.write("proj/r/slow.txt", slow);
    tree.write("proj/r/b.txt", "c aa");
    auto reply = fx.post("/api/search/replace",
                         "{\"query\":\"(?=a)(a+)+$\",\"replacement\":\"x\",\"regex\":true,"
                         "\"paths\":[\"proj/r/a.txt\",\"proj/r/slow.txt\",\"proj/r/b.txt\"]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(tree.read("proj/r/a.txt"), "b x");
    EXPECT_EQ(tree.read("proj/r/slow.txt"), slow);
    // The file after the one the engine gave up on is still rewritten: processing continues in
    // request order.
    EXPECT_EQ(tree.read("proj/r/b.txt"), "c x");
    const ksjson::Json body = parseJson(reply);
    EXPECT_EQ(body["changed"].dump(), "[\"proj/r/a.txt\",\"proj/r/b.txt\"]");
    EXPECT_EQ(body["files"].number, 2);
    EXPECT_EQ(body["replacements"].number, 2);
    EXPECT_EQ(body["failed"].dump(), "[\"proj/r/slow.txt\"]");
    ASSERT_EQ(body["reasons"].size(), 1u) << reply.body;
    EXPECT_EQ(body["reasons"][0].asString().rfind(ksmatch::kTooComplexPrefix, 0), 0u) << reply.body;

    // A pattern that does not compile is still refused before any file is read.
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"(\",\"replacement\":\"x\",\"regex\":true,\"paths\":[\"proj/r/a.txt\"]}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parseJson(reply)["error"].asString().rfind("invalid pattern: ", 0), 0u) << reply.body;
    // A compile error is refused up front, and a.txt keeps its earlier rewrite.
    EXPECT_EQ(tree.read("proj/r/a.txt"), "b x");
}
