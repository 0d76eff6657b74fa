// The one reader of git's messages, on what real git runs say: the reason
// of a run that could not start, the names git lists below its line, and a
// kept tail whose first line is no line of git's.
#include "fixture.h"
#include "git.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// A run whose folder is a file never runs git: every reader gives the
// reason, none an empty text.
TEST(GitMessages, ARunThatCouldNotStartHasItsReason) {
    kstest::TempDir dir;
    const std::string file = dir.write("file", "x\n");
    const ksproc::Result r = ksgit::git(file, "status", 10000);
    const std::string reason = "cannot enter the working folder " + file + ": Not a directory";
    EXPECT_EQ(ksgit::failureLine(r, false, "status", 10000), reason);
    EXPECT_EQ(ksgit::failureLine(r, true, "status", 10000), reason);
    EXPECT_EQ(ksgit::unfinished(r), reason);
    EXPECT_EQ(ksgit::errText(r), reason);
    EXPECT_EQ(ksgit::failureText(r, "status", 10000, true), reason);
}

// Git indents the names below a refusal with a tab in one message and with
// spaces in another; both are read, up to the first line that is not one.
TEST(GitMessages, TheNamesBelowARefusalWhateverTheirIndent) {
    kstest::TempDir dir;
    const std::string repo = dir.mkdir("repo");
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && git init -q -b main && git config user.name T && git config user.email t@example.com"
                         " && printf 'a\\n' > a.txt && printf 'b\\n' > b.txt && git add . && git commit -qm a"
                         " && git checkout -qb task && printf 'task\\n' | tee a.txt > b.txt && git commit -qam task"
                         " && git checkout -q main"),
              0);
    // Staged changes come on one line, joined by spaces: a name may hold a
    // space, so the line stays as git wrote it.
    struct Case {
        const char* name;
        const char* change;
        std::vector<std::string> names;
    } cases[] = {
        {"unstaged (a tab)", "printf 'mine\\n' > a.txt && printf 'mine\\n' > b.txt", {"a.txt", "b.txt"}},
        {"staged (spaces)", "printf 'mine\\n' > a.txt && printf 'mine\\n' > b.txt && git add a.txt b.txt",
         {"a.txt b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git reset -q --hard && " + c.change), 0);
        const ksproc::Result r = ksgit::git(repo, "merge --no-ff --no-edit task", 30000);
        ASSERT_FALSE(r.ok && r.exitCode == 0);
        const std::string line = ksgit::failureLine(r, true, "merge", 30000);
        EXPECT_EQ(line, "error: Your local changes to the following files would be overwritten by merge:");
        EXPECT_EQ(ksgit::namesBelow(r, line), c.names);
    }
}

// What git notes along the way is never the reason, on real merges: the
// warning core.autocrlf gives about the user's file before a hook refuses,
// and "Already up to date." on the output of a merge refused for a file
// whose clean filter hides the user's change. The first line, the whole
// text and the git routes' texts all give the hook's words or git's error.
TEST(GitMessages, WarningsAndNotesAreNeverTheReason) {
    kstest::TempDir dir;
    const std::string repo = dir.mkdir("repo");
    const std::string hook = dir.write("hook", "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n");
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && git init -q -b main && git config user.name T && git config user.email t@example.com"
                         " && git config filter.nb.clean \"grep -v '^output' || true\" && git config filter.nb.smudge cat"
                         " && echo 'nb.ipynb filter=nb' > .gitattributes && printf 'a\\n' > a.txt && printf 'code\\n' > nb.ipynb"
                         " && git add . && git commit -qm a && git checkout -qb task && printf 'new\\n' > new.txt"
                         " && printf 'code 2\\n' > nb.ipynb && git add . && git commit -qm task && git checkout -q main"),
              0);
    struct Case {
        const char* name;
        std::string setUp;
        const char* reason;
    } cases[] = {
        {"a warning on the error output, then the hook",
         "git config core.autocrlf true && install -m 755 " + q(hook) +
             " .git/hooks/pre-merge-commit && printf 'a\\nmine\\n' > a.txt",
         "the hook says no"},
        {"Already up to date. on the output, the refusal on the error output",
         "git config core.autocrlf false && rm -f .git/hooks/pre-merge-commit && printf 'code\\noutput: 5\\n' > nb.ipynb",
         "error: Your local changes to the following files would be overwritten by merge:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git reset -q --hard && " + c.setUp), 0);
        const ksproc::Result r = ksgit::git(repo, "merge --no-ff --no-edit task", 30000);
        ASSERT_FALSE(r.ok && r.exitCode == 0);
        EXPECT_EQ(ksgit::failureLine(r, true, "merge", 30000), c.reason);
        EXPECT_EQ(ksgit::failureLine(r, false, "merge", 30000), c.reason);
        EXPECT_EQ(ksgit::unfinished(r), c.reason);
        for (const std::string& text : {ksgit::outText(r), ksgit::errText(r)})
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && { git merge --abort 2>/dev/null; true; }"), 0);
    }
}

// Of an output whose start was dropped, the first line kept is a piece of
// one: the first whole line is the one after it.
TEST(GitMessages, AKeptTailStartsAtAWholeLine) {
    ksproc::Result r;
    r.ok = true;
    r.exitCode = 1;
    r.err = "ece of a line\nfatal: the reason\nmore\n";
    r.errCut = true;
    EXPECT_EQ(ksgit::wholeFirstLine(r.err, true), "fatal: the reason");
    EXPECT_EQ(ksgit::failureLine(r, false, "fetch --all", 1000), "fatal: the reason");
    EXPECT_EQ(ksgit::errText(r), "[...]\nfatal: the reason\nmore");
    r.err = "no line end";
    EXPECT_EQ(ksgit::failureLine(r, false, "fetch --all", 1000), "git fetch exited with code 1");
}
