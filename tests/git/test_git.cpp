// The git layer: the runner and its helpers, repository discovery, the
// status and line-count parsers, and the status of real repositories.
#include "app.h"
#include "fixture.h"
#include "git.h"
#include "git_repo.h"
#include "startup.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// git's -z output: every record followed by a NUL.
std::string z(std::initializer_list<std::string> records) {
    // Each record is followed by its NUL, so the text always ends in one and an empty list gives
    // the empty string; for example z({"a", "bc"}) is the 5 bytes "a\0bc\0".
    std::string out;
    for (const auto& r : records) {
        out += r;
        out += '\0';
    }
    return out;
}

// The pointer points into st.files and is good only while st lives and its files are unchanged;
// the first entry with the path wins, and nullptr comes back when none has it, which the tests
// check with ASSERT_TRUE before using it.
const ksgit::FileChange* find(const ksgit::Status& st, const std::string& path) {
    for (const auto& f : st.files)
        if (f.path == path) return &f;
    return nullptr;
}

// Keeps the order of st.files, so comparing the result with a list also checks the order the
// parser sorted the entries into.
std::vector<std::string> paths(const ksgit::Status& st) {
    std::vector<std::string> out;
    for (const auto& f : st.files) out.push_back(f.path);
    return out;
}

// A folder tree with a real git repository, a nested one, a worktree-style
// ".git" file, and a plain folder outside any repository.
struct RepoTree {
    kstest::TempDir dir;
    // The config helper runs before the two git init calls below, so it is in place for them. The
    // worktree-style ".git" file points to a folder that does not exist; discovery still stops at
    // wt for wt/sub.
    RepoTree() {
        kstest::isolateGitConfig();
        dir.mkdir("repo/src/deep");
        dir.mkdir("repo/inner/lib");
        dir.mkdir("plain/x");
        dir.mkdir("wt/sub");
        dir.write("wt/.git", "gitdir: /elsewhere/.git/worktrees/wt\n");
        // The outer repository is made first and the inner one inside it, so for paths under
        // repo/inner the nearest root is repo/inner, while every other path under repo finds repo.
        kstest::sh("git init -q '" + dir.at("repo") + "' && git init -q '" + dir.at("repo/inner") + "'");
    }
};

}  // namespace

// ---------------------------------------------------------------- runner

TEST(GitRunner, RunsInTheRootWithTheFixedOptionsAndNoPrompts) {
    kstest::GitRepo repo;
    // The last argument is the time limit in milliseconds. ok reports that git ran, and exitCode
    // says how it ended, so the two are checked apart.
    ksproc::Result r = ksgit::git(repo.root(), "rev-parse --show-toplevel", 10000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ksutil::trim(r.out), repo.root());
    // The runner's fixed options reach git itself: core.quotepath reads as false in this
    // repository.
    EXPECT_EQ(ksutil::trim(ksgit::git(repo.root(), "config core.quotepath", 10000).out), "false");
    // git's children see the no-prompt switch (a shell alias prints it).
    r = ksgit::git(repo.root(), "-c 'alias.penv=!printenv GIT_TERMINAL_PROMPT' penv", 10000);
    EXPECT_EQ(ksutil::trim(r.out), "0");
    // A failure keeps git's exit code and text.
    r = ksgit::git(repo.root(), "show no-such-ref", 10000);
    // A failing git command still gives ok true; only the nonzero exit code and git's own stderr
    // mark the failure.
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("no-such-ref"), std::string::npos) << r.err;
}

// The statement runs in a child process, and "threadsafe" makes that child a fresh run of the test
// binary, so no answer the parent has already cached reaches it.
TEST(GitRunner, AvailableAnswersOnceForTheLifeOfTheProcess) {
    // The child starts afresh, so its first answer is its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without git on PATH the first answer is false, and it stays false once
    // git can be found again.
    EXPECT_EXIT(
        {
            ::setenv("PATH", "/nonexistent-kestrova-test", 1);
            bool first = ksgit::available();
            ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
            bool second = ksgit::available();
            ksgit::Status st = ksgit::status("/");
            bool text = st.error == "git was not found on PATH." && !st.isRepo;
            ::_exit(!first && !second && text ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The PATH changes happened only in the child, so the parent still finds git here. The child
    // folds its three checks into one exit code: 0 only when both answers were false and status
    // gave the not-found text.
    EXPECT_TRUE(ksgit::available());
}

TEST(GitHelpers, IsHash) {
    // Hashes are 7 to 40 hex digits in either case: 6 or 41 digits fail, and so does any non-hex
    // character such as 'g' or a space.
    struct Case {
        std::string text;
        bool expected;
    } cases[] = {
        {"abcdef0", true},   {"abcdef", false},           {std::string(40, 'a'), true},
        {std::string(41, 'a'), false}, {"ABCDEF0", true}, {"abcdeg0", false},
        {"", false},         {"0123456789abcdefABCDEF", true}, {"12345 7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ksgit::isHash(c.text), c.expected);
    }
}

TEST(GitHelpers, SplitLines) {
    // Empty lines are dropped and only one trailing CR is cut from each line, so "a\r\r\n" keeps
    // one CR while "\r\n" alone makes no line.
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"a\r\n\r\nb\n", {"a", "b"}},
        {"", {}},
        {"one", {"one"}},
        {"x\n\n\ny", {"x", "y"}},
        {"a\r\r\n", {"a\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ksgit::splitLines(c.text), c.expected);
    }
}

TEST(GitHelpers, ToNumber) {
    // Leading spaces and a sign are taken and reading stops at the first non-digit. No digits
    // gives 0, and so does a value outside int64: 9223372036854775808 is one past INT64_MAX and
    // gives 0, not a clamped value, while the same digits with a minus sign fit exactly.
    struct Case {
        std::string text;
        int64_t expected;
    } cases[] = {
        {"42", 42},
        {"17abc", 17},
        {"", 0},
        {"abc", 0},
        {"  -8", -8},
        {"+5", 5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"99999999999999999999", 0},
        {"-", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ksgit::toNumber(c.text), c.expected);
    }
}

// ---------------------------------------------------------------- discovery

TEST(DiscoverRoot, WalksUpToTheNearestGitEntry) {
    // The cases show that a trailing slash, "." and ".." parts, doubled slashes and backslashes
    // are all evened out, and that a folder that does not exist still walks up to the repository
    // above it.
    RepoTree t;
    const std::string& base = t.dir.path();
    struct Case {
        std::string folder, expected;
    } cases[] = {
        {base + "/repo", base + "/repo"},
        {base + "/repo/", base + "/repo"},
        {base + "/repo/src/deep", base + "/repo"},
        {base + "/repo/src/./deep//", base + "/repo"},
        {base + "/repo/src/../src/deep", base + "/repo"},
        {base + "/repo/inner/lib", base + "/repo/inner"},
        {base + "/wt/sub", base + "/wt"},
        {base + "/repo/src/missing/folder", base + "/repo"},
        {base + "\\repo\\src", base + "/repo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(ksgit::discoverRoot(c.folder), c.expected);
    }
}

TEST(DiscoverRoot, GivesNothingOutsideEveryRepository) {
    // The skip guards the case where "/" itself is inside a repository, which would make every
    // answer below non-empty.
    RepoTree t;
    // /tmp-style folders lie outside any repository on a test machine;
    // the walk ends at "/" with nothing.
    if (ksgit::discoverRoot("/") != "") GTEST_SKIP() << "a .git entry exists at /";
    EXPECT_EQ(ksgit::discoverRoot(t.dir.at("plain/x")), "");
    EXPECT_EQ(ksgit::discoverRoot(""), "");
    // A ".git" link that leads nowhere marks nothing.
    ASSERT_EQ(::symlink("/nonexistent-kestrova", t.dir.at("plain/.git").c_str()), 0);
    EXPECT_EQ(ksgit::discoverRoot(t.dir.at("plain/x")), "");
}

// Three of the five roots (src, deep, whole) lie in the working tree of repo, inner has its own
// tree, and plain normally has none. That gives two entries, or three when the temp folder itself
// lies in some repository. Each entry takes the name of the first root in its tree, so the repo
// entry is "src" and not "whole".
TEST(Repos, OneEntryPerWorkingTreeNamedAfterTheFirstRoot) {
    RepoTree t;
    App app;
    auto root = [](const std::string& name, const std::string& path) {
        ksindex::Root r;
        r.name = name;
        r.path = path;
        return r;
    };
    app.workspace.config.roots = {root("src", t.dir.at("repo/src")), root("plain", t.dir.at("plain")),
                                  root("deep", t.dir.at("repo/src/deep")), root("inner", t.dir.at("repo/inner")),
                                  root("whole", t.dir.at("repo"))};
    buildRepos(app);
    bool plainInRepo = !ksgit::discoverRoot(t.dir.at("plain")).empty();
    ASSERT_EQ(app.repos.size(), plainInRepo ? 3u : 2u);
    EXPECT_EQ(app.repos[0].name, "src");
    EXPECT_EQ(app.repos[0].repoRoot, t.dir.at("repo"));
    EXPECT_EQ(app.repos.back().name, "inner");
    EXPECT_EQ(app.repos.back().repoRoot, t.dir.at("repo/inner"));

    EXPECT_EQ(app.repoRootFor("inner"), t.dir.at("repo/inner"));
    EXPECT_EQ(app.repoRootFor("src"), t.dir.at("repo"));
    // The second root of a shared tree, an unknown name and the empty name
    // all fall back to the first entry.
    EXPECT_EQ(app.repoRootFor("deep"), t.dir.at("repo"));
    EXPECT_EQ(app.repoRootFor("nope"), t.dir.at("repo"));
    EXPECT_EQ(app.repoRootFor(""), t.dir.at("repo"));
    // Names are compared byte for byte.
    EXPECT_EQ(app.repoRootFor("Inner"), t.dir.at("repo"));

    // With no repositories at all there is no first entry to fall back on, so the answer is the
    // empty string.
    App empty;
    EXPECT_EQ(empty.repoRootFor("src"), "");
}

// ---------------------------------------------------------------- status parser

TEST(StatusParse, BranchHeaders) {
    // In "# branch.ab +N -M" the ahead count is read before the behind count. "+5 -y" keeps 5
    // ahead and 0 behind, "+x -2" gives 0 for both, and "+5" with no space gives nothing.
    // "(detached)" is kept as the branch text and sets detached; "(initial)" as the oid changes
    // nothing here.
    struct Case {
        const char* name;
        std::string output;
        std::string branch, upstream;
        int ahead, behind;
        bool detached;
    } cases[] = {
        {"tracking", z({"# branch.oid 1234567", "# branch.head main", "# branch.upstream origin/main", "# branch.ab +3 -0"}),
         "main", "origin/main", 3, 0, false},
        {"both ways", z({"# branch.head feature/x", "# branch.upstream origin/feature/x", "# branch.ab +12 -7"}),
         "feature/x", "origin/feature/x", 12, 7, false},
        {"no upstream", z({"# branch.oid 1234567", "# branch.head topic"}), "topic", "", 0, 0, false},
        {"detached", z({"# branch.oid 1234567", "# branch.head (detached)"}), "(detached)", "", 0, 0, true},
        {"no commits yet", z({"# branch.oid (initial)", "# branch.head main"}), "main", "", 0, 0, false},
        {"unreadable ahead", z({"# branch.head m", "# branch.ab +x -2"}), "m", "", 0, 0, false},
        {"unreadable behind", z({"# branch.head m", "# branch.ab +5 -y"}), "m", "", 5, 0, false},
        {"no space", z({"# branch.head m", "# branch.ab +5"}), "m", "", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksgit::Status st;
        ksgit::parseStatus(c.output, st);
        EXPECT_EQ(st.branch, c.branch);
        EXPECT_EQ(st.upstream, c.upstream);
        EXPECT_EQ(st.ahead, c.ahead);
        EXPECT_EQ(st.behind, c.behind);
        EXPECT_EQ(st.detached, c.detached);
        EXPECT_TRUE(st.files.empty());
    }
}

// Type "1" entries have eight fields before the path and type "2" renames have nine, so paths with
// spaces keep them whole. staged follows a non-"." index letter and unstaged a non-"." work
// letter. Untracked entries get "." and "?", and conflicted ones count as unstaged, not staged.
// Every line count starts at -1 until addLineCounts fills it.
TEST(StatusParse, Entries) {
    const std::string h = "0123456789012345678901234567890123456789";
    struct Case {
        const char* name;
        std::string output;
        std::string path, index, work;
        bool staged, unstaged, untracked, conflicted;
    } cases[] = {
        {"changed in the tree", z({"1 .M N... 100644 100644 100644 " + h + " " + h + " src/a b.c"}), "src/a b.c", ".",
         "M", false, true, false, false},
        {"staged and changed", z({"1 MM N... 100644 100644 100644 " + h + " " + h + " x"}), "x", "M", "M", true, true,
         false, false},
        {"added", z({"1 A. N... 000000 100644 100644 " + h + " " + h + " new"}), "new", "A", ".", true, false, false,
         false},
        // The old path is a record of its own and is not read as an entry.
        {"renamed", z({"2 R. N... 100644 100644 100644 " + h + " " + h + " R100 new name.txt", "? old name.txt"}),
         "new name.txt", "R", ".", true, false, false, false},
        {"conflicted", z({"u UU N... 100644 100644 100644 100644 " + h + " " + h + " " + h + " con flict.txt"}),
         "con flict.txt", "U", "U", false, true, false, true},
        {"untracked with spaces", z({"? a  b c"}), "a  b c", ".", "?", false, true, true, false},
        {"backslash kept", z({"? dir\\file"}), "dir\\file", ".", "?", false, true, true, false},
        {"tab kept", z({"1 .M N... 100644 100644 100644 " + h + " " + h + " tab\there"}), "tab\there", ".", "M", false,
         true, false, false},
        {"newline kept", z({"? new\nline"}), "new\nline", ".", "?", false, true, true, false},
        {"quotes kept", z({"? \"quoted\" 'name'"}), "\"quoted\" 'name'", ".", "?", false, true, true, false},
        {"unicode", z({"? \xc3\xbc" "n\xc3\xaf" "code.txt"}), "\xc3\xbc" "n\xc3\xaf" "code.txt", ".", "?", false, true, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksgit::Status st;
        ksgit::parseStatus(c.output, st);
        // Exactly one entry per case: this is what shows that the rename's old-path record was
        // taken as part of the rename.
        ASSERT_EQ(st.files.size(), 1u);
        const auto& f = st.files[0];
        EXPECT_EQ(f.path, c.path);
        EXPECT_EQ(f.index, c.index);
        EXPECT_EQ(f.work, c.work);
        EXPECT_EQ(f.staged, c.staged);
        EXPECT_EQ(f.unstaged, c.unstaged);
        EXPECT_EQ(f.untracked, c.untracked);
        EXPECT_EQ(f.conflicted, c.conflicted);
        EXPECT_EQ(f.stagedAdded, -1);
        EXPECT_EQ(f.workRemoved, -1);
    }
}

TEST(StatusParse, SkipsWhatItCannotReadAndSortsBytewise) {
    ksgit::Status st;
    // The type "1" and "u" records are too short to hold a path and are skipped, and the "!" and
    // "# stash" records are not entries.
    ksgit::parseStatus(z({"# branch.oid 1234567", "1 .M N... 100644", "u UU N... 1 2 3 4 h h h", "! ignored.o",
                          "# stash 2", "? b", "? B", "? a/x", "? a", "? \xc3\xa9", "? z"}),
                       st);
    // Bytes are compared unsigned: "B" (0x42) comes before "a", "a" before "a/x", and a path
    // starting with a byte above 0x7f sorts after "z".
    EXPECT_EQ(paths(st), (std::vector<std::string>{"B", "a", "a/x", "b", "z", "\xc3\xa9"}));
    ksgit::Status none;
    ksgit::parseStatus("", none);
    EXPECT_TRUE(none.files.empty());
}

TEST(NumstatParse, Records) {
    // Each record is "added TAB removed TAB path". A "-" count becomes -1 and so does a non-number
    // such as "x". An empty path means the next two records are the old and new names, and the
    // entry is keyed by the new one. "1\tx" has too few fields and is dropped. The later "f"
    // record replaces the first, and the final record is read without a trailing NUL, giving 7
    // entries.
    ksgit::LineCountTable t = ksgit::parseNumstat(z({"3\t1\tsrc/a.c", "-\t-\timg.png", "0\t2\t", "old name",
                                                     "new name", "1\t0\ta\\b", "1\tx", "1\t1\tf", "2\t2\tf",
                                                     "x\t2\tg"}) +
                                                  "4\t0\tlast");
    struct Case {
        std::string path;
        int added, removed;
    } cases[] = {
        {"src/a.c", 3, 1}, {"img.png", -1, -1}, {"new name", 0, 2}, {"a\\b", 1, 0},
        {"f", 2, 2},       {"g", -1, 2},        {"last", 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(t.count(c.path), 1u);
        EXPECT_EQ(t[c.path].added, c.added);
        EXPECT_EQ(t[c.path].removed, c.removed);
    }
    EXPECT_EQ(t.count("old name"), 0u);
    EXPECT_EQ(t.size(), 7u);
    EXPECT_TRUE(ksgit::parseNumstat("").empty());
}

// ---------------------------------------------------------------- untracked line counts

TEST(CountFileLines, TextFilesUpToTheLimit) {
    // The limit is 1048576 bytes: 1048575 x's plus a newline fit exactly, and 1048577 bytes are
    // refused. A NUL at index 7999, inside the first 8000 bytes, marks the file binary; one at
    // index 8000 does not. Lines are newlines plus any unterminated last line, so "a\nb\nc" counts
    // 3.
    kstest::TempDir d;
    std::string nulLate(9000, 'x');
    nulLate[8000] = '\0';
    std::string nulEarly(9000, 'x');
    nulEarly[7999] = '\0';
    struct Case {
        const char* name;
        std::string content;
        bool counted;
        int lines;
    } cases[] = {
        {"empty", "", true, 0},
        {"three lines, no final LF", "a\nb\nc", true, 3},
        {"two lines", "a\nb\n", true, 2},
        {"exactly the limit", std::string(1048575, 'x') + "\n", true, 1},
        {"one byte over", std::string(1048577, '\n'), false, 0},
        {"NUL at 8000 is text", nulLate, true, 1},
        {"NUL at 7999 is binary", nulEarly, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = d.write("f", c.content);
        // -7 is a marker value and is checked only when the file was counted.
        int lines = -7;
        EXPECT_EQ(ksgit::countFileLines(file, lines), c.counted);
        if (c.counted) {
            EXPECT_EQ(lines, c.lines);
        }
    }
}

TEST(CountFileLines, OnlyRegularFilesAreRead) {
    kstest::TempDir d;
    d.write("real", "one\ntwo\n");
    ASSERT_EQ(::symlink(d.at("real").c_str(), d.at("link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", d.at("zero").c_str()), 0);
    ASSERT_EQ(::symlink(d.at("missing").c_str(), d.at("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(d.at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(d.at("fifo").c_str(), d.at("fifo-link").c_str()), 0);
    d.mkdir("folder");
    int lines = 0;
    // A symlink to a regular file is followed and counted as that file.
    EXPECT_TRUE(ksgit::countFileLines(d.at("link"), lines));
    EXPECT_EQ(lines, 2);
    // A device or a FIFO would fill memory or block the route for ever.
    for (const char* name : {"zero", "dangling", "fifo", "fifo-link", "folder", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ksgit::countFileLines(d.at(name), lines));
    }
}

// ---------------------------------------------------------------- status of real repositories

TEST(GitStatus, NotARepositoryAndNoRoot) {
    kstest::GitRepo repo;
    kstest::TempDir plain;
    // The status is taken before the skip check, but its fields are read only when the temp folder
    // proved to be outside every repository; the error then carries git's own words.
    ksgit::Status st = ksgit::status(plain.path());
    if (!ksgit::discoverRoot(plain.path()).empty()) GTEST_SKIP() << "temp folder lies in a repository";
    EXPECT_FALSE(st.isRepo);
    EXPECT_EQ(st.root, "");
    EXPECT_NE(st.error.find("not a git repository"), std::string::npos) << st.error;

    // A folder that is gone: git cannot even start there, and says nothing.
    ksgit::Status gone = ksgit::status(plain.at("gone"));
    EXPECT_FALSE(gone.isRepo);
    // Without a folder to start in, git gives no text of its own, so the error is the fixed
    // generic message.
    EXPECT_EQ(gone.error, "git status failed");

    ksgit::Status empty = ksgit::status("");
    EXPECT_FALSE(empty.isRepo);
    EXPECT_EQ(empty.error, "");
    // The empty path gives no error, and statusJson leaves out the "error" key when it is empty.
    // With st's non-empty error the key is there.
    EXPECT_EQ(ksgit::statusJson(empty).dump(),
              "{\"ahead\":0,\"behind\":0,\"branch\":\"\",\"detached\":false,\"files\":[],\"isRepo\":false,"
              "\"root\":\"\",\"upstream\":\"\"}");
    EXPECT_EQ(ksgit::statusJson(st)["error"].asString(), st.error);
}

TEST(GitStatus, NoCommitsYet) {
    // The false makes a repository with no commit yet; status still reports the branch from the
    // headers.
    kstest::GitRepo repo(false);
    repo.write("a.txt", "1\n2\n");
    repo.git("add a.txt");
    repo.write("b.txt", "x");
    ksgit::Status st = ksgit::status(repo.root());
    ksgit::addLineCounts(repo.root(), st);
    ASSERT_TRUE(st.isRepo) << st.error;
    EXPECT_EQ(st.root, repo.root());
    EXPECT_EQ(st.branch, "main");
    EXPECT_EQ(st.upstream, "");
    ASSERT_EQ(paths(st), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(st.files[0].index, "A");
    EXPECT_EQ(st.files[0].stagedAdded, 2);
    EXPECT_EQ(st.files[0].stagedRemoved, 0);
    EXPECT_TRUE(st.files[1].untracked);
    // b.txt holds "x" with no newline, which still counts as one line.
    EXPECT_EQ(st.files[1].workAdded, 1);
}

TEST(GitStatus, StagedAndWorkingTreeCounts) {
    kstest::GitRepo repo;
    repo.write("bin.dat", std::string("\0\1\2", 3));
    repo.write("renamed-from", "r1\nr2\n");
    repo.git("add bin.dat renamed-from && git commit -q -m more && git mv renamed-from 'renamed to'");
    repo.write("bin.dat", std::string("\0\1\3", 3));
    repo.write("README", "hello\nstaged\n");
    repo.git("add README");
    // The work counts compare the staged "hello\nstaged\n" with "changed\nstaged\nmore\n": "hello"
    // is gone and "changed" and "more" are new, giving 2 added and 1 removed.
    repo.write("README", "changed\nstaged\nmore\n");

    ksgit::Status st = ksgit::status(repo.root());
    ASSERT_TRUE(st.isRepo) << st.error;
    ksgit::addLineCounts(repo.root(), st);
    EXPECT_EQ(paths(st), (std::vector<std::string>{"README", "bin.dat", "renamed to"}));

    const auto* readme = find(st, "README");
    ASSERT_TRUE(readme);
    EXPECT_TRUE(readme->staged && readme->unstaged);
    EXPECT_EQ(readme->stagedAdded, 1);
    EXPECT_EQ(readme->stagedRemoved, 0);
    EXPECT_EQ(readme->workAdded, 2);
    EXPECT_EQ(readme->workRemoved, 1);

    const auto* bin = find(st, "bin.dat");
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->workAdded, -1);
    ksjson::Json j = ksgit::statusJson(st);
    // Index 1 is bin.dat because the files are sorted README, bin.dat, renamed to; counts of -1
    // are left out of the JSON.
    const ksjson::Json& binJson = j["files"][1];
    EXPECT_EQ(binJson["path"].asString(), "bin.dat");
    EXPECT_FALSE(binJson.has("workAdded"));
    EXPECT_FALSE(binJson.has("stagedAdded"));

    const auto* ren = find(st, "renamed to");
    ASSERT_TRUE(ren);
    EXPECT_EQ(ren->index, "R");
    EXPECT_EQ(ren->work, ".");
    EXPECT_TRUE(ren->staged);
    EXPECT_FALSE(ren->unstaged);
    // git mv moved the content unchanged, so the rename's staged counts are 0 and 0, not the whole
    // file.
    EXPECT_EQ(ren->stagedAdded, 0);
    EXPECT_EQ(ren->stagedRemoved, 0);
}

TEST(GitStatus, NamesGitWouldQuoteComeOutAsTheRealNames) {
    kstest::GitRepo repo;
    // Each name is one git would quote in its default output. "-rf" also checks that a path
    // starting with a dash is not read as an option when staging.
    const std::vector<std::string> names = {"back\\slash.txt", "tab\there.txt", "new\nline.txt", "quote\"d.txt",
                                            "\xc3\xbc" "n\xc3\xaf" "code.txt", "sp ace.txt", "-rf"};
    for (const auto& n : names) repo.write(n, "one\n");
    ksgit::Status st = ksgit::status(repo.root());
    ASSERT_TRUE(st.isRepo) << st.error;
    ksgit::addLineCounts(repo.root(), st);
    ASSERT_EQ(st.files.size(), names.size());
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        const auto* f = find(st, n);
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->untracked);
        EXPECT_EQ(f->workAdded, 1);
    }
    // The names as read stage the very files.
    std::string error;
    std::string note;
    // The paths come straight from the parsed status, so a name changed anywhere along the way
    // would stage the wrong file or fail.
    ASSERT_TRUE(ksgit::stage(repo.root(), paths(st), note, error)) << error;
    st = ksgit::status(repo.root());
    ksgit::addLineCounts(repo.root(), st);
    ASSERT_EQ(st.files.size(), names.size());
    for (const auto& f : st.files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(f.index, "A");
        EXPECT_FALSE(f.untracked);
        EXPECT_EQ(f.stagedAdded, 1);
    }
}

TEST(GitStatus, AheadBehindAndNoUpstream) {
    kstest::GitRepo repo;
    std::string other = repo.cloneRemote("other");
    // The second clone pushes one commit, and repo adds two empty commits and then fetches, which
    // gives 2 ahead and 1 behind the upstream.
    kstest::sh("cd '" + other + "' && echo o > o.txt && git add o.txt && git commit -qm o && git push -q 2>/dev/null");
    repo.git("commit -q --allow-empty -m one && git commit -q --allow-empty -m two && git fetch -q 2>/dev/null");
    ksgit::Status st = ksgit::status(repo.root());
    EXPECT_EQ(st.branch, "main");
    EXPECT_EQ(st.upstream, "origin/main");
    EXPECT_EQ(st.ahead, 2);
    EXPECT_EQ(st.behind, 1);
    EXPECT_FALSE(st.detached);

    repo.git("checkout -q -b topic");
    st = ksgit::status(repo.root());
    EXPECT_EQ(st.branch, "topic");
    EXPECT_EQ(st.upstream, "");
    EXPECT_EQ(st.ahead, 0);
    EXPECT_EQ(st.behind, 0);

    repo.git("checkout -q --detach");
    st = ksgit::status(repo.root());
    EXPECT_EQ(st.branch, "(detached)");
    EXPECT_TRUE(st.detached);
}

TEST(GitStatus, ConflictedPath) {
    kstest::GitRepo repo;
    repo.git("checkout -q -b side");
    repo.write("both file.txt", "side\n");
    repo.git("add . && git commit -qm side && git checkout -q main");
    repo.write("both file.txt", "main\n");
    // The merge stops on the conflict and its failing exit code is thrown away, so the repository
    // is left mid-merge for status.
    repo.git("add . && git commit -qm main && git merge -q side >/dev/null 2>&1");
    ksgit::Status st = ksgit::status(repo.root());
    ksgit::addLineCounts(repo.root(), st);
    ASSERT_EQ(st.files.size(), 1u);
    const auto& f = st.files[0];
    EXPECT_EQ(f.path, "both file.txt");
    EXPECT_EQ(f.index, "U");
    EXPECT_EQ(f.work, "U");
    EXPECT_TRUE(f.conflicted);
    EXPECT_TRUE(f.unstaged);
    // A conflicted path counts as unstaged, never as staged, even though its index letter is not
    // ".".
    EXPECT_FALSE(f.staged);
}

TEST(GitStatus, AtMostThreeHundredUntrackedFilesAreCounted) {
    kstest::GitRepo repo;
    // seq writes 301 names of the same width, u1000 to u1300, so byte order matches number order.
    kstest::sh("cd '" + repo.root() + "' && for i in $(seq 1000 1300); do echo x > u$i.txt; done");
    ksgit::Status st = ksgit::status(repo.root());
    ksgit::addLineCounts(repo.root(), st);
    ASSERT_EQ(st.files.size(), 301u);
    EXPECT_EQ(st.files[299].path, "u1299.txt");
    EXPECT_EQ(st.files[299].workAdded, 1);
    EXPECT_EQ(st.files[300].path, "u1300.txt");
    // Only the first 300 untracked files are counted; the 301st, at index 300, keeps -1 for both
    // counts.
    EXPECT_EQ(st.files[300].workAdded, -1);
    EXPECT_EQ(st.files[300].workRemoved, -1);
}

TEST(GitStatus, UntrackedLinksToDevicesAndFifosGetNoCounts) {
    kstest::GitRepo repo;
    ASSERT_EQ(::symlink("/dev/zero", (repo.root() + "/zero").c_str()), 0);
    // git lists links, not FIFOs: a link leads to one outside the tree.
    ASSERT_EQ(::mkfifo(repo.dir().at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(repo.dir().at("fifo").c_str(), (repo.root() + "/fifo-link").c_str()), 0);
    ksgit::Status st = ksgit::status(repo.root());
    ksgit::addLineCounts(repo.root(), st);
    EXPECT_EQ(paths(st), (std::vector<std::string>{"fifo-link", "zero"}));
    for (const auto& f : st.files) {
        SCOPED_TRACE(f.path);
        EXPECT_TRUE(f.untracked);
        // Neither link target is a regular file, so both keep the -1 marker rather than reading
        // /dev/zero or blocking on the FIFO.
        EXPECT_EQ(f.workAdded, -1);
    }
}
