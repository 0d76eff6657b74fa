// A task's merge cut short never takes a git lock from the user's own git:
// git lets go of the index lock while a pre-merge-commit hook runs, and the
// user's commit in a terminal may take it then. Real server, real git and
// hooks, a fake Claude.
#include "dispatch.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>

#include <optional>
#include <string>
#include <thread>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::eventually;
using ksjson::Json;

namespace {

class DispatchLock : public kstest::DispatchFixture {};

// Shutdown lets a merge run on only this long: at once, here.
struct ShortWriteBound {
    ShortWriteBound() { ksproc::setShutdownWriteBoundMs(1); }
    ~ShortWriteBound() { ksproc::setShutdownWriteBoundMs(0); }
};

// A file whose existence lets a waiting hook go on; made on every way out.
struct Gate {
    std::string path;
    ~Gate() { open(); }
    void open() const { kstest::sh("touch " + ksproc::quote(path)); }
};

}  // namespace

// The merge waits in its pre-merge-commit hook; the user's `git commit -am`
// takes the index lock and waits in its own pre-commit hook; the program
// closes, ending its git. The user's lock stays where it is (the reply
// names it), and once their hook is done their commit goes through whole:
// on the old HEAD, with their change and every file.
TEST_F(DispatchLock, TheUsersLockOutlivesAMergeEndedAtShutdown) {
    const ShortWriteBound bound;
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    std::optional<AppFixture> fx(std::in_place);
    serve(*fx, fake, repo);
    const std::string id = doneTask(*fx, "new.txt");

    const std::string mergeStarted = work_.at("merge-started"), commitStarted = work_.at("commit-started");
    const Gate gate{work_.at("gate")};
    work_.write("pre-merge-commit", "#!/bin/sh\necho started > " + q(mergeStarted) + "\nexec sleep 300\n");
    // The task's own commit in its worktree runs the same hooks: only the
    // user's commit in the checkout waits.
    work_.write("pre-commit", "#!/bin/sh\n[ \"$(pwd -P)\" = \"$(cd " + q(repo) + " && pwd -P)\" ] || exit 0\necho started > " +
                                  q(commitStarted) + "\nfor i in $(seq 6000); do [ -e " + q(gate.path) +
                                  " ] && exit 0; sleep 0.05; done\nexit 1\n");
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && install -m 755 " + q(work_.at("pre-merge-commit")) + " " +
                         q(work_.at("pre-commit")) + " .git/hooks/ && printf 'mine\\n' >> a.txt"),
              0);
    const std::string head = gitOut(repo, "rev-parse HEAD");
    const std::string lock = repo + "/.git/index.lock";

    kstest::HttpReply reply;
    std::thread request([&] { reply = slowPost(*fx, "/api/dispatch/merge", body({{"id", id}}).dump()); });
    if (!eventually([&] { return kstest::readFile(mergeStarted) == "started\n"; })) {
        request.join();
        FAIL() << "the merge never reached its hook: " << reply.status << " " << reply.body;
    }
    int committed = -1;
    std::thread user([&] { committed = kstest::sh("cd " + q(repo) + " && git commit -qam mine >/dev/null 2>&1"); });
    const bool userHoldsTheLock = eventually([&] { return kstest::readFile(commitStarted) == "started\n"; });
    EXPECT_TRUE(userHoldsTheLock);
    EXPECT_EQ(kstest::sh("test -e " + q(lock)), 0);
    fx->shutdown();
    request.join();

    EXPECT_EQ(kstest::sh("test -e " + q(lock)), 0) << "the user's lock was removed";
    if (reply.ok) {
        EXPECT_EQ(reply.status, 409) << reply.body;
        EXPECT_NE(Json::parse(reply.body)["error"].asString().find("Git's index lock " + lock + " is still there"),
                  std::string::npos)
            << reply.body;
    }
    gate.open();
    user.join();
    EXPECT_EQ(committed, 0);
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD^"), head);
    EXPECT_EQ(gitOut(repo, "show HEAD:a.txt"), "one\ntwo\nmine\n");
    EXPECT_EQ(gitOut(repo, "ls-tree --name-only HEAD").find("a.txt\n") != std::string::npos, true);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_NE(kstest::sh("test -e " + q(lock)), 0);
}
