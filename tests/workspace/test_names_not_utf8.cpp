// Names on disk that are not UTF-8 reach the interface with U+FFFD in place
// of their bad bytes. That text names another file (or none): every route
// that takes it refuses it with the reason instead of reading, creating,
// changing or discarding some other item, while the raw name in a query
// still reaches the file itself. Real files, a real repository, real HTTP.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "git_app.h"
#include "json.h"
#include "reply.h"

namespace {

using ksjson::Json;
using kstest::errorBody;
using kstest::GitApp;
using kstest::HttpReply;
using kstest::parseJson;
using kstest::urlEncode;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD as a listing shows it

std::string refusal(const std::string& shown) {
    return "the name of " + shown + " is not valid UTF-8; rename it outside the editor";
}

std::string badBytes(const std::string& shown) {
    return "the request names " + shown + " with bytes that are not valid UTF-8";
}

// Every file below folder (".git" left out) with its content, and what git
// holds staged and changed: whatever a route did to the repository shows.
std::vector<std::string> snapshot(const GitApp& g, const std::string& folder = "") {
    std::vector<std::string> out;
    const std::string at = folder.empty() ? g.repo.root() : g.repo.root() + "/" + folder;
    DIR* dir = ::opendir(at.c_str());
    if (!dir) return out;
    while (struct dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == ".." || name == ".git") continue;
        const std::string rel = folder.empty() ? name : folder + "/" + name;
        if (d->d_type == DT_DIR) {
            out.push_back(rel + "/");
            for (std::string& inner : snapshot(g, rel)) out.push_back(std::move(inner));
        } else {
            out.push_back(rel + "=" + kstest::readFile(g.repo.root() + "/" + rel));
        }
    }
    ::closedir(dir);
    if (folder.empty()) {
        out.push_back("status:" + g.repo.git("status --porcelain -z --untracked-files=all"));
        out.push_back("index:" + g.repo.git("ls-files -s -z"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A repository holding caf\xe9.txt (committed "one", now "two") and a
// folder d\xe9 with x.txt: Latin-1 names, as an old archive leaves them.
struct LatinRepo {
    GitApp g;
    LatinRepo() {
        g.repo.write("caf\xe9.txt", "one\n");
        g.repo.write("d\xe9/x.txt", "inner\n");
        g.repo.git("add -A && git commit -qm latin");
        g.repo.write("caf\xe9.txt", "two\n");
    }
    HttpReply get(const std::string& route, const std::string& query) { return g.fx.get(route + "?" + query); }
};

struct Case {
    const char* what;
    const char* route;
    bool post;
    std::string input;  // the body of a POST, the query of a GET
    int status;
    std::string reply;  // the whole body
};

void runCases(LatinRepo& t, const std::vector<Case>& cases) {
    const std::vector<std::string> before = snapshot(t.g);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply r = c.post ? t.g.fx.post(c.route, c.input) : t.get(c.route, c.input);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(snapshot(t.g), before) << "the repository changed";
    }
}

}  // namespace

// The tree shows the names with U+FFFD; the paths it lists are refused with
// the reason by every route that reads, lists, changes or discards.
TEST(NamesNotUtf8, AListedPathIsRefusedByEveryRouteAndNothingChanges) {
    LatinRepo t;
    const Json listing = parseJson(t.get("/api/tree", "path=proj"));
    std::vector<std::string> listed;
    for (const Json& e : listing["entries"].asArray()) listed.push_back(e["path"].asString());
    ASSERT_EQ(listed, (std::vector<std::string>{"proj/d" + R, "proj/caf" + R + ".txt", "proj/README"}))
        << listing.dump();

    const std::string file = "proj/caf" + R + ".txt", folder = "proj/d" + R;
    const std::string gitFile = "caf" + R + ".txt";
    auto body = [](std::initializer_list<std::pair<const char*, Json>> members) {
        return kstest::object(members).dump();
    };
    auto paths = [](const std::string& p) {
        Json list = Json::array();
        list.push(p);
        return kstest::object({{"repo", "proj"}, {"paths", list}}).dump();
    };
    const std::string noFile = errorBody(refusal(file)), noFolder = errorBody(refusal(folder));
    runCases(t, {
        {"list the folder", "/api/tree", false, "path=" + urlEncode(folder), 400, noFolder},
        {"read", "/api/file/read", false, "path=" + urlEncode(file), 400, noFile},
        {"info", "/api/file/info", false, "path=" + urlEncode(file), 400, noFile},
        {"raw, inside the folder", "/api/file/raw", false, "path=" + urlEncode(folder + "/x.txt"), 400, noFolder},
        {"write", "/api/file/write", true, body({{"path", file}, {"contents", "x"}}), 400, noFile},
        {"create", "/api/file/create", true, body({{"path", file}, {"contents", "x"}}), 400, noFile},
        {"create inside the folder", "/api/file/create", true, body({{"path", folder + "/new.txt"}}), 400,
         noFolder},
        {"create the folder", "/api/file/create", true, body({{"path", folder}, {"directory", true}}), 400,
         noFolder},
        {"rename from", "/api/file/rename", true, body({{"from", file}, {"to", "proj/renamed.txt"}}), 400, noFile},
        {"rename onto", "/api/file/rename", true, body({{"from", "proj/README"}, {"to", file}}), 400, noFile},
        {"delete", "/api/file/delete", true, body({{"path", file}}), 400, noFile},
        {"duplicate", "/api/file/duplicate", true, body({{"path", file}}), 400, noFile},
        {"import into the folder", "/api/file/import", true,
         body({{"sources", Json::array()}, {"dest", folder}}), 400, noFolder},
        {"replace", "/api/search/replace", true,
         "{\"query\":\"two\",\"replacement\":\"x\",\"paths\":[" + Json(file).dump() + "]}", 200,
         "{\"changed\":[],\"failed\":[" + Json(file).dump() + "],\"files\":0,\"ok\":true,\"reasons\":[" +
             Json(refusal(file)).dump() + "],\"replacements\":0}"},
        {"git diff", "/api/git/diff", false, "repo=proj&path=" + urlEncode(gitFile), 400,
         errorBody(refusal(gitFile))},
        {"git stage", "/api/git/stage", true, paths(gitFile), 400, errorBody(refusal(gitFile))},
        {"git unstage", "/api/git/unstage", true, paths(gitFile), 400, errorBody(refusal(gitFile))},
        {"git discard", "/api/git/discard", true, paths(gitFile), 400, errorBody(refusal(gitFile))},
        {"git discard inside the folder", "/api/git/discard", true, paths("d" + R + "/x.txt"), 400,
         errorBody(refusal("d" + R))},
        // The raw name in a body: JSON text is UTF-8, so its bytes arrive as
        // U+FFFD and could name another file.
        {"write, raw name", "/api/file/write", true, "{\"path\":\"proj/caf\xe9.txt\",\"contents\":\"x\"}", 400,
         errorBody(badBytes(file))},
        {"git stage, raw name", "/api/git/stage", true, "{\"repo\":\"proj\",\"paths\":[\"caf\xe9.txt\"]}", 400,
         errorBody(badBytes(gitFile))},
        {"git discard, raw name", "/api/git/discard", true, "{\"repo\":\"proj\",\"paths\":[\"caf\xe9.txt\"]}", 400,
         errorBody(badBytes(gitFile))},
    });
}

// A query carries bytes as they are: the raw name reaches that very file.
TEST(NamesNotUtf8, TheRawNameInAQueryReachesTheFileItself) {
    LatinRepo t;
    HttpReply r = t.get("/api/file/read", "path=proj/caf%E9.txt");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["contents"].asString(), "two\n");
    r = t.get("/api/tree", "path=proj/d%E9");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["entries"].size(), 1u);
    r = t.get("/api/git/diff", "repo=proj&path=caf%E9.txt");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["original"].asString(), "one\n");
    EXPECT_EQ(parseJson(r)["modified"].asString(), "two\n");
}

// Beside a file that really is named with U+FFFD (an earlier save through
// the listed path left one), the listed text is ambiguous: it is refused,
// and the file of that name is not taken for the other one. A raw name in a
// body never lands on it either.
TEST(NamesNotUtf8, AFileReallyNamedWithTheReplacementIsNotTakenForTheOther) {
    LatinRepo t;
    t.g.repo.write("caf" + R + ".txt", "twin\n");
    t.g.repo.write("new" + R + ".txt", "mine\n");
    const std::string file = "proj/caf" + R + ".txt";
    runCases(t, {
        {"read", "/api/file/read", false, "path=" + urlEncode(file), 400, errorBody(refusal(file))},
        {"write", "/api/file/write", true,
         kstest::object({{"path", file}, {"contents", "x"}}).dump(), 400, errorBody(refusal(file))},
        {"replace", "/api/search/replace", true,
         "{\"query\":\"twin\",\"replacement\":\"x\",\"paths\":[" + Json(file).dump() + "]}", 200,
         "{\"changed\":[],\"failed\":[" + Json(file).dump() + "],\"files\":0,\"ok\":true,\"reasons\":[" +
             Json(refusal(file)).dump() + "],\"replacements\":0}"},
        {"git stage", "/api/git/stage", true, "{\"repo\":\"proj\",\"paths\":[\"caf" + R + ".txt\"]}", 400,
         errorBody(refusal("caf" + R + ".txt"))},
        {"write a raw name only the other has", "/api/file/write", true,
         "{\"path\":\"proj/new\xe9.txt\",\"contents\":\"x\"}", 400, errorBody(badBytes("proj/new" + R + ".txt"))},
        {"stage a raw name only the other has", "/api/git/stage", true,
         "{\"repo\":\"proj\",\"paths\":[\"new\xe9.txt\"]}", 400, errorBody(badBytes("new" + R + ".txt"))},
    });
}

// Import takes paths of the local file system: a source that stands for a
// name that is not UTF-8 is refused like any workspace path, never taken
// for the file really named with U+FFFD beside it.
TEST(NamesNotUtf8, ImportRefusesASourceThatStandsForANameThatIsNotUtf8) {
    LatinRepo t;
    t.g.repo.write("caf" + R + ".txt", "twin\n");
    t.g.repo.write("in/keep.txt", "keep\n");
    const std::string top = t.g.repo.root();
    auto import = [](const std::string& source) {
        Json sources = Json::array();
        sources.push(source);
        return kstest::object({{"sources", sources}, {"dest", "proj/in"}}).dump();
    };
    runCases(t, {
        {"the listed name beside its twin", "/api/file/import", true, import(top + "/caf" + R + ".txt"), 400,
         errorBody(refusal(top + "/caf" + R + ".txt"))},
        {"a file inside the listed folder", "/api/file/import", true, import(top + "/d" + R + "/x.txt"), 400,
         errorBody(refusal(top + "/d" + R))},
        {"the raw name", "/api/file/import", true,
         "{\"sources\":[\"" + top + "/caf\xe9.txt\"],\"dest\":\"proj/in\"}", 400,
         errorBody(badBytes(top + "/caf" + R + ".txt"))},
    });
}

// A name that holds U+FFFD and stands for nothing else is an ordinary name.
TEST(NamesNotUtf8, ANameThatReallyHoldsTheReplacementIsAnOrdinaryName) {
    GitApp g;
    const std::string name = "note" + R + ".txt";
    const std::string body = kstest::object({{"path", "proj/" + name}, {"contents", "hello\n"}}).dump();
    ASSERT_EQ(g.fx.post("/api/file/write", body).status, 200);
    EXPECT_EQ(kstest::readFile(g.repo.root() + "/" + name), "hello\n");
    HttpReply r = g.fx.get("/api/file/read?path=" + urlEncode("proj/" + name));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJson(r)["contents"].asString(), "hello\n");
    r = g.act("stage", kstest::pathsBody(name).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(g.repo.git("diff --cached --name-only -z"), name + '\0');
}
