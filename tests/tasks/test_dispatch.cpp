// The task manager's own rules: branch slugs, commit subjects, first lines,
// the limit, and a queue whose agents cannot start.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <fixture.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// The expected slugs show that text is lowercased and that spaces, punctuation and non-ASCII bytes
// fold into single hyphens, with none at either end. At most four words are kept, long input is
// cut, and "task" stands in when nothing usable is left.
TEST(DispatchNames, Slug) {
    struct Case {
        const char* title;
        std::string slug;
    } cases[] = {
        {"Fix the login-page CSS layout!!", "fix-the-login-page"},
        {"!!! ---", "task"},
        {"", "task"},
        {"  Leading and trailing  ", "leading-and-trailing"},
        {"Add caf\xC3\xA9 menu", "add-caf-menu"},
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "abcdefghijklmnopqrstuvwxyzabcdef"},
        {"abcdefghijklmnopqrstuvwxyzabcde xyz", "abcdefghijklmnopqrstuvwxyzabcde-x"},
        {"one two three four five", "one-two-three-four"},
        {"V2 API", "v2-api"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // SCOPED_TRACE above tags any failure with its title, since all cases share one loop.
        EXPECT_EQ(ksdispatch::slug(c.title), c.slug);
    }
}

TEST(DispatchNames, CommitSubjectAndFirstLine) {
    const std::string a68(68, 'a'), a69(69, 'a');
    EXPECT_EQ(ksdispatch::commitSubject(a68), a68);
    // 69 characters are one over the 68 that fit, so the subject keeps 65 and adds "..." to come
    // back to 68.
    EXPECT_EQ(ksdispatch::commitSubject(a69), std::string(65, 'a') + "...");
    EXPECT_EQ(ksdispatch::commitSubject("  First line \nsecond line"), "First line");
    // A character that would be cut in two is left out whole.
    const std::string accented = std::string(64, 'a') + "\xC3\xA9" + std::string(10, 'b');
    // This 76-byte text would be cut after byte 65, which splits the two-byte é at bytes 64 and
    // 65. The whole character goes instead, and only the 64 a's come before the dots.
    EXPECT_EQ(ksdispatch::commitSubject(accented), std::string(64, 'a') + "...");

    struct Case {
        const char* text;
        const char* line;
    } lines[] = {
        {"abc123\n", "abc123"}, {"\n\n  main \r\nnext\n", "main"}, {"", ""}, {"one\r\ntwo", "one"}};
    // Leading blank lines are skipped, and surrounding spaces and a carriage return are trimmed;
    // empty text gives an empty line.
    for (const auto& c : lines) EXPECT_EQ(ksdispatch::firstLine(c.text), c.line) << c.text;
}

TEST(DispatchManager, LimitIsClamped) {
    ksdispatch::Manager m;
    struct Case {
        int asked, stored;
    } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {5, 5}, {8, 8}, {12, 8}};
    // Asked values below 1 are stored as 1 and values above 8 as 8; one manager is reused, so each
    // case overwrites the last.
    for (const auto& c : cases) {
        m.setMaxRunning(c.asked);
        EXPECT_EQ(m.limit(), c.stored) << c.asked;
    }
}

// Without a Claude program every launch fails; each failure takes no slot, so
// the whole queue is tried in one pump, and each task says why.
TEST(DispatchManager, FailedLaunchesTakeNoSlot) {
    kstest::TempDir folder;
    ksdispatch::Manager m;
    std::mutex eventsMutex;
    std::vector<ksjson::Json> events;
    // The first callback receives the events the manager emits; the second builds a task's start
    // options, and its cleared command is what makes every launch fail.
    m.init(
        [&](const ksjson::Json& e) {
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.push_back(e);
        },
        [](const std::string&) {
            ksagent::StartOptions none;
            none.command.clear();
            return none;
        });
    // With a limit of one, the second task would stay queued if a failed launch held the slot.
    m.setMaxRunning(1);
    ksdispatch::CreateRequest req;
    req.task = "do it";
    req.root = folder.path();
    req.worktree = false;
    std::string error;
    // create answers with the new task ids and is empty on refusal; one request makes one task
    // here.
    ASSERT_EQ(m.create(req, error).size(), 1u);
    ASSERT_EQ(m.create(req, error).size(), 1u);
    const ksjson::Json tasks = m.list();
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& t : tasks.asArray()) {
        EXPECT_EQ(t["status"].asString(), "failed");
        EXPECT_EQ(t["error"].asString(), "the Claude CLI could not be found");
        EXPECT_EQ(t["worktree"].boolean, false);
        EXPECT_EQ(t["directory"].asString(), folder.path());
    }
    // Ids sort bytewise, the first of a process (here: of a manager) is t1-.
    EXPECT_EQ(tasks[0]["id"].asString().rfind("t1-", 0), 0u);
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(tasks[1]["id"].asString().rfind("t2-", 0), 0u);
    std::lock_guard<std::mutex> lock(eventsMutex);
    ASSERT_EQ(events.size(), 4u);  // made (queued), then failed, per task
    EXPECT_EQ(events[0]["type"].asString(), "dispatch.state");
    EXPECT_EQ(events[0]["task"]["status"].asString(), "queued");
    EXPECT_EQ(events[1]["task"]["status"].asString(), "failed");
}

TEST(DispatchManager, CreateRefusals) {
    kstest::TempDir folder;
    ksdispatch::Manager m;
    struct Case {
        const char* name;
        std::string task, root;
        bool worktree;
        const char* error;
    } cases[] = {
        {"blank task", "  \n ", folder.path(), false, "describe the task first"},
        {"no root", "x", "", false, "that folder does not exist"},
        {"missing root", "x", folder.at("missing"), false, "that folder does not exist"},
        {"a file as root", "x", folder.write("file", "x"), false, "that folder does not exist"},
        {"no repository", "x", folder.path(), true, "a worktree needs a git repository with at least one commit"},
    };
    // The same manager meets each refusal in turn, and the final check shows that none left a task
    // behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksdispatch::CreateRequest req;
        req.task = c.task;
        req.root = c.root;
        req.worktree = c.worktree;
        std::string error;
        EXPECT_TRUE(m.create(req, error).empty());
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(m.list().size(), 0u);
}

}  // namespace
