// The search, replace, import and duplicate routes over real HTTP.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "app_fixture.h"
#include "eventually.h"
#include "fixture.h"
#include "json.h"
#include "match.h"
#include "reply.h"

using kstest::parseJson;
using kstest::urlEncode;

namespace {

// Keeps one path per result in reply order, duplicates included, so two hits in one file give two
// entries.
std::vector<std::string> resultPaths(const ksjson::Json& body) {
    std::vector<std::string> out;
    for (const auto& r : body["results"].asArray()) out.push_back(r["path"].asString());
    return out;
}

// A tree, and an App whose one root "proj" is its folder "proj".
class SearchRoutes : public ::testing::Test {
protected:
    // tree is declared before fx, so it is built first and prepare fills it before
    // settingsWithRoot takes the folder's path.
    SearchRoutes() : tree(), fx(kstest::settingsWithRoot("proj", prepare(tree))) {}

    // The files give a capitalised "Needle", CRLF lines in mixed case, a Backups folder, a
    // node_modules folder and an .svg file.
    static std::string prepare(kstest::TempDir& t) {
        t.write("proj/src/main.c", "int main(void) {\n\treturn Needle;\n}\n");
        t.write("proj/notes.md", "a needle here\r\nand NEEDLE there\r\n");
        t.write("proj/Backups/old.c", "needle\n");
        t.write("proj/node_modules/x.js", "needle\n");
        t.write("proj/logo.svg", "<svg>needle</svg>");
        return t.at("proj");
    }

    kstest::HttpReply search(const std::string& query) { return fx.get("/api/search/text?" + query); }

    // Must stay declared before fx; members are built in declaration order.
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
    // The default search ignores case and leaves out node_modules and Backups, giving two hits in
    // notes.md and one in main.c.
    EXPECT_EQ(resultPaths(body), (std::vector<std::string>{"proj/notes.md", "proj/notes.md", "proj/src/main.c"}));
    const auto& hit = body["results"][2];
    // Worked: the line is "\treturn Needle;"; line is 2, column 9 counts the tab (1-based), text
    // drops the tab, and matchColumn 8 is the 1-based place of "Needle" within "return Needle;".
    EXPECT_EQ(hit.dump(),
              "{\"column\":9,\"length\":6,\"line\":2,\"matchColumn\":8,\"path\":\"proj/src/main.c\","
              "\"text\":\"return Needle;\"}");
    // The trailing "\r" of the CRLF line is not in text.
    EXPECT_EQ(body["results"][1]["text"].asString(), "and NEEDLE there");

    // Flags count only as "1"; the extension filter is split and trimmed.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=true"))).size(), 3u);
    // With case on, only "a needle here" matches, so notes.md appears once and main.c's "Needle"
    // is left out.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=1"))),
              (std::vector<std::string>{"proj/notes.md"}));
    // " .C, ,SVG" yields the filters ".C" and "SVG" with the empty entry dropped; they pick up
    // main.c and logo.svg, so letter case and the leading dot make no difference.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&ext=" + urlEncode(" .C, ,SVG")))),
              (std::vector<std::string>{"proj/logo.svg", "proj/src/main.c"}));
    // "N..dle" with case on matches "Needle" in main.c but not "NEEDLE" in notes.md.
    EXPECT_EQ(resultPaths(parseJson(search("q=" + urlEncode("N..dle") + "&regex=1&case=1"))),
              (std::vector<std::string>{"proj/src/main.c"}));
}

TEST_F(SearchRoutes, TextSearchErrors) {
    // An empty query is reported in the body with status 200, unlike the replace route, which
    // answers 400.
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
    // Forty 'a's followed by '!' keep "$" from ever matching, so the nested "(a+)+" has a vast
    // number of ways to split the run to try.
    body = parseJson(search("q=" + urlEncode("(?=a)(a+)+$") + "&regex=1"));
    EXPECT_FALSE(body["ok"].boolean);
    EXPECT_EQ(body["error"].asString().rfind(ksmatch::kTooComplexPrefix, 0), 0u) << body.dump();
    EXPECT_EQ(body["results"].size(), 0u);

    // The token is required.
    auto anon = kstest::httpGet(fx.port(), "/api/search/text?q=needle");
    // httpGet sends no token header.
    EXPECT_EQ(anon.status, 401);
}

TEST_F(SearchRoutes, IndexListOnceTheIndexIsReady) {
    // No run yet: the walk skips Backups in any letter case.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=1"))), (std::vector<std::string>{"proj/notes.md"}));
    fx.app().startIndex();
    // The result of eventually is not used; the two assertions below check the same state after
    // the wait of up to 60 s.
    kstest::eventually(
        [&] { return !fx.app().index.scanning.load() && fx.app().index.stats().files != 0; }, 60000);
    ASSERT_FALSE(fx.app().index.scanning.load());
    ASSERT_GT(fx.app().index.stats().files, 0);
    // The index list drops only "/backups/" in lower case.
    EXPECT_EQ(resultPaths(parseJson(search("q=needle&case=1"))),
              (std::vector<std::string>{"proj/Backups/old.c", "proj/notes.md"}));
}

TEST_F(SearchRoutes, ReplaceAcrossFiles) {
    // The replace route reports bad input with status 400.
    auto reply = fx.post("/api/search/replace", "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"nothing to search for\"}");
    reply = fx.post("/api/search/replace", "not json");
    EXPECT_EQ(reply.status, 400);
    reply = fx.post("/api/search/replace", "{\"query\":\"(\",\"regex\":true}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parseJson(reply)["error"].asString().rfind("invalid pattern: ", 0), 0u);
    // Without paths no file is touched, so files and replacements are both 0.
    reply = fx.post("/api/search/replace", "{\"query\":\"a\"}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"failed\":[],\"files\":0,\"ok\":true,\"replacements\":0}");

    tree.write("proj/kv/a.conf", "key=value\n");
    tree.write("proj/kv/b.conf", "KEY=other\n");
    tree.write("proj/kv/latin1.conf", std::string("caf\xE9 key=value\n"));
    // case is the string "true", so matching ignores case and "KEY=other" matches too; "$2=$1"
    // swaps the two groups, turning "key=value" into "value=key".
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"(\\\\w+)=(\\\\w+)\",\"replacement\":\"$2=$1\",\"regex\":true,\"case\":\"true\","
                    "\"paths\":[\"proj/kv/a.conf\",\"proj/kv/latin1.conf\",\"proj/kv/none\",7,\"proj/kv/b.conf\"]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // latin1.conf and the missing file are listed as failed, and the number 7 is listed as an
    // empty string; the two .conf files give files 2 and replacements 2.
    EXPECT_EQ(reply.body,
              "{\"failed\":[\"proj/kv/latin1.conf\",\"proj/kv/none\",\"\"],\"files\":2,\"ok\":true,"
              "\"replacements\":2}");
    EXPECT_EQ(tree.read("proj/kv/a.conf"), "value=key\n");
    EXPECT_EQ(tree.read("proj/kv/b.conf"), "other=KEY\n");
    // The file with the byte 0xE9 is left exactly as it was.
    EXPECT_EQ(tree.read("proj/kv/latin1.conf"), std::string("caf\xE9 key=value\n"));

    // A literal replacement keeps '$' as written; case "true" (a string) is off.
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"VALUE\",\"replacement\":\"$&\",\"case\":\"true\",\"paths\":[\"proj/kv/a.conf\"]}");
    // "VALUE" matches "value" with case off, and the replacement is written as the literal "$&".
    EXPECT_EQ(reply.body, "{\"failed\":[],\"files\":1,\"ok\":true,\"replacements\":1}");
    EXPECT_EQ(tree.read("proj/kv/a.conf"), "$&=key\n");

    // A pattern that runs into the engine's limits: an error reply, the file whole.
    tree.write("proj/kv/evil.txt", std::string(40, 'a') + "!");
    reply = fx.post("/api/search/replace",
                    "{\"query\":\"(?=a)(a+)+$\",\"replacement\":\"x\",\"regex\":true,\"paths\":[\"proj/kv/evil.txt\"]}");
    // The engine error comes back as 400, and the file keeps its 40 'a's and '!'.
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parseJson(reply)["error"].asString().rfind(ksmatch::kTooComplexPrefix, 0), 0u) << reply.body;
    EXPECT_EQ(tree.read("proj/kv/evil.txt"), std::string(40, 'a') + "!");
}

TEST_F(SearchRoutes, ImportAndDuplicate) {
    kstest::TempDir outside;
    std::string a = outside.write("a.txt", "A");
    // The non-string sources 5 and null are passed over; the same import run twice makes the
    // second copy "a - Copy.txt", with the suffix before the extension.
    std::string body = "{\"sources\":[\"" + a + "\",5,null],\"dest\":\"proj/src\"}";
    for (int i = 0; i < 2; ++i) {
        auto reply = fx.post("/api/file/import", body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{\"ok\":true}");
    }
    EXPECT_EQ(tree.read("proj/src/a.txt"), "A");
    EXPECT_EQ(tree.read("proj/src/a - Copy.txt"), "A");

    // Duplicating a folder makes "proj/src - Copy" with the same contents.
    auto reply = fx.post("/api/file/duplicate", "{\"path\":\"proj/src\"}");
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    EXPECT_EQ(tree.read("proj/src - Copy/main.c"), tree.read("proj/src/main.c"));

    struct Case {
        const char* route;
        std::string body;
        std::string error;
    };
    // proj/out links to the outside folder, so importing that folder into proj/out is refused as a
    // copy into itself; the check follows the link.
    ASSERT_EQ(::symlink(outside.path().c_str(), tree.at("proj/out").c_str()), 0);
    // A root cannot be duplicated, "proj/.." and a missing path count as outside the workspace, a
    // file cannot be a destination, a source that does not exist leaves nothing to copy, and a
    // folder cannot be imported into itself.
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
    // None of the refused requests left a copy behind: the outside folder holds only a.txt and the
    // tree only proj.
    EXPECT_EQ(kstest::shOut("ls -A '" + outside.path() + "'"), "a.txt\n");
    EXPECT_EQ(kstest::shOut("ls -A '" + tree.path() + "'"), "proj\n");
}
