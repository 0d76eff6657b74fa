// Listings of git that grow with the repository (the working-tree status,
// the branches and tags of the graph) show a bounded number of entries and
// say how many they left out, and git's line counts are asked only for the
// entries shown. Real repositories and real HTTP; the readers of git's
// output are also fed in pieces of every size.
#include "app_fixture.h"
#include "git.h"
#include "git_repo.h"
#include "json.h"
#include "util.h"

#include <gtest/gtest.h>

#include <git_app.h>
#include <http_client.h>
#include <reply.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using ksjson::Json;
using kstest::GitApp;
using kstest::HttpReply;
using kstest::parseJson;

Json getJson(GitApp& g, const std::string& target) {
    kstest::HttpClient client(g.fx.port());
    HttpReply r = client.request("GET", target, "", {{"x-kestrova-token", g.fx.token()}}, kstest::kReplyMs);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    return parseJson(r);
}

// NUL-separated records, each with its NUL.
std::string z(const std::vector<std::string>& records) {
    std::string out;
    for (const std::string& r : records) out += r + '\0';
    return out;
}

// The NUL-separated records of a text, the last one without its NUL.
std::vector<std::string> records(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nul = text.find('\0', start);
        if (nul == std::string::npos) nul = text.size();
        out.push_back(text.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

// The paths git's own short status lists, in path order.
std::vector<std::string> gitStatusPaths(const kstest::GitRepo& repo) {
    std::vector<std::string> paths;
    const std::vector<std::string> recs = records(repo.git("status --porcelain -z --untracked-files=all"));
    for (size_t i = 0; i < recs.size(); ++i) {
        paths.push_back(recs[i].substr(3));
        if (recs[i][0] == 'R' || recs[i][0] == 'C') ++i;  // the old path follows
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> pathsOf(const Json& status) {
    std::vector<std::string> out;
    for (const Json& f : status["files"].asArray()) out.push_back(f["path"].asString());
    return out;
}

const Json* fileIn(const Json& status, const std::string& path) {
    for (const Json& f : status["files"].asArray())
        if (f["path"].asString() == path) return &f;
    return nullptr;
}

std::vector<std::string> splitAt(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size())
        out.push_back(text.substr(start, at - start));
    out.push_back(text.substr(start));
    return out;
}

// count untracked files of one line, u/f00000.txt and on.
void writeUntracked(const kstest::GitRepo& repo, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "u/f%05zu.txt", i);
        repo.write(name, "line\n");
    }
}

}  // namespace

// ---------------------------------------------------------------- the status

TEST(GitListingBounds, AStatusListsTheFirstPathsCountsTheRestAndCountsLinesOfTheListedOnly) {
    GitApp g;
    const kstest::GitRepo& repo = g.repo;
    repo.write("m-old.txt", "one\ntwo\nthree\n");
    repo.write("zz.slow", "slow\n");
    repo.git("add m-old.txt zz.slow && git commit -qm files");
    // Changes inside the list: a change in the tree, a new staged file and
    // a staged rename with one line changed.
    repo.write("README", "hello\nmore\n");
    repo.write("a-staged.txt", "x\ny\n");
    repo.git("add a-staged.txt && git mv m-old.txt m-new.txt");
    repo.write("m-new.txt", "one\nTWO\nthree\n");
    repo.git("add m-new.txt");
    // Untracked files past the cap, then a change that sorts after them all
    // and whose line count would take git minutes (its clean filter): it
    // is not listed, so git is never asked to count it.
    const size_t untracked = ksgit::kStatusMaxFiles + 50;
    writeUntracked(repo, untracked);
    repo.write("zz.slow", "slow\nand longer\n");
    repo.write(".git/info/attributes", "*.slow filter=slow\n");
    repo.git("config filter.slow.clean 'sleep 300; cat'");

    const std::vector<std::string> all = gitStatusPaths(repo);
    ASSERT_EQ(all.size(), untracked + 4);
    ASSERT_EQ(all.back(), "zz.slow");

    const Json reply = getJson(g, "/api/git/status?stats=1");
    ASSERT_EQ(reply["repos"].size(), 1u);
    const Json& st = reply["repos"][0];
    EXPECT_TRUE(st["isRepo"].boolean);
    const std::vector<std::string> listed = pathsOf(st);
    ASSERT_EQ(listed.size(), ksgit::kStatusMaxFiles);
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), all.begin()));
    EXPECT_EQ(st["filesOmitted"].number, double(all.size() - ksgit::kStatusMaxFiles));

    struct Count {
        const char* path;
        const char* added;
        const char* removed;
        int lines, gone;
    };
    const std::vector<Count> counts = {
        {"README", "workAdded", "workRemoved", 1, 0},
        {"a-staged.txt", "stagedAdded", "stagedRemoved", 2, 0},
        // Counted as the rename it is, not as a new file.
        {"m-new.txt", "stagedAdded", "stagedRemoved", 1, 1},
        {"u/f00000.txt", "workAdded", "workRemoved", 1, 0},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(c.path);
        const Json* f = fileIn(st, c.path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ((*f)[c.added].number, c.lines);
        EXPECT_EQ((*f)[c.removed].number, c.gone);
    }
}

TEST(GitListingBounds, AStatusWithinTheCapIsListedWholeWithoutACount) {
    GitApp g;
    g.repo.write("README", "hello\nmore\n");
    g.repo.write("new.txt", "x\n");
    const Json reply = getJson(g, "/api/git/status?stats=1");
    const Json& st = reply["repos"][0];
    EXPECT_EQ(pathsOf(st), (std::vector<std::string>{"README", "new.txt"}));
    EXPECT_FALSE(st.has("filesOmitted")) << st.dump();
    EXPECT_EQ((*fileIn(st, "README"))["workAdded"].number, 1);
}

TEST(StatusParse, KeepsTheFirstPathsWhateverOrderGitListsThemIn) {
    // Many times the cap, shuffled: what is kept is still the first paths,
    // and every other one is counted once.
    const size_t total = 2 * ksgit::kStatusMaxFiles + ksgit::kStatusMaxFiles / 2 + 7;
    std::vector<std::string> paths;
    for (size_t i = 0; i < total; ++i) paths.push_back("p" + std::to_string(i));
    std::vector<std::string> recs;
    for (const std::string& p : paths) recs.push_back("? " + p);
    // A rename, its old path a record of its own.
    recs.push_back("2 R. N... 100644 100644 100644 h h R100 p00");
    recs.push_back("old name");
    std::mt19937 shuffle(7);
    std::shuffle(recs.begin(), recs.end() - 2, shuffle);
    paths.push_back("p00");
    std::sort(paths.begin(), paths.end());

    ksgit::Status st;
    ksgit::parseStatus(z({"# branch.head main"}) + z(recs), st);
    EXPECT_EQ(st.branch, "main");
    std::vector<std::string> kept;
    for (const ksgit::FileChange& f : st.files) kept.push_back(f.path);
    ASSERT_EQ(kept.size(), ksgit::kStatusMaxFiles);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), paths.begin()));
    EXPECT_EQ(st.filesOmitted, int64_t(paths.size() - ksgit::kStatusMaxFiles));
    // The rename's old path was not read as an entry of its own.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "old name"), 0);
}

// A merge stopped on a conflict in a path that sorts after more untracked
// files than the list holds: the conflict is listed all the same, on top of
// the cap, and the reply counts the conflicts.
TEST(GitListingBounds, AConflictIsListedHoweverManyPathsSortBeforeIt) {
    GitApp g;
    kstest::GitRepo& repo = g.repo;
    repo.write("zz-conflict.txt", "base\n");
    repo.git("add zz-conflict.txt && git commit -qm base && git checkout -qb other");
    repo.write("zz-conflict.txt", "theirs\n");
    repo.git("commit -qam theirs && git checkout -q main");
    repo.write("zz-conflict.txt", "ours\n");
    repo.git("commit -qam ours && git merge other >/dev/null 2>&1; true");
    const size_t untracked = ksgit::kStatusMaxFiles + 100;
    writeUntracked(repo, untracked);

    for (const char* target : {"/api/git/status", "/api/git/status?stats=1"}) {
        SCOPED_TRACE(target);
        const Json reply = getJson(g, target);
        const Json& st = reply["repos"][0];
        const std::vector<std::string> listed = pathsOf(st);
        ASSERT_EQ(listed.size(), ksgit::kStatusMaxFiles + 1);
        EXPECT_EQ(listed.back(), "zz-conflict.txt");
        const Json* conflict = fileIn(st, "zz-conflict.txt");
        ASSERT_NE(conflict, nullptr);
        EXPECT_TRUE((*conflict)["conflicted"].boolean);
        EXPECT_EQ(st["conflicts"].number, 1);
        EXPECT_EQ(st["filesOmitted"].number, double(untracked - ksgit::kStatusMaxFiles));
    }
    // Without a conflict there is no count.
    repo.git("merge --abort");
    EXPECT_FALSE(getJson(g, "/api/git/status")["repos"][0].has("conflicts"));
}

TEST(StatusParse, KeepsTheFirstConflictsOnTopOfTheFirstOtherPaths) {
    const size_t extra = 9;
    std::vector<std::string> recs, changes, conflicts;
    for (size_t i = 0; i < ksgit::kStatusMaxFiles + extra; ++i) {
        changes.push_back("c" + std::to_string(i));
        recs.push_back("? " + changes.back());
    }
    for (size_t i = 0; i < ksgit::kStatusMaxConflicts + extra; ++i) {
        conflicts.push_back("x" + std::to_string(i));
        recs.push_back("u UU N... 100644 100644 100644 100644 h1 h2 h3 " + conflicts.back());
    }
    std::mt19937 shuffle(11);
    std::shuffle(recs.begin(), recs.end(), shuffle);
    std::sort(changes.begin(), changes.end());
    std::sort(conflicts.begin(), conflicts.end());

    ksgit::Status st;
    ksgit::parseStatus(z(recs), st);
    std::vector<std::string> kept;
    for (const ksgit::FileChange& f : st.files) kept.push_back(f.path);
    std::vector<std::string> expected(changes.begin(), changes.begin() + ksgit::kStatusMaxFiles);
    expected.insert(expected.end(), conflicts.begin(), conflicts.begin() + ksgit::kStatusMaxConflicts);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(st.conflicts, int64_t(conflicts.size()));
    EXPECT_EQ(st.filesOmitted, int64_t(2 * extra));
}

// ---------------------------------------------------------------- the graph

TEST(GitListingBounds, AGraphListsTheNewestRefsAndCountsTheRest) {
    GitApp g;
    kstest::GitRepo& repo = g.repo;
    // Every branch on the one commit, so its decoration names them all.
    const std::string head = g.head();
    const size_t branches = ksgit::kGraphMaxRefs + 50;
    {
        std::ofstream out(repo.dir().at("refs.txt"));
        for (size_t i = 0; i < branches; ++i) out << "create refs/heads/b" << i << " " << head << "\n";
    }
    repo.git("update-ref --stdin < " + ksproc::quote(repo.dir().at("refs.txt")));
    repo.git("tag -a v1 -m v1");

    std::vector<std::string> names;
    for (const std::string& line :
         splitAt(repo.git("for-each-ref --sort=-creatordate --format='%(refname)\t%(refname:short)' refs/heads "
                          "refs/remotes refs/tags"),
                 "\n")) {
        if (line.empty() || (ksutil::startsWith(line, "refs/remotes/") && line.find("/HEAD\t") != std::string::npos))
            continue;
        names.push_back(line.substr(line.find('\t') + 1));
    }
    ASSERT_GT(names.size(), ksgit::kGraphMaxRefs + 50);

    // The first of git's order, and the checked-out branch wherever it comes.
    std::vector<std::string> expected(names.begin(), names.begin() + ksgit::kGraphMaxRefs);
    if (std::find(expected.begin(), expected.end(), "main") == expected.end()) expected.push_back("main");

    const Json reply = getJson(g, "/api/git/graph?repo=proj");
    const Json& refs = reply["refs"];
    ASSERT_EQ(refs.size(), expected.size());
    for (size_t i = 0; i < refs.size(); ++i) ASSERT_EQ(refs[i]["name"].asString(), expected[i]) << i;
    EXPECT_EQ(reply["refsOmitted"].number, double(names.size() - expected.size()));

    // The commit they all point at names the first of them, and counts the rest.
    const std::vector<std::string> decoration = splitAt(ksutil::trim(repo.git("log -1 --format=%D")), ", ");
    ASSERT_GT(decoration.size(), ksgit::kCommitMaxRefNames);
    ASSERT_GE(reply["commits"].size(), 1u);
    const Json& top = reply["commits"][0];
    EXPECT_EQ(top["hash"].asString(), head);
    const std::vector<std::string> shown = splitAt(top["refs"].asString(), ", ");
    ASSERT_EQ(shown.size(), ksgit::kCommitMaxRefNames);
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), decoration.begin()));
    EXPECT_EQ(top["refsOmitted"].number, double(decoration.size() - ksgit::kCommitMaxRefNames));
}

// Past the cap the refs are cut by the date each stands for: an annotated
// tag by its own date (it has no committer date, and was the first cut),
// and the checked-out branch is kept however old its commit is.
TEST(GitListingBounds, AGraphKeepsNewTagsAndTheCheckedOutBranchPastTheCap) {
    GitApp g;
    kstest::GitRepo& repo = g.repo;
    // git run with its committer (and tagger) date set.
    auto dated = [&](const char* date, const std::string& args) {
        return ksutil::trim(kstest::shOut("cd " + ksproc::quote(repo.root()) + " && GIT_COMMITTER_DATE=" + date +
                                          " git " + args));
    };
    const std::string old2001 = dated("2001-01-01T00:00:00Z", "commit-tree HEAD^{tree} -m old");
    const std::string old1995 = dated("1995-01-01T00:00:00Z", "commit-tree HEAD^{tree} -m older");
    ASSERT_TRUE(ksgit::isHash(old2001) && ksgit::isHash(old1995));
    const size_t branches = ksgit::kGraphMaxRefs + 50;
    {
        std::ofstream out(repo.dir().at("refs.txt"));
        for (size_t i = 0; i < branches; ++i) out << "create refs/heads/b" << i << " " << old2001 << "\n";
        out << "create refs/heads/work " << old1995 << "\n";
    }
    repo.git("update-ref --stdin < " + ksproc::quote(repo.dir().at("refs.txt")));
    dated("2010-01-01T00:00:00Z", "tag -a v2.0 -m release");
    repo.git("checkout -q work");

    const Json reply = getJson(g, "/api/git/graph?repo=proj");
    const Json& refs = reply["refs"];
    // main, origin/main, v2.0, the branches, work: the first cap, and work.
    const size_t total = 3 + branches + 1;
    ASSERT_EQ(refs.size(), ksgit::kGraphMaxRefs + 1);
    EXPECT_EQ(reply["refsOmitted"].number, double(total - refs.size()));
    std::vector<std::string> names;
    for (const Json& r : refs.asArray()) names.push_back(r["name"].asString());
    std::vector<std::string> newest(names.begin(), names.begin() + 2);
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(newest, (std::vector<std::string>{"main", "origin/main"}));
    ASSERT_EQ(names[2], "v2.0");
    EXPECT_EQ(refs[2]["kind"].asString(), "tag");
    EXPECT_EQ(refs[2]["hash"].asString(), g.head("main"));
    EXPECT_EQ(names.back(), "work");
    EXPECT_TRUE(refs[refs.size() - 1]["current"].boolean);
    EXPECT_EQ(std::count_if(refs.asArray().begin(), refs.asArray().end(),
                            [](const Json& r) { return r["current"].boolean; }),
              1);
}

TEST(GitListingBounds, ASmallGraphIsListedWholeWithoutACount) {
    GitApp g;
    g.repo.git("branch side && git tag v1");
    const Json reply = getJson(g, "/api/git/graph?repo=proj");
    std::vector<std::string> names;
    for (const Json& r : reply["refs"].asArray()) names.push_back(r["name"].asString());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"main", "origin/main", "side", "v1"}));
    EXPECT_FALSE(reply.has("refsOmitted")) << reply.dump();
    ASSERT_EQ(reply["commits"].size(), 1u);
    EXPECT_FALSE(reply["commits"][0].has("refsOmitted"));
    EXPECT_EQ(reply["commits"][0]["refs"].asString(), ksutil::trim(g.repo.git("log -1 --format=%D")));
}

// ---------------------------------------------------------------- reading in pieces

TEST(RecordReader, GivesTheSameRecordsWhateverThePiecesAndCutsLongOnes) {
    struct Case {
        const char* name;
        std::string text;
        size_t cap;
        std::vector<std::string> records;
        std::vector<bool> cut;
    };
    const std::string longOne(40, 'x');
    const std::vector<Case> cases = {
        {"plain", z({"a", "bc", "def"}), 16, {"a", "bc", "def"}, {false, false, false}},
        {"empty records count, a last one without its separator too", std::string("\0\0a\0b", 5), 16,
         {"", "", "a", "b"}, {false, false, false, false}},
        {"nothing", "", 16, {}, {}},
        {"a record past the cap keeps its start", z({"a", longOne, "b"}), 16, {"a", longOne.substr(0, 16), "b"},
         {false, true, false}},
        {"exactly the cap", z({longOne.substr(0, 16)}), 16, {longOne.substr(0, 16)}, {false}},
        {"an unfinished long last record", "a" + std::string(1, '\0') + longOne, 16, {"a", longOne.substr(0, 16)},
         {false, true}},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1000)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            std::vector<std::string> got;
            std::vector<bool> cut;
            ksgit::RecordReader reader('\0', c.cap, [&](std::string_view rec, bool wasCut) {
                got.emplace_back(rec);
                cut.push_back(wasCut);
            });
            for (size_t at = 0; at < c.text.size(); at += piece)
                reader.feed(c.text.data() + at, std::min(piece, c.text.size() - at));
            reader.finish();
            EXPECT_EQ(got, c.records);
            EXPECT_EQ(cut, c.cut);
        }
    }
}
