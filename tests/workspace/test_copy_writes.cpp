// Copies (import, duplicate) and create against names that appear meanwhile
// and writes that cannot finish, over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <linux/fs.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "allowance.h"
#include "app_fixture.h"
#include "fixture.h"
#include "immutable.h"
#include "json.h"
#include "reply.h"
#include "write_limits.h"

using kstest::parseJson;

namespace {

bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The last name a walk of `folder` meets, in the order readdir gives them.
std::string lastEntry(const std::string& folder) {
    std::string last;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return last;
    while (struct dirent* d = ::readdir(dir))
        if (std::string(d->d_name) != "." && std::string(d->d_name) != "..") last = d->d_name;
    ::closedir(dir);
    return last;
}

class CopyWrites : public ::testing::Test {
protected:
    CopyWrites() : fx(kstest::settingsWithRoot("proj", tree.mkdir("proj"))) {}

    kstest::HttpReply post(const std::string& route, const ksjson::Json& body) {
        return kstest::httpRequest(fx.port(), "POST", route, body.dump(), {{"x-kestrova-token", fx.token()}},
                                   kstest::kReplyMs);
    }
    std::string listing(const std::string& rel) { return kstest::shOut("ls -A '" + tree.at(rel) + "'"); }

    kstest::TempDir tree;
    kstest::AppFixture fx;
};

}  // namespace

// The user saves a file into the folder a duplicate is filling, under a name
// the copy has yet to reach: the copy never writes over it. It stops, names
// the file, and removes what it made, leaving the user's file alone.
TEST_F(CopyWrites, ADuplicateNeverWritesOverAFileSavedIntoIt) {
    for (int i = 0; i < 3000; ++i) tree.write("proj/src/f" + std::to_string(i) + ".txt", std::string(2048, 's'));
    const std::string last = lastEntry(tree.at("proj/src"));
    const std::string copy = tree.at("proj/src - Copy");
    int raced = 0;
    for (int round = 0; round < 8 && raced < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(kstest::sh("rm -rf '" + copy + "'"), 0);
        std::atomic<bool> answered{false};
        kstest::HttpReply dup;
        std::thread copier([&] {
            dup = post("/api/file/duplicate", kstest::object({{"path", ksjson::Json("proj/src")}}));
            answered = true;
        });
        // Saved as soon as the copy's folder is there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kstest::kReplyMs);
        while (!answered.load() && !present(copy) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const std::string mine = "the user's text " + std::to_string(round) + "\n";
        kstest::HttpReply saved;
        const bool during = !answered.load();
        if (during)
            saved = post("/api/file/write", kstest::object({{"path", ksjson::Json("proj/src - Copy/" + last)},
                                                            {"contents", ksjson::Json(mine)}}));
        const bool savedDuring = during && !answered.load();
        copier.join();
        if (!savedDuring || saved.status != 200) continue;
        EXPECT_TRUE(tree.read("proj/src - Copy/" + last) == mine) << "the copy wrote over the user's save";
        if (dup.status == 200) continue;  // the copy had made that file already: the save replaced it
        ++raced;
        EXPECT_EQ(dup.status, 400) << dup.body;
        EXPECT_EQ(parseJson(dup)["error"].asString(), "could not copy src: src - Copy/" + last + " already exists");
        EXPECT_EQ(listing("proj/src - Copy"), last + "\n");
    }
    EXPECT_GT(raced, 0) << "no save landed before the copy reached its name";
}

// A copy that cannot be written whole (the file-size limit, a full device)
// names why and leaves nothing of itself: no cut file under any name.
TEST_F(CopyWrites, ACopyThatFailsLeavesNothingAndSaysWhy) {
    kstest::TempDir outside;
    const std::string large(2u << 20, 'x');
    const std::string imp = outside.write("imp.bin", large);
    const std::string impDir = outside.mkdir("impdir");
    outside.write("impdir/a.bin", "small");
    outside.write("impdir/b.bin", large);
    outside.write("impdir/c/d.bin", "small");
    tree.write("proj/big.bin", large);
    tree.write("proj/dir/x.bin", "small");
    tree.write("proj/dir/y.bin", large);
    tree.write("proj/dir/z/w.bin", "small");
    const std::string full = tree.mkdir("proj/full");
    kstest::ScopedMount small("ks-copy-test", full, "tmpfs", 0, "size=256k,mode=0755");
    const std::string tooLarge = "the file is larger than the process may write";
    const std::string noRoom = "no room left on the device";

    auto importBody = [](const std::string& source, const std::string& dest) {
        ksjson::Json sources = ksjson::Json::array();
        sources.push(ksjson::Json(source));
        return kstest::object({{"sources", std::move(sources)}, {"dest", ksjson::Json(dest)}});
    };
    struct Row {
        const char* route;
        ksjson::Json body;
        std::string error;
        const char* folder;    // where the copy would have gone
        std::string expected;  // what that folder holds afterwards (ls -A)
        bool limited;          // under the 1 MiB file-size limit
        bool runs;
    };
    const bool mounted = small.error.empty();
    const std::vector<Row> rows = {
        {"/api/file/import", importBody(imp, "proj"), "could not copy imp.bin: " + tooLarge, "proj",
         "big.bin\ndir\nfull\n", true, true},
        {"/api/file/import", importBody(impDir, "proj"), "could not copy impdir: " + tooLarge, "proj",
         "big.bin\ndir\nfull\n", true, true},
        {"/api/file/duplicate", kstest::object({{"path", ksjson::Json("proj/big.bin")}}),
         "could not copy big.bin: " + tooLarge, "proj", "big.bin\ndir\nfull\n", true, true},
        {"/api/file/duplicate", kstest::object({{"path", ksjson::Json("proj/dir")}}),
         "could not copy dir: " + tooLarge, "proj", "big.bin\ndir\nfull\n", true, true},
        {"/api/file/import", importBody(imp, "proj/full"), "could not copy imp.bin: " + noRoom, "proj/full", "",
         false, mounted},
        {"/api/file/import", importBody(impDir, "proj/full"), "could not copy impdir: " + noRoom, "proj/full", "",
         false, mounted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.route) + " " + row.body.dump());
        if (!row.runs) continue;
        kstest::HttpReply r;
        if (row.limited) {
            kstest::FileSizeLimit limit(1u << 20);
            ASSERT_TRUE(limit.ok());
            r = post(row.route, row.body);
        } else {
            r = post(row.route, row.body);
        }
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(parseJson(r)["error"].asString(), row.error);
        EXPECT_EQ(listing(row.folder), row.expected);
    }
    EXPECT_EQ(listing("proj/dir"), "x.bin\ny.bin\nz\n");
    if (!mounted) GTEST_SKIP() << "no tmpfs mount here: " << small.error << "; the other rows ran";
}

// A create whose text is over the file-size limit is refused before the file
// is made: nothing is left, not even in a folder that lets no name go.
TEST_F(CopyWrites, ACreatePastTheFileSizeLimitLeavesNothing) {
    const std::string folder = tree.mkdir("proj/log");
    tree.write("proj/log/old.txt", "old\n");
    const bool appendOnly = kstest::setFileFlag(folder, FS_APPEND_FL, true);
    kstest::HttpReply r[2];
    {
        kstest::FileSizeLimit limit(1u << 20);
        ASSERT_TRUE(limit.ok());
        const std::string text(2u << 20, 'n');
        r[0] = post("/api/file/create", kstest::object({{"path", ksjson::Json("proj/log/new.txt")},
                                                        {"contents", ksjson::Json(text)}}));
        r[1] = post("/api/file/create", kstest::object({{"path", ksjson::Json("proj/other/new.txt")},
                                                        {"contents", ksjson::Json(text)}}));
    }
    if (appendOnly) kstest::setFileFlag(folder, FS_APPEND_FL, false);
    for (const auto& reply : r) {
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(parseJson(reply)["error"].asString(),
                  "could not create the file: the file is larger than the process may write");
    }
    EXPECT_EQ(listing("proj/log"), "old.txt\n");
    EXPECT_FALSE(present(tree.at("proj/other"))) << "the folder made for it stays";
    if (!appendOnly) GTEST_SKIP() << "no append-only folders here; the plain folder was checked";
}
