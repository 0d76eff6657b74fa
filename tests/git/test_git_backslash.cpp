// A file whose name holds a backslash, beside the file its name would spell
// with a slash, over real HTTP against a real repository: the status lists
// it under its own name, and every route given that name reaches that file.
#include "app_fixture.h"
#include "git.h"
#include "git_repo.h"
#include "json.h"
#include "util.h"

#include <gtest/gtest.h>

#include <git_app.h>
#include <reply.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using ksjson::Json;
using kstest::GitApp;
using kstest::pathsBody;
using kstest::splitNul;
using kstest::object;
using kstest::urlEncode;

const std::string kOdd = "a\\b.txt";
const std::string kPlain = "a/b.txt";

struct LookAlikeRepo {
    GitApp g;
    std::string commit;
    LookAlikeRepo() {
        g.repo.write(kOdd, "c-odd\n");
        g.repo.write(kPlain, "c-plain\n");
        g.repo.git("add -A && git commit -qm files");
        commit = g.head();
    }
    void allModified() {
        g.repo.git("reset -q && git checkout -q -- .");
        g.repo.write(kOdd, "w-odd\n");
        g.repo.write(kPlain, "w-plain\n");
    }
    std::vector<std::string> unstaged() { return splitNul(g.repo.git("diff --name-only -z")); }
    std::vector<std::string> staged() { return splitNul(g.repo.git("diff --cached --name-only -z")); }
};

}  // namespace

TEST(GitBackslashNames, EveryRouteReachesTheFileOfThatName) {
    LookAlikeRepo r;
    const std::vector<std::string> both{kPlain, kOdd};
    const std::vector<std::string> plainOnly{kPlain};
    const std::vector<std::string> oddOnly{kOdd};

    r.allModified();
    std::vector<std::string> listed;
    const Json status = r.g.get("/api/git/status?repo=proj");
    for (const Json& f : status["repos"][0]["files"].asArray())
        listed.push_back(f["path"].asString());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, both);

    Json diff = r.g.get("/api/git/diff?repo=proj&path=" + urlEncode(kOdd));
    EXPECT_EQ(diff["original"].asString(), "c-odd\n");
    EXPECT_EQ(diff["modified"].asString(), "w-odd\n");
    Json atCommit = r.g.get("/api/git/commit-diff?repo=proj&hash=" + r.commit + "&path=" + urlEncode(kOdd));
    EXPECT_EQ(atCommit["modified"].asString(), "c-odd\n");

    EXPECT_EQ(r.g.act("stage", pathsBody(kOdd).dump()).status, 200);
    EXPECT_EQ(r.staged(), oddOnly);
    EXPECT_EQ(r.unstaged(), plainOnly);

    r.allModified();
    r.g.repo.git("add -A");
    EXPECT_EQ(r.g.act("unstage", pathsBody(kOdd).dump()).status, 200);
    EXPECT_EQ(r.unstaged(), oddOnly);
    EXPECT_EQ(r.staged(), plainOnly);

    r.allModified();
    EXPECT_EQ(r.g.act("discard", pathsBody(kOdd).dump()).status, 200);
    EXPECT_EQ(kstest::readFile(r.g.repo.root() + "/" + kOdd), "c-odd\n");
    EXPECT_EQ(kstest::readFile(r.g.repo.root() + "/" + kPlain), "w-plain\n");
}

// A repository whose folder is named with a backslash is found as that
// folder, not as the look-alike that the name spells with a slash; a folder
// that names nothing with its backslashes is still read with slashes.
TEST(GitBackslashNames, ARepositoryFolderNamedWithABackslash) {
    kstest::TempDir dir;
    const std::string odd = dir.mkdir("my\\proj");
    dir.mkdir("my\\proj/.git");
    dir.mkdir("my/proj/.git");
    dir.mkdir("my/proj/src");
    EXPECT_EQ(ksgit::discoverRoot(odd), odd);
    EXPECT_EQ(ksgit::discoverRoot(odd + "/"), odd);
    EXPECT_EQ(ksgit::discoverRoot(dir.path() + "/my\\proj\\src"), dir.at("my/proj"));
}
