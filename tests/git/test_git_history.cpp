// History: the parsers of git's log, graph, ref and commit output as tables
// of cases, then the log, graph and commit-detail routes over real HTTP
// against real repositories.
#include "app_fixture.h"
#include "git.h"
#include "git_repo.h"
#include "startup.h"
#include "json.h"
#include "util.h"

#include <gtest/gtest.h>

#include <git_app.h>
#include <reply.h>

namespace {

using ksjson::Json;
using kstest::setRoots;
using kstest::urlEncode;
using kstest::parseJson;
using kstest::GitApp;

// The ASCII unit separator goes between fields in the output the parsers below read. Inside a
// commit message it must survive as text.
const std::string U = "\x1f";

// Joins the fields with sep, the unit separator by default. An empty field still adds its
// separator, so field counts stay exact: join({"a", ""}) is "a" followed by one separator.
std::string join(std::initializer_list<std::string> fields, const std::string& sep = U) {
    std::string out;
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out += sep;
        out += f;
        first = false;
    }
    return out;
}

// Checks a refusal: status 400 and a body equal to the ok false object holding the quoted error
// text.
void expectError(const kstest::HttpReply& r, const std::string& text) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":" + Json(text).dump() + "}");
}

// Finds a ref by name in the refs array. The pointer is into refs and is valid only while refs
// lives. nullptr means no such ref, which the tests use to prove a ref is left out.
const Json* refNamed(const Json& refs, const std::string& name) {
    for (const Json& r : refs.asArray())
        if (r["name"].asString() == name) return &r;
    return nullptr;
}

// Finds a file by path in the files array, so the checks do not depend on the order in which git
// lists files.
const Json* fileNamed(const Json& files, const std::string& path) {
    for (const Json& f : files.asArray())
        if (f["path"].asString() == path) return &f;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- parsers

TEST(GitHistoryParsers, LogLines) {
    // count is how many commits the case's line should yield, 0 or 1. subject and refs are checked
    // only when it is 1.
    struct Case {
        const char* name;
        std::string output;
        size_t count;
        std::string subject, refs;
    } cases[] = {
        {"six fields", join({"h1", "s1", "Ann", "2 days ago", "Fix it", "HEAD -> main"}) + "\n", 1, "Fix it",
         "HEAD -> main"},
        {"empty decoration is kept", join({"h1", "s1", "Ann", "now", "Subj", ""}) + "\n", 1, "Subj", ""},
        {"five fields give empty refs", join({"h1", "s1", "Ann", "now", "Subj"}), 1, "Subj", ""},
        {"four fields are dropped", join({"h1", "s1", "Ann", "now"}) + "\n", 0, "", ""},
        {"fields after the sixth are ignored", join({"h", "s", "a", "d", "x", "r", "extra"}) + "\r\n", 1, "x", "r"},
        {"empty subject", join({"h", "s", "a", "d", "", "tag: v1"}), 1, "", "tag: v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's text is followed by a second well-formed record, so the list must hold count
        // + 1 entries. A dropped line, or the blank line left after the \r\n case, adds nothing
        // and does not disturb the next record.
        std::vector<ksgit::Commit> list = ksgit::parseLog(c.output + "\n" + join({"h2", "s2", "B", "d", "next", ""}));
        ASSERT_EQ(list.size(), c.count + 1);
        // A dropped line leaves nothing to check but the count.
        if (c.count == 0) continue;
        EXPECT_EQ(list[0].subject, c.subject);
        EXPECT_EQ(list[0].refs, c.refs);
        EXPECT_EQ(list[1].subject, "next");
    }
    // A single record without a trailing newline still parses, and its first four fields land in
    // hash, short hash, author and date.
    std::vector<ksgit::Commit> one = ksgit::parseLog(join({"abc", "ab", "Ann Lee", "3 days ago", "S", "R"}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].hash, "abc");
    EXPECT_EQ(one[0].shortHash, "ab");
    EXPECT_EQ(one[0].author, "Ann Lee");
    EXPECT_EQ(one[0].date, "3 days ago");
}

TEST(GitHistoryParsers, GraphLines) {
    // Fields run hash, short hash, parents, name, email, time, subject and refs. Of the four
    // lines, the seven-field one is kept with empty refs and the six-field one is dropped. A time
    // that is not a number still gives a commit.
    std::vector<ksgit::GraphCommit> list = ksgit::parseGraph(
        join({"m", "m1", "p1 p2", "Ann", "a@x", "1700000000", "Merge", "HEAD -> main"}) + "\n" +
        join({"r", "r1", "", "Bob", "b@x", "17", "root"}) + "\n" + join({"x", "x1", "p", "A", "e", "1"}) + "\n" +
        join({"t", "t1", "p", "A", "e", "notanumber", "s", ""}) + "\n");
    ASSERT_EQ(list.size(), 3u);
    // Parents are split on spaces.
    EXPECT_EQ(list[0].parents, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(list[0].email, "a@x");
    EXPECT_EQ(list[0].time, 1700000000);
    EXPECT_EQ(list[0].refs, "HEAD -> main");
    // An empty parents field gives no parents, as for a root commit.
    EXPECT_TRUE(list[1].parents.empty());
    EXPECT_EQ(list[1].subject, "root");
    EXPECT_EQ(list[1].refs, "");
    // 'notanumber' reads as time 0 rather than dropping the line.
    EXPECT_EQ(list[2].time, 0);
}

TEST(GitHistoryParsers, RefLines) {
    // Builds a nine-field ref line: full ref name, short name, head marker, upstream (always
    // origin/x here), tracking text, object, peeled object, time and subject.
    auto line = [](const std::string& full, const std::string& name, const std::string& head,
                   const std::string& track, const std::string& obj, const std::string& peeled) {
        return join({full, name, head, "origin/x", track, obj, peeled, "1700000000", "subj"}) + "\n";
    };
    // listed says whether the line yields a ref; the other fields are checked only then.
    struct Case {
        const char* name;
        std::string output;
        bool listed;
        std::string kind, hash;
        bool current;
        int ahead, behind;
    } cases[] = {
        {"checked-out branch ahead", line("refs/heads/main", "main", "*", "[ahead 3]", "c1", ""), true, "local", "c1",
         true, 3, 0},
        {"ahead and behind", line("refs/heads/b", "b", " ", "[ahead 2, behind 1]", "c2", ""), true, "local", "c2",
         false, 2, 1},
        {"behind only", line("refs/heads/b", "b", "", "[behind 12]", "c2", ""), true, "local", "c2", false, 0, 12},
        {"gone upstream", line("refs/heads/g", "g", "", "[gone]", "c3", ""), true, "local", "c3", false, 0, 0},
        {"remote branch", line("refs/remotes/origin/main", "origin/main", "", "", "c4", ""), true, "remote", "c4",
         false, 0, 0},
        {"the remote's HEAD is left out", line("refs/remotes/origin/HEAD", "origin", "", "", "c4", ""), false, "", "",
         false, 0, 0},
        {"annotated tag gives the tagged commit", line("refs/tags/v1", "v1", "", "", "tagobj", "c5"), true, "tag", "c5",
         false, 0, 0},
        {"lightweight tag", line("refs/tags/lw", "lw", "", "", "c6", ""), true, "tag", "c6", false, 0, 0},
        {"seven fields are skipped", join({"refs/heads/a", "a", "", "", "", "c", ""}) + "\n", false, "", "", false, 0,
         0},
    };
    // Traced from the cases: '*' marks the current branch, while ' ' and '' do not. '[ahead 2,
    // behind 1]' gives 2 and 1, and '[gone]' gives 0 and 0. refs/remotes gives kind remote, but
    // origin/HEAD is dropped. A tag with a peeled object takes that object as its hash.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ksgit::RefInfo> refs = ksgit::parseRefs(c.output);
        ASSERT_EQ(refs.size(), c.listed ? 1u : 0u);
        if (!c.listed) continue;
        EXPECT_EQ(refs[0].kind, c.kind);
        EXPECT_EQ(refs[0].hash, c.hash);
        EXPECT_EQ(refs[0].current, c.current);
        EXPECT_EQ(refs[0].ahead, c.ahead);
        EXPECT_EQ(refs[0].behind, c.behind);
        // The upstream field is kept as given, whatever the kind.
        EXPECT_EQ(refs[0].upstream, "origin/x");
        EXPECT_EQ(refs[0].time, 1700000000);
        EXPECT_EQ(refs[0].subject, "subj");
    }
    // Eight fields: no subject, and an empty time reads 0.
    std::vector<ksgit::RefInfo> bare = ksgit::parseRefs(join({"refs/tags/t", "t", "", "", "", "c", "", ""}));
    // Eight fields are enough for a ref, while the seven-field case above is skipped.
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].time, 0);
    EXPECT_EQ(bare[0].subject, "");
}

TEST(GitHistoryParsers, ShowOutput) {
    ksgit::CommitDetail d;
    std::string error;
    // Fields are hash, parents, author, email, time, committer, refs and message. The message is
    // everything after the seventh separator, so the separator inside it stays.
    ASSERT_TRUE(ksgit::parseShow(
        join({"h", "p1 p2", "Ann", "a@x", "42", "Cee", "tag: v1", "Subject" + U + "half\n\nbody\n\n\n"}), d, error));
    EXPECT_EQ(d.parents, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(d.time, 42);
    EXPECT_EQ(d.committer, "Cee");
    EXPECT_EQ(d.refs, "tag: v1");
    // Trailing newlines are dropped; the blank line inside the message is kept.
    EXPECT_EQ(d.message, "Subject" + U + "half\n\nbody");

    ksgit::CommitDetail short_;
    // Seven fields with no message make parseShow fail with this fixed text.
    EXPECT_FALSE(ksgit::parseShow(join({"h", "", "a", "e", "1", "c", ""}), short_, error));
    EXPECT_EQ(error, "unexpected output from git show");
}

// git's -z listings: every name as it is, a rename's two names apart.
TEST(GitHistoryParsers, NameStatusWithCounts) {
    // A string holding one NUL byte, built with an explicit length because a bare "\0" literal
    // would give an empty string.
    const std::string N("\0", 1);
    std::vector<ksgit::CommitFile> files;
    // A record is a status and then a path, or for R and C the old path and then the new one, each
    // ended by NUL. Names are taken raw, so tabs, newlines, quotes and ' => ' stay as they are.
    ksgit::parseNameStatus("R100" + N + "old/f.c" + N + "new/f.c" + N + "M" + N + "src/f.c" + N + "A" + N + "bin.png" +
                               N + "C075" + N + "a.c" + N + "b.c" + N + "D" + N + "gone file.txt" + N + "M" + N +
                               "never counted" + N + "M" + N + "a => b.txt" + N + "A" + N + "tab\tand\nline" + N +
                               "R090" + N + "{x => y}" + N + "\"q\\\"" + N,
                           files);
    ASSERT_EQ(files.size(), 9u);
    // numstat -z gives 'added\tdeleted\tpath', or for a rename or copy 'added\tdeleted\t' with the
    // two paths in the next NUL fields; '-' marks a binary file. Counts go to the file with the
    // matching path, and unknown.c matches nothing and is ignored.
    ksgit::applyNumstat("0\t0\t" + N + "old/f.c" + N + "new/f.c" + N + "3\t1\tsrc/f.c" + N + "-\t-\tbin.png" + N +
                            "2\t0\t" + N + "a.c" + N + "b.c" + N + "0\t5\tgone file.txt" + N + "9\t9\tunknown.c" + N +
                            "7\t8\ta => b.txt" + N + "4\t0\ttab\tand\nline" + N + "1\t2\t" + N + "{x => y}" + N +
                            "\"q\\\"" + N,
                        files);
    // Traced: R100 and C075 keep only their letter, and bin.png's '-' gives -1. 'never counted'
    // has no numstat entry and keeps -1 for both counts. 'a => b.txt' stays a plain modify rather
    // than being read as a rename.
    struct Expect {
        std::string path, oldPath, status;
        int additions, deletions;
    } expected[] = {
        {"new/f.c", "old/f.c", "R", 0, 0},
        {"src/f.c", "", "M", 3, 1},
        {"bin.png", "", "A", -1, -1},
        {"b.c", "a.c", "C", 2, 0},
        {"gone file.txt", "", "D", 0, 5},
        {"never counted", "", "M", -1, -1},
        {"a => b.txt", "", "M", 7, 8},
        {"tab\tand\nline", "", "A", 4, 0},
        {"\"q\\\"", "{x => y}", "R", 1, 2},
    };
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(files[i].path, expected[i].path);
        EXPECT_EQ(files[i].oldPath, expected[i].oldPath);
        EXPECT_EQ(files[i].status, expected[i].status);
        EXPECT_EQ(files[i].additions, expected[i].additions);
        EXPECT_EQ(files[i].deletions, expected[i].deletions);
    }

    // A listing cut off inside a record keeps the whole records before it.
    std::vector<ksgit::CommitFile> cut;
    // The rename record lacks its new path, so only the complete M record before it is kept.
    ksgit::parseNameStatus("M" + N + "a" + N + "R100" + N + "old", cut);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].path, "a");
}

// ---------------------------------------------------------------- limits

// 5003 commits on main, made at once with fast-import.
TEST(GitHistoryRoutes, LimitsAreReadAndBounded) {
    GitApp g;
    std::string stream;
    // Each commit goes on refs/heads/long with a mark, a committer time one second after the last
    // and the two-byte message 'c\n'. data 2 must equal that byte count.
    for (int i = 1; i <= 5003; ++i) {
        stream += "commit refs/heads/long\nmark :" + std::to_string(i) +
                  "\ncommitter T <t@x> " + std::to_string(1600000000 + i) + " +0000\ndata 2\nc\n";
        // The first commit has no 'from' and starts a new root. Each later one takes the previous
        // mark as its parent, giving one line of 5003 commits.
        if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
        stream += "\n";
    }
    const std::string file = g.repo.dir().write("stream", stream);
    // fast-import writes all commits in one run, and checking out long makes that chain HEAD for
    // the routes.
    ASSERT_EQ(kstest::sh("cd '" + g.repo.root() + "' && git fast-import --quiet < '" + file +
                         "' && git checkout -q long"),
              0);

    // count is the number of commits in the reply for that route and query.
    struct Case {
        std::string route, query;
        size_t count;
    } cases[] = {
        {"log", "", 40},
        {"log", "limit=", 40},
        {"log", "limit=0", 0},
        {"log", "limit=abc", 40},
        {"log", "limit=" + urlEncode(" 7x"), 7},
        {"log", "limit=%2B3", 3},
        {"log", "limit=9999999999", 40},
        // git reads a negative count as no limit at all: bounded instead.
        {"log", "limit=-1", 5000},
        {"log", "limit=99999", 5000},
        {"graph", "", 400},
        {"graph", "limit=abc", 400},
        {"graph", "limit=0", 1},
        {"graph", "limit=-5", 1},
        {"graph", "limit=3", 3},
        {"graph", "limit=99999", 5000},
    };
    // Traced from the cases: the log gives 40 when limit is missing, empty, not a number or as
    // large as 9999999999. It skips a leading space or '+' and stops at trailing letters (' 7x'
    // gives 7), and -1 or any count above 5000 gives 5000. The graph defaults to 400, raises 0 and
    // negatives to 1, and caps at 5000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route + "?" + c.query);
        kstest::HttpReply r = g.fx.get("/api/git/" + c.route + "?" + c.query);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(parseJson(r)["commits"].size(), c.count);
    }
    // Called directly, a negative log limit gives the 5000 cap, while the graph raises -1 to 1 and
    // lowers 6000 to 5000.
    EXPECT_EQ(ksgit::log(g.repo.root(), -1, "").size(), 5000u);
    EXPECT_EQ(ksgit::graph(g.repo.root(), -1).size(), 1u);
    EXPECT_EQ(ksgit::graph(g.repo.root(), 6000).size(), 5000u);
}

// ---------------------------------------------------------------- /api/git/log

TEST(GitLogRoute, CommitsNewestFirstOfOnePathWithThePushedMark) {
    GitApp g;
    // The name has a space, and the path filter below must still match it.
    g.repo.write("src/a b.c", "1\n");
    g.repo.git("add -A && git commit -q -m 'add a b'");
    g.repo.write("other.txt", "x\n");
    g.repo.git("add -A && git commit -q -m other");
    g.repo.write("src/a b.c", "2\n");
    g.repo.git("add -A && git commit -q -m 'change a b'");

    Json all = g.get("/api/git/log");
    EXPECT_TRUE(all["ok"].boolean);
    // Three commits plus the one the repository starts with, newest first.
    ASSERT_EQ(all["commits"].size(), 4u);
    const Json& top = all["commits"][0];
    EXPECT_EQ(top["hash"].asString(), g.head());
    EXPECT_EQ(top["short"].asString(), ksutil::trim(g.repo.git("rev-parse --short HEAD")));
    EXPECT_EQ(top["author"].asString(), "Tester");
    EXPECT_EQ(top["subject"].asString(), "change a b");
    // The date is relative, in the 'N units ago' form.
    EXPECT_NE(top["date"].asString().find("ago"), std::string::npos);
    EXPECT_EQ(top["refs"].asString(), "HEAD -> main");
    EXPECT_EQ(all["commits"][1]["refs"].asString(), "");
    // The first commit carries origin/main, so the remote already holds it.
    EXPECT_EQ(all["commits"][3]["refs"].asString(), "origin/main");
    // Without unpushed=1, neither hasUpstream nor any pushed mark is in the reply.
    EXPECT_FALSE(all.has("hasUpstream"));
    EXPECT_FALSE(top.has("pushed"));

    Json one = g.get("/api/git/log?path=" + urlEncode("src/a b.c"));
    ASSERT_EQ(one["commits"].size(), 2u);
    EXPECT_EQ(one["commits"][0]["subject"].asString(), "change a b");
    EXPECT_EQ(one["commits"][1]["subject"].asString(), "add a b");
    // A path that looks like an option is still a path.
    EXPECT_EQ(g.get("/api/git/log?path=--all")["commits"].size(), 0u);

    // Three commits not on origin/main yet.
    Json marked = g.get("/api/git/log?unpushed=1");
    // With unpushed=1 each commit is marked: the three made here are not on origin/main, and the
    // first one is.
    EXPECT_TRUE(marked["hasUpstream"].boolean);
    std::vector<bool> pushed;
    for (const Json& c : marked["commits"].asArray()) pushed.push_back(c["pushed"].boolean);
    EXPECT_EQ(pushed, (std::vector<bool>{false, false, false, true}));

    // After main is pushed and two more commits are made, only those two are unmarked.
    g.repo.git("push -q origin main 2>/dev/null");
    g.repo.git("commit -q --allow-empty -m five");
    g.repo.git("commit -q --allow-empty -m six");
    pushed.clear();
    const Json again = g.get("/api/git/log?unpushed=1");
    for (const Json& c : again["commits"].asArray()) pushed.push_back(c["pushed"].boolean);
    EXPECT_EQ(pushed, (std::vector<bool>{false, false, true, true, true, true}));

    // No upstream: nothing counts as pushed.
    g.repo.git("checkout -q -b local");
    // A branch without an upstream gives hasUpstream false and marks no commit as pushed, though
    // origin/main holds some of them.
    Json local = g.get("/api/git/log?unpushed=1");
    EXPECT_FALSE(local["hasUpstream"].boolean);
    ASSERT_EQ(local["commits"].size(), 6u);
    for (const Json& c : local["commits"].asArray()) EXPECT_FALSE(c["pushed"].boolean);
}

TEST(GitHistoryRoutes, ARepositoryWithoutCommitsHasNoHistory) {
    GitApp g(false);
    // No commit means empty lists with ok true, not an error, and hasUpstream is false.
    EXPECT_EQ(g.fx.get("/api/git/log?unpushed=1").body, "{\"commits\":[],\"hasUpstream\":false,\"ok\":true}");
    EXPECT_EQ(g.fx.get("/api/git/graph").body, "{\"commits\":[],\"ok\":true,\"refs\":[]}");
}

TEST(GitHistoryRoutes, WithoutARepositoryNothingRuns) {
    kstest::isolateGitConfig();
    kstest::AppFixture fx;
    setRoots(fx, {});
    // With no repository, the log and graph answer empty lists, while commit detail refuses with
    // 'no repository'.
    EXPECT_EQ(fx.get("/api/git/log").body, "{\"commits\":[],\"ok\":true}");
    EXPECT_EQ(fx.get("/api/git/graph?limit=5").body, "{\"commits\":[],\"ok\":true,\"refs\":[]}");
    expectError(fx.get("/api/git/commit-detail?hash=abcdef1"), "no repository");
}

// ---------------------------------------------------------------- /api/git/graph

TEST(GitGraphRoute, CommitsOfEveryRefWithBranchesAndTags) {
    GitApp g;
    const std::string root = g.head();
    // The tag's own date, a day after its commit's.
    const int64_t tagged = std::stoll(g.repo.git("log -1 --format=%ct")) + 86400;
    ASSERT_EQ(kstest::sh("cd '" + g.repo.root() + "' && GIT_COMMITTER_DATE='@" + std::to_string(tagged) +
                         " +0000' git tag -a v1 -m release"),
              0);
    // A lightweight tag points at the commit itself and has no date of its own.
    g.repo.git("tag lw");
    // A tag object without a tagger line, as old tools made them.
    g.repo.git("update-ref refs/tags/old $(printf 'object %s\\ntype commit\\ntag old\\n\\nold\\n' "
               "$(git rev-parse HEAD) | git hash-object -t tag -w --stdin)");
    // The remote moves on without us: one behind.
    const std::string other = g.repo.cloneRemote("other");
    kstest::sh("cd '" + other + "' && git commit -q --allow-empty -m theirs && git push -q origin main 2>/dev/null");
    // A side branch merged locally: three ahead.
    g.repo.git("checkout -q -b side");
    g.repo.write("side.txt", "s\n");
    g.repo.git("add -A && git commit -q -m side");
    g.repo.git("checkout -q main");
    g.repo.git("commit -q --allow-empty -m mine");
    // side, mine and the merge make main three ahead of origin/main.
    g.repo.git("merge -q --no-ff -m merged side");
    // A branch whose upstream went away.
    g.repo.git("push -q -u origin side 2>/dev/null && git push -q origin --delete side 2>/dev/null");
    // set-head creates origin/HEAD, which the reply must leave out.
    g.repo.git("fetch -q --prune origin && git remote set-head origin main");

    Json j = g.get("/api/git/graph?limit=50");
    EXPECT_TRUE(j["ok"].boolean);
    const Json& commits = j["commits"];
    // The fetched 'theirs' commit is listed too, since the graph covers every ref, not only HEAD.
    ASSERT_EQ(commits.size(), 5u);  // root, theirs, side, mine, merged
    EXPECT_EQ(commits[0]["subject"].asString(), "merged");
    EXPECT_EQ(commits[0]["parents"].size(), 2u);
    EXPECT_EQ(commits[0]["email"].asString(), "tester@example.com");
    // time is in seconds since the epoch.
    EXPECT_GT(commits[0]["time"].number, 1600000000);
    const Json& last = commits[commits.size() - 1];
    EXPECT_EQ(last["hash"].asString(), root);
    EXPECT_EQ(last["parents"].dump(), "[]");
    // The annotated tag appears in the root commit's decoration.
    EXPECT_NE(last["refs"].asString().find("tag: v1"), std::string::npos);

    const Json& refs = j["refs"];
    // The remote's HEAD is left out under either of its names.
    EXPECT_EQ(refNamed(refs, "origin/HEAD"), nullptr);
    EXPECT_EQ(refNamed(refs, "origin"), nullptr);
    const Json* main = refNamed(refs, "main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ((*main)["kind"].asString(), "local");
    EXPECT_TRUE((*main)["current"].boolean);
    EXPECT_EQ((*main)["upstream"].asString(), "origin/main");
    // Traced: ahead counts side, mine and merged, and behind counts theirs.
    EXPECT_EQ((*main)["ahead"].number, 3);
    EXPECT_EQ((*main)["behind"].number, 1);
    EXPECT_EQ((*main)["subject"].asString(), "merged");
    EXPECT_EQ((*main)["hash"].asString(), g.head());
    const Json* side = refNamed(refs, "side");
    ASSERT_NE(side, nullptr);
    EXPECT_FALSE((*side)["current"].boolean);
    EXPECT_EQ((*side)["ahead"].number, 0);
    EXPECT_EQ((*side)["behind"].number, 0);
    const Json* remote = refNamed(refs, "origin/main");
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ((*remote)["kind"].asString(), "remote");
    EXPECT_EQ((*remote)["subject"].asString(), "theirs");
    const Json* v1 = refNamed(refs, "v1");
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ((*v1)["kind"].asString(), "tag");
    EXPECT_EQ((*v1)["hash"].asString(), root);  // the tagged commit, not the tag object
    // An annotated tag takes its subject from the tag message and its time from the tag's own
    // date.
    EXPECT_EQ((*v1)["subject"].asString(), "release");
    EXPECT_EQ((*v1)["time"].number, tagged);
    const Json* lw = refNamed(refs, "lw");
    ASSERT_NE(lw, nullptr);
    EXPECT_EQ((*lw)["hash"].asString(), root);
    // A lightweight tag takes its subject and time from its commit.
    EXPECT_EQ((*lw)["subject"].asString(), "init");
    EXPECT_EQ((*lw)["time"].number, tagged - 86400);
    const Json* old = refNamed(refs, "old");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ((*old)["hash"].asString(), root);
    // A tag object with no tagger line falls back to the commit's time.
    EXPECT_EQ((*old)["time"].number, tagged - 86400);
    EXPECT_EQ(refs.size(), 6u);  // main, side, origin/main, v1, lw, old
}

// ---------------------------------------------------------------- /api/git/commit-detail

TEST(GitCommitDetailRoute, OneCommitWithItsFilesAndCounts) {
    GitApp g;
    const std::string root = g.head();
    // Eight lines, so growing the file to eleven after the move gives 3 additions and 0 deletions.
    g.repo.write("src/a/f.c", "1\n2\n3\n4\n5\n6\n7\n8\n");
    g.repo.write("dir/sub/keep me.txt", "a\nb\nc\nd\ne\nf\n");
    g.repo.write("ü/old.txt", "u\nv\nw\nx\ny\nz\n");
    g.repo.git("add -A && git commit -q -m files");
    // Three renames: a whole folder, a name with a space moved into its parent, and a file in a
    // non-ASCII folder.
    g.repo.git("mv src/a src/b && git mv 'dir/sub/keep me.txt' 'dir/keep me.txt' && git mv ü/old.txt ü/new.txt");
    g.repo.write("src/b/f.c", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n");
    // The NUL bytes make git treat the file as binary, so its counts come back as -1.
    g.repo.write("logo.bin", std::string("\x89PNG\0\0\x01\x02", 8));
    g.repo.git("rm -q README");
    g.repo.git("add -A");
    // The message holds the unit separator and trailing blank lines. --cleanup=verbatim keeps them
    // in the commit, so the reply shows that only trailing newlines are trimmed.
    g.repo.dir().write("msg", "Move things" + U + "and more\n\nBody line.\n\n\n");
    g.repo.git("commit -q --cleanup=verbatim -F ../msg");
    const std::string moved = g.head();

    Json d = g.get("/api/git/commit-detail?hash=" + moved);
    EXPECT_TRUE(d["ok"].boolean);
    EXPECT_EQ(d["hash"].asString(), moved);
    EXPECT_EQ(d["parents"].dump(), "[\"" + g.head("HEAD~1") + "\"]");
    EXPECT_EQ(d["author"].asString(), "Tester");
    EXPECT_EQ(d["email"].asString(), "tester@example.com");
    EXPECT_EQ(d["committer"].asString(), "Tester");
    EXPECT_GT(d["time"].number, 1600000000);
    EXPECT_EQ(d["message"].asString(), "Move things" + U + "and more\n\nBody line.");
    // Only HEAD -> main decorates this commit, since origin/main stays on the first commit.
    EXPECT_EQ(d["refs"].asString(), "HEAD -> main");

    struct Expect {
        std::string path, oldPath, status;
        int additions, deletions;
    } expected[] = {
        {"src/b/f.c", "src/a/f.c", "R", 3, 0},
        {"dir/keep me.txt", "dir/sub/keep me.txt", "R", 0, 0},
        {"ü/new.txt", "ü/old.txt", "R", 0, 0},
        {"logo.bin", "", "A", -1, -1},
        {"README", "", "D", 0, 1},
    };
    // Five files, each then looked up by name, so git's order does not matter.
    EXPECT_EQ(d["files"].size(), 5u) << d["files"].dump();
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.path);
        const Json* f = fileNamed(d["files"], e.path);
        ASSERT_NE(f, nullptr) << d["files"].dump();
        EXPECT_EQ((*f)["oldPath"].asString(), e.oldPath);
        EXPECT_EQ((*f)["status"].asString(), e.status);
        EXPECT_EQ((*f)["additions"].number, e.additions);
        EXPECT_EQ((*f)["deletions"].number, e.deletions);
    }

    // The root commit is compared with nothing.
    Json first = g.get("/api/git/commit-detail?hash=" + root.substr(0, 7));
    // A seven-digit id is accepted, and the reply gives the full hash. With no parent, README
    // counts as added with its one line.
    EXPECT_EQ(first["hash"].asString(), root);
    EXPECT_EQ(first["parents"].dump(), "[]");
    EXPECT_EQ(first["files"].dump(),
              "[{\"additions\":1,\"deletions\":0,\"oldPath\":\"\",\"path\":\"README\",\"status\":\"A\"}]");
}

// Names that git would quote or read as a rename ("a => b.txt") come back
// exactly as on disk, with their counts, through the detail, the diff of
// one file and the log of one path; renames too.
TEST(GitCommitDetailRoute, NamesComeExactlyAsOnDisk) {
    GitApp g;
    // Each name is one git would quote or misread: a tab, a newline, a quote, a backslash, ' => '
    // and braces that look like rename notation, non-ASCII letters, edge spaces and a leading
    // dash.
    const std::vector<std::string> names = {
        "tab\tname.txt",  "new\nline.txt", "quo\"te.txt",    "back\\slash.txt", "a => b.txt",
        "d/{x => y}.txt", "ünï cödé.txt",  " leading space", "trailing space ", "-dash.txt",
    };
    // Each file has its own number of lines, so a count given to the wrong
    // file shows.
    auto text = [](size_t i, bool more) {
        // Gives 6 + i numbered lines, plus 'added' when more is true. For i = 2 that is 8 lines,
        // or 9.
        std::string t;
        for (size_t l = 0; l < 6 + i; ++l) t += "line " + std::to_string(l) + "\n";
        return more ? t + "added\n" : t;
    };
    for (size_t i = 0; i < names.size(); ++i) g.repo.write(names[i], text(i, false));
    g.repo.git("add -A && git commit -q -m add");
    const std::string added = g.head();
    // Each one renamed into "moved/" with one line more.
    ASSERT_EQ(kstest::sh("mkdir -p " + ksproc::quote(g.repo.root() + "/moved/d")), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        // -- ends git's options, so '-dash.txt' is read as a path.
        g.repo.git("mv -- " + ksproc::quote(names[i]) + " " + ksproc::quote("moved/" + names[i]));
        g.repo.write("moved/" + names[i], text(i, true));
    }
    g.repo.git("add -A && git commit -q -m move");
    const std::string moved = g.head();

    const Json addDetail = g.get("/api/git/commit-detail?hash=" + added);
    const Json moveDetail = g.get("/api/git/commit-detail?hash=" + moved);
    EXPECT_EQ(addDetail["files"].size(), names.size()) << addDetail["files"].dump();
    EXPECT_EQ(moveDetail["files"].size(), names.size()) << moveDetail["files"].dump();
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string now = "moved/" + name;
        SCOPED_TRACE(Json(name).dump());
        const Json* a = fileNamed(addDetail["files"], name);
        ASSERT_NE(a, nullptr) << addDetail["files"].dump();
        EXPECT_EQ((*a)["status"].asString(), "A");
        EXPECT_EQ((*a)["oldPath"].asString(), "");
        // Json numbers are doubles, hence the conversion. The file with index i added 6 + i lines.
        EXPECT_EQ((*a)["additions"].number, double(6 + i));
        EXPECT_EQ((*a)["deletions"].number, 0);
        const Json* m = fileNamed(moveDetail["files"], now);
        ASSERT_NE(m, nullptr) << moveDetail["files"].dump();
        EXPECT_EQ((*m)["status"].asString(), "R");
        EXPECT_EQ((*m)["oldPath"].asString(), name);
        // The move adds one line per file, and git still pairs the old and new names as a rename.
        EXPECT_EQ((*m)["additions"].number, 1);
        EXPECT_EQ((*m)["deletions"].number, 0);

        // The names as given back open the files on either side.
        const Json diff = g.get("/api/git/commit-diff?hash=" + moved + "&parent=" + added + "&path=" + urlEncode(now) +
                                "&old=" + urlEncode(name));
        // The names as given back read both sides through commit-diff.
        EXPECT_EQ(diff["original"].asString(), text(i, false)) << diff.dump();
        EXPECT_EQ(diff["modified"].asString(), text(i, true)) << diff.dump();

        // The old name's history holds the adding commit and the move that took the file away,
        // newest first.
        const Json log = g.get("/api/git/log?path=" + urlEncode(name));
        ASSERT_EQ(log["commits"].size(), 2u) << log.dump();
        EXPECT_EQ(log["commits"][0]["hash"].asString(), moved);
        EXPECT_EQ(log["commits"][1]["hash"].asString(), added);
    }
}

TEST(GitCommitDetailRoute, AMergeAgainstItsFirstParentOnly) {
    GitApp g;
    g.repo.git("checkout -q -b side");
    g.repo.write("side.txt", "s\n");
    g.repo.git("add -A && git commit -q -m side");
    g.repo.git("checkout -q main");
    g.repo.write("main.txt", "m\n");
    g.repo.git("add -A && git commit -q -m main");
    g.repo.git("merge -q --no-ff -m merged side");
    // The merge brings in side.txt, while main.txt is already on the first parent.
    Json d = g.get("/api/git/commit-detail?hash=" + g.head());
    EXPECT_EQ(d["parents"].size(), 2u);
    // The first parent is main's own commit before the merge.
    EXPECT_EQ(d["parents"][0].asString(), g.head("HEAD^1"));
    // Only side.txt is listed, because the merge is compared with its first parent alone.
    EXPECT_EQ(d["files"].dump(),
              "[{\"additions\":1,\"deletions\":0,\"oldPath\":\"\",\"path\":\"side.txt\",\"status\":\"A\"}]");
}

TEST(GitCommitDetailRoute, Refusals) {
    GitApp g;
    // A file named like the id cannot make git read it as a path.
    g.repo.write("abcdef1", "x\n");
    // Each case is refused before git runs: too short, non-hex, empty, starting with a dash or 41
    // digits.
    struct Case {
        std::string hash, error;
    } cases[] = {
        {"xyz", "not a commit id"},
        {"abcdef", "not a commit id"},
        {"", "not a commit id"},
        {"--all", "not a commit id"},
        {"-abcdef1", "not a commit id"},
        {std::string(41, 'a'), "not a commit id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash);
        expectError(g.fx.get("/api/git/commit-detail?hash=" + urlEncode(c.hash)), c.error);
    }
    // A well-formed id that names nothing: git's own words.
    kstest::HttpReply r = g.fx.get("/api/git/commit-detail?hash=abcdef1");
    // A well-formed id for a missing commit gets status 400 from git's failure.
    EXPECT_EQ(r.status, 400);
    std::string error = parseJson(r)["error"].asString();
    EXPECT_FALSE(error.empty());
    // The text is trimmed, with no trailing newline from git's output, and it names the id.
    EXPECT_EQ(error, ksutil::trim(error));
    EXPECT_NE(error.find("abcdef1"), std::string::npos) << error;
}
