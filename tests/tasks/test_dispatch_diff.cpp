// The diff of a background task against its base commit through
// /api/dispatch/diff: a real server, real git worktrees and a fake Claude.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <process_tree.h>
#include <other_account.h>
#include <private_files.h>
#include <temp_home.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::eventually;
using ksjson::Json;

namespace {

class DispatchDiff : public kstest::DispatchFixture {
protected:
    // The repository as root "proj", and a finished task that wrote new.txt
    // in its worktree; its id.
    std::string doneTask(AppFixture& fx, const FakeClaude& fake, const std::string& repo) {
        useFake(fx, fake.program(), {{"proj", repo}});
        const std::string id = create(fx, "{\"task\":\"write new.txt\",\"root\":\"proj\"}").at(0);
        EXPECT_TRUE(waitTask(fx, id, "done", 0)) << id;
        return id;
    }
};

}  // namespace

TEST_F(DispatchDiff, DiffAgainstTheBaseCommit) {
    const std::string repo = makeRepo();
    const std::string plain = work_.mkdir("plain");
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}, {"plain", plain}});
    fx.post("/api/dispatch/limit", "{\"limit\":4}");

    const std::string id = create(fx, "{\"task\":\"write new.txt\",\"root\":\"proj\"}").at(0);
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    ASSERT_EQ(post(fx, "send", body({{"id", id}, {"text", "write a.txt"}})).status, 200);
    ASSERT_TRUE(eventually([&] { return fake.runs().size() == 2; }));
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    kstest::sh("printf 'bin\\000ary' > " + q(worktreeOf(id) + "/bin.dat"));

    Json d = Json::parse(fx.get("/api/dispatch/diff?id=" + id).body);
    EXPECT_TRUE(d["ok"].boolean);
    EXPECT_EQ(d["files"].dump(),
              "[{\"added\":1,\"path\":\"a.txt\",\"removed\":2},{\"added\":0,\"path\":\"bin.dat\",\"removed\":0},"
              "{\"added\":1,\"path\":\"new.txt\",\"removed\":0}]");
    EXPECT_EQ(d["added"].number, 2);
    EXPECT_EQ(d["removed"].number, 2);
    EXPECT_EQ(d["fileCount"].number, 3);
    EXPECT_NE(d["patch"].asString().find("+++ b/new.txt\n@@ -0,0 +1 @@\n+written by the task\n"), std::string::npos);
    // The repository itself is untouched.
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");

    // A big patch is cut.
    {
        std::string lines;
        for (int i = 0; i < 30000; ++i) lines += "line number " + std::to_string(i) + "\n";
        kstest::TempDir tmp;
        kstest::sh("cp " + q(tmp.write("big", lines)) + " " + q(worktreeOf(id) + "/big.txt"));
        Json big = Json::parse(fx.get("/api/dispatch/diff?id=" + id).body);
        const std::string marker = "\n\xE2\x80\xA6 (diff truncated)\n";
        const std::string& patch = big["patch"].asString();
        EXPECT_EQ(patch.size(), ksdispatch::kPatchLimit + marker.size());
        EXPECT_EQ(patch.substr(ksdispatch::kPatchLimit), marker);
        EXPECT_EQ(big["fileCount"].number, 4);
    }

    // In the folder itself: tracked changes only.
    const std::string inFolder = create(fx, "{\"task\":\"write untracked.txt\",\"root\":\"proj\",\"worktree\":false}").at(0);
    ASSERT_TRUE(waitTask(fx, inFolder, "done", 0));
    Json clean = Json::parse(fx.get("/api/dispatch/diff?id=" + inFolder).body);
    EXPECT_EQ(clean["fileCount"].number, 0);
    EXPECT_EQ(clean["patch"].asString(), "");
    work_.write("repo/a.txt", "one\n");
    EXPECT_EQ(Json::parse(fx.get("/api/dispatch/diff?id=" + inFolder).body)["files"].dump(),
              "[{\"added\":0,\"path\":\"a.txt\",\"removed\":1}]");

    const std::string noBase = create(fx, "{\"task\":\"hello\",\"root\":\"plain\",\"worktree\":false}").at(0);
    struct Case {
        std::string query;
        const char* error;
    } cases[] = {
        {"", "no such task"},
        {"?id=t99-1", "no such task"},
        {"?id=" + noBase, "there is nothing to compare against"},
    };
    for (const auto& c : cases) {
        auto r = fx.get("/api/dispatch/diff" + c.query);
        EXPECT_EQ(r.status, 400) << c.query;
        EXPECT_EQ(Json::parse(r.body)["error"].asString(), c.error) << c.query;
    }
}

// A patch far past the limit is read no further than the reply shows: the
// reply is cut at the limit, the figures per file stay whole, and the
// program's memory never holds the whole patch.
TEST_F(DispatchDiff, AHugeDiffIsCutWhileReadAndItsFiguresStayWhole) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    const std::string id = doneTask(fx, fake, repo);

    // About 33 MB of patch in one file, and a.txt emptied; staged here, so
    // the request itself is not slowed by hashing it.
    const int lines = 1000000;
    const std::string tree = worktreeOf(id);
    ASSERT_EQ(kstest::sh("seq " + std::to_string(lines) + " | sed 's/^/an added line of the task /' > " +
                         q(tree + "/huge.txt") + " && : > " + q(tree + "/a.txt") + " && git -C " + q(tree) +
                         " add -A"),
              0);

    ASSERT_TRUE(kstest::resetPeakResident());
    const unsigned long long before = kstest::peakResidentBytes();
    ASSERT_GT(before, 0u);
    // Generous: numbering a million lines takes git a while on a loaded machine.
    kstest::HttpClient client(fx.port());
    const kstest::HttpReply r =
        client.request("GET", "/api/dispatch/diff?id=" + id, "", {{"x-kestrova-token", fx.token()}}, kstest::kReplyMs);
    const unsigned long long peak = kstest::peakResidentBytes();

    ASSERT_EQ(r.status, 200);
    const Json d = Json::parse(r.body);
    const std::string marker = "\n\xE2\x80\xA6 (diff truncated)\n";
    const std::string& patch = d["patch"].asString();
    ASSERT_EQ(patch.size(), ksdispatch::kPatchLimit + marker.size());
    EXPECT_EQ(patch.compare(0, 11, "diff --git "), 0);
    EXPECT_EQ(patch.substr(ksdispatch::kPatchLimit), marker);
    EXPECT_EQ(d["files"].dump(),
              "[{\"added\":0,\"path\":\"a.txt\",\"removed\":2},{\"added\":" + std::to_string(lines) +
                  ",\"path\":\"huge.txt\",\"removed\":0},{\"added\":1,\"path\":\"new.txt\",\"removed\":0}]");
    EXPECT_EQ(d["added"].number, lines + 1);
    EXPECT_EQ(d["removed"].number, 2);
    EXPECT_EQ(d["fileCount"].number, 3);
    // Held whole, the patch alone would add its 33 MB at least once.
    EXPECT_LT(peak - before, 24ull << 20) << "peak resident growth while the diff was read";
}

// Showing a diff changes nothing: the worktree's index (and its git folder)
// are as they were, yet the files the agent made and left untracked are in
// the diff.
TEST_F(DispatchDiff, ADiffNeverWritesTheWorktreesIndex) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    const std::string id = doneTask(fx, fake, repo);
    const std::string tree = worktreeOf(id);
    ASSERT_EQ(kstest::sh("cd " + q(tree) + " && printf 'x\\n' >> a.txt && printf 's\\n' > staged.txt && git add staged.txt"),
              0);
    const std::string gitDir = ksdispatch::firstLine(gitOut(tree, "rev-parse --absolute-git-dir"));
    const std::string state = "cd " + q(gitDir) + " && ls -A && md5sum index";
    const std::string before = kstest::shOut(state), staged = gitOut(tree, "ls-files --stage");

    const Json d = Json::parse(fx.get("/api/dispatch/diff?id=" + id).body);
    EXPECT_EQ(d["files"].dump(),
              "[{\"added\":1,\"path\":\"a.txt\",\"removed\":0},{\"added\":1,\"path\":\"new.txt\",\"removed\":0},"
              "{\"added\":1,\"path\":\"staged.txt\",\"removed\":0}]");
    EXPECT_NE(d["patch"].asString().find("+++ b/new.txt\n"), std::string::npos);
    EXPECT_EQ(gitOut(tree, "ls-files --stage"), staged);
    EXPECT_EQ(kstest::shOut(state), before);
    EXPECT_EQ(gitOut(tree, "status --porcelain"), " M a.txt\nA  staged.txt\n?? new.txt\n");
}

// Diffs polled while a task's worktree is staged and committed (as a merge
// does before it merges the branch) never get in the way: the commit never
// meets a lock of the diff's.
TEST_F(DispatchDiff, DiffsPolledDuringCommitsInTheWorktreeNeverFailOne) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    const std::string id = doneTask(fx, fake, repo);
    const std::string tree = worktreeOf(id), errors = work_.at("errors");

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done)
                if (fx.get("/api/dispatch/diff?id=" + id).status == 200) ++reads;
        });
    ASSERT_TRUE(eventually([&] { return reads > 0; }));
    constexpr int kRounds = 60;
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string name = "r" + std::to_string(i) + ".txt";
        if (kstest::sh("(cd " + q(tree) + " && echo " + name + " > " + name + " && git add -A && git commit -qm " + name +
                       ") 2>>" + q(errors) + " >&2") != 0)
            ++failures;
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures, 0) << kstest::readFile(errors);
    EXPECT_GT(reads, kRounds / 4);
    EXPECT_EQ(gitOut(tree, "status --porcelain"), "");
}

// The file list names each file as it is on disk, whatever bytes its name
// holds (git would quote a tab, a quote or a backslash), and a renamed file
// by its new name with its old one beside it. The patch keeps git's own
// headers.
TEST_F(DispatchDiff, FilesAreNamedAsOnDiskAndARenameByItsNewName) {
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && mkdir dir && printf 'kept text\\n' > 'old name.txt'"
                         " && printf 'moved text\\n' > dir/from.txt"),
              0);
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git add -A && git commit -qm names"), 0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    const std::string id = doneTask(fx, fake, repo);
    const std::string tree = worktreeOf(id);
    ASSERT_EQ(kstest::sh("cd " + q(tree) +
                         " && printf 'q\\n' > 'quo\"te.txt' && printf 't\\n' > \"$(printf 'tab\\there.txt')\""
                         " && printf 'b\\n' > 'back\\slash.txt' && printf 'u\\n' > 'caf\xC3\xA9 \xE2\x86\x92.txt'"
                         " && mv 'old name.txt' 'new name.txt' && mkdir -p dir/to && mv dir/from.txt dir/to/from.txt"),
              0);

    const Json d = Json::parse(fx.get("/api/dispatch/diff?id=" + id).body);
    ASSERT_TRUE(d["ok"].boolean) << d.dump();
    EXPECT_EQ(d["files"].dump(),
              "[{\"added\":1,\"path\":\"back\\\\slash.txt\",\"removed\":0},"
              "{\"added\":1,\"path\":\"caf\xC3\xA9 \xE2\x86\x92.txt\",\"removed\":0},"
              "{\"added\":0,\"oldPath\":\"dir/from.txt\",\"path\":\"dir/to/from.txt\",\"removed\":0},"
              "{\"added\":0,\"oldPath\":\"old name.txt\",\"path\":\"new name.txt\",\"removed\":0},"
              "{\"added\":1,\"path\":\"new.txt\",\"removed\":0},"
              "{\"added\":1,\"path\":\"quo\\\"te.txt\",\"removed\":0},"
              "{\"added\":1,\"path\":\"tab\\there.txt\",\"removed\":0}]");
    EXPECT_EQ(d["fileCount"].number, 7);
    EXPECT_EQ(d["added"].number, 5);
    // The patch is git's, names quoted as git quotes them.
    const std::string& patch = d["patch"].asString();
    for (const char* header : {"diff --git \"a/quo\\\"te.txt\" \"b/quo\\\"te.txt\"\n",
                               "+++ \"b/tab\\there.txt\"\n", "rename from old name.txt\nrename to new name.txt\n",
                               "rename from dir/from.txt\nrename to dir/to/from.txt\n"})
        EXPECT_NE(patch.find(header), std::string::npos) << header << "\n" << patch;
}

// Diffs polled in a repository that splits its index leave nothing behind:
// no shared index file in the worktree's git folder (git would keep each for
// two weeks), no copy of the index in the program's runtime folder.
TEST_F(DispatchDiff, PolledDiffsLeaveNoFileBehindWithASplitIndex) {
    const std::string repo = makeRepo();
    kstest::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    runtime.mkdir("kestrova");  // as the program's start makes it
    kstest::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path());
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " config core.splitIndex true"), 0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    const std::string id = doneTask(fx, fake, repo);
    const std::string tree = worktreeOf(id);
    // The worktree's own index split, as git leaves it with this setting.
    ASSERT_EQ(kstest::sh("cd " + q(tree) + " && printf 'x\\n' >> a.txt && git add a.txt"), 0);
    const std::string gitDir = ksdispatch::firstLine(gitOut(tree, "rev-parse --absolute-git-dir"));
    const std::string listing = "cd " + q(gitDir) + " && ls -A && md5sum index && cd " + q(runtime.path()) +
                                " && find . -mindepth 1 | sort";
    const std::string before = kstest::shOut(listing);
    ASSERT_NE(before.find("sharedindex."), std::string::npos) << before;

    for (int i = 0; i < 50; ++i) {
        const kstest::HttpReply r = fx.get("/api/dispatch/diff?id=" + id);
        ASSERT_EQ(r.status, 200) << r.body;
        if (i == 0) {
            EXPECT_EQ(Json::parse(r.body)["files"].dump(),
                      "[{\"added\":1,\"path\":\"a.txt\",\"removed\":0},"
                      "{\"added\":1,\"path\":\"new.txt\",\"removed\":0}]");
        }
    }
    EXPECT_EQ(kstest::shOut(listing), before);
}

// The sweep at start takes only what programs no longer running left: a
// diff in progress keeps its copy of the index and answers as usual, and
// nothing else in the folder is touched.
TEST_F(DispatchDiff, TheStartSweepLeavesADiffInProgressAlone) {
    const std::string repo = makeRepo();
    kstest::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    kstest::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path());
    const std::string hold = work_.at("hold"), entered = work_.at("entered");
    // A clean filter that, while `hold` exists, says so and waits for it to go.
    const std::string filter = work_.write("filter", "#!/bin/sh\nif [ -e " + q(hold) + " ]; then : > " + q(entered) +
                                                         "; while [ -e " + q(hold) +
                                                         " ]; do sleep 0.05; done; fi\nexec cat\n");
    ASSERT_EQ(kstest::sh("chmod +x " + q(filter) + " && git -C " + q(repo) + " config filter.hold.clean " + q(filter) +
                         " && echo '* filter=hold' > " + q(repo + "/.git/info/attributes")),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    const std::string id = doneTask(fx, fake, repo);
    // What a program killed in the middle of a diff leaves, and files that
    // are not such copies.
    for (const char* name : {"diff-Dead01/lock", "diff-Dead01/index", "diff-Dead01/index.lock", "diff-Empty1/x",
                             "diff-NotDir", "diff-Longer1/index", "session-url.txt"})
        runtime.write(std::string("kestrova/") + name, "x");
    ::unlink(runtime.at("kestrova/diff-Empty1/x").c_str());
    const std::string listing = "cd " + q(runtime.at("kestrova")) + " && find . -mindepth 1 | sort";

    work_.write("hold", "");
    Json held;
    std::thread diff([&] { held = Json::parse(fx.get("/api/dispatch/diff?id=" + id).body); });
    const bool staging = eventually([&] { return work_.exists("entered"); });
    const std::string during = kstest::shOut(listing);
    ksdispatch::removeLeftoverIndexCopies();
    const std::string swept = kstest::shOut(listing);
    ::unlink(hold.c_str());
    diff.join();
    ASSERT_TRUE(staging);

    EXPECT_NE(during.find("./diff-Dead01/index.lock\n"), std::string::npos) << during;
    std::string expected;
    for (const std::string& line : ksutil::split(during, '\n'))
        if (!line.empty() && line.compare(0, 13, "./diff-Dead01") != 0 && line != "./diff-Empty1")
            expected += line + "\n";
    EXPECT_EQ(swept, expected);
    EXPECT_NE(swept.find("/lock\n"), std::string::npos) << "the diff in progress has its copy: " << swept;
    EXPECT_EQ(held["files"].dump(), "[{\"added\":1,\"path\":\"new.txt\",\"removed\":0}]") << held.dump();
    EXPECT_EQ(kstest::shOut(listing), "./diff-Longer1\n./diff-Longer1/index\n./diff-NotDir\n./session-url.txt\n");
}

// XDG_RUNTIME_DIR a folder that every account may write (containers and WSL
// set it to /tmp), where another account made "kestrova" first and swaps
// each folder made in it for a link to the user's project: the diff keeps
// its copies of the index elsewhere (the cache folder), so nothing in the
// project is written or removed, and the other account never sees one.
TEST_F(DispatchDiff, IndexCopiesNeverGoWhereAnotherAccountCanSwapThem) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("printf 'mine\\n' > " + q(repo + "/notes.md") + " && chmod 600 " + q(repo + "/notes.md")), 0);
    kstest::TempDir shared;
    ASSERT_TRUE(kstest::openToOthers(shared.path()));
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    ASSERT_EQ(kstest::runAsOtherAccount({"mkdir", "-m", "0777", shared.at("kestrova")}).status, 0);
    kstest::FolderSwapper swapper(shared.at("kestrova"), repo);
    ASSERT_TRUE(swapper.ready());
    kstest::TempDir cache;
    kstest::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", shared.path());
    env.set("XDG_CACHE_HOME", cache.path());

    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    const std::string id = doneTask(fx, fake, repo);
    const std::string state = "cd " + q(repo) + " && ls -A && md5sum a.txt notes.md";
    const std::string before = kstest::shOut(state);
    for (int i = 0; i < 2; ++i) {
        const kstest::HttpReply r = fx.get("/api/dispatch/diff?id=" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Json::parse(r.body)["files"].dump(), "[{\"added\":1,\"path\":\"new.txt\",\"removed\":0}]");
    }
    EXPECT_EQ(kstest::shOut(state), before);
    EXPECT_EQ(swapper.swaps(), 0) << "a folder of the program's was made where another account could swap it";
    EXPECT_EQ(kstest::shOut("find " + q(shared.path()) + " -mindepth 1 -uid " + std::to_string(::geteuid())), "");
    // The copies went to the cache folder, and went away again.
    EXPECT_EQ(kstest::shOut("ls -A " + q(cache.at("kestrova"))), "");
}
