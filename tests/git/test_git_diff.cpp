// Diffs, file versions and branches against real repositories: the pending
// diff, a file at a revision, the branch list and the unpushed commits,
// through the git layer and over real HTTP.
#include "app_fixture.h"
#include "git.h"
#include "git_repo.h"
#include "startup.h"
#include "json.h"
#include "util.h"

#include <gtest/gtest.h>

#include <git_app.h>
#include <reply.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using ksjson::Json;
using kstest::setRoots;
using kstest::urlEncode;
using kstest::parseJson;
using kstest::GitApp;

// Checks a refusal. The status must be 400 and the body must equal, byte for byte, ok false
// followed by the error. Json(text).dump() gives the quoted, escaped text, so the reply's field
// order and spacing must match exactly.
void expectError(const kstest::HttpReply& r, const std::string& text) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":" + Json(text).dump() + "}");
}

// rev-parse prints the hash with a trailing newline. trim removes it so the result can be compared
// with hashes inside JSON replies. rev defaults to HEAD and accepts forms such as HEAD~1.
std::string head(const kstest::GitRepo& repo, const std::string& rev = "HEAD") {
    return ksutil::trim(repo.git("rev-parse " + rev));
}

}  // namespace

// ---------------------------------------------------------------- pending diff

TEST(GitPendingDiff, StagedOnlyOrEverythingWithTheNewFilesNamed) {
    kstest::GitRepo repo;
    repo.write("README", "hello\nstaged\n");
    repo.git("add README");
    // README is staged with a second line and then edited again, so the index and the working copy
    // differ. The staged line and the unstaged line can then be told apart in the diff.
    repo.write("README", "hello\nstaged\nunstaged\n");

    std::string diff, error;
    // With false only what is staged is diffed, so +staged is there and +unstaged is not.
    ASSERT_TRUE(ksgit::pendingDiff(repo.root(), false, ksgit::kGitOutputCap, diff, error)) << error;
    EXPECT_NE(diff.find("+staged"), std::string::npos);
    EXPECT_EQ(diff.find("+unstaged"), std::string::npos);

    // No untracked files: nothing is appended.
    ASSERT_TRUE(ksgit::pendingDiff(repo.root(), true, ksgit::kGitOutputCap, diff, error)) << error;
    // With true the working-tree edit is included as well. With nothing untracked, the diff
    // carries no list of new files.
    EXPECT_NE(diff.find("+unstaged"), std::string::npos);
    EXPECT_EQ(diff.find("# New files"), std::string::npos);

    // Two untracked files have names that git's usual output would quote (a space, non-ASCII
    // letters). A third is hidden by the exclude file written next.
    repo.write("new one.txt", "x\n");
    repo.write("dir/ünï.txt", "y\n");
    repo.write("ignored.log", "z\n");
    // Written inside .git, the exclude rule is not itself an untracked file, and it keeps
    // ignored.log out of the list below.
    repo.write(".git/info/exclude", "*.log\n");
    std::string plain;
    ASSERT_TRUE(ksgit::pendingDiff(repo.root(), false, ksgit::kGitOutputCap, plain, error));
    ASSERT_TRUE(ksgit::pendingDiff(repo.root(), true, ksgit::kGitOutputCap, diff, error));
    // The list closes the diff with one line per untracked file, indented with '#   '. Names are
    // raw rather than quoted and sorted (dir/ before new), and ignored.log is absent.
    const std::string tail = "\n# New files, not shown above:\n#   dir/ünï.txt\n#   new one.txt\n";
    // Guards the substr below, which would throw std::out_of_range if the diff were shorter than
    // the tail.
    ASSERT_GE(diff.size(), tail.size());
    EXPECT_EQ(diff.substr(diff.size() - tail.size()), tail);
    // The staged-only diff never lists new files.
    EXPECT_EQ(plain.find("# New files"), std::string::npos);
}

TEST(GitPendingDiff, ARepositoryWithoutCommitsDiffsAgainstNothing) {
    // false gives a repository with no commit, so there is no HEAD to diff against.
    kstest::GitRepo repo(false);
    repo.write("a.txt", "first\n");
    repo.git("add a.txt");
    repo.write("a.txt", "first\nsecond\n");
    // b.txt is untracked, so it should show only in the new-files list of the everything diff.
    repo.write("b.txt", "untracked\n");

    std::string diff, error;
    // Even without HEAD, the staged content appears as added lines, compared with nothing.
    ASSERT_TRUE(ksgit::pendingDiff(repo.root(), false, ksgit::kGitOutputCap, diff, error)) << error;
    EXPECT_NE(diff.find("+first"), std::string::npos);
    ASSERT_TRUE(ksgit::pendingDiff(repo.root(), true, ksgit::kGitOutputCap, diff, error)) << error;
    EXPECT_NE(diff.find("+first"), std::string::npos);
    EXPECT_NE(diff.find("+second"), std::string::npos);
    // The untracked name appears in the new-files list in its '#   name' form.
    EXPECT_NE(diff.find("#   b.txt\n"), std::string::npos);
}

TEST(GitPendingDiff, FailsWithGitsTextOutsideARepository) {
    kstest::isolateGitConfig();
    kstest::TempDir plain;
    // If the temporary folder sits inside some repository, git would find it and succeed, so the
    // test cannot make its point and is skipped.
    if (!ksgit::discoverRoot(plain.path()).empty()) GTEST_SKIP() << "temp folder lies in a repository";
    std::string diff, error;
    for (bool everything : {false, true}) {
        // Cleared each round so the second check proves the everything call sets its own error
        // rather than keeping the first call's.
        error.clear();
        EXPECT_FALSE(ksgit::pendingDiff(plain.path(), everything, ksgit::kGitOutputCap, diff, error));
        EXPECT_FALSE(error.empty());
    }
}

// ---------------------------------------------------------------- unpushed commits

TEST(GitUnpushed, NoUpstreamNothingToPushAndTwoAhead) {
    kstest::GitRepo repo;
    // Pre-filled so the check shows that unpushed empties the vector instead of appending. The
    // fresh repository has nothing beyond its upstream, which gives true with no hashes.
    std::vector<std::string> hashes{"stale"};
    EXPECT_TRUE(ksgit::unpushed(repo.root(), hashes));
    EXPECT_TRUE(hashes.empty());

    repo.git("commit -q --allow-empty -m two");
    repo.git("commit -q --allow-empty -m three");
    ASSERT_TRUE(ksgit::unpushed(repo.root(), hashes));
    // Hashes come newest first: HEAD, then HEAD~1.
    EXPECT_EQ(hashes, (std::vector<std::string>{head(repo), head(repo, "HEAD~1")}));

    repo.git("checkout -q -b local");
    // The new branch has no upstream. The call answers false, and the stale list is still emptied.
    EXPECT_FALSE(ksgit::unpushed(repo.root(), hashes));
    EXPECT_TRUE(hashes.empty());
}

// ---------------------------------------------------------------- /api/git/diff

TEST(GitDiffRoute, FileAtARevisionBesideItsWorkingCopy) {
    GitApp g;
    g.repo.write("dir with space/ü file.txt", "old ü\n");
    g.repo.write("gone.txt", "was here\n");
    g.repo.write("latin1.txt", "caf\xe9\n");
    // The string runs through a shell, so && chains a second git command and all three files are
    // committed together.
    g.repo.git("add -A && git commit -q -m files");
    g.repo.write("dir with space/ü file.txt", "new ü\n");
    // The working copy of latin1.txt is also Windows-1252 text, and the case below expects both
    // sides back as UTF-8.
    g.repo.write("latin1.txt", "na\xefve\n");
    // git rm takes gone.txt out of the index and the working tree, so only the revision side still
    // holds it.
    g.repo.git("rm -q gone.txt");
    g.repo.write("untracked.txt", "fresh\n");
    // The file sits one level above the repository root, where the ../ escapes below would reach
    // it.
    g.repo.dir().write("outside.txt", "secret\n");

    // original is the side at the revision (HEAD unless rev is given), and modified is the working
    // copy. An empty string is expected where the file does not exist on that side.
    struct Case {
        const char* name;
        std::string query;
        std::string original, modified;
    } cases[] = {
        {"changed file with space and unicode", "path=" + urlEncode("dir with space/ü file.txt"), "old ü\n", "new ü\n"},
        {"missing at the revision", "path=untracked.txt", "", "fresh\n"},
        {"deleted in the working tree", "path=gone.txt", "was here\n", ""},
        {"Windows-1252 on both sides", "path=latin1.txt", "caf\xc3\xa9\n", "na\xc3\xafve\n"},
        {"an older revision", "path=README&rev=" + urlEncode("HEAD~1"), "hello\n", "hello\n"},
        {"a named root", "path=README&repo=proj", "hello\n", "hello\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case goes over real HTTP. The query is URL-encoded where it holds spaces, non-ASCII
        // letters or ~.
        kstest::HttpReply r = g.fx.get("/api/git/diff?" + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        Json j = parseJson(r);
        EXPECT_TRUE(j["ok"].boolean);
        EXPECT_EQ(j["original"].asString(), c.original);
        EXPECT_EQ(j["modified"].asString(), c.modified);
    }
    // The reply echoes the path decoded, exactly as asked.
    EXPECT_EQ(g.get("/api/git/diff?path=" + urlEncode("dir with space/ü file.txt"))["path"].asString(),
              "dir with space/ü file.txt");

    // A path climbing back in names no single file: refused before git runs.
    EXPECT_EQ(g.fx.get("/api/git/diff?path=" + urlEncode("x/../README")).body,
              kstest::errorBody(std::string(ksgit::kBadPathSegment) + "x/../README"));

    // "../" leaving the repository never reads that file (git refuses it).
    for (const char* escape : {"../outside.txt", "x/../../outside.txt", "/../outside.txt"}) {
        SCOPED_TRACE(escape);
        // Only the absence of the secret is checked, not the status, since git itself refuses
        // these paths with its own text.
        kstest::HttpReply r = g.fx.get("/api/git/diff?path=" + urlEncode(escape));
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
    }
}

// Each side of a diff is bounded: the working copy is read only when it is
// a regular file no larger than the cap (a named pipe would hold the request
// for ever), and the committed side only up to the same cap. A link is the
// path it holds, as git keeps it, so a link to a device is never read.
TEST(GitDiffRoute, OnlyRegularFilesWithinTheCapAreCompared) {
    GitApp g;
    const std::string root = g.repo.root();
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (root + "/zero").c_str()), 0);
    g.repo.write("folder/inside.txt", "x\n");
    // The bound is inclusive: a file of exactly cap bytes is compared, while one of cap + 1 bytes
    // is refused.
    const size_t cap = ksgit::kDiffFileMaxBytes;
    g.repo.write("at-cap.txt", std::string(cap, 'a'));
    g.repo.write("over-cap.txt", std::string(cap + 1, 'o'));

    struct Case {
        const char* path;
        const char* error;
    } cases[] = {
        {"pipe", "not a regular file"},
        {"folder", "not a regular file"},
        {"over-cap.txt", "the file is too large to compare"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each is refused with status 400 and the fixed text.
        expectError(g.fx.get("/api/git/diff?path=" + urlEncode(c.path)), c.error);
    }
    EXPECT_EQ(g.get("/api/git/diff?path=at-cap.txt")["modified"].asString().size(), cap);
    // git stores a link as its target text, so the working-copy side is the string '/dev/zero'
    // rather than the device's bytes.
    EXPECT_EQ(g.get("/api/git/diff?path=zero")["modified"].asString(), "/dev/zero");

    // Committed over the cap: git's output is cut, and the reply says why.
    g.repo.git("add over-cap.txt at-cap.txt && git commit -q -m big");
    // big names the commit holding both large files, and the commit-diff checks below read from
    // it.
    const std::string big = head(g.repo);
    // Shrinking the working copy leaves only the committed side over the cap, so the refusal that
    // follows comes from git's output, not from the file on disk.
    g.repo.write("over-cap.txt", "small now\n");
    expectError(g.fx.get("/api/git/diff?path=over-cap.txt"), "the file is too large to compare");
    // The same cap bounds a file read at a commit.
    expectError(g.fx.get("/api/git/commit-diff?hash=" + big + "&path=over-cap.txt"), "the file is too large to compare");
    Json atCap = g.get("/api/git/commit-diff?hash=" + big + "&path=at-cap.txt");
    // A committed file of exactly the cap comes back whole, so the cut happens only past it.
    EXPECT_EQ(atCap["modified"].asString().size(), cap);
}

TEST(GitDiffRoute, AFileInARepositoryWithoutCommits) {
    GitApp g(false);
    g.repo.write("new.txt", "content\n");
    Json j = g.get("/api/git/diff?path=new.txt");
    EXPECT_TRUE(j["ok"].boolean);
    // With no commit, the revision side is empty rather than an error.
    EXPECT_EQ(j["original"].asString(), "");
    EXPECT_EQ(j["modified"].asString(), "content\n");
}

TEST(GitDiffRoute, OtherGitFailuresAnswerWithGitsText) {
    GitApp g;
    // One commit: HEAD~1 is not there, and git says so in its own words.
    kstest::HttpReply r = g.fx.get("/api/git/diff?path=README&rev=" + urlEncode("HEAD~1"));
    EXPECT_EQ(r.status, 400);
    // The error text is git's, so only the presence of the revision name in it is checked, not the
    // exact words.
    EXPECT_NE(parseJson(r)["error"].asString().find("HEAD~1"), std::string::npos) << r.body;
}

// ---------------------------------------------------------------- /api/git/commit-diff

TEST(GitCommitDiffRoute, FileAtACommitBesideItsParent) {
    GitApp g;
    // root is the first commit, which has no parent. Later cases pass parent explicitly.
    const std::string root = head(g.repo);
    g.repo.write("src/a/f.c", "one\ntwo\n");
    g.repo.git("add -A && git commit -q -m add");
    const std::string added = head(g.repo);
    // Moving the folder and then editing the file makes the next commit a rename with changes, so
    // the old name is needed to read the parent side.
    g.repo.git("mv src/a src/b");
    g.repo.write("src/b/f.c", "one\ntwo\nthree\n");
    g.repo.git("add -A && git commit -q -m move");
    const std::string moved = head(g.repo);

    // Each case names the commit and may add its parent and the old path. original is the parent
    // side and modified the commit side, each empty where the path does not exist there.
    struct Case {
        const char* name;
        std::string query;
        std::string original, modified;
    } cases[] = {
        {"root commit without a parent", "hash=" + root + "&path=README", "", "hello\n"},
        {"a new file", "hash=" + added + "&parent=" + root + "&path=src/a/f.c", "", "one\ntwo\n"},
        {"a renamed file reads old at the parent", "hash=" + moved + "&parent=" + added + "&path=src/b/f.c&old=src/a/f.c",
         "one\ntwo\n", "one\ntwo\nthree\n"},
        {"short ids", "hash=" + moved.substr(0, 7) + "&parent=" + added.substr(0, 7) + "&path=src/b/f.c&old=src/a/f.c",
         "one\ntwo\n", "one\ntwo\nthree\n"},
        {"a deleted path", "hash=" + moved + "&parent=" + added + "&path=src/a/f.c", "one\ntwo\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::HttpReply r = g.fx.get("/api/git/commit-diff?" + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        Json j = parseJson(r);
        EXPECT_EQ(j["original"].asString(), c.original);
        EXPECT_EQ(j["modified"].asString(), c.modified);
    }
}

// ---------------------------------------------------------------- refusals

TEST(GitDiffRoutes, RefusalsBeforeGitRuns) {
    GitApp g;
    // This path lies under the fixture's folder. git would create the file if a value reached it
    // as --output, so its absence at the end proves nothing was passed on.
    const std::string trap = g.fx.dir().at("written-by-git");
    // full is the 40-digit hash; appending one digit makes the 41-digit case.
    const std::string full = head(g.repo);
    // With the 7-digit short ids accepted earlier, these cases pin down the commit id. Six digits,
    // 41 digits or a non-hex letter are refused, as are a value starting with a dash and a missing
    // one.
    struct Case {
        const char* name;
        std::string target;
        std::string error;
    } cases[] = {
        {"rev that is an option", "/api/git/diff?path=README&rev=" + urlEncode("--output=" + trap), "invalid revision"},
        {"rev beginning with a dash", "/api/git/diff?path=README&rev=-1", "invalid revision"},
        {"six-digit hash", "/api/git/commit-diff?hash=abcdef&path=README", "not a commit id"},
        {"41-digit hash", "/api/git/commit-diff?hash=" + full + "a&path=README", "not a commit id"},
        {"hash with a g", "/api/git/commit-diff?hash=abcdefg&path=README", "not a commit id"},
        {"hash that is an option", "/api/git/commit-diff?hash=" + urlEncode("--output=" + trap), "not a commit id"},
        {"missing hash", "/api/git/commit-diff?path=README", "not a commit id"},
        {"parent that is an option", "/api/git/commit-diff?hash=" + full + "&parent=-abcdef1", "not a commit id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(g.fx.get(c.target), c.error);
    }
    // Had any value been handed to git as an option, this file would exist.
    EXPECT_FALSE(ksutil::fileExists(trap));
}

TEST(GitDiffRoutes, WithoutARepositoryNothingRuns) {
    kstest::isolateGitConfig();
    kstest::AppFixture fx;
    // An empty root list leaves no repository to run git in.
    setRoots(fx, {});
    expectError(fx.get("/api/git/diff?path=README"), "no repository");
    expectError(fx.get("/api/git/commit-diff?hash=abcdef1&path=README"), "no repository");
    // The branch list answers with an empty success rather than an error.
    EXPECT_EQ(fx.get("/api/git/branches").body, "{\"branches\":[],\"ok\":true}");
}

// ---------------------------------------------------------------- /api/git/branches

TEST(GitBranchesRoute, LocalAndRemoteTrackingWithoutTheRemotesHead) {
    kstest::GitRepo origin;
    // The repository has an origin remote. Pushing main under another name gives the remote a
    // second branch, feature/x.
    origin.git("push -q origin main:feature/x 2>/dev/null");
    kstest::AppFixture fx;
    // A clone has origin/HEAD, the remote's default-branch pointer.
    const std::string clone = origin.cloneRemote("clone");
    // Local branches are made in the clone: one name has a non-ASCII letter, one a dash.
    kstest::sh("cd '" + clone + "' && git branch -q 'topic/ü' && git branch -q 'with-dash'");
    setRoots(fx, {{"c", clone}});

    // Local branches only, sorted by name, with the slash and the non-ASCII letter kept as they
    // are.
    EXPECT_EQ(parseJson(fx.get("/api/git/branches"))["branches"].dump(), "[\"main\",\"topic/ü\",\"with-dash\"]");
    // Remote-tracking branches follow the local ones, and origin/HEAD is not among them.
    EXPECT_EQ(parseJson(fx.get("/api/git/branches?remote=1"))["branches"].dump(),
              "[\"main\",\"topic/ü\",\"with-dash\",\"origin/feature/x\",\"origin/main\"]");
    // Only exactly "1" asks for the remote ones.
    EXPECT_EQ(parseJson(fx.get("/api/git/branches?remote=true"))["branches"].size(), 3u);
}

TEST(GitBranchesRoute, ARepositoryWithoutCommitsHasNone) {
    GitApp g(false);
    // With no commit there is no branch ref yet, so even with remote=1 the list is empty.
    EXPECT_EQ(g.fx.get("/api/git/branches?remote=1").body, "{\"branches\":[],\"ok\":true}");
}
