// Every write of the user's files against a task's merge held between its
// check of the files git does not track and git's write: a write into the
// checkout waits for git and lands after it, however the repository is
// reached (a subfolder root, a link, a bind mount); a write into another
// checkout goes through at once. Real server, real git, a fake
// Claude, and a git in front of the real one that holds the merge.
#include "app.h"
#include "dispatch.h"
#include "door.h"
#include "repo_lock.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <http_client.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::eventually;
using ksjson::Json;

namespace {

class DispatchDoor : public kstest::DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        // A git in front that holds `merge --no-ff` once the test arms it,
        // until the test says go: right after the merge's check.
        gate_ = work_.mkdir("gate");
        gitInFront([&](const std::string& realGit) {
            return "#!/bin/sh\ncase \" $* \" in *\" merge --no-ff \"*)\n  if [ -e " + q(gate_ + "/armed") + " ]; then\n    : > " +
                   q(gate_ + "/at-merge") + "\n    i=0\n    while [ ! -e " + q(gate_ + "/go") +
                   " ] && [ $i -lt " + std::to_string(kstest::kGateRounds) +
                   " ]; do sleep 0.01; i=$((i+1)); done\n  fi;;\nesac\nexec " + q(realGit) + " \"$@\"\n";
        });
    }
    void TearDown() override {
        work_.write("gate/go", "");
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        DispatchFixture::TearDown();
    }

    // A bind mount of from at a new folder `name`; false when this machine
    // does not let the test mount.
    bool bind(const std::string& from, const std::string& name) {
        const std::string at = work_.mkdir(name);
        if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        mounts_.push_back(at);
        return true;
    }


    // A finished task of root whose worktree then runs change.
    std::string task(AppFixture& fx, const std::string& root, const std::string& change) {
        const std::string id = create(fx, "{\"task\":\"write t.txt\",\"root\":\"" + root + "\"}").at(0);
        EXPECT_TRUE(waitTask(fx, id, "done", 0)) << id;
        EXPECT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && " + change), 0);
        return id;
    }

    // Starts the merge of id and returns once git holds it after the check.
    std::thread heldMerge(AppFixture& fx, const std::string& id, kstest::HttpReply& reply) {
        for (const char* f : {"at-merge", "go"}) ::unlink((gate_ + "/" + f).c_str());
        work_.write("gate/armed", "");
        std::thread merge([&fx, id, &reply] { reply = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump()); });
        EXPECT_TRUE(eventually([&] { return kstest::sh("test -e " + q(gate_ + "/at-merge")) == 0; }));
        return merge;
    }
    void release() { work_.write("gate/go", ""); }

    std::string gate_;
    std::vector<std::string> mounts_;
};

// One request of a writer, run on its own thread.
struct Sent {
    std::string what, route, body;
    kstest::HttpReply reply;
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace

// Every route that writes the user's files, sent while the merge is held:
// each waits at the door (none answers before git has written), then lands
// after git and is kept, a save of a file the merge does not write too: the
// user's hooks git runs for the merge may write any file. Before, a rename, a move, a project setup, a copy or a replace
// landed in between and git wrote over it.
TEST_F(DispatchDoor, EveryWriterWaitsForTheMergeAndLandsAfterIt) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && printf '*.env\\n.claude/\\n' > .gitignore && printf 'foo one\\nfoo two\\n' > big.txt"
                         " && git add .gitignore big.txt && git commit -qm base"
                         " && printf 'notes\\n' > notes.env && mkdir keep sub junk && printf 'k\\n' > keep/k.env"
                         " && printf 'dup\\n' > dup.env && printf 'junk\\n' > junk/j.txt"),
              0);
    const std::string outside = work_.mkdir("outside");
    work_.write("outside/imp.env", "imported\n");
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    buildRepos(fx.app());
    // The task adds every name the writers below take, ignored in the
    // user's checkout, and changes the tracked big.txt.
    const std::string id = task(fx, "proj",
                                ": > .gitignore && mkdir -p sub .claude junk && printf 'task\\n' | tee save.env create.env "
                                "a.env sub/b.env imp.env 'dup - Copy.env' junk/new.txt > /dev/null"
                                " && printf '{\"fromTask\": true}\\n' > .claude/settings.local.json"
                                " && printf 'foo one\\nfoo two\\nTASKLINE\\n' > big.txt");

    kstest::HttpReply merged;
    std::thread merge = heldMerge(fx, id, merged);

    std::vector<std::unique_ptr<Sent>> writers;
    auto send = [&](const std::string& what, const std::string& route, const Json& b) {
        writers.emplace_back(new Sent);
        Sent& s = *writers.back();
        s.what = what;
        s.route = route;
        s.body = b.dump();
        s.thread = std::thread([&fx, &s] {
            s.reply = slowPost(fx, s.route, s.body);
            s.done = true;
        });
    };
    send("save", "/api/file/write", body({{"path", "proj/save.env"}, {"contents", "user\n"}}));
    send("create", "/api/file/create", body({{"path", "proj/create.env"}, {"contents", "user\n"}}));
    send("rename", "/api/file/rename", body({{"from", "proj/notes.env"}, {"to", "proj/a.env"}}));
    send("move", "/api/file/rename", body({{"from", "proj/keep/k.env"}, {"to", "proj/sub/b.env"}}));
    Json sources = Json::array();
    sources.push(outside + "/imp.env");
    send("import", "/api/file/import", body({{"sources", sources}, {"dest", "proj"}}));
    send("duplicate", "/api/file/duplicate", body({{"path", "proj/dup.env"}}));
    Json paths = Json::array();
    paths.push("proj/big.txt");
    send("replace", "/api/search/replace",
         body({{"query", "foo"}, {"replacement", "qux"}, {"paths", paths}}));
    send("setup", "/api/project/setup", body({{"root", "proj"}, {"memory", true}}));
    send("delete", "/api/file/delete", body({{"path", "proj/junk"}}));
    send("free", "/api/file/write", body({{"path", "proj/free.txt"}, {"contents", "x"}}));

    // All of them wait at the door but the duplicate, which takes its turn
    // after the import (copies run one at a time); none has answered.
    EXPECT_TRUE(eventually([&] { return kscheckout::DoorPass::waiting(repo) == static_cast<int>(writers.size()) - 1; }))
        << kscheckout::DoorPass::waiting(repo);
    for (const auto& w : writers) EXPECT_FALSE(w->done) << w->what << " answered while the merge was held: " << w->reply.body;

    release();
    merge.join();
    for (auto& w : writers) w->thread.join();
    EXPECT_EQ(merged.body, "{\"ok\":true}");
    auto file = [&](const std::string& name) { return kstest::readFile(repo + "/" + name); };
    std::map<std::string, const Sent*> by;
    for (const auto& w : writers) by[w->what] = w.get();
    // Each answered 200 is what is on disk; a refusal names why and the
    // user's file is where it was. Git's own files are all there.
    EXPECT_EQ(by["save"]->reply.status, 200);
    EXPECT_EQ(file("save.env"), "user\n");
    if (by["create"]->reply.status == 200) EXPECT_EQ(file("create.env"), "user\n");
    else EXPECT_EQ(file("create.env"), "task\n");
    if (by["rename"]->reply.status == 200) EXPECT_EQ(file("a.env"), "notes\n");
    else EXPECT_EQ(file("notes.env"), "notes\n") << by["rename"]->reply.body;
    if (by["move"]->reply.status == 200) EXPECT_EQ(file("sub/b.env"), "k\n");
    else EXPECT_EQ(file("keep/k.env"), "k\n") << by["move"]->reply.body;
    EXPECT_EQ(by["import"]->reply.status, 200) << by["import"]->reply.body;
    EXPECT_EQ(file("imp.env"), "task\n");
    EXPECT_EQ(file("imp - Copy.env"), "imported\n");
    EXPECT_EQ(by["duplicate"]->reply.status, 200) << by["duplicate"]->reply.body;
    EXPECT_EQ(file("dup - Copy.env"), "task\n");
    EXPECT_EQ(file("dup - Copy (2).env"), "dup\n");
    EXPECT_EQ(by["replace"]->reply.status, 200);
    EXPECT_EQ(file("big.txt"), "qux one\nqux two\nTASKLINE\n");
    EXPECT_EQ(by["setup"]->reply.status, 200);
    const Json settings = Json::parse(file(".claude/settings.local.json"));
    EXPECT_TRUE(settings["fromTask"].boolean) << file(".claude/settings.local.json");
    EXPECT_TRUE(settings["autoMemoryEnabled"].boolean);
    EXPECT_EQ(by["delete"]->reply.status, 200) << by["delete"]->reply.body;
    EXPECT_EQ(by["free"]->reply.status, 200) << by["free"]->reply.body;
    EXPECT_EQ(file("free.txt"), "x");
    EXPECT_EQ(gitOut(repo, "show HEAD:big.txt"), "foo one\nfoo two\nTASKLINE\n");
}

// One key for a repository however it is reached. The task is made from
// the top, from a link to a subfolder and from a bind mount of the top; a
// save through each spelling of the same checkout (the top, a subfolder
// root, links to both, bind mounts of both) waits for the merge and lands
// after it, and so do a stage through the plain root and a save into a
// submodule; a save into a linked worktree of the repository, another
// checkout, does not wait.
// Before, a save through a link or a bind mount took no guard, and a task
// made from a linked root guarded the wrong folder.
TEST_F(DispatchDoor, OneKeyForARepositoryHoweverItIsReached) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && mkdir in && printf 'k\\n' > in/keep.txt && printf '*.env\\n' > .gitignore"
                         " && git add . && git commit -qm base && git worktree add -q ../wt -b other"),
              0);
    // A submodule: a checkout of its own inside the repository's folder.
    const std::string lib = makeRepo("lib");
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git -c protocol.file.allow=always submodule -q add " + q(lib) +
                         " mod && git commit -qm mod"),
              0);
    const std::string wt = work_.at("wt");
    ASSERT_EQ(kstest::sh("ln -s " + q(repo) + " " + q(work_.at("lt")) + " && ln -s " + q(repo + "/in") + " " +
                         q(work_.at("ls"))),
              0);
    if (!bind(repo, "bt") || !bind(repo + "/in", "bs")) GTEST_SKIP() << "this machine does not let the test bind-mount";

    // Each spelling and where a save through it lands, below the repository's top.
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"r/in/s_r.env", "in/s_r.env"},    {"in/s_in.env", "in/s_in.env"}, {"lt/in/s_lt.env", "in/s_lt.env"},
        {"ls/s_ls.env", "in/s_ls.env"},    {"bt/in/s_bt.env", "in/s_bt.env"}, {"bs/s_bs.env", "in/s_bs.env"},
    };
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(),
            {{"r", repo}, {"in", repo + "/in"}, {"lt", work_.at("lt")}, {"ls", work_.at("ls")}, {"bt", work_.at("bt")},
             {"bs", work_.at("bs")}, {"wt", wt}});
    buildRepos(fx.app());
    fx.post("/api/dispatch/limit", "{\"limit\":4}");

    for (const std::string taskRoot : {"r", "ls", "bt"}) {
        SCOPED_TRACE("task made from " + taskRoot);
        std::string change = ": > .gitignore";
        for (const auto& s : spellings) change += " && printf 'task\\n' > " + q(s.second);
        change += " && printf 'task\\n' > in/s_wt.env";
        const std::string id = task(fx, taskRoot, change);
        kstest::HttpReply merged;
        std::thread merge = heldMerge(fx, id, merged);

        std::vector<std::unique_ptr<Sent>> saves;
        std::vector<std::pair<std::string, std::string>> sent = spellings;
        // A submodule's own checkout lies in the repository's too.
        sent.push_back({"r/mod/s_mod.env", "mod/s_mod.env"});
        for (const auto& s : sent) {
            saves.emplace_back(new Sent);
            Sent& w = *saves.back();
            w.what = s.first;
            w.body = body({{"path", s.first}, {"contents", "user " + s.first + "\n"}}).dump();
            w.thread = std::thread([&fx, &w] {
                w.reply = slowPost(fx, "/api/file/write", w.body);
                w.done = true;
            });
        }
        std::atomic<bool> staged{false};
        kstest::HttpReply stage;
        std::thread stager([&] {
            stage = slowPost(fx, "/api/git/stage", "{\"repo\":\"r\",\"paths\":[\"in/keep.txt\"]}");
            staged = true;
        });
        EXPECT_TRUE(eventually([&] { return kscheckout::DoorPass::waiting(repo) == static_cast<int>(sent.size()); }))
            << kscheckout::DoorPass::waiting(repo);
        EXPECT_TRUE(eventually([&] { return ksgit::RepoWriteLock::waiting(work_.at("bt")) == 1; }));
        for (const auto& w : saves) EXPECT_FALSE(w->done) << w->what << " answered while the merge was held";
        EXPECT_FALSE(staged);
        // Another checkout of the same repository is not held.
        const kstest::HttpReply other =
            slowPost(fx, "/api/file/write", body({{"path", "wt/in/s_wt.env"}, {"contents", "user wt\n"}}).dump());
        EXPECT_EQ(other.status, 200) << other.body;

        release();
        merge.join();
        stager.join();
        for (auto& w : saves) w->thread.join();
        EXPECT_EQ(merged.body, "{\"ok\":true}");
        EXPECT_EQ(stage.status, 200) << stage.body;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(saves[i]->reply.status, 200) << saves[i]->reply.body;
            EXPECT_EQ(kstest::readFile(repo + "/" + sent[i].second), "user " + sent[i].first + "\n");
        }
        EXPECT_EQ(kstest::readFile(wt + "/in/s_wt.env"), "user wt\n");
        EXPECT_EQ(kstest::readFile(repo + "/in/s_wt.env"), "task\n");
        // Back to the start for the next spelling of the task.
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git reset -q --hard HEAD~1 && git clean -qfdx in && rm -f mod/s_mod.env " +
                             q(wt + "/in/s_wt.env")),
                  0);
    }
}
