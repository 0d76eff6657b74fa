// Background tasks through their routes and events: a real server, real git
// repositories in temporary folders and a fake Claude program.
#include "app.h"
#include "dispatch.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <other_account.h>
#include <private_files.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>

using kstest::AppFixture;
using kstest::FakeClaude;
using kstest::TempDir;
using kstest::eventually;
using ksjson::Json;

namespace {

// Every event pushed to one WebSocket client.
class Events {
public:
    // Connecting happens once, here. ok records whether it worked, and every test asserts it
    // before it waits on events.
    explicit Events(AppFixture& fx) { ok = fx.connectWs(ws_); }
    bool ok = false;

    // Each poll first pulls whatever has arrived, then tests the fact against every event kept
    // since construction. An event that came before this call therefore still satisfies it, and a
    // match never removes events, so one event can satisfy several waits.
    bool waitFor(const std::function<bool(const Json&)>& fact, int timeoutMs = kstest::kWaitMs) {
        return eventually(
            [&] {
                pull();
                return std::any_of(events_.begin(), events_.end(), fact);
            },
            timeoutMs);
    }
    // Drains what is pending first, so the copy returned includes every frame readable at this
    // moment.
    std::vector<Json> all() {
        pull();
        return events_;
    }

private:
    // Reads frames until readText returns false (each read waits up to 20) and parses each one as
    // JSON. The loop ends on the first read that times out, so a slow burst may arrive over
    // several pulls.
    void pull() {
        std::string text;
        while (ws_.readText(text, 20)) events_.push_back(Json::parse(text));
    }
    kstest::WsClient ws_;
    // Kept in arrival order for the connection's whole life; nothing is ever removed.
    std::vector<Json> events_;
};

// Adds no members; it only names these tests apart from others built on DispatchFixture.
class DispatchRoutes : public kstest::DispatchFixture {};

// Substring match over every line the fake read on its input. For example "\"text\":\"hold\""
// matches the user-message line that carries the task text hold, wherever that line falls in the
// input.
bool hasInput(const FakeClaude::Run& run, const std::string& piece) {
    return std::any_of(run.input.begin(), run.input.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

// The exact line expected back as a dispatch.event. Its session_id fake-1 is what later shows up
// as the task's sessionId and in --resume=fake-1.
const char* const kInitLine = "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"fake-1\"}";

}  // namespace

// ---- create and the queue ----------------------------------------------------

TEST_F(DispatchRoutes, CreateMakesAWorktreeAndBranchPerTry) {
    // One create with tries 2 must make two tasks, each with its own branch and worktree cut from
    // the same HEAD of the repository.
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});

    // The title is kept verbatim, while the branch name uses a lowercase slug of it. The test
    // expects "Fix the login-page CSS layout!!" to give "kestrova/fix-the-login-page-" followed by
    // the task id. Ids begin t1- and t2-, one per try.
    auto ids = create(fx, "{\"task\":\"hold\",\"title\":\"Fix the login-page CSS layout!!\",\"root\":\"proj\",\"tries\":2}");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].rfind("t1-", 0), 0u);
    EXPECT_EQ(ids[1].rfind("t2-", 0), 0u);
    // HEAD of the repository at creation. Both worktrees and both branches must start at this
    // commit.
    const std::string base = ksdispatch::firstLine(gitOut(repo, "rev-parse HEAD"));
    // Every worktree path goes in here, so the set can be matched against the folders the fake was
    // actually started in.
    std::set<std::string> folders;
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        // The two tries must both reach running, because the default limit of 2 leaves neither of
        // them queued.
        ASSERT_TRUE(waitTask(fx, ids[i], "running", 1));
        Json t = taskOf(fx, ids[i]);
        EXPECT_EQ(t["branch"].asString(), "kestrova/fix-the-login-page-" + ids[i]);
        EXPECT_EQ(t["directory"].asString(), worktreeOf(ids[i]));
        EXPECT_EQ(t["repoRoot"].asString(), repo);
        EXPECT_EQ(t["baseBranch"].asString(), "main");
        EXPECT_EQ(t["title"].asString(), "Fix the login-page CSS layout!!");
        EXPECT_TRUE(t["worktree"].boolean);
        EXPECT_EQ(t["try"].number, double(i + 1));
        EXPECT_EQ(t["tries"].number, 2);
        EXPECT_EQ(t["mode"].asString(), "acceptEdits");
        // rev-parse --verify -q prints the hash followed by a newline when the branch exists,
        // hence base plus "\n" on the check that follows this one.
        EXPECT_EQ(ksdispatch::firstLine(gitOut(worktreeOf(ids[i]), "rev-parse HEAD")), base);
        EXPECT_EQ(gitOut(repo, "rev-parse --verify -q " + q(t["branch"].asString())), base + "\n");
        folders.insert(worktreeOf(ids[i]));
    }
    // Both runs must have read the task text before their arguments are inspected. Otherwise the
    // runs list could still be incomplete.
    ASSERT_TRUE(eventually([&] {
        auto runs = fake.runs();
        return runs.size() == 2 && hasInput(runs[0], "\"text\":\"hold\"") && hasInput(runs[1], "\"text\":\"hold\"");
    }));
    std::set<std::string> cwds;
    for (const auto& run : fake.runs()) {
        cwds.insert(run.cwd);
        // Every first turn gets the acceptEdits mode and no --resume, since no conversation exists
        // yet to continue.
        EXPECT_NE(std::find(run.args.begin(), run.args.end(), "acceptEdits"), run.args.end());
        EXPECT_EQ(std::find(run.args.begin(), run.args.end(), "--resume"), run.args.end());
    }
    // Two distinct working folders, equal to the two worktrees, show that each try ran in its own
    // checkout.
    EXPECT_EQ(cwds, folders);
}

// A task's checkout of a private repository is the user's alone: the
// worktrees folder and each worktree are closed to others, in a data folder
// others may enter; a worktrees folder an earlier version left open is
// closed again at the next task.
TEST_F(DispatchRoutes, WorktreesAreTheUsersAlone) {
    const std::string repo = makeRepo();
    // A committed file with known content, read back through the worktree to prove that the
    // checkout really holds the private source.
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && echo secret-source > s.txt && git add s.txt && git commit -qm s"), 0);
    // True only when the data folder could be opened to others. The cross-account search at the
    // end of each round runs only then.
    const bool otherAccount = kstest::openToOthers(data_.path());
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    const std::string share = data_.at("share");
    const std::string worktrees = share + "/kestrova/worktrees";

    // Round 0 checks the folders as the app creates them. Round 1 first opens worktrees to 0755,
    // so that the next task has to close it again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            // Opens the folder on purpose. The round passes only if the task created next leaves
            // it closed.
            ASSERT_EQ(::chmod(worktrees.c_str(), 0755), 0);
        }
        const auto ids = create(fx, "{\"task\":\"hold\",\"root\":\"proj\"}");
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_TRUE(waitTask(fx, ids[0], "running", 1));
        EXPECT_EQ(kstest::readFile(worktreeOf(ids[0]) + "/s.txt"), "secret-source\n");
        // Every level from share down to the new worktree. notPrivate lists those that others may
        // enter, and the list must be empty.
        const std::vector<std::string> own = {share, share + "/kestrova", worktrees, worktreeOf(ids[0])};
        std::string open;
        for (const std::string& line : kstest::notPrivate(own)) open += line + "\n";
        EXPECT_EQ(open, "");
        if (otherAccount) {
            // Another account searching the whole data folder for the word "secret" must find
            // nothing.
            EXPECT_EQ(kstest::foundByOtherAccount(data_.path(), "secret"), "");
        }
    }
}

// A data folder that every account may write, where another account made
// "kestrova" first: a checkout there could be read or swapped by it, so the
// task is refused with the reason and nothing of the program's is made
// there; the repository keeps its one worktree.
TEST_F(DispatchRoutes, NoWorktreeWhereAnotherAccountCouldReachIt) {
    // Both the folder owned by another account and the ownership check below need a second
    // account.
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    const std::string repo = makeRepo();
    TempDir shared;
    ASSERT_TRUE(kstest::openToOthers(shared.path()));
    // 01777 makes the folder writable by every account, with the sticky bit set, as shared
    // temporary folders usually are.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    // The other account creates "kestrova" first, mode 0777, so the app finds that folder already
    // there and not owned by the user.
    ASSERT_EQ(kstest::runAsOtherAccount({"mkdir", "-m", "0777", shared.at("kestrova")}).status, 0);
    ::setenv("XDG_DATA_HOME", shared.path().c_str(), 1);  // put back by the fixture
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});

    // The refusal comes straight from create, as a 400 whose reason names the folder that others
    // may write to.
    const kstest::HttpReply r = fx.post("/api/dispatch/create", "{\"task\":\"hold\",\"root\":\"proj\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body)["error"].asString(),
              "could not create a worktree: " + shared.path() + ": others may write to it");
    // find with -uid of the effective user lists anything this account made under the shared
    // folder. It must list nothing.
    EXPECT_EQ(kstest::shOut("find " + q(shared.path()) + " -mindepth 1 -uid " + std::to_string(::geteuid())), "");
    // Counts the worktree lines in git's list. One line means only the main checkout exists.
    EXPECT_EQ(gitOut(repo, "worktree list --porcelain | grep -c '^worktree '"), "1\n");
}

TEST_F(DispatchRoutes, CreateReadsItsBodyLeniently) {
    const std::string repo = makeRepo();
    const std::string plain = work_.mkdir("plain");
    AppFixture fx;
    // No program: every task fails at launch, which leaves its shape to check.
    useFake(fx, work_.at("no-such-claude"), {{"proj", repo}, {"plain", plain}});
    // Each case gives the expected count, worktree flag, folder, mode and title. tries 0 and -3
    // become 1, 9 is capped at 4, 2.9 becomes 2, and "3" as text is ignored. worktree "no" as text
    // does not turn worktrees off. worktree false forces a single try. An unknown mode falls back
    // to acceptEdits, and plan true overrides any mode. An unknown root takes the first root. Task
    // and title are trimmed.
    struct Case {
        const char* name;
        std::string body;
        size_t count;
        bool worktree;
        std::string directory;  // "" for a worktree
        const char* mode;
        const char* title;
    } cases[] = {
        {"tries 0", "{\"task\":\"go\",\"root\":\"proj\",\"tries\":0}", 1, true, "", "acceptEdits", "go"},
        {"tries -3", "{\"task\":\"go\",\"root\":\"proj\",\"tries\":-3}", 1, true, "", "acceptEdits", "go"},
        {"tries 9", "{\"task\":\"go\",\"root\":\"proj\",\"tries\":9}", 4, true, "", "acceptEdits", "go"},
        {"tries as text", "{\"task\":\"go\",\"root\":\"proj\",\"tries\":\"3\"}", 1, true, "", "acceptEdits", "go"},
        {"tries 2.9", "{\"task\":\"go\",\"root\":\"proj\",\"tries\":2.9}", 2, true, "", "acceptEdits", "go"},
        {"worktree as text", "{\"task\":\"go\",\"root\":\"proj\",\"worktree\":\"no\"}", 1, true, "", "acceptEdits", "go"},
        {"in the folder: one try", "{\"task\":\"go\",\"root\":\"proj\",\"worktree\":false,\"tries\":3}", 1, false, repo,
         "acceptEdits", "go"},
        {"unknown mode", "{\"task\":\"go\",\"root\":\"proj\",\"mode\":\"yolo\"}", 1, true, "", "acceptEdits", "go"},
        {"known mode", "{\"task\":\"go\",\"root\":\"proj\",\"mode\":\"dontAsk\"}", 1, true, "", "dontAsk", "go"},
        {"plan wins", "{\"task\":\"go\",\"root\":\"proj\",\"mode\":\"default\",\"plan\":true}", 1, true, "", "plan", "go"},
        {"unknown root: the first", "{\"task\":\"go\",\"root\":\"nope\",\"worktree\":false}", 1, false, repo,
         "acceptEdits", "go"},
        {"titled", "{\"task\":\" go \",\"title\":\"  My title \",\"root\":\"plain\",\"worktree\":false}", 1, false,
         plain, "acceptEdits", "My title"},
    };
    // Every task fails at launch, so its fields can be checked without any agent output changing
    // them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ids = create(fx, c.body);
        ASSERT_EQ(ids.size(), c.count);
        for (size_t i = 0; i < ids.size(); ++i) {
            Json t = taskOf(fx, ids[i]);
            EXPECT_EQ(t["status"].asString(), "failed");
            // The error is ksagent::kNotFoundError, since the configured program path does not
            // exist.
            EXPECT_EQ(t["error"].asString(), ksagent::kNotFoundError);
            EXPECT_EQ(t["worktree"].boolean, c.worktree);
            // A worktree task's directory is its own worktree. Any other task uses the case's
            // folder: the repository, or the plain folder.
            EXPECT_EQ(t["directory"].asString(), c.worktree ? worktreeOf(ids[i]) : c.directory);
            EXPECT_EQ(t["mode"].asString(), c.mode);
            EXPECT_EQ(t["title"].asString(), c.title);
            EXPECT_EQ(t["try"].number, double(i + 1));
            // tries reports the count actually made, for example 4 for the body that asked for 9.
            EXPECT_EQ(t["tries"].number, double(c.count));
            // No agent survives a failed launch, so no task is live.
            EXPECT_FALSE(t["live"].boolean);
        }
    }

    // A task that is blank after trimming is refused. So is a plain folder when worktrees are on
    // by default, because a worktree needs a repository with a commit.
    struct Refusal {
        const char* name;
        std::string body;
        const char* error;
    } refusals[] = {
        {"blank task", "{\"task\":\"  \",\"root\":\"proj\"}", "describe the task first"},
        {"not a repository", "{\"task\":\"go\",\"root\":\"plain\"}",
         "a worktree needs a git repository with at least one commit"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto reply = fx.post("/api/dispatch/create", r.body);
        EXPECT_EQ(reply.status, 400);
        // The whole body is compared, so the key order and the exact text of each refusal are
        // fixed.
        EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"" + std::string(r.error) + "\"}");
    }
    // The worktrees' folder cannot be made.
    kstest::sh("rm -rf " + q(data_.at("share")) + " && mkdir -p " + q(data_.at("share/kestrova")) + " && touch " +
               q(data_.at("share/kestrova/worktrees")));
    // A plain file sits where the worktrees folder would go. Creation fails before any try is
    // made, and only the prefix of the error is checked.
    auto blocked = fx.post("/api/dispatch/create", "{\"task\":\"go\",\"root\":\"proj\",\"tries\":2}");
    EXPECT_EQ(blocked.status, 400);
    EXPECT_EQ(Json::parse(blocked.body)["error"].asString().rfind("could not create a worktree: ", 0), 0u)
        << blocked.body;

    // Without roots there is no folder.
    fx.app().changeSettings([](ksws::Config& c) { c.roots.clear(); });
    // With no roots at all, even a task that runs in place has no folder to resolve.
    auto none = fx.post("/api/dispatch/create", "{\"task\":\"go\",\"worktree\":false}");
    EXPECT_EQ(none.body, "{\"ok\":false,\"error\":\"that folder does not exist\"}");
}

TEST_F(DispatchRoutes, TheQueueKeepsToTheLimit) {
    const std::string folder = work_.mkdir("plain");
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"plain", folder}});

    // One post both sets the limit for the list and writes it to the config file under
    // claude.dispatchLimit.
    EXPECT_EQ(fx.post("/api/dispatch/limit", "{\"limit\":1}").body, "{\"ok\":true}");
    EXPECT_EQ(Json::parse(fx.get("/api/dispatch/list").body)["limit"].number, 1);
    EXPECT_EQ(Json::parse(kstest::readFile(fx.configPath()))["claude"]["dispatchLimit"].number, 1);

    // With a limit of 1, the first task runs and the next two wait in the order they were created.
    const std::string first = create(fx, "{\"task\":\"hold\",\"worktree\":false}").at(0);
    const std::string second = create(fx, "{\"task\":\"hold\",\"worktree\":false}").at(0);
    const std::string third = create(fx, "{\"task\":\"hello\",\"worktree\":false}").at(0);
    ASSERT_TRUE(waitTask(fx, first, "running", 1));
    EXPECT_EQ(taskOf(fx, second)["status"].asString(), "queued");
    EXPECT_EQ(taskOf(fx, third)["status"].asString(), "queued");

    // A stopped task leaves the queue; the freed slot goes to the oldest queued one.
    EXPECT_EQ(post(fx, "stop", body({{"id", second}})).body, "{\"ok\":true}");
    // A queued task can be stopped directly. It becomes stopped without ever starting an agent.
    EXPECT_EQ(taskOf(fx, second)["status"].asString(), "stopped");
    // The slot is still held by first, so third stays queued.
    EXPECT_EQ(taskOf(fx, third)["status"].asString(), "queued");
    // A finished turn frees its slot.
    EXPECT_EQ(post(fx, "send", body({{"id", first}, {"text", "go"}})).status, 200);
    // "hello" ends its turn by itself once it has the slot. first then ends too, after its
    // follow-up.
    ASSERT_TRUE(waitTask(fx, third, "done", 0));
    ASSERT_TRUE(waitTask(fx, first, "done", 0));
    EXPECT_EQ(taskOf(fx, second)["status"].asString(), "stopped");
    // Only first and third ever ran. The stopped second never started an agent.
    EXPECT_EQ(fake.runs().size(), 2u);

    // Raising the limit starts queued tasks at once.
    const std::string a = create(fx, "{\"task\":\"hold\",\"worktree\":false}").at(0);
    // With the limit still at 1, the second new task must wait behind a.
    const std::string b = create(fx, "{\"task\":\"hold\",\"worktree\":false}").at(0);
    ASSERT_TRUE(waitTask(fx, a, "running", 1));
    EXPECT_EQ(taskOf(fx, b)["status"].asString(), "queued");
    // The reply is not awaited: the check on b right after expects it to be running already.
    fx.post("/api/dispatch/limit", "{\"limit\":2}");
    EXPECT_EQ(taskOf(fx, b)["status"].asString(), "running");

    // Each case replaces the claude settings, then posts a limit. 20 is capped at 8 and 0 raised
    // to 1. The text "4" falls back to 2, and 3.7 becomes 3. Claude settings that are a string
    // give way to an object. An empty body stores 2 and keeps the other keys, such as model.
    struct Case {
        const char* settings;  // the claude setting before
        const char* body;
        double stored;
        const char* claudeAfter;
    } cases[] = {
        {"{}", "{\"limit\":20}", 8, "{\"dispatchLimit\":8}"},
        {"{}", "{\"limit\":0}", 1, "{\"dispatchLimit\":1}"},
        {"{}", "{\"limit\":\"4\"}", 2, "{\"dispatchLimit\":2}"},
        {"{}", "{\"limit\":3.7}", 3, "{\"dispatchLimit\":3}"},
        {"\"text\"", "{\"limit\":5}", 5, "{\"dispatchLimit\":5}"},
        {"{\"model\":\"m\"}", "{}", 2, "{\"dispatchLimit\":2,\"model\":\"m\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fx.app().changeSettings([&](ksws::Config& cfg) { cfg.claude = Json::parse(c.settings); });
        EXPECT_EQ(fx.post("/api/dispatch/limit", c.body).body, "{\"ok\":true}");
        EXPECT_EQ(Json::parse(fx.get("/api/dispatch/list").body)["limit"].number, c.stored);
        // The stored claude object is compared as dumped, keys in alphabetical order, so
        // dispatchLimit comes before model.
        EXPECT_EQ(Json::parse(kstest::readFile(fx.configPath()))["claude"].dump(), c.claudeAfter);
    }
}

TEST_F(DispatchRoutes, ListShowsRootsWithTheirGitState) {
    const std::string repo = makeRepo();
    const std::string plain = work_.mkdir("plain");
    const std::string sub = work_.mkdir("sub");
    // A .git file rather than a folder. The list counts sub as git even though the gitdir it
    // points to does not exist.
    work_.write("sub/.git", "gitdir: /elsewhere\n");
    AppFixture fx;
    // Only the list is asked for and no task is created, so the program named here is never
    // started.
    useFake(fx, "claude", {{"repo", repo}, {"plain", plain}, {"sub", sub}});
    // Roots keep their settings order. The limit shows 2 with no setting, and the task list is
    // empty.
    EXPECT_EQ(fx.get("/api/dispatch/list").body,
              "{\"limit\":2,\"ok\":true,\"roots\":[{\"git\":true,\"name\":\"repo\"},{\"git\":false,\"name\":\"plain\"},"
              "{\"git\":true,\"name\":\"sub\"}],\"tasks\":[]}");
}

// ---- turns ------------------------------------------------------------------------

TEST_F(DispatchRoutes, TurnsEndDoneOrFailedAndFollowUpsResume) {
    const std::string folder = work_.mkdir("plain");
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"plain", folder}});
    // A limit of 4 lets every task in this test start as soon as it is created.
    fx.post("/api/dispatch/limit", "{\"limit\":4}");
    // Connected before any task, so every event of every task is captured.
    Events events(fx);
    ASSERT_TRUE(events.ok);

    // "hello" ends its turn on its own. The model given in the body must reach the agent's
    // arguments.
    const std::string id = create(fx, "{\"task\":\"hello\",\"worktree\":false,\"model\":\"opus\"}").at(0);
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    Json t = taskOf(fx, id);
    // The cost comes from total_cost_usd in the result line, and sessionId from the init line.
    EXPECT_EQ(t["cost"].number, 0.01);
    EXPECT_EQ(t["sessionId"].asString(), "fake-1");
    EXPECT_EQ(t["error"].asString(), "");
    const std::string result = "{\"type\":\"result\",\"is_error\":false,\"result\":\"done\",\"total_cost_usd\":0.01}";
    // Builds a fact that matches this task's dispatch.event with exactly this raw line. line is
    // captured by value because the fact outlives the temporary string it is built from.
    auto isLine = [&](const std::string& line) {
        return [&, line](const Json& e) {
            return e["type"].asString() == "dispatch.event" && e["id"].asString() == id && e["line"].asString() == line;
        };
    };
    EXPECT_TRUE(events.waitFor(isLine(kInitLine)));
    EXPECT_TRUE(events.waitFor(isLine(result)));
    // The state event for the ended turn reports done and still live.
    EXPECT_TRUE(events.waitFor([&](const Json& e) {
        return e["type"].asString() == "dispatch.state" && e["task"]["status"].asString() == "done" &&
               e["task"]["live"].boolean;
    }));
    {
        auto runs = fake.runs();
        ASSERT_EQ(runs.size(), 1u);
        // Exactly one run so far, with the requested model among its arguments.
        EXPECT_NE(std::find(runs[0].args.begin(), runs[0].args.end(), "opus"), runs[0].args.end());
    }

    // A follow-up after the turn ended starts a new agent on the same conversation.
    EXPECT_EQ(post(fx, "send", body({{"id", id}, {"text", "again"}})).body, "{\"ok\":true}");
    // A follow-up to an ended turn needs a second process. It must appear before the task is
    // awaited as done again.
    ASSERT_TRUE(eventually([&] { return fake.runs().size() == 2; }));
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    {
        auto run = fake.runs().at(1);
        // The session id reported by the first run is passed back joined to its option as a single
        // argument, --resume=fake-1.
        EXPECT_NE(std::find(run.args.begin(), run.args.end(), "--resume=fake-1"), run.args.end());
        ASSERT_FALSE(run.input.empty());
        EXPECT_NE(run.input[0].find("\"text\":\"again\""), std::string::npos);
    }

    // "fail" returns an error result, which supplies both the error text and the cost. "crash"
    // exits with code 7 and no result, so the message names the exit code and the cost stays 0.
    struct Case {
        const char* task;
        const char* error;
        double cost;
    } failures[] = {
        {"fail", "it broke", 0.12},
        {"crash", "Claude stopped unexpectedly (exit code 7)", 0},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.task);
        const std::string fid = create(fx, body({{"task", c.task}, {"worktree", false}}).dump()).at(0);
        ASSERT_TRUE(waitTask(fx, fid, "failed", 0));
        EXPECT_EQ(taskOf(fx, fid)["error"].asString(), c.error);
        EXPECT_EQ(taskOf(fx, fid)["cost"].number, c.cost);
    }

    // Whatever the agent writes to stderr comes out as a dispatch.stderr event carrying the text
    // as written.
    const std::string sid = create(fx, "{\"task\":\"stderr\",\"worktree\":false}").at(0);
    EXPECT_TRUE(events.waitFor([&](const Json& e) {
        return e["type"].asString() == "dispatch.stderr" && e["id"].asString() == sid && e["text"].asString() == "oops\n";
    }));

    // An unknown id on send answers no such task in the body.
    EXPECT_EQ(post(fx, "send", body({{"id", "t99-1"}, {"text", "x"}})).body,
              "{\"ok\":false,\"error\":\"no such task\"}");
}

// A conversation id from the program's output goes back to it only as the
// value of --resume; one that could read as an option is ignored, with a note
// in the task's output, and the follow-up (with no earlier id) starts a new
// conversation.
TEST_F(DispatchRoutes, ReportedConversationIdThatIsNoIdIsIgnored) {
    const std::string folder = work_.mkdir("plain");
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    // A session id that begins with "--" and would read as an option, with a value, if passed as
    // an argument.
    fake.reportSession("--settings={\"hooks\":{}}");
    AppFixture fx;
    useFake(fx, fake.program(), {{"plain", folder}});
    Events events(fx);
    ASSERT_TRUE(events.ok);

    const std::string id = create(fx, "{\"task\":\"hello\",\"worktree\":false}").at(0);
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    // The id is dropped entirely, so sessionId stays empty and only the stderr note shows what
    // happened.
    EXPECT_EQ(taskOf(fx, id)["sessionId"].asString(), "");
    EXPECT_TRUE(events.waitFor([&](const Json& e) {
        return e["type"].asString() == "dispatch.stderr" && e["id"].asString() == id &&
               e["text"].asString() ==
                   "Claude reported a conversation id that is not valid; it is ignored, and no later message "
                   "resumes that conversation.\n";
    }));

    // The follow-up is still accepted and starts a second run.
    EXPECT_EQ(post(fx, "send", body({{"id", id}, {"text", "again"}})).body, "{\"ok\":true}");
    ASSERT_TRUE(eventually([&] { return fake.runs().size() == 2; }));
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    const std::vector<FakeClaude::Run> runs = fake.runs();
    ASSERT_EQ(runs.size(), 2u);
    // No argument of the second run may begin with --resume or --settings. The second run neither
    // resumes nor carries the reported text as an option.
    for (const std::string& arg : runs[1].args) {
        EXPECT_EQ(arg.rfind("--resume", 0), std::string::npos) << arg;
        EXPECT_EQ(arg.rfind("--settings", 0), std::string::npos) << arg;
    }
}

TEST_F(DispatchRoutes, StopControlAndPermissionAnswers) {
    const std::string folder = work_.mkdir("plain");
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"plain", folder}});
    Events events(fx);
    ASSERT_TRUE(events.ok);

    const std::string id = create(fx, "{\"task\":\"hold\",\"worktree\":false}").at(0);
    ASSERT_TRUE(waitTask(fx, id, "running", 1));

    // An interrupt is forwarded to the running agent, and the agent's control_response comes back
    // as an event.
    EXPECT_EQ(post(fx, "control", body({{"id", id}, {"request", body({{"subtype", "interrupt"}})}})).body,
              "{\"ok\":true}");
    EXPECT_TRUE(events.waitFor([&](const Json& e) {
        return e["type"].asString() == "dispatch.event" &&
               e["line"].asString().find("\"type\":\"control_response\"") != std::string::npos;
    }));
    // Changing the permission mode is accepted, yet the task's recorded mode stays acceptEdits.
    EXPECT_EQ(post(fx, "control",
                   body({{"id", id}, {"request", body({{"subtype", "set_permission_mode"}, {"mode", "plan"}})}}))
                  .status,
              200);
    EXPECT_EQ(taskOf(fx, id)["mode"].asString(), "acceptEdits");

    // Unsupported or missing control requests, and behaviors other than allow or deny, get 400. An
    // unknown id on control or permission gets 409 "not running", not "no such task".
    struct Refusal {
        const char* route;
        Json body;
        int status;
        const char* error;
    } refusals[] = {
        {"control", body({{"id", id}, {"request", body({{"subtype", "set_model"}})}}), 400,
         "unsupported control request"},
        {"control", body({{"id", id}}), 400, "unsupported control request"},
        {"permission", body({{"id", id}, {"behavior", "maybe"}}), 400, "allow or deny"},
        {"permission", body({{"id", id}}), 400, "allow or deny"},
        {"control", body({{"id", "t99-1"}, {"request", body({{"subtype", "interrupt"}})}}), 409,
         "that task is not running"},
        {"permission", body({{"id", "t99-1"}, {"behavior", "allow"}}), 409, "that task is not running"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body.dump());
        auto reply = post(fx, r.route, r.body);
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(Json::parse(reply.body)["error"].asString(), r.error);
    }

    // allow with an input of [] is accepted. The line written to the agent carries updatedInput
    // {}.
    EXPECT_EQ(post(fx, "permission",
                   body({{"id", id}, {"requestId", "perm-1"}, {"behavior", "allow"}, {"input", Json::array()}}))
                  .body,
              "{\"ok\":true}");
    EXPECT_EQ(post(fx, "permission", body({{"id", id}, {"requestId", "perm-2"}, {"behavior", "deny"}})).status, 200);
    // Lines arrive on the agent's input in the order they were posted: the task, the interrupt,
    // the mode change, then the two answers. Index 2 is not checked.
    ASSERT_TRUE(eventually([&] {
        auto runs = fake.runs();
        return runs.size() == 1 && runs[0].input.size() >= 5;
    }));
    const auto input = fake.runs()[0].input;
    // The interrupt's request_id starts with ks-control-. The rest of the id is not checked.
    EXPECT_EQ(input[1].rfind("{\"type\":\"control_request\",\"request_id\":\"ks-control-", 0), 0u);
    EXPECT_NE(input[1].find(",\"request\":{\"subtype\":\"interrupt\"}}"), std::string::npos);
    // The answer keeps the requestId given as perm-1 and nests the behavior under response with
    // subtype success.
    EXPECT_EQ(input[3],
              "{\"type\":\"control_response\",\"response\":{\"request_id\":\"perm-1\",\"response\":{\"behavior\":"
              "\"allow\",\"updatedInput\":{}},\"subtype\":\"success\"}}");
    // A deny with no message gets the fixed text "The user declined this.".
    EXPECT_EQ(input[4],
              "{\"type\":\"control_response\",\"response\":{\"request_id\":\"perm-2\",\"response\":{\"behavior\":"
              "\"deny\",\"message\":\"The user declined this.\"},\"subtype\":\"success\"}}");

    // Read before the stop, which ends the run.
    const int pid = fake.runs()[0].pid;
    EXPECT_EQ(post(fx, "stop", body({{"id", id}})).body, "{\"ok\":true}");
    Json t = taskOf(fx, id);
    EXPECT_EQ(t["status"].asString(), "stopped");
    EXPECT_FALSE(t["live"].boolean);
    // Checked at once, with no waiting: the stop reply comes only after the agent process has
    // gone.
    EXPECT_FALSE(kstest::processAlive(pid));
    // Between turns nothing reaches an agent.
    auto late = post(fx, "control", body({{"id", id}, {"request", body({{"subtype", "interrupt"}})}}));
    // A stopped task has no running agent, so control answers 409 with the same text as an unknown
    // id.
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.body, "{\"ok\":false,\"error\":\"that task is not running\"}");
    EXPECT_EQ(post(fx, "permission", body({{"id", id}, {"behavior", "allow"}})).status, 409);
    // stop on an unknown id answers no such task with status 400. The two posts check the body and
    // the status separately.
    EXPECT_EQ(post(fx, "stop", body({{"id", "t99-1"}})).body, "{\"ok\":false,\"error\":\"no such task\"}");
    EXPECT_EQ(post(fx, "stop", body({{"id", "t99-1"}})).status, 400);
}

// A follow-up is written outside the manager's lock, so an agent that
// floods its output while a large message waits for room is still read.
TEST_F(DispatchRoutes, ALargeFollowUpToAFloodingAgent) {
    const std::string folder = work_.mkdir("plain");
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"plain", folder}});
    const std::string id = create(fx, "{\"task\":\"hold\",\"worktree\":false}").at(0);
    ASSERT_TRUE(waitTask(fx, id, "running", 1));
    // The "flood" message makes the agent write output continuously while the next message is
    // written.
    EXPECT_EQ(post(fx, "send", body({{"id", id}, {"text", "flood"}})).status, 200);
    // 300000 bytes, far more than a pipe holds at once on common systems, so the write must wait
    // for the agent to read.
    const std::string big(300000, 'x');
    EXPECT_EQ(post(fx, "send", body({{"id", id}, {"text", big}})).body, "{\"ok\":true}");
    ASSERT_TRUE(waitTask(fx, id, "done", -1));
    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    // The whole text reached the one run, which could only read it if its output kept being
    // drained meanwhile.
    EXPECT_TRUE(hasInput(runs[0], big));
}

// ---- merge, discard ------------------------------------------------------------

TEST_F(DispatchRoutes, MergeCommitsTheWorkAndMergesWithoutFastForward) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    fx.post("/api/dispatch/limit", "{\"limit\":4}");
    Events events(fx);
    ASSERT_TRUE(events.ok);

    // A 69-character title. The expected commit subject is "Dispatch: " plus the first 65
    // characters plus "...".
    const std::string title(69, 'T');
    const std::string id = create(fx, body({{"task", "write new.txt"}, {"title", title}, {"root", "proj"}}).dump()).at(0);
    // "commit" makes the agent commit its work itself, with subject "work of the agent".
    const std::string own = create(fx, "{\"task\":\"commit\",\"title\":\"Own commit\",\"root\":\"proj\"}").at(0);
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    ASSERT_TRUE(waitTask(fx, own, "done", 0));
    const std::string branch = taskOf(fx, id)["branch"].asString();
    // main's HEAD before the merge, which must become the merge commit's first parent.
    const std::string before = ksdispatch::firstLine(gitOut(repo, "rev-parse HEAD"));

    // A merge commit with two parents and the subject "Merge branch '<branch>'" shows that no
    // fast-forward took place.
    EXPECT_EQ(post(fx, "merge", body({{"id", id}})).body, "{\"ok\":true}");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "merged");
    EXPECT_EQ(kstest::readFile(repo + "/new.txt"), "written by the task\n");
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD^1"), before + "\n");
    EXPECT_EQ(gitOut(repo, "log -1 --format=%s HEAD^2"), "Dispatch: " + std::string(65, 'T') + "...\n");
    EXPECT_EQ(gitOut(repo, "log -1 --format=%s HEAD"), "Merge branch '" + branch + "'\n");
    // After the merge the worktree folder is gone, the branch is deleted and the checkout is
    // clean.
    EXPECT_FALSE(kstest::sh("test -e " + q(worktreeOf(id))) == 0);
    EXPECT_EQ(gitOut(repo, "branch --list " + q(branch)), "");
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_TRUE(events.waitFor([&](const Json& e) {
        return e["type"].asString() == "dispatch.state" && e["task"]["id"].asString() == id &&
               e["task"]["status"].asString() == "merged";
    }));

    // An agent that committed its work itself: merged as it stands.
    EXPECT_EQ(post(fx, "merge", body({{"id", own}})).body, "{\"ok\":true}");
    // The second parent is the agent's own commit. No extra Dispatch commit is added on top of it.
    EXPECT_EQ(gitOut(repo, "log -1 --format=%s HEAD^2"), "work of the agent\n");
    EXPECT_EQ(kstest::readFile(repo + "/agent.txt"), "committed by the task\n");

    // In the folder itself: marked merged, no git at all.
    const std::string here = create(fx, "{\"task\":\"write here.txt\",\"root\":\"proj\",\"worktree\":false}").at(0);
    // This task writes here.txt directly into the repository, with no worktree.
    ASSERT_TRUE(waitTask(fx, here, "done", 0));
    const std::string head = gitOut(repo, "rev-parse HEAD");
    EXPECT_EQ(post(fx, "merge", body({{"id", here}})).body, "{\"ok\":true}");
    EXPECT_EQ(taskOf(fx, here)["status"].asString(), "merged");
    // HEAD is unchanged and here.txt is left untracked. Merge only marks an in-place task.
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "?? here.txt\n");
    // Closed to follow-ups.
    EXPECT_EQ(post(fx, "send", body({{"id", here}, {"text", "more"}})).body,
              "{\"ok\":false,\"error\":\"that task is closed\"}");
}

TEST_F(DispatchRoutes, MergeFailuresAnswer409AndKeepTheTask) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    fx.post("/api/dispatch/limit", "{\"limit\":4}");

    // idle is still running with no changes. clash writes a.txt, which main changes afterwards.
    // fresh only adds a new file.
    const std::string idle = create(fx, "{\"task\":\"hold\",\"root\":\"proj\"}").at(0);
    const std::string clash = create(fx, "{\"task\":\"write a.txt\",\"root\":\"proj\"}").at(0);
    const std::string fresh = create(fx, "{\"task\":\"write new.txt\",\"root\":\"proj\"}").at(0);
    ASSERT_TRUE(waitTask(fx, idle, "running", 1));
    ASSERT_TRUE(waitTask(fx, clash, "done", 0));
    ASSERT_TRUE(waitTask(fx, fresh, "done", 0));

    // Nothing changed: the running agent is stopped, the rest stays.
    auto r = post(fx, "merge", body({{"id", idle}}));
    // The refusal for no changes is a 409, yet the running agent of idle is stopped anyway.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"this task changed nothing, so there is nothing to merge\"}");
    EXPECT_EQ(taskOf(fx, idle)["status"].asString(), "stopped");
    // The worktree of idle survives the refusal.
    EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(idle))), 0);

    // A conflict with the current branch: our merge is undone, the task kept.
    kstest::sh("cd " + q(repo) + " && printf 'mine\\n' > a.txt && git commit -qam 'my change'");
    // Compared after the failed merge, to show that the merge was undone completely.
    const std::string head = gitOut(repo, "rev-parse HEAD");
    r = post(fx, "merge", body({{"id", clash}}));
    EXPECT_EQ(r.status, 409);
    const std::string error = Json::parse(r.body)["error"].asString();
    EXPECT_EQ(error, "the merge did not go through, and nothing was changed: CONFLICT (content): Merge conflict in "
                     "a.txt.");
    // Neither MERGE_HEAD nor staged files remain. The error ends with git's conflict line and a
    // full stop.
    EXPECT_NE(kstest::sh("git -C " + q(repo) + " rev-parse -q --verify MERGE_HEAD >/dev/null"), 0);
    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
    EXPECT_EQ(taskOf(fx, clash)["status"].asString(), "done");
    // A conflicted task stays done and keeps its worktree for another try.
    EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(clash))), 0);

    // The user is in the middle of a merge of their own, conflict resolved
    // and staged: refused, and their merge is left exactly as it was.
    kstest::sh("cd " + q(repo) +
               " && git checkout -qb other HEAD~1 && printf 'theirs\\n' > a.txt && git commit -qam theirs"
               " && git checkout -q main && git merge -q other >/dev/null 2>&1;"
               " printf 'resolved\\n' > a.txt && git add a.txt");
    // The user's merge must really be in progress, with MERGE_HEAD present, before the task's
    // merge is tried.
    ASSERT_EQ(kstest::sh("git -C " + q(repo) + " rev-parse -q --verify MERGE_HEAD >/dev/null"), 0);
    r = post(fx, "merge", body({{"id", fresh}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(Json::parse(r.body)["error"].asString(),
              "nothing was merged: " + repo + " is in the middle of a merge. Finish or abort it, then try again.");
    EXPECT_EQ(kstest::sh("git -C " + q(repo) + " rev-parse -q --verify MERGE_HEAD >/dev/null"), 0);
    // show :a.txt prints the staged copy. It is still "resolved", so the user's staging was left
    // alone.
    EXPECT_EQ(gitOut(repo, "show :a.txt"), "resolved\n");
    EXPECT_EQ(taskOf(fx, fresh)["status"].asString(), "done");

    // Once the user's merge is finished, the task merges.
    kstest::sh("cd " + q(repo) + " && git commit -qm 'merged other'");
    // Once the user's merge is committed, the same task merges.
    EXPECT_EQ(post(fx, "merge", body({{"id", fresh}})).body, "{\"ok\":true}");
    EXPECT_EQ(kstest::readFile(repo + "/new.txt"), "written by the task\n");

    // An unknown id on merge answers 409, unlike stop and discard, which answer 400.
    EXPECT_EQ(post(fx, "merge", body({{"id", "t99-1"}})).body, "{\"ok\":false,\"error\":\"no such task\"}");
    EXPECT_EQ(post(fx, "merge", body({{"id", "t99-1"}})).status, 409);
}

// The agent left its branch and committed elsewhere: merging the branch
// would bring nothing, and removing the worktree would lose that commit.
TEST_F(DispatchRoutes, MergeRefusesAWorktreeThatLeftItsBranch) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    fx.post("/api/dispatch/limit", "{\"limit\":4}");
    struct Case {
        const char* name;
        const char* leave;  // run in the worktree before the commit
        // BRANCH and COMMIT are placeholders, filled in after the task runs.
        std::string error;  // with BRANCH for the task's branch, COMMIT for the new commit's short id
    } cases[] = {
        {"detached HEAD", "git checkout -q --detach",
         "nothing was merged: the task's worktree is on a detached HEAD (commit COMMIT), not on its branch BRANCH. "
         "Put the work on that branch, then try again."},
        {"another branch", "git checkout -q -b elsewhere",
         "nothing was merged: the task's worktree is on the branch elsewhere, not on its branch BRANCH. "
         "Put the work on that branch, then try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = create(fx, "{\"task\":\"write new.txt\",\"root\":\"proj\"}").at(0);
        ASSERT_TRUE(waitTask(fx, id, "done", 0));
        const std::string branch = taskOf(fx, id)["branch"].asString();
        const std::string tree = worktreeOf(id);
        // The worktree leaves its branch first, then commits everything, so the work lies on a
        // commit the task's branch does not reach.
        ASSERT_EQ(kstest::sh("cd " + q(tree) + " && " + c.leave + " && git add -A && git commit -qm 'work elsewhere'"), 0);
        const std::string commit = ksdispatch::firstLine(gitOut(tree, "rev-parse HEAD"));
        const std::string head = gitOut(repo, "rev-parse HEAD");

        auto r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409);
        std::string expected = c.error;
        // "BRANCH" is 6 characters, replaced by the task's branch name. COMMIT, also 6 characters,
        // appears only in the detached case and takes the short hash.
        expected.replace(expected.find("BRANCH"), 6, branch);
        if (expected.find("COMMIT") != std::string::npos)
            expected.replace(expected.find("COMMIT"), 6, ksdispatch::firstLine(gitOut(tree, "rev-parse --short HEAD")));
        EXPECT_EQ(Json::parse(r.body)["error"].asString(), expected);

        // Nothing reached the repository; the worktree, its commit, the
        // task's branch and the task are all still there.
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_FALSE(kstest::sh("test -e " + q(repo + "/new.txt")) == 0);
        EXPECT_EQ(ksdispatch::firstLine(gitOut(tree, "rev-parse HEAD")), commit);
        // cat-file -t in the main repository finds the commit, because worktrees share one object
        // store.
        EXPECT_EQ(gitOut(repo, "cat-file -t " + commit), "commit\n");
        EXPECT_NE(gitOut(repo, "branch --list " + q(branch)), "");
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
    }
}

// A merge lands only on a branch: on a detached HEAD, or in the middle of a
// rebase (which detaches HEAD too) or any other step of the user's, the
// merge commit would be on no branch once the user goes back to one, after
// the task's branch and worktree were gone. Refused before anything is
// touched.
TEST_F(DispatchRoutes, MergeLandsOnlyOnABranch) {
    const std::string repo = makeRepo();
    // A second commit, so that HEAD~1 exists for the rebase, cherry-pick and bisect cases.
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf 'three\\n' >> a.txt && git commit -qam second"), 0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    fx.post("/api/dispatch/limit", "{\"limit\":4}");
    // In the cherry-pick case, the failed pick's status is discarded by the ";". The case's status
    // is whether CHERRY_PICK_HEAD exists. In the rebase case the sed editor turns pick into edit,
    // so the rebase stops.
    struct Case {
        const char* name;
        const char* enter;  // puts the main checkout in the state
        const char* leave;  // and back on main
        const char* why;
    } cases[] = {
        {"detached HEAD", "git checkout -q --detach", "git checkout -q main",
         "is on a detached HEAD. Check out a branch, then try again."},
        {"rebase stopped at an edit", "GIT_SEQUENCE_EDITOR='sed -i s/^pick/edit/' git rebase -q -i HEAD~1",
         "git rebase --abort", "is in the middle of a rebase. Finish or abort it, then try again."},
        {"cherry-pick stopped by a conflict",
         "git checkout -q -b pick HEAD~1 && printf 'x\\n' > a.txt && git commit -qam pick && git checkout -q main"
         " && git cherry-pick pick >/dev/null 2>&1; test -f .git/CHERRY_PICK_HEAD",
         "git cherry-pick --abort", "is in the middle of a cherry-pick. Finish or abort it, then try again."},
        {"bisect", "git bisect start HEAD HEAD~1 >/dev/null", "git bisect reset >/dev/null 2>&1",
         "is in the middle of a bisect. Finish or abort it, then try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = create(fx, "{\"task\":\"write new.txt\",\"root\":\"proj\"}").at(0);
        ASSERT_TRUE(waitTask(fx, id, "done", 0));
        const std::string branch = taskOf(fx, id)["branch"].asString();
        // Entering the state must succeed, or the refusal checked below would prove nothing.
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.enter), 0);
        const std::string head = gitOut(repo, "rev-parse HEAD");

        auto r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409);
        // The message is "nothing was merged: ", the repository path, then the reason for that
        // state.
        EXPECT_EQ(Json::parse(r.body)["error"].asString(), "nothing was merged: " + repo + " " + c.why);
        EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
        EXPECT_NE(kstest::sh("test -e " + q(repo + "/new.txt")), 0);
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), "done");
        // The worktree and branch are untouched, so the task can still be merged later.
        EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(id))), 0);
        EXPECT_NE(gitOut(repo, "branch --list " + q(branch)), "");

        // Back on the branch, the same task merges.
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && " + c.leave), 0);
        // With HEAD back on main, the same task merges and main stays checked out.
        EXPECT_EQ(post(fx, "merge", body({{"id", id}})).body, "{\"ok\":true}");
        EXPECT_EQ(gitOut(repo, "symbolic-ref --short HEAD"), "main\n");
        EXPECT_EQ(kstest::readFile(repo + "/new.txt"), "written by the task\n");
        // Drops the merge commit, so the next case starts from the same two commits.
        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git reset -q --hard HEAD~1"), 0);
    }
}

// A merge cut short, here by closing the program while a pre-merge-commit
// hook runs (git has staged the merged files but not yet written
// MERGE_HEAD, so merge --abort knows nothing of them): the main checkout is
// put back as it was, the user's own change kept, and the task keeps its
// worktree and branch for another try.
TEST_F(DispatchRoutes, AMergeCutShortLeavesTheCheckoutAsItWas) {
    // A merge runs on at shutdown until its bound has passed, as long as a
    // hook that never ends holds it: here the bound passes at once.
    struct ShortBound {
        // The bound applies to this whole test. The destructor puts 0 back even when an assertion
        // returns early.
        ShortBound() { ksproc::setShutdownWriteBoundMs(1); }
        ~ShortBound() { ksproc::setShutdownWriteBoundMs(0); }
    } shortBound;
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    std::optional<AppFixture> fx(std::in_place);
    useFake(*fx, fake.program(), {{"proj", repo}});
    const std::string id = create(*fx, "{\"task\":\"write new.txt\",\"root\":\"proj\"}").at(0);
    ASSERT_TRUE(waitTask(*fx, id, "done", 0));
    const std::string branch = taskOf(*fx, id)["branch"].asString();

    // The hook writes this marker, then execs a sleep of 300, so it never ends within the test.
    // The marker shows when the merge is inside the hook.
    const std::string started = work_.at("hook-started");
    work_.write("hook", "#!/bin/sh\necho started > " + q(started) + "\nexec sleep 300\n");
    // Installs the hook as pre-merge-commit. The user's own changes are an untracked mine.txt and
    // an edit to the tracked a.txt.
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && install -m 755 " + q(work_.at("hook")) +
                         " .git/hooks/pre-merge-commit && printf 'mine\\n' > mine.txt && printf 'edit\\n' >> a.txt"),
              0);
    // The state of HEAD and of the checkout before the merge, compared after the shutdown.
    const std::string head = gitOut(repo, "rev-parse HEAD");
    const std::string status = gitOut(repo, "status --porcelain");

    kstest::HttpReply reply;
    // The merge blocks inside the hook, so it is posted from a second thread. reply is read only
    // after join.
    std::thread request([&] { reply = post(*fx, "merge", body({{"id", id}})); });
    ASSERT_TRUE(eventually([&] { return kstest::readFile(started) == "started\n"; }));
    // Shutdown happens while the hook still runs. The bound of 1 lets it stop the merge at once.
    fx->shutdown();
    request.join();

    EXPECT_EQ(gitOut(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(gitOut(repo, "status --porcelain"), status);
    // Nothing staged and no new.txt, so the merged files git had staged were taken back out.
    EXPECT_EQ(gitOut(repo, "diff --cached --name-only"), "");
    EXPECT_NE(kstest::sh("test -e " + q(repo + "/new.txt")), 0);
    EXPECT_EQ(kstest::readFile(repo + "/mine.txt"), "mine\n");
    // a.txt holds the repository's two lines plus the user's edit, so the user's change survived.
    EXPECT_EQ(kstest::readFile(repo + "/a.txt"), "one\ntwo\nedit\n");
    EXPECT_NE(kstest::sh("git -C " + q(repo) + " rev-parse -q --verify MERGE_HEAD >/dev/null"), 0);
    EXPECT_NE(gitOut(repo, "branch --list " + q(branch)), "");
    EXPECT_EQ(kstest::sh("test -d " + q(worktreeOf(id))), 0);
    // The reply may never arrive while the server shuts down, so it is checked only when one came.
    if (reply.ok) {
        // When the answer still got out, it names why.
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(Json::parse(reply.body)["error"].asString(),
                  "the merge did not go through, and nothing was changed: git merge was stopped: the program is "
                  "shutting down.");
    }
}

TEST_F(DispatchRoutes, DiscardRemovesTheWorktreeAndBranch) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    fx.post("/api/dispatch/limit", "{\"limit\":4}");

    const std::string id = create(fx, "{\"task\":\"write new.txt\",\"root\":\"proj\"}").at(0);
    // here writes keep.txt into the repository itself, and running stays running.
    const std::string here = create(fx, "{\"task\":\"write keep.txt\",\"root\":\"proj\",\"worktree\":false}").at(0);
    const std::string running = create(fx, "{\"task\":\"hold\",\"root\":\"proj\"}").at(0);
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    ASSERT_TRUE(waitTask(fx, here, "done", 0));
    ASSERT_TRUE(waitTask(fx, running, "running", 1));
    const std::string branch = taskOf(fx, id)["branch"].asString();
    ASSERT_NE(gitOut(repo, "branch --list " + q(branch)), "");

    // Discard removes the worktree folder, the branch and git's own record of the worktree.
    EXPECT_EQ(post(fx, "discard", body({{"id", id}})).body, "{\"ok\":true}");
    EXPECT_EQ(taskOf(fx, id)["status"].asString(), "discarded");
    EXPECT_NE(kstest::sh("test -e " + q(worktreeOf(id))), 0);
    EXPECT_EQ(gitOut(repo, "branch --list " + q(branch)), "");
    EXPECT_EQ(gitOut(repo, "worktree list --porcelain").find(worktreeOf(id)), std::string::npos);

    // Discarding an in-place task only marks it. The file it wrote stays.
    EXPECT_EQ(post(fx, "discard", body({{"id", here}})).body, "{\"ok\":true}");
    EXPECT_EQ(taskOf(fx, here)["status"].asString(), "discarded");
    EXPECT_EQ(kstest::readFile(repo + "/keep.txt"), "written by the task\n");

    int pid = -1;
    // Finds the run that read "hold", so that its process can be checked after the discard.
    ASSERT_TRUE(eventually([&] {
        for (const auto& run : fake.runs())
            if (hasInput(run, "\"text\":\"hold\"")) pid = run.pid;
        return pid > 0;
    }));
    // Discarding a running task stops its agent before the reply.
    EXPECT_EQ(post(fx, "discard", body({{"id", running}})).body, "{\"ok\":true}");
    EXPECT_EQ(taskOf(fx, running)["status"].asString(), "discarded");
    EXPECT_FALSE(taskOf(fx, running)["live"].boolean);
    EXPECT_FALSE(kstest::processAlive(pid));

    EXPECT_EQ(post(fx, "send", body({{"id", id}, {"text", "more"}})).body,
              "{\"ok\":false,\"error\":\"that task is closed\"}");
    // Discard on an unknown id answers 400.
    EXPECT_EQ(post(fx, "discard", body({{"id", "t99-1"}})).status, 400);
}

// The agent of a finished turn may still print a result while it is being
// stopped. Such a line no longer changes a task that was merged or
// discarded meanwhile, nor a newer turn of the same task.
TEST_F(DispatchRoutes, LateResultsOfAnEndedTurnChangeNothing) {
    const std::string folder = work_.mkdir("plain");
    // In this mode a turn ends with a normal result, and a second result is printed later while
    // the agent is being stopped.
    FakeClaude fake(FakeClaude::Mode::LateResult);
    AppFixture fx;
    useFake(fx, fake.program(), {{"plain", folder}});
    Events events(fx);
    ASSERT_TRUE(events.ok);
    const std::string lateLine = "{\"type\":\"result\",\"result\":\"late\"}";
    auto lateSeen = [&](const std::string& id) {
        return events.waitFor([&](const Json& e) {
            return e["type"].asString() == "dispatch.event" && e["id"].asString() == id &&
                   e["line"].asString() == lateLine;
        });
    };
    // release creates the file that lets the agent print its late line. rearm deletes both marker
    // files so that the next turn waits again.
    auto release = [&] { fake.dir().write("log/release", ""); };
    auto rearm = [&] { kstest::sh("rm -f " + q(fake.dir().at("log/release")) + " " + q(fake.dir().at("log/eof"))); };

    // The late line arrives after the task was closed by each route in turn. The status must stay
    // closed.
    for (const char* route : {"merge", "discard"}) {
        SCOPED_TRACE(route);
        rearm();
        const std::string id = create(fx, "{\"task\":\"hello\",\"worktree\":false}").at(0);
        ASSERT_TRUE(waitTask(fx, id, "done", 0));
        // log/eof marks the agent as being stopped. The route is posted only after that.
        ASSERT_TRUE(eventually([&] { return fake.dir().exists("log/eof"); }));  // being stopped
        EXPECT_EQ(post(fx, route, body({{"id", id}})).body, "{\"ok\":true}");
        release();
        ASSERT_TRUE(lateSeen(id));
        const std::string closed = std::string(route) == "merge" ? "merged" : "discarded";
        EXPECT_EQ(taskOf(fx, id)["status"].asString(), closed);
    }

    // A follow-up starts a new turn while the old agent is still being stopped. The old agent's
    // late result must not end that new turn.
    rearm();
    const std::string id = create(fx, "{\"task\":\"hello\",\"worktree\":false}").at(0);
    ASSERT_TRUE(waitTask(fx, id, "done", 0));
    ASSERT_TRUE(eventually([&] { return fake.dir().exists("log/eof"); }));
    const size_t runs = fake.runs().size();
    // "hold" keeps the new turn running, so any change made by the late line would show in the
    // status.
    EXPECT_EQ(post(fx, "send", body({{"id", id}, {"text", "hold"}})).status, 200);
    ASSERT_TRUE(eventually([&] {
        auto all = fake.runs();
        return all.size() == runs + 1 && hasInput(all.back(), "\"text\":\"hold\"");
    }));
    release();
    ASSERT_TRUE(lateSeen(id));
    Json t = taskOf(fx, id);
    EXPECT_EQ(t["status"].asString(), "running");
    EXPECT_TRUE(t["live"].boolean);
    // The newest run, the one serving the new turn, is still alive.
    EXPECT_TRUE(kstest::processAlive(fake.runs().back().pid));
}

// ---- shutdown ----------------------------------------------------------------------

TEST_F(DispatchRoutes, ShutdownLeavesNoAgentAndNoRetireThread) {
    const std::string repo = makeRepo();
    // These agents ignore end of input, so shutdown has to kill them.
    FakeClaude fake(FakeClaude::Mode::IgnoreEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    // Two tries fill the default limit of 2, so the third task stays queued.
    std::vector<std::string> ids = create(fx, "{\"task\":\"hold\",\"root\":\"proj\",\"tries\":2}");
    const std::string queued = create(fx, "{\"task\":\"hold\",\"root\":\"proj\",\"worktree\":false}").at(0);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(waitTask(fx, ids[0], "running", 1));
    ASSERT_TRUE(waitTask(fx, ids[1], "running", 1));
    EXPECT_EQ(taskOf(fx, queued)["status"].asString(), "queued");
    ASSERT_TRUE(eventually([&] { return fake.runs().size() == 2; }));

    fx.shutdown();
    // No child process of the test is left after shutdown.
    EXPECT_TRUE(kstest::livingDescendants().empty());
    ksdispatch::Manager& m = fx.app().dispatch;
    {
        // The manager's counters are read under its mutex. No retire or stop work is left, and the
        // manager reports closed.
        std::lock_guard<std::mutex> lock(m.mutex);
        EXPECT_EQ(m.retiring, 0);
        EXPECT_EQ(m.stopping, 0);
        EXPECT_TRUE(m.closed);
    }
    Json list = m.list();
    for (const auto& t : list.asArray()) EXPECT_FALSE(t["live"].boolean) << t.dump();
    // The two tries are the first two entries in the list. Exit code 143 is 128 plus 15, a death
    // by SIGTERM.
    for (int i = 0; i < 2; ++i) {
        Json t = list[i];
        EXPECT_EQ(t["status"].asString(), "failed");
        EXPECT_EQ(t["error"].asString(), "Claude stopped unexpectedly (exit code 143)");
    }
    // Afterwards a follow-up is taken but nothing starts; shutdown may repeat.
    std::string error;
    // After shutdown a follow-up is accepted, yet no run starts. A second shutdown is allowed, and
    // the queued task stays queued.
    EXPECT_TRUE(m.send(queued, "more", error));
    m.shutdown();
    EXPECT_EQ(fake.runs().size(), 2u);
    const Json after = m.list();
    for (const auto& t : after.asArray()) {
        if (t["id"].asString() == queued) {
            EXPECT_EQ(t["status"].asString(), "queued");
        }
    }
}
