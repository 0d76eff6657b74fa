// What a file's lock is known by: the same key for every spelling of one
// file and across the saves that replace its inode, another for any other
// name.
#include <gtest/gtest.h>

#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "file_lock.h"
#include "fixture.h"
#include "workspace.h"
#include "write_limits.h"

TEST(FileLockKey, OneKeyPerNameWhateverTheSpellingOrTheSave) {
    kstest::TempDir dir;
    const std::string a = dir.write("real/a.txt", "one\n");
    dir.write("real/b.txt", "two\n");
    ASSERT_EQ(::symlink(dir.at("real").c_str(), dir.at("linked").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", dir.at("real/to-a").c_str()), 0);
    const ksws::FileLockKey key = ksws::fileLockKey(a);

    // A save renames a new file into place: the inode changes, the key not.
    ASSERT_TRUE(ksws::writeFileAtomic(a, "saved\n"));
    EXPECT_EQ(ksws::fileLockKey(a), key);

    struct Row {
        std::string path;
        bool follow;
        bool same;
    };
    const std::vector<Row> rows = {
        {dir.at("linked/a.txt"), true, true},     // through a linked folder
        {dir.at("real/./a.txt"), true, true},     // a "." segment
        {dir.at("real/to-a"), true, true},        // a link to the file, as a save follows it
        {dir.at("real/to-a"), false, false},      // the link itself, as a rename moves it
        {dir.at("real/b.txt"), true, false},      // another name
        {dir.at("real/new/c.txt"), true, false},  // a name in a folder not made yet
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(ksws::fileLockKey(row.path, row.follow) == key, row.same);
    }

    // A bind mount of the folder reaches the same file.
    const std::string bound = dir.mkdir("bound");
    kstest::ScopedMount bind(dir.at("real"), bound, nullptr, MS_BIND);
    if (!bind.error.empty()) GTEST_SKIP() << "no bind mount here: " << bind.error;
    EXPECT_EQ(ksws::fileLockKey(dir.at("bound/a.txt")), key);
}
