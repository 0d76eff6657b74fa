// What the program does after it was killed during a task's merge touches
// only what it made itself: the real program, killed (alone, or with its
// process group) while git's merge waits in a hook, the user's own steps
// made with real git before it starts again, and then what the next start
// and the next merge do with the checkout. Its own test program, since a
// test that runs the whole program is a window test.
#include "eventually.h"
#include "fake_claude.h"
#include "fixture.h"
#include "http_client.h"
#include "json.h"
#include "proc.h"
#include "process_tree.h"
#include "program_layout.h"
#include "running_program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using kstest::RunningProgram;
using ksjson::Json;

std::string q(const std::string& s) { return ksproc::quote(s); }

// How the program is killed: its pid alone, or its whole process group
// (git runs in groups of its own, so it goes on either way).
enum class Kill { Pid, Group };

// Repositories "proj", "proj2" ... (a.txt, t1.txt "base", u.txt, a branch
// userb), each a root of the program, with a fake Claude whose task writes
// t1.txt. Several repositories let one kill and one restart show several
// cases: their merges are cut short at the same moment.
struct Killed {
    kstest::ProgramLayout l{"<!doctype html><html><body>page</body></html>"};
    std::vector<std::string> repos;
    std::string proj;
    kstest::FakeClaude fake{kstest::FakeClaude::Mode::QuietEof};
    Json settings;
    std::string head, id;
    std::vector<std::string> ids;  // the merged task of each repository

    explicit Killed(int count = 1) {
        kstest::adoptOrphans();
        for (int i = 0; i < count; ++i) {
            const std::string repo = l.t.mkdir(rootName(i));
            repos.push_back(repo);
            EXPECT_EQ(kstest::sh("cd " + q(repo) +
                                 " && git init -q -b main && git config user.name Tester"
                                 " && git config user.email tester@example.com && echo one > a.txt"
                                 " && echo base > t1.txt && echo u > u.txt && git add -A && git commit -qm first"
                                 " && git checkout -q -b userb && echo theirs > t1.txt && git commit -qam userb"
                                 " && git checkout -q main"),
                      0);
        }
        proj = repos[0];
        settings = kstest::programSettings(proj, fake.program());
        Json roots = settings["roots"];
        for (int i = 1; i < count; ++i) {
            Json root = Json::object();
            root.set("name", rootName(i));
            root.set("path", repos[size_t(i)]);
            roots.push(root);
        }
        settings.set("roots", roots);
        head = git("rev-parse HEAD");
    }
    static std::string rootName(int i) { return i == 0 ? std::string("proj") : "proj" + std::to_string(i + 1); }
    std::string git(const std::string& args) const { return gitIn(proj, args); }
    static std::string gitIn(const std::string& repo, const std::string& args) {
        return kstest::shOut("git -C " + q(repo) + " " + args + " 2>/dev/null");
    }
    bool has(const std::string& rev) const { return hasIn(proj, rev); }
    static bool hasIn(const std::string& repo, const std::string& rev) {
        return kstest::sh("git -C " + q(repo) + " rev-parse -q --verify " + q(rev) + " >/dev/null") == 0;
    }
    // The tasks of p's, one in each root named, that wrote t1.txt, finished.
    std::vector<std::string> finishedTasks(RunningProgram& p, const std::vector<std::string>& roots) {
        std::vector<std::string> tasks;
        for (const std::string& root : roots) {
            const kstest::HttpReply made =
                p.post("/api/dispatch/create", "{\"task\":\"write t1.txt\",\"root\":\"" + root + "\"}");
            EXPECT_EQ(made.status, 200) << made.body;
            tasks.push_back(made.status == 200 ? Json::parse(made.body)["ids"][0].asString() : std::string());
        }
        EXPECT_TRUE(kstest::eventually([&] {
            const Json list = Json::parse(p.post("/api/dispatch/list", "").body);
            size_t done = 0;
            for (const Json& t : list["tasks"].asArray())
                for (const std::string& task : tasks)
                    if (t["id"].asString() == task && t["status"].asString() == "done" && !t["live"].boolean) ++done;
            return done == tasks.size();
        })) << p.post("/api/dispatch/list", "").body;
        return tasks;
    }
    std::string finishedTask(RunningProgram& p) { return finishedTasks(p, {"proj"})[0]; }
    // Starts the program, merges a finished task in every repository with
    // `hook` (git's hook of that name) held until the test lets it go, and
    // kills the program once every merge is there; then lets the hooks go
    // and exit with `hookExit` (or, with killGit, kills git's own group in
    // them), and waits for git to end.
    void mergeAndKill(const std::string& hook, int hookExit, Kill kill, bool killGit = false) {
        const std::string go = l.t.at("go");
        std::vector<std::string> roots;
        for (size_t i = 0; i < repos.size(); ++i) {
            const std::string n = std::to_string(i);
            l.t.write("hook" + n, "#!/bin/sh\nps -o pgid= $$ > " + q(l.t.at("pgid" + n)) + "\n: > " +
                                      q(l.t.at("entered" + n)) + "\nwhile [ ! -e " + q(go) +
                                      " ]; do sleep 0.05; done\nexit " + std::to_string(hookExit) + "\n");
            roots.push_back(rootName(int(i)));
        }
        RunningProgram p(l, settings);
        ASSERT_EQ(p.start(), "");
        ids = finishedTasks(p, roots);
        id = ids[0];
        std::vector<std::thread> held;
        std::vector<std::string> replies(repos.size());
        for (size_t i = 0; i < repos.size(); ++i) {
            const std::string installed = repos[i] + "/.git/hooks/" + hook;
            ASSERT_EQ(kstest::sh("install -m 755 " + q(l.t.at("hook" + std::to_string(i))) + " " + q(installed)), 0);
            const std::string task = ids[i];
            std::string& reply = replies[i];
            held.emplace_back([&p, task, &reply] {
                const kstest::HttpReply r = p.post("/api/dispatch/merge", "{\"id\":\"" + task + "\"}");
                reply = std::to_string(r.status) + " " + r.body;
            });
        }
        const bool inHooks = kstest::eventually([&] {
            for (size_t i = 0; i < repos.size(); ++i)
                if (!l.t.exists("entered" + std::to_string(i))) return false;
            return true;
        });
        ::kill(kill == Kill::Pid ? p.pid : -p.pid, SIGKILL);
        for (std::thread& t : held) t.join();
        std::string answered;
        for (const std::string& r : replies) answered += r + "; ";
        ASSERT_TRUE(inHooks) << "merges answered: " << answered;
        EXPECT_TRUE(kstest::eventually([&] { return p.reap(); }));
        if (killGit) {
            for (size_t i = 0; i < repos.size(); ++i) {
                const int group = std::atoi(kstest::readFile(l.t.at("pgid" + std::to_string(i))).c_str());
                ASSERT_GT(group, 1);
                ::kill(-group, SIGKILL);
            }
        }
        l.t.write("go", "");
        ASSERT_TRUE(kstest::eventually([] { return kstest::livingDescendants().empty(); }));
        for (const std::string& repo : repos) ::unlink((repo + "/.git/hooks/" + hook).c_str());
        ::unlink(l.sessionFile().c_str());
    }
    // Waits for the start's words `text` (the start settles its records
    // beside the server), and gives the error output so far.
    static std::string startSaid(RunningProgram& p, const std::string& text) {
        EXPECT_TRUE(kstest::eventually([&] { return p.errors().find(text) != std::string::npos; })) << p.errors();
        return p.errors();
    }
    std::string worktreeOf(const std::string& task) const {
        return l.t.at("data/kestrova/worktrees/" + task);
    }
    // The records of merges the program keeps.
    std::string recordFolder() const { return l.t.at("data/kestrova/merges"); }
    // Stages a new file n.txt in the root's checkout through the program:
    // a git write, whose reply's note tells what an earlier merge left.
    static std::string noteOfAWrite(RunningProgram& p, const std::string& root, const std::string& repo) {
        EXPECT_EQ(kstest::sh("echo n >> " + q(repo + "/n.txt")), 0);
        const kstest::HttpReply staged =
            p.post("/api/git/stage", "{\"repo\":\"" + root + "\",\"paths\":[\"n.txt\"]}");
        EXPECT_EQ(staged.status, 200) << staged.body;
        return staged.status == 200 ? Json::parse(staged.body)["note"].asString() : std::string();
    }
};

// Killed while git's merge waits in a refusing pre-merge-commit hook, git
// leaves the task's files staged. Before the program starts again the
// user stages a t1.txt of their own (after clearing the leftover or not,
// or in a merge of their own): the next start changes none of it, and says
// what was left on its error output.
TEST(RecordAfterKill, TheUndoAtStartKeepsWhatTheUserDidSince) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const struct {
        const char* name;
        Kill kill;
        const char* steps;  // the user's, in the checkout
        bool ownMerge;      // the user's own merge of userb is left in progress
    } cases[] = {
        {"stages their own t1.txt", Kill::Pid, "echo mine > t1.txt && git add t1.txt", false},
        {"clears the leftover, then stages an edit", Kill::Group,
         "git reset -q --merge && echo mine > t1.txt && git add t1.txt", false},
        {"merges a branch of their own and stages a resolution", Kill::Pid,
         "git reset -q --merge && git merge -q --no-commit --no-ff userb && echo mine > t1.txt && git add t1.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Killed k;
        ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("pre-merge-commit", 1, c.kill));
        ASSERT_EQ(k.git("diff --cached --name-only"), "t1.txt\n") << "git left nothing to undo";
        ASSERT_EQ(kstest::sh("cd " + q(k.proj) + " && " + c.steps), 0);
        const std::string userMerge = c.ownMerge ? k.git("rev-parse MERGE_HEAD") : std::string();

        RunningProgram again(k.l, k.settings);
        again.errorFile = k.l.t.at("errors");
        ASSERT_EQ(again.start(), "");
        const std::string errors = Killed::startSaid(again, "nothing was undone");
        EXPECT_EQ(k.git("rev-parse HEAD"), k.head);
        EXPECT_EQ(k.git("show :t1.txt"), "mine\n");
        EXPECT_EQ(kstest::readFile(k.proj + "/t1.txt"), "mine\n");
        if (c.ownMerge) {
            EXPECT_EQ(k.git("rev-parse MERGE_HEAD"), userMerge);
        }
        EXPECT_NE(errors.find(k.proj + ": "), std::string::npos) << errors;
    }
}

// The record of a merge cut short names the repository by what it is, and
// acts only on the task's own merge: (1) the checkout moved aside and a
// fresh clone put in its place with an edit staged, which the next start
// leaves alone; the checkout copied back into its place (a new folder with
// the task's result staged) is left alone too, and the start and the next
// write into it say what to run, that write once; a checkout moved away is
// waited for, its record named, and settled by the next start once it is
// back; (2) a record the start could not act on (git's index lock stood),
// then the user's own merge in progress with a resolution staged, and a
// task merged: the task is refused, the user's merge stays.
TEST(RecordAfterKill, ARecordNeverUndoesAnotherRepositoryOrTheUsersMerge) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    {
        SCOPED_TRACE("a fresh clone, a copy, a checkout away");
        Killed k(3);
        ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("pre-merge-commit", 1, Kill::Group));
        const std::string aside = k.l.t.at("aside"), copied = k.repos[1], away = k.repos[2];
        ASSERT_EQ(kstest::sh("mv " + q(k.proj) + " " + q(aside) + " && git clone -q " + q(aside) + " " + q(k.proj) +
                             " && cd " + q(k.proj) + " && echo mine > t1.txt && git add t1.txt"),
                  0);
        ASSERT_EQ(kstest::sh("cp -a " + q(copied) + " " + q(copied + ".copy") + " && rm -rf " + q(copied) + " && mv " +
                             q(copied + ".copy") + " " + q(copied)),
                  0);
        ASSERT_EQ(kstest::sh("mv " + q(away) + " " + q(away + ".away")), 0);
        const std::string staged = "written by the task\n";
        ASSERT_EQ(Killed::gitIn(copied, "show :t1.txt"), staged);

        {
            RunningProgram again(k.l, k.settings);
            again.errorFile = k.l.t.at("errors");
            ASSERT_EQ(again.start(), "");
            const std::string copyLine = "Kestrova: " + copied + ": ";
            const std::string awayLine = "Kestrova: " + away + ": ";
            Killed::startSaid(again, copyLine);
            Killed::startSaid(again, awayLine);
            Killed::startSaid(again, "Kestrova: " + k.proj + ": ");
            EXPECT_EQ(k.git("rev-parse HEAD"), k.head);
            EXPECT_EQ(k.git("show :t1.txt"), "mine\n");
            EXPECT_EQ(kstest::readFile(k.proj + "/t1.txt"), "mine\n");
            // The copy: nothing changed, and what to run said.
            EXPECT_EQ(Killed::gitIn(copied, "show :t1.txt"), staged);
            EXPECT_EQ(kstest::readFile(copied + "/t1.txt"), staged);
            const std::string errors = again.errors();
            ASSERT_NE(errors.find(copyLine), std::string::npos) << errors;
            const size_t at = errors.find(copyLine);
            const std::string copySaid = errors.substr(at, errors.find('\n', at) - at);
            const std::string restore = "git restore --staged --worktree --source=HEAD -- t1.txt";
            EXPECT_NE(copySaid.find("nothing was changed"), std::string::npos) << copySaid;
            EXPECT_NE(copySaid.find(restore), std::string::npos) << copySaid;
            EXPECT_NE(copySaid.find("git worktree remove --force " + k.worktreeOf(k.ids[1])), std::string::npos)
                << copySaid;
            // The checkout away: its record kept and named.
            ASSERT_NE(errors.find(awayLine), std::string::npos) << errors;
            const size_t awayAt = errors.find(awayLine);
            EXPECT_NE(errors.substr(awayAt, errors.find('\n', awayAt) - awayAt).find(k.recordFolder() + "/m-"),
                      std::string::npos)
                << errors;

            // The next write into the copy says it, once.
            const std::string note = Killed::noteOfAWrite(again, "proj2", copied);
            EXPECT_NE(note.find(restore), std::string::npos) << note;
            EXPECT_EQ(Killed::noteOfAWrite(again, "proj2", copied).find(restore), std::string::npos);
            EXPECT_EQ(Killed::gitIn(copied, "show :t1.txt"), staged);
            again.endBy(SIGTERM);
        }
        ::unlink(k.l.sessionFile().c_str());
        // Back in place, the next start settles it.
        ASSERT_EQ(kstest::sh("mv " + q(away + ".away") + " " + q(away)), 0);
        RunningProgram third(k.l, k.settings);
        third.errorFile = k.l.t.at("errors3");
        ASSERT_EQ(third.start(), "");
        Killed::startSaid(third, away + ": a task's merge of ");
        EXPECT_NE(third.errors().find("was undone"), std::string::npos) << third.errors();
        EXPECT_EQ(third.errors().find(copied + ": "), std::string::npos) << third.errors();
        EXPECT_EQ(Killed::gitIn(away, "show :t1.txt"), "base\n");
        EXPECT_EQ(kstest::readFile(away + "/t1.txt"), "base\n");
    }
    {
        SCOPED_TRACE("the user's own merge, then a task's");
        Killed k;
        ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("pre-merge-commit", 1, Kill::Pid));
        ASSERT_EQ(kstest::sh("touch " + q(k.proj + "/.git/index.lock")), 0);
        RunningProgram again(k.l, k.settings);
        again.errorFile = k.l.t.at("errors");
        ASSERT_EQ(again.start(), "");
        Killed::startSaid(again, "is looked at again later");
        ASSERT_EQ(kstest::sh("cd " + q(k.proj) + " && rm .git/index.lock && git reset -q --merge"
                             " && git merge -q --no-commit --no-ff userb && echo mine > t1.txt && git add t1.txt"),
                  0);
        const std::string userMerge = k.git("rev-parse MERGE_HEAD");
        const std::string task = k.finishedTask(again);
        const kstest::HttpReply merged = again.post("/api/dispatch/merge", "{\"id\":\"" + task + "\"}");
        EXPECT_EQ(merged.status, 409) << merged.body;
        EXPECT_NE(merged.body.find("in the middle of a merge"), std::string::npos) << merged.body;
        EXPECT_EQ(k.git("rev-parse MERGE_HEAD"), userMerge);
        EXPECT_EQ(k.git("show :t1.txt"), "mine\n");
        EXPECT_EQ(k.git("rev-parse HEAD"), k.head);
    }
}

// Killed inside the post-merge hook, once git has made the merge commit:
// with the program's pid alone git finishes; with git's own group killed
// there too, git leaves MERGE_HEAD (and the user then stages a file of
// their own). Either way the next start finishes the merge as git's own
// `merge --quit` would (nothing "still merging", the user's staged file
// kept) and removes the task's checkout and branch when they hold exactly
// the merged commit. The user's work in a task's checkout (an edit and an
// untracked file; a commit on the task's branch) keeps both, and the start
// and the next write into that checkout say so with what removes them.
TEST(RecordAfterKill, AMergeGitCommittedIsFinished) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    const struct {
        const char* name;
        Kill kill;
        bool killGit;
        int repos;  // with the program alone, also the user's work in the task's checkouts of proj2 and proj3
    } cases[] = {
        {"the program alone", Kill::Pid, false, 3},
        {"the program's group and git's", Kill::Group, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Killed k(c.repos);
        ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("post-merge", 0, c.kill, c.killGit));
        std::string commit, merged;
        if (c.repos > 1) {
            merged = Killed::gitIn(k.worktreeOf(k.ids[1]), "rev-parse HEAD");
            ASSERT_EQ(kstest::sh("cd " + q(k.worktreeOf(k.ids[1])) + " && echo mine > a.txt && echo note > note.txt"),
                      0);
            ASSERT_EQ(kstest::sh("cd " + q(k.worktreeOf(k.ids[2])) + " && echo mine > u.txt && git commit -qam mine"),
                      0);
            commit = Killed::gitIn(k.worktreeOf(k.ids[2]), "rev-parse HEAD");
        }
        const std::string merge = k.git("rev-parse HEAD");
        ASSERT_NE(merge, k.head) << "git made no merge commit";
        if (c.killGit) {
            ASSERT_TRUE(k.has("MERGE_HEAD")) << "git finished the merge after all";
            ASSERT_EQ(kstest::sh("cd " + q(k.proj) + " && echo mine > u.txt && git add u.txt"), 0);
        }
        const std::string branch = k.git("for-each-ref --format='%(refname:short)' refs/heads/kestrova/");
        ASSERT_FALSE(branch.empty());

        RunningProgram again(k.l, k.settings);
        again.errorFile = k.l.t.at("errors");
        ASSERT_EQ(again.start(), "");
        for (const std::string& repo : k.repos) Killed::startSaid(again, "Kestrova: " + repo + ": ");
        EXPECT_FALSE(k.has("MERGE_HEAD"));
        EXPECT_EQ(k.git("rev-parse HEAD"), merge);
        EXPECT_EQ(k.git("diff --cached --name-only"), c.killGit ? "u.txt\n" : "");
        EXPECT_EQ(k.git("show HEAD:t1.txt"), "written by the task\n");
        EXPECT_TRUE(kstest::eventually([&] {
            return k.git("for-each-ref --format='%(refname:short)' refs/heads/kestrova/").empty() &&
                   k.git("worktree list --porcelain").find("worktree ") == k.git("worktree list --porcelain").rfind("worktree ");
        })) << k.git("branch -a") << k.git("worktree list");
        if (c.repos == 1) continue;
        const std::string errors = again.errors();
        for (int i : {1, 2}) {
            SCOPED_TRACE(k.repos[size_t(i)]);
            const std::string repo = k.repos[size_t(i)], worktree = k.worktreeOf(k.ids[size_t(i)]);
            EXPECT_FALSE(Killed::hasIn(repo, "MERGE_HEAD"));
            EXPECT_NE(Killed::gitIn(repo, "worktree list --porcelain").find("worktree " + worktree + "\n"),
                      std::string::npos);
            const std::string taskBranch =
                Killed::gitIn(repo, "for-each-ref --format='%(refname:short)' refs/heads/kestrova/");
            if (taskBranch.empty()) {
                ADD_FAILURE() << "the task's branch is gone";
                continue;
            }
            // The branch where the user left it.
            EXPECT_EQ(Killed::gitIn(repo, "rev-parse " + q(taskBranch.substr(0, taskBranch.size() - 1))),
                      i == 1 ? merged : commit);
            const std::string line = "Kestrova: " + repo + ": ";
            ASSERT_NE(errors.find(line), std::string::npos) << errors;
            const std::string said =
                errors.substr(errors.find(line), errors.find('\n', errors.find(line)) - errors.find(line));
            EXPECT_NE(said.find("git worktree remove --force " + worktree), std::string::npos) << said;
            EXPECT_NE(said.find(taskBranch.substr(0, taskBranch.size() - 1)), std::string::npos) << said;
            // The next write into that checkout says it too.
            const std::string note = Killed::noteOfAWrite(again, Killed::rootName(i), repo);
            EXPECT_NE(note.find("git worktree remove --force " + worktree), std::string::npos) << note;
        }
        EXPECT_EQ(kstest::readFile(k.worktreeOf(k.ids[1]) + "/a.txt"), "mine\n");
        EXPECT_EQ(kstest::readFile(k.worktreeOf(k.ids[1]) + "/note.txt"), "note\n");
        EXPECT_EQ(Killed::gitIn(k.worktreeOf(k.ids[1]), "rev-parse HEAD"), merged);
        EXPECT_EQ(Killed::gitIn(k.worktreeOf(k.ids[2]), "rev-parse HEAD"), commit);
        EXPECT_EQ(kstest::readFile(k.worktreeOf(k.ids[2]) + "/u.txt"), "mine\n");
    }
}

// What earlier runs left is settled beside the start, never before it: with
// git held in one checkout while its record is judged (a git of the test's
// first on the program's PATH, which waits there while a file stands), the
// program has started and answers, the other checkout's record is settled
// and said, a save there goes through, and a save into the held checkout
// waits for its record, as for any git write there. Once git goes on, that
// record is settled as before and the save lands after it.
TEST(RecordAfterKill, ARecordBeingSettledNeverHoldsTheStart) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    Killed k(2);
    ASSERT_NO_FATAL_FAILURE(k.mergeAndKill("pre-merge-commit", 1, Kill::Pid));
    const std::string slow = k.proj, other = k.repos[1];
    const std::string hold = k.l.t.at("hold"), waiting = k.l.t.at("waiting");
    const std::string realGit = kstest::shOut("command -v git");
    ASSERT_FALSE(realGit.empty());
    const std::string realSlow = kstest::shOut("cd " + q(slow) + " && pwd -P");
    k.l.t.write("bin/git", "#!/bin/sh\ncase \"$(pwd -P)\" in " + q(realSlow.substr(0, realSlow.size() - 1)) +
                               ")\n  case \" $* \" in *\" write-tree \"*)\n    : > " + q(waiting) +
                               "\n    while [ -e " + q(hold) + " ]; do sleep 0.05; done;;\n  esac;;\nesac\nexec " +
                               q(realGit.substr(0, realGit.size() - 1)) + " \"$@\"\n");
    ASSERT_EQ(kstest::sh("chmod 755 " + q(k.l.t.at("bin/git"))), 0);
    k.l.t.write("hold", "");

    RunningProgram again(k.l, k.settings);
    again.errorFile = k.l.t.at("errors");
    ASSERT_EQ(again.start("PATH=" + q(k.l.t.at("bin")) + ":\"$PATH\"; "), "") << again.errors();
    ASSERT_TRUE(kstest::eventually([&] { return k.l.t.exists("waiting"); })) << again.errors();
    EXPECT_EQ(again.post("/api/dispatch/list", "").status, 200);
    Killed::startSaid(again, "Kestrova: " + other + ": ");
    EXPECT_EQ(Killed::gitIn(other, "show :t1.txt"), "base\n");
    EXPECT_EQ(again.post("/api/file/write", "{\"path\":\"proj2/u.txt\",\"contents\":\"saved\\n\"}").status, 200);
    EXPECT_EQ(again.errors().find("Kestrova: " + slow + ": "), std::string::npos) << again.errors();

    kstest::HttpReply saved;
    std::atomic<bool> answered{false};
    std::thread save([&] {
        saved = again.post("/api/file/write", "{\"path\":\"proj/t1.txt\",\"contents\":\"saved\\n\"}");
        answered = true;
    });
    EXPECT_TRUE(kstest::staysFalse([&] { return answered.load(); })) << "the save did not wait for the record";
    ::unlink(hold.c_str());
    save.join();
    EXPECT_EQ(saved.status, 200) << saved.body;
    const std::string errors = Killed::startSaid(again, "Kestrova: " + slow + ": ");
    EXPECT_NE(errors.find("was undone"), std::string::npos) << errors;
    EXPECT_EQ(Killed::gitIn(slow, "show :t1.txt"), "base\n");
    EXPECT_EQ(kstest::readFile(slow + "/t1.txt"), "saved\n");
    again.endBy(SIGTERM);
}

}  // namespace
