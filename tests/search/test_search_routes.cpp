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


std::vector<std::string> resultPaths(const ksjson::Json& body) {
    std::vector<std::string> out;
    for (const auto& r : body["results"].asArray()) out.push_back(r["path"].asString());
    return out;
}

// A tree, and an App whose one root "proj" is its folder "proj".
class SearchRoutes : public ::testing::Test {
protected:
    SearchRoutes() : tree(), fx(kstest::settingsWithRoot("proj", prepare(tree))) {}

    static std::string prepare(kstest::TempDir& t) {
        t.write("proj/src/main.c", "int main(void) {\n\treturn Needle;\n}\n");
        t.write("proj/notes.md", "a needle here\r\nand NEEDLE there\r\n");
        t.write("proj/Backups/old.c", "needle\n");
        t.write("proj/node_modules/x.js", "needle\n");
        t.write("proj/logo.svg", "<svg>needle</svg>");
        return t.at("proj");
    }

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
    EXPECT_EQ(resultPaths(body), (std::vector<std::string>{"proj/notes.md", "proj/notes.md", "proj/src/main.c"}));
    const auto& hit = body["results"][2];
    EXPECT_EQ(hit.dump(),
              "{\"column\":9,\"length\":6,\"line\":2,\"matchColumn\":8,\"path\":\"proj/src/main.c\","
              "\"text\":\"return Needle;\"}");
    EXPECT_EQ(body["results"][1]["text"].asString(), "and NEEDLE there");

    // Flags count only as "1"; the extension filter is split and trimmed.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=true"))).size(), 3u);
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=1"))),
              (std::vector<std::string>{"proj/notes.md"}));
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&ext=" + urlEncode(" .C, ,SVG")))),
              (std::vector<std::string>{"proj/logo.svg", "proj/src/main.c"}));
    EXPECT_EQ(resultPaths(parseJson(search("q=" + urlEncode("N..dle") + "&regex=1&case=1"))),
              (std::vector<std::string>{"proj/src/main.c"}));
}

TEST_F(SearchRoutes, TextSearchErrors) {
    auto reply = search("q=");
    EXPECT_EQ(reply.status, 200);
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
        [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; }, 60000);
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
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "folder walk" : "index list");
        if (pass == 1) {
            fx.app().startIndex();
            ASSERT_TRUE(kstest::eventually(
                [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; }, 60000));
        }
        auto body = parseJson(search(q));
        EXPECT_TRUE(body["ok"].boolean) << body.dump();
        EXPECT_EQ(body["error"].asString(), "");
        EXPECT_EQ(resultPaths(body), (std::vector<std::string>{"proj/b_hit.txt"}));

        // No hit and no file given up on: an empty success.
        body = parseJson(search("q=" + urlEncode("(a+)+\\1c") + "&regex=1"));
        EXPECT_TRUE(body["ok"].boolean) << body.dump();
        EXPECT_EQ(body["results"].size(), 0u);
        // Without any hit, the reply says why nothing came back.
        tree.write("proj/c_long.txt", std::string(30000, 'a') + "\nc\n");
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
        [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; }, 60000));
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh"))), (std::vector<std::string>{}));
    // A file written through the file route is found by the next search.
    ASSERT_EQ(fx.post("/api/file/write", "{\"path\":\"proj/src/new.c\",\"contents\":\"fresh\\n\"}").status, 200);
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh"))), (std::vector<std::string>{"proj/src/new.c"}));
    // A file that left the index is no longer read.
    fx.app().index.removeFile(tree.at("proj/src/new.c"));
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh"))), (std::vector<std::string>{}));
    // The extension filter still applies per request.
    fx.app().index.reindexFile(tree.at("proj/src/new.c"));
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh&ext=md"))), (std::vector<std::string>{}));
    EXPECT_EQ(resultPaths(parseJson(search("q=fresh&ext=c"))), (std::vector<std::string>{"proj/src/new.c"}));
}

TEST_F(SearchRoutes, ConcurrentClientsGetTheirOwnResults) {
    // Forty files; word<k> is in every fourth of them.
    for (int i = 0; i < 40; ++i)
        tree.write("proj/many/f" + std::to_string(100 + i) + ".txt", "word" + std::to_string(i % 4) + "\n");
    fx.app().startIndex();
    ASSERT_TRUE(kstest::eventually(
        [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; }, 60000));
    ASSERT_TRUE(parseJson(search("q=word0"))["ok"].boolean);
    // The pool may still start threads up to its limit, and no more.
    const std::size_t limit = ksws::searchWorkerCount(1000, std::thread::hardware_concurrency()) - 1;
    const int most = kstest::threadCount() + static_cast<int>(limit - ksws::searchPoolThreads());
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            std::vector<std::string> expected;
            for (int i = c; i < 40; i += 4) expected.push_back("proj/many/f" + std::to_string(100 + i) + ".txt");
            for (int r = 0; r < 8; ++r) {
                auto body = parseJson(search("q=word" + std::to_string(c)));
                if (!body["ok"].boolean || resultPaths(body) != expected) ++wrong;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Once the connections' own threads have ended, only pool threads can
    // have come, up to the pool's limit.
    EXPECT_TRUE(kstest::eventually([&] { return kstest::threadCount() <= most; }, 10000)) << kstest::threadCount();
    EXPECT_LE(ksws::searchPoolThreads(), limit);
}

TEST_F(SearchRoutes, ReplaceAcrossFiles) {
    auto reply = fx.post("/api/search/replace", "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"nothing to search for\"}");
    reply = fx.post("/api/search/replace", "not json");
    EXPECT_EQ(reply.status, 400);
    reply = fx.post("/api/search/replace", "{\"query\":\"(\",\"regex\":true}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parseJson(reply)["error"].asString().rfind("invalid pattern: ", 0), 0u);
    reply = fx.post("/api/search/replace", "{\"query\":\"a\",\"replacement\":\"\"}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"failed\":[],\"files\":0,\"ok\":true,\"replacements\":0}");

    tree.write("proj/kv/a.conf", "key=value\n");
    tree.write("proj/kv/b.conf", "KEY=other\n");
    tree.write("proj/kv/latin1.conf", std::string("caf\xE9 key=value\n"));
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"(\\\\w+)=(\\\\w+)\",\"replacement\":\"$2=$1\",\"regex\":true,\"case\":\"true\","
                    "\"paths\":[\"proj/kv/a.conf\",\"proj/kv/latin1.conf\",\"proj/kv/none\",7,\"proj/kv/b.conf\"]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body,
              "{\"failed\":[\"proj/kv/latin1.conf\",\"proj/kv/none\",\"\"],\"files\":2,\"ok\":true,"
              "\"replacements\":2}");
    EXPECT_EQ(tree.read("proj/kv/a.conf"), "value=key\n");
    EXPECT_EQ(tree.read("proj/kv/b.conf"), "other=KEY\n");
    EXPECT_EQ(tree.read("proj/kv/latin1.conf"), std::string("caf\xE9 key=value\n"));

    // A literal replacement keeps '$' as written; case "true" (a string) is off.
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"VALUE\",\"replacement\":\"$&\",\"case\":\"true\",\"paths\":[\"proj/kv/a.conf\"]}");
    EXPECT_EQ(reply.body, "{\"failed\":[],\"files\":1,\"ok\":true,\"replacements\":1}");
    EXPECT_EQ(tree.read("proj/kv/a.conf"), "$&=key\n");

    // A pattern that runs into the engine's limits: an error reply, the file whole.
    tree.write("proj/kv/evil.txt", std::string(40, 'a') + "!");
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"(?=a)(a+)+$\",\"replacement\":\"x\",\"regex\":true,\"paths\":[\"proj/kv/evil.txt\"]}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parseJson(reply)["error"].asString().rfind(ksmatch::kTooComplexPrefix, 0), 0u) << reply.body;
    EXPECT_EQ(tree.read("proj/kv/evil.txt"), std::string(40, 'a') + "!");
}

// A request that lost its replacement text must not delete every hit: only
// a string replaces, and "" deletes on purpose.
TEST_F(SearchRoutes, ReplaceRefusesARequestWithoutItsText) {
    tree.write("proj/kv/c.conf", "key=value\n");
    for (const char* member : {"", ",\"replacement\":null", ",\"replacement\":5", ",\"replacement\":[\"x\"]",
                               ",\"replacement\":{}", ",\"replacement\":true"}) {
        SCOPED_TRACE(member);
        auto reply = fx.post("/api/search/replace",
                             std::string("{\"query\":\"value\",\"paths\":[\"proj/kv/c.conf\"]") + member + "}");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"replacement must be a string\"}");
        EXPECT_EQ(tree.read("proj/kv/c.conf"), "key=value\n");
    }
    auto reply = fx.post("/api/search/replace",
                         "{\"query\":\"value\",\"replacement\":\"\",\"paths\":[\"proj/kv/c.conf\"]}");
    EXPECT_EQ(reply.body, "{\"failed\":[],\"files\":1,\"ok\":true,\"replacements\":1}");
    EXPECT_EQ(tree.read("proj/kv/c.conf"), "key=\n");
}

TEST_F(SearchRoutes, ImportAndDuplicate) {
    kstest::TempDir outside;
    std::string a = outside.write("a.txt", "A");
    std::string body = "{\"sources\":[\"" + a + "\",5,null],\"dest\":\"proj/src\"}";
    for (int i = 0; i < 2; ++i) {
        auto reply = fx.post("/api/file/import", body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{\"ok\":true}");
    }
    EXPECT_EQ(tree.read("proj/src/a.txt"), "A");
    EXPECT_EQ(tree.read("proj/src/a - Copy.txt"), "A");

    auto reply = fx.post("/api/file/duplicate", "{\"path\":\"proj/src\"}");
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    EXPECT_EQ(tree.read("proj/src - Copy/main.c"), tree.read("proj/src/main.c"));

    struct Case {
        const char* route;
        std::string body;
        std::string error;
    };
    ASSERT_EQ(::symlink(outside.path().c_str(), tree.at("proj/out").c_str()), 0);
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
    EXPECT_EQ(kstest::shOut("ls -A '" + outside.path() + "'"), "a.txt\n");
    EXPECT_EQ(kstest::shOut("ls -A '" + tree.path() + "'"), "proj\n");
}
