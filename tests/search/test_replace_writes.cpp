// Replace in files against other writes of the same files, and the reasons
// a replace gives for a file it leaves alone, over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "allowance.h"
#include "app_fixture.h"
#include "fixture.h"
#include "json.h"
#include "reply.h"
#include "search.h"
#include "write_limits.h"

using kstest::parseJson;

namespace {

// A text of about `bytes` bytes, one "foo" on every line.
std::string fooLines(std::size_t bytes) {
    const std::string line = "a line with foo and some more words to read\n";
    std::string out;
    out.reserve(bytes + line.size());
    while (out.size() < bytes) out += line;
    return out;
}

// The largest text a replace rewrites (search's own limit), less a line, so
// that a race has as long a read as it can get.
std::size_t largestReplaced() { return static_cast<std::size_t>(ksws::kSearchMaxFileSize) - 64; }

std::string replaced(std::string text) {
    for (std::size_t at = 0; (at = text.find("foo", at)) != std::string::npos; at += 3) text.replace(at, 3, "qux");
    return text;
}

// Whether this process has `path` open: the server runs in it, so this
// tells that a handler is reading the file right now.
bool openHere(const std::string& path) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    bool found = false;
    while (struct dirent* d = ::readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + d->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Checks `fact` without pausing until it holds or `timeoutMs` passes: the
// moments looked for (a handler holding a file open) last milliseconds.
template <typename F>
bool spinUntil(F&& fact, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!fact()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<std::string> texts(const ksjson::Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list.asArray()) out.push_back(item.asString());
    return out;
}

class ReplaceWrites : public ::testing::Test {
protected:
    ReplaceWrites() : fx(kstest::settingsWithRoot("proj", tree.mkdir("proj"))) {}

    kstest::HttpReply post(const std::string& route, const ksjson::Json& body) {
        return kstest::httpRequest(fx.port(), "POST", route, body.dump(), {{"x-kestrova-token", fx.token()}},
                                   kstest::kReplyMs);
    }
    kstest::HttpReply replace(const std::vector<std::string>& paths, const std::string& query = "foo",
                              const std::string& replacement = "qux") {
        ksjson::Json list = ksjson::Json::array();
        for (const auto& p : paths) list.push(ksjson::Json(p));
        return post("/api/search/replace", kstest::object({{"query", ksjson::Json(query)},
                                                           {"replacement", ksjson::Json(replacement)},
                                                           {"paths", std::move(list)}}));
    }
    kstest::HttpReply save(const std::string& path, const std::string& text) {
        return post("/api/file/write", kstest::object({{"path", ksjson::Json(path)}, {"contents", ksjson::Json(text)}}));
    }

    kstest::TempDir tree;
    kstest::AppFixture fx;
};

}  // namespace

// A save of a large file while a replace of it runs: fired once the replace
// has the file open, so after its read began and before its write. The save
// lands after the replace and is never undone by it.
TEST_F(ReplaceWrites, ASaveDuringAReplaceIsNeverUndone) {
    const std::string big = fooLines(largestReplaced());
    const std::string abs = tree.at("proj/big.txt");
    int raced = 0;
    for (int round = 0; round < 12 && raced < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tree.write("proj/big.txt", big);
        std::atomic<bool> answered{false};
        kstest::HttpReply replaceReply;
        std::thread replacer([&] {
            replaceReply = replace({"proj/big.txt"});
            answered = true;
        });
        // The replace has the file open: it reads the old text.
        const bool reading = spinUntil([&] { return answered.load() || openHere(abs); }, kstest::kReplyMs) &&
                             !answered.load();
        const std::string mine = "USER SAVE " + std::to_string(round) + "\n";
        kstest::HttpReply saved;
        if (reading) saved = save("proj/big.txt", mine);
        replacer.join();
        ASSERT_EQ(replaceReply.status, 200) << replaceReply.body;
        if (!reading) continue;
        ASSERT_EQ(saved.status, 200) << saved.body;
        ++raced;
        EXPECT_TRUE(tree.read("proj/big.txt") == mine) << "the save was written over";
    }
    EXPECT_GT(raced, 0) << "no save was sent while the replace ran";
}

// Two identical replaces at once (a double click) over 40 files: each file
// is replaced once, and named under `changed` by the one request whose text
// is on disk.
TEST_F(ReplaceWrites, TwoIdenticalReplacesAtOnceEachChangeAFileOnce) {
    const std::string text = fooLines(256u << 10);
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) paths.push_back("proj/f" + std::to_string(i) + ".txt");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& p : paths) tree.write(p, text);
        std::atomic<int> ready{0};
        kstest::HttpReply replies[2];
        std::vector<std::thread> clients;
        for (int c = 0; c < 2; ++c) {
            clients.emplace_back([&, c] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                replies[c] = replace(paths);
            });
        }
        for (auto& t : clients) t.join();
        std::multiset<std::string> changed;
        for (const auto& r : replies) {
            ASSERT_EQ(r.status, 200) << r.body;
            const ksjson::Json body = parseJson(r);
            EXPECT_EQ(body["failed"].size(), 0u) << r.body;
            for (const auto& p : texts(body["changed"])) changed.insert(p);
        }
        for (const auto& p : paths) {
            SCOPED_TRACE(p);
            EXPECT_TRUE(tree.read(p) == replaced(text));
            EXPECT_EQ(changed.count(p), 1u) << "listed as changed by " << changed.count(p) << " requests";
        }
    }
}

// A program outside the editor writes the file after the replace read it:
// the replace keeps the newer text and says why. The outside write is made
// once the replace has read the file (its descriptor is closed again) and
// while it works out the new text.
TEST_F(ReplaceWrites, AChangeFromOutsideAfterTheReadIsKept) {
    const std::string big = fooLines(largestReplaced());
    const std::string abs = tree.at("proj/big.txt");
    int refused = 0, timedRounds = 0;
    for (int round = 0; round < 12 && refused < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tree.write("proj/big.txt", big);
        struct stat original;
        ASSERT_EQ(::stat(abs.c_str(), &original), 0);
        std::atomic<bool> answered{false};
        kstest::HttpReply reply;
        std::thread replacer([&] {
            reply = replace({"proj/big.txt"});
            answered = true;
        });
        bool timed = spinUntil([&] { return answered.load() || openHere(abs); }, kstest::kReplyMs) &&
                     spinUntil([&] { return answered.load() || !openHere(abs); }, kstest::kReplyMs) &&
                     !answered.load();
        // A replace that wrote already (its file renamed into place) is not
        // what this round looks at: the outside write would simply come later.
        struct stat now;
        timed = timed && ::stat(abs.c_str(), &now) == 0 && now.st_ino == original.st_ino;
        const std::string outside = "written outside " + std::to_string(round) + "\n";
        // In place, as many tools write: same inode, new size and time.
        if (timed) tree.write("proj/big.txt", outside);
        replacer.join();
        ASSERT_EQ(reply.status, 200) << reply.body;
        if (!timed) continue;
        ++timedRounds;
        const ksjson::Json body = parseJson(reply);
        EXPECT_TRUE(tree.read("proj/big.txt") == outside) << "the outside change was written over";
        EXPECT_EQ(body["changed"].size(), 0u) << reply.body;
        if (body["failed"].size() == 1) {
            EXPECT_EQ(body["reasons"][0].asString(), "the file changed while it was being replaced");
            ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "no outside write landed between the replace's read and write (" << timedRounds
                          << " rounds written during the replace)";
}

// Why a replace leaves a file alone, one row per cause.
TEST_F(ReplaceWrites, SaysWhyItLeavesAFileAlone) {
    tree.mkdir("proj/folder");
    ASSERT_EQ(::mkfifo(tree.at("proj/pipe").c_str(), 0644), 0);
    const bool device = ::mknod(tree.at("proj/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    tree.write("proj/grows.txt", std::string(600u << 10, 'a'));
    const std::string full = tree.mkdir("proj/full");
    kstest::ScopedMount small("ks-replace-test", full, "tmpfs", 0, "size=256k,mode=0755");
    if (small.error.empty()) tree.write("proj/full/grows.txt", std::string(100u << 10, 'a'));

    struct Row {
        const char* path;
        const char* reason;
        bool runs;
    };
    const std::vector<Row> rows = {
        {"proj/folder", "could not read the file: it is a folder", true},
        {"proj/pipe", "could not read the file: it is a named pipe", true},
        {"proj/null", "could not read the file: it is a device", device},
        {"proj/missing.txt", "file not found", true},
        {"proj/grows.txt", "could not write the file: the file is larger than the process may write", true},
        {"proj/full/grows.txt", "could not write the file: no room left on the device", small.error.empty()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        if (!row.runs) continue;
        kstest::HttpReply r;
        {
            // 1 MiB: the file's 600 KiB read, its 1.8 MiB replaced text not.
            kstest::FileSizeLimit limit(1u << 20);
            ASSERT_TRUE(limit.ok());
            r = replace({row.path}, "a", "aaa");
        }
        ASSERT_EQ(r.status, 200) << r.body;
        const ksjson::Json body = parseJson(r);
        EXPECT_EQ(texts(body["failed"]), std::vector<std::string>{row.path}) << r.body;
        EXPECT_EQ(texts(body["reasons"]), std::vector<std::string>{row.reason}) << r.body;
        EXPECT_EQ(body["changed"].size(), 0u) << r.body;
    }
    EXPECT_TRUE(tree.read("proj/grows.txt") == std::string(600u << 10, 'a'));
    if (small.error.empty()) {
        EXPECT_TRUE(tree.read("proj/full/grows.txt") == std::string(100u << 10, 'a'));
    }
    if (!device) GTEST_SKIP() << "no device nodes here; the other rows ran";
}
