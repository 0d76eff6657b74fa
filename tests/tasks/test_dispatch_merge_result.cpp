// A task's merge works out what git will write before the checkout is
// touched (renames and folder renames included), reads the user's files
// only once the door is closed on them, and puts back bytes, whatever git's
// filters make of them. Real server, real git with real configurations,
// filters and hooks, a fake Claude, and a git in front of the real one where
// a test needs git held, limited or killed.
#include "app.h"
#include "dispatch.h"
#include "door.h"
#include "startup.h"
#include "util.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <http_client.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::eventually;
using ksjson::Json;

namespace {

constexpr const char* kUnchanged = "the merge did not go through, and nothing was changed: ";

class DispatchMergeResult : public kstest::DispatchFixture {
protected:
    bool hasMergeHead(const std::string& repo) {
        return kstest::sh("git -C " + q(repo) + " rev-parse -q --verify MERGE_HEAD >/dev/null") == 0;
    }
    void hook(const std::string& repo, const std::string& name, const std::string& script) {
        work_.write("hook-" + name, script);
        ASSERT_EQ(kstest::sh("install -m 755 " + q(work_.at("hook-" + name)) + " " + q(repo + "/.git/hooks/" + name)), 0);
    }
    // A pre-merge-commit hook that refuses, with its reason on standard error.
    void refusingHook(const std::string& repo) {
        hook(repo, "pre-merge-commit", "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n");
    }
    std::string errorOf(const kstest::HttpReply& r) { return Json::parse(r.body)["error"].asString(); }
    kstest::HttpReply merge(AppFixture& fx, const std::string& id) {
        return slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump());
    }
};

}  // namespace

// The task moves folder A to B; main then adds A/new.env; the user keeps an
// ignored B/new.env. Git's folder-rename detection moves main's file to
// B/new.env (or stops on that with merge.directoryRenames=true unset), which
// a list of the branch's own changes never names. The merge works its result
// out first: refused before anything is written, the user's file untouched,
// no merge left in progress. With the file moved aside, the default
// configuration gives git's CONFLICT line, again before any write, and
// merge.directoryRenames=true merges as git says.
TEST_F(DispatchMergeResult, AFolderRenameGitMakesIsKnownBeforeTheCheckoutIsTouched) {
    struct Case {
        const char* name;
        const char* config;  // set in the repository before the merge
        bool merges;         // once the user's file is moved aside
    } cases[] = {
        {"default configuration", "true", false},
        {"merge.directoryRenames=true", "git config merge.directoryRenames true", true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.config +
                             " && mkdir A && printf 'a\\n' > A/a.txt && printf '*.env\\n' > .gitignore"
                             " && git add -A && git commit -qm folder"),
                  0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "t.txt");
        const std::string branch = taskOf(fx, id)["branch"].asString();
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && git mv A B"), 0);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'main\\n' > A/new.env && git add -f A/new.env"
                             " && git commit -qm new && mkdir B && printf 'USER SECRET\\n' > B/new.env"),
                  0);
        const std::string listing = "cd " + q(repo) + " && find . -path ./.git -prune -o -print | sort"
                                    " && find . -path ./.git -prune -o -type f -print | sort | xargs md5sum";
        const std::string before = kstest::shOut(listing), head = gitOut(repo, "rev-parse HEAD");

        kstest::HttpReply r = merge(fx, id);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(errorOf(r), "nothing was merged: the task would write over files in " + repo +
                                  " that git does not track or ignores: B/new.env. Move them aside, then try again.");
        EXPECT_EQ(kstest::readFile(repo + "/B/new.env"), "USER SECRET\n");
        EXPECT_EQ(kstest::shOut(listing), before);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
        EXPECT_FALSE(hasMergeHead(repo));
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");

        ASSERT_EQ(kstest::sh("mv " + q(repo + "/B/new.env") + " " + q(work_.at("aside.env")) + " && rmdir " + q(repo + "/B")),
                  0);
        const std::string moved = kstest::shOut(listing);
        r = merge(fx, id);
        if (!c.merges) {
            EXPECT_EQ(r.status, 409);
            EXPECT_EQ(errorOf(r), std::string(kUnchanged) +
                                      "CONFLICT (file location): A/new.env added in HEAD inside a directory that was "
                                      "renamed in " + branch + ", suggesting it should perhaps be moved to B/new.env.");
            EXPECT_EQ(kstest::shOut(listing), moved);
            EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
            EXPECT_FALSE(hasMergeHead(repo));
            continue;
        }
        EXPECT_EQ(r.body, "{\"ok\":true}");
        EXPECT_EQ(kstest::readFile(repo + "/B/new.env"), "main\n");
        EXPECT_EQ(kstest::readFile(repo + "/B/a.txt"), "a\n");
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/A")), 0);
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "merged");
    }
}

// Git's merge writes what was worked out before it, whatever the user's
// settings of git's merge command: each setting below, in the repository's
// own configuration, either merges the worked-out tree (a merge commit, the
// user's other change kept, no stash, nothing in progress) or, where git
// would have to write over the user's change, is refused with nothing
// changed. Before, some committed another tree (a strategy, a squash, a
// merge left uncommitted), one conflicted where none
// was worked out (a strategy without rename detection), and an autostash
// answered that the task merged while it left conflict markers and a stash
// behind.
TEST_F(DispatchMergeResult, GitsMergeWritesTheWorkedOutResultWhateverTheUsersSettings) {
    struct Case {
        const char* name;
        std::string before;   // run in the repository before the task is made
        std::string setting;  // run in the repository just before the merge
        bool merges;          // else refused, nothing changed: the user's change is where the task writes
        bool renormalized = false;
    } cases[] = {
        {"merge.autoStash=true", "", "git config merge.autoStash true", false},
        {"branch.main.mergeOptions=--autostash", "", "git config branch.main.mergeOptions --autostash", false},
        {"merge.ff=only", "", "git config merge.ff only", true},
        {"pull.twohead=ours", "", "git config pull.twohead ours", true},
        {"branch.main.mergeOptions=-s ours", "", "git config branch.main.mergeOptions '-s ours'", true},
        {"branch.main.mergeOptions=--squash", "", "git config branch.main.mergeOptions --squash", true},
        {"branch.main.mergeOptions=--no-commit", "", "git config branch.main.mergeOptions --no-commit", true},
        {"branch.main.mergeOptions=-s resolve", "", "git config branch.main.mergeOptions '-s resolve'", true},
        {"mergeOptions of a branch whose name holds '='", "git branch -m 'x=y'",
         "git config 'branch.x=y.mergeOptions' '-s ours'", true},
        // Read by the working out too: the clean filter upper-cases, and
        // the task's "x" is merged as "X" on both counts.
        {"merge.renormalize=true", "",
         "git config merge.renormalize true && git config filter.up.clean 'tr a-z A-Z' && git config filter.up.smudge cat"
         " && printf 'f.txt filter=up\\n' > .gitattributes",
         true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'a\\nB\\nC\\nD\\nE\\n' > f.txt && "
                             "printf 'r1\\nr2\\nr3\\nr4\\nr5\\n' > r.txt && printf 'u\\n' > u.txt && "
                             "git add -A && git commit -qm base" + (c.before.empty() ? "" : " && " + c.before)),
                  0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "t.txt");
        const std::string branch = taskOf(fx, id)["branch"].asString();
        // Both sides change a.txt, f.txt and r.txt apart; the task moves r.txt.
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && printf 'one\\ntask two\\n' > a.txt && "
                             "printf 'a\\nB\\nC\\nD\\nx\\n' > f.txt && git mv r.txt moved.txt && "
                             "git add -A && git commit -qm task"),
                  0);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'A\\nB\\nC\\nD\\nE\\n' > f.txt && "
                             "printf 'r1 main\\nr2\\nr3\\nr4\\nr5\\n' > r.txt && git commit -qam main"),
                  0);
        const std::string head = gitOut(repo, "rev-parse HEAD"), task = gitOut(repo, "rev-parse " + q(branch));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.setting), 0);
        // git merge-tree reads only what the merge's result should follow.
        const std::string worked = gitOut(repo, "merge-tree --write-tree HEAD " + q(branch));
        ASSERT_EQ(worked.size(), 41u) << worked;
        const std::string edited = c.merges ? "u.txt" : "a.txt";
        ASSERT_EQ(kstest::sh("printf 'the user\\n' > " + q(repo + "/" + edited)), 0);

        const kstest::HttpReply r = merge(fx, id);
        EXPECT_EQ(kstest::readFile(repo + "/" + edited), "the user\n");
        EXPECT_EQ(gitOut(repo, "status --porcelain -- a.txt u.txt"), " M " + edited + "\n");
        EXPECT_EQ(gitOut(repo, "stash list"), "");
        EXPECT_FALSE(hasMergeHead(repo));
        if (!c.merges) {
            EXPECT_EQ(r.status, 409);
            const std::string error = errorOf(r);
            EXPECT_EQ(error.rfind(kUnchanged, 0), 0u) << error;
            EXPECT_NE(error.find("Commit or stash your own changes, then try again."), std::string::npos) << error;
            EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
            EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
            continue;
        }
        EXPECT_EQ(r.body, "{\"ok\":true}");
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD^{tree}"), worked);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD^1 HEAD^2"), head + task);
        EXPECT_EQ(kstest::readFile(repo + "/f.txt"), c.renormalized ? "A\nB\nC\nD\nX\n" : "A\nB\nC\nD\nx\n");
        EXPECT_EQ(kstest::readFile(repo + "/moved.txt"), "r1 main\nr2\nr3\nr4\nr5\n");
    }
}

// A merge whose commit holds other than the result worked out before it
// (a post-merge hook that commits a file of its own on top) says so, and
// keeps the task's worktree and branch, instead of answering that the task
// merged.
TEST_F(DispatchMergeResult, AMergeThatWritesOtherThanItsResultSaysSo) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "t.txt");
    const std::string branch = taskOf(fx, id)["branch"].asString();
    hook(repo, "post-merge",
         "#!/bin/sh\nprintf 'hooked\\n' > hooked.txt && git add hooked.txt && git commit -qm hooked\n");

    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errorOf(r), "the merge was committed, but what git wrote in " + repo +
                              " differs from the merge worked out before it: hooked.txt" +
                              ". The task's worktree and branch are kept; check the last commit there.");
    EXPECT_EQ(kstest::sh("git -C " + q(repo) + " merge-base --is-ancestor " + q(branch) + " HEAD"), 0);
    EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(id))), 0);
    EXPECT_NE(gitOut(repo, "branch --list " + q(branch)), "");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
}

// A save of a file the user had changed, sent while the merge reads what it
// will have to put back (git held there): it lands either before that read
// or after the merge is put back, never in between. Before, the put-back
// took a save of the index's text for git's own reset and wrote the old
// edit over it ("nothing was changed", the save gone), and named any other
// save as a file it could not put back.
TEST_F(DispatchMergeResult, ASaveDuringTheMergesReadOfTheUsersFilesIsKept) {
    const std::string gate = work_.mkdir("gate");
    gitInFront([&](const std::string& realGit) {
        return "#!/bin/sh\ncase \" $* \" in *\" ls-files -v \"*)\n  if [ -e " + q(gate + "/armed") + " ]; then\n    rm -f " +
               q(gate + "/armed") + "\n    : > " + q(gate + "/held") + "\n    i=0\n    while [ ! -e " + q(gate + "/go") +
               " ] && [ $i -lt " + std::to_string(kstest::kGateRounds) +
               " ]; do sleep 0.01; i=$((i+1)); done\n  fi;;\nesac\nexec " + q(realGit) + " \"$@\"\n";
    });
    struct Case {
        const char* name;
        const char* saved;
    } cases[] = {
        {"the save gives back the committed text", "u\n"},
        {"the save writes new text", "saved during the merge\n"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"armed", "held", "go"}) ::unlink((gate + "/" + f).c_str());
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'u\\n' > u.txt && git add u.txt && git commit -qm u"), 0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "t.txt");
        refusingHook(repo);
        ASSERT_EQ(kstest::sh("printf 'edited\\n' > " + q(repo + "/u.txt")), 0);

        work_.write("gate/armed", "");
        kstest::HttpReply merged, saved;
        std::atomic<bool> saveDone{false};
        std::thread m([&] { merged = merge(fx, id); });
        ASSERT_TRUE(eventually([&] { return kstest::sh("test -e " + q(gate + "/held")) == 0; }));
        std::thread s([&] {
            saved = slowPost(fx, "/api/file/write", body({{"path", "proj/u.txt"}, {"contents", c.saved}}).dump());
            saveDone = true;
        });
        EXPECT_TRUE(eventually([&] { return saveDone || kscheckout::DoorPass::waiting(repo) > 0; }));
        work_.write("gate/go", "");
        m.join();
        s.join();

        EXPECT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(kstest::readFile(repo + "/u.txt"), c.saved);
        EXPECT_EQ(merged.status, 409);
        EXPECT_EQ(errorOf(merged), std::string(kUnchanged) + "the hook says no.");
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/t.txt")), 0);
        EXPECT_FALSE(hasMergeHead(repo));
    }
}

// Files whose bytes differ from what git's filters make of them: a notebook
// whose clean filter drops its output lines, a config whose clean filter
// redacts a password, a file saved with LF under eol=crlf. Git takes each
// for HEAD's version; a merge that does not go through gives each back byte
// for byte, and says nothing was changed only then.
TEST_F(DispatchMergeResult, AMergeThatFailsPutsBackBytesWhateverTheFilters) {
    struct Case {
        const char* name;
        std::string setup;  // in the repository: attributes, filters, the file as committed
        const char* file;
        std::string onDisk;  // the user's bytes, which git's filters take for the committed file
        std::string task;    // run in the task's worktree
        std::string main;    // committed on main after the task started ("" none)
        std::string reason;  // the end of the reply after kUnchanged
    } cases[] = {
        {"a notebook whose outputs a clean filter drops",
         "git config filter.strip.clean \"sed '/^OUTPUT/d'\" && git config filter.strip.smudge cat"
         " && printf '*.ipynb filter=strip\\n' > .gitattributes && printf 'cell 1\\ncell 2\\n' > nb.ipynb",
         "nb.ipynb", "cell 1\nOUTPUT 42\ncell 2\nOUTPUT plot\n", "printf 'cell 1\\ncell 2\\ncell 3\\n' > nb.ipynb", "",
         "the hook says no."},
        {"a password a clean filter redacts, and a conflict elsewhere",
         "git config filter.redact.clean 'sed s/hunter2/REDACTED/' && git config filter.redact.smudge cat"
         " && printf '*.ini filter=redact\\n' > .gitattributes && printf 'password=REDACTED\\n' > cfg.ini",
         "cfg.ini", "password=hunter2\n",
         "printf 'password=REDACTED\\nport=1\\n' > cfg.ini && printf 'theirs\\n' > a.txt",
         "printf 'mine\\n' > a.txt && git commit -qam mine", "CONFLICT (content): Merge conflict in a.txt."},
        {"a file saved with LF under eol=crlf",
         "printf 'w.txt eol=crlf\\n' > .gitattributes && printf 'w\\n' > w.txt", "w.txt", "w\n",
         "printf 'w\\r\\nmore\\r\\n' > w.txt", "", "the hook says no."},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.setup + " && git add -A && git commit -qm filtered"), 0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "t.txt");
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && " + c.task), 0);
        if (!c.main.empty()) {
            ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.main), 0);
        }
        refusingHook(repo);
        work_.write("bytes", c.onDisk);
        // Staged, the file's bytes are known to the index as the committed text.
        ASSERT_EQ(kstest::sh("cp " + q(work_.at("bytes")) + " " + q(repo + "/" + c.file) + " && git -C " + q(repo) +
                             " add " + c.file),
                  0);
        ASSERT_EQ(gitOut(repo, "status --porcelain"), "") << "git takes the file for the committed one";
        const std::string head = gitOut(repo, "rev-parse HEAD");

        const kstest::HttpReply r = merge(fx, id);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(errorOf(r), std::string(kUnchanged) + c.reason);
        EXPECT_EQ(kstest::readFile(repo + "/" + c.file), c.onDisk);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_FALSE(hasMergeHead(repo));
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/t.txt")), 0);
    }
}

// The put-back gives back permission bits with the bytes: a private 0600
// file the task changes, a 0700 script, an ordinary 0644 file, and a 0700
// folder whose only file (0600) the task deletes, so that git removes the
// folder with it. After a merge that a hook refused, under the usual umask
// and under 077, each has its mode as before and the reply says nothing
// was changed. Before, each came back as git makes files (0644 or 0755, or
// 0600 and 0700 under 077), and another account could read the secret.
TEST_F(DispatchMergeResult, AMergeThatFailsPutsBackPermissionBits) {
    struct File {
        const char* path;
        mode_t mode;
    };
    const File files[] = {{"secret.env", 0600}, {"run.sh", 0700}, {"plain.txt", 0644}, {"keys", 0700},
                          {"keys/k", 0600}};
    const struct {
        mode_t mask;
        const char* name;
    } umasks[] = {{022, "umask 022"}, {077, "umask 077"}};
    int round = 0;
    for (const auto& u : umasks) {
        SCOPED_TRACE(u.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'KEY=1\\n' > secret.env && printf 'echo hi\\n' > run.sh && "
                             "printf 'plain\\n' > plain.txt && mkdir keys && printf 'k\\n' > keys/k && "
                             "chmod 700 run.sh keys && chmod 600 secret.env keys/k && chmod 644 plain.txt && git add -A && git commit -qm files"),
                  0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "t.txt");
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && printf 'KEY=2\\n' > secret.env && "
                             "printf 'echo bye\\n' > run.sh && printf 'plain 2\\n' > plain.txt && git rm -q keys/k"),
                  0);
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'main\\n' > m.txt && git add m.txt && git commit -qm main"), 0);
        refusingHook(repo);
        const std::string head = gitOut(repo, "rev-parse HEAD");

        const mode_t old = ::umask(u.mask);
        const kstest::HttpReply r = merge(fx, id);
        ::umask(old);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(errorOf(r), std::string(kUnchanged) + "the hook says no.");
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
        EXPECT_EQ(kstest::readFile(repo + "/secret.env"), "KEY=1\n");
        EXPECT_EQ(kstest::readFile(repo + "/keys/k"), "k\n");
        for (const File& f : files) {
            struct stat st;
            ASSERT_EQ(::lstat((repo + "/" + f.path).c_str(), &st), 0) << f.path;
            EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
        }
    }
}

// The work around git's merge grows with the paths it writes at a small
// cost per path, never a git run per path: a task that changes 5 files and
// retargets 5 links, and one that does so to 100 of each, run the same
// number of git commands for a merge that a hook refuses (the record of
// what is there, and the put-back), and both are put back whole. Before,
// each link cost a git run of its own, three times over.
TEST_F(DispatchMergeResult, AMergesGitRunsDoNotGrowWithItsPaths) {
    const std::string runs = work_.at("git-runs");
    gitInFront([&](const std::string& realGit) {
        return "#!/bin/sh\necho run >> " + q(runs) + "\nexec " + q(realGit) + " \"$@\"\n";
    });
    std::vector<size_t> counted;
    int round = 0;
    for (const int n : {5, 100}) {
        SCOPED_TRACE(std::to_string(n) + " files and links");
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        const std::string make = "for i in $(seq " + std::to_string(n) + "); do printf 'f %s\\n' $i > f$i.txt && "
                                 "ln -s f$i.txt l$i; done";
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + make + " && git add -A && git commit -qm files"), 0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "t.txt");
        ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && for i in $(seq " + std::to_string(n) +
                             "); do printf 'g %s\\n' $i > f$i.txt && ln -sfn a.txt l$i; done"),
                  0);
        refusingHook(repo);
        const std::string listing = "cd " + q(repo) + " && find . -path ./.git -prune -o -print | sort"
                                    " && find . -path ./.git -prune -o -type f -print | sort | xargs md5sum"
                                    " && find . -path ./.git -prune -o -type l -printf '%p %l\\n' | sort";
        const std::string before = kstest::shOut(listing);
        ::unlink(runs.c_str());

        const kstest::HttpReply r = merge(fx, id);
        counted.push_back(ksutil::split(kstest::readFile(runs), '\n').size());
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(errorOf(r), std::string(kUnchanged) + "the hook says no.");
        EXPECT_EQ(kstest::shOut(listing), before);
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    }
    EXPECT_EQ(counted[0], counted[1]);
}

// Git itself damages a file the merge does not write: under a file-size
// limit it sets the user's unstaged edit of a large tracked file (44 MB
// here) aside and cuts it short when it puts it back. The door was closed
// on that file, so nothing but git wrote it: the put-back restores the
// user's whole text and the reply says nothing was changed.
TEST_F(DispatchMergeResult, AFileGitCutShortIsRestoredFromTheRecord) {
    gitInFront([&](const std::string& realGit) {
        return "#!/bin/bash\nif [[ \" $* \" == *\" merge --no-ff \"* ]]; then\n  trap '' XFSZ\n  ulimit -f 64\nfi\nexec " +
               q(realGit) + " \"$@\"\n";
    });
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && yes 'the same line' | head -n 100000 > big.txt && git add big.txt"
                         " && git commit -qm big"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "t.txt");
    // A new file past the limit makes git fail while it writes.
    ASSERT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && head -c 300000 /dev/urandom | base64 > gen.txt"), 0);
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && yes 'the same line, edited' | head -n 2000000 > big.txt"), 0);
    const std::string sum = kstest::shOut("md5sum < " + q(repo + "/big.txt"));

    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errorOf(r).rfind(kUnchanged, 0), 0u) << errorOf(r);
    EXPECT_EQ(kstest::shOut("md5sum < " + q(repo + "/big.txt")), sum);
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/gen.txt")), 0);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), " M big.txt\n");
    EXPECT_FALSE(hasMergeHead(repo));
}

// With merge.autoStash=true git sets the user's changes aside and prints
// that it did; a pre-merge-commit hook then refuses. The reply gives the
// hook's reason, and the user's change is back, with no stash left over.
TEST_F(DispatchMergeResult, AnAutostashNeverHidesTheHooksReason) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git config merge.autoStash true && printf 'u\\n' > u.txt"
                         " && git add u.txt && git commit -qm u"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "t.txt");
    refusingHook(repo);
    ASSERT_EQ(kstest::sh("printf 'edited\\n' > " + q(repo + "/u.txt")), 0);

    const kstest::HttpReply r = merge(fx, id);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errorOf(r), std::string(kUnchanged) + "the hook says no.");
    EXPECT_EQ(kstest::readFile(repo + "/u.txt"), "edited\n");
    EXPECT_EQ(gitOut(repo, "status --porcelain"), " M u.txt\n");
    EXPECT_EQ(gitOut(repo, "stash list"), "");
    EXPECT_FALSE(hasMergeHead(repo));
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/t.txt")), 0);
}

// Git killed while it writes the merge (here by a smudge filter of the
// task's file) leaves .git/index.lock. The program's own git made it, so it
// is removed and the checkout put back. A lock that was there before the
// merge is not ours: it stays, and the reply names it.
TEST_F(DispatchMergeResult, AnIndexLockOurKilledGitLeftIsRemovedAnyOtherNamed) {
    struct Case {
        const char* name;
        bool lockedBefore;
    } cases[] = {{"git killed while it holds the lock", false}, {"a lock there before the merge", true}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repo = makeRepo("repo" + std::to_string(round++));
        const std::string armed = work_.at("armed" + std::to_string(round));
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git config filter.killer.smudge " +
                             q("if [ -e " + q(armed) + " ]; then kill -9 $PPID; fi; cat") +
                             " && git config filter.killer.clean cat && printf 'kill.txt filter=killer\\n' > .git/info/attributes"),
                  0);
        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "kill.txt");
        const std::string lock = repo + "/.git/index.lock";
        if (c.lockedBefore) {
            ASSERT_EQ(kstest::sh(": > " + q(lock)), 0);
        }
        work_.write("armed" + std::to_string(round), "");
        const std::string head = gitOut(repo, "rev-parse HEAD");

        const kstest::HttpReply r = merge(fx, id);
        EXPECT_EQ(r.status, 409);
        const std::string error = errorOf(r);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/kill.txt")), 0);
        if (!c.lockedBefore) {
            EXPECT_EQ(error.rfind(kUnchanged, 0), 0u) << error;
            EXPECT_NE(kstest::sh("test -e " + q(lock)), 0);
            EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
            continue;
        }
        EXPECT_NE(error.find(lock), std::string::npos) << error;
        EXPECT_EQ(kstest::sh("test -e " + q(lock)), 0);
    }
}
