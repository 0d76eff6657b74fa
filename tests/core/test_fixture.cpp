/*
 * Tests two fixtures. TempDir creates a scratch directory that can write, read and check nested
 * paths and is removed with everything in it when it goes out of scope. runAsOtherAccount runs a
 * command as a second local account, and that account's access follows the permission bits for
 * others.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "other_account.h"

#include <sys/stat.h>

TEST(Fixture, TempDirWritesAndCleansUp) {
    std::string where;
    {
        kstest::TempDir dir;
        where = dir.path();
        dir.write("a/b/c.txt", "hello");
        EXPECT_EQ(dir.read("a/b/c.txt"), "hello");
        EXPECT_TRUE(dir.exists("a/b"));
    }
    // sh returns the shell's exit status, and test -e exits with 1 when the path is gone, so the
    // whole tree went with the destructor.
    EXPECT_EQ(kstest::sh("test -e '" + where + "'"), 1);
}

// The stand-in for another local account reads what others may read and
// nothing else, so checks built on it show real exposure.
TEST(Fixture, AnotherAccountReadsOnlyWhatOthersMay) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    kstest::TempDir dir;
    dir.write("open.txt", "open");
    dir.write("closed.txt", "closed");
    // Others need execute permission on the directory to reach the files at all, so only the two
    // file modes decide what the other account can read.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir.path() + "/open.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir.path() + "/closed.txt").c_str(), 0600), 0);
    auto open = kstest::runAsOtherAccount({"cat", dir.path() + "/open.txt"});
    EXPECT_EQ(open.status, 0);
    EXPECT_EQ(open.out, "open");
    auto closed = kstest::runAsOtherAccount({"cat", dir.path() + "/closed.txt"});
    EXPECT_NE(closed.status, 0);
    EXPECT_EQ(closed.out, "");
    auto id = kstest::runAsOtherAccount({"id", "-u"});
    // This shows the commands above really ran as kOtherUid and not as the test's own account.
    EXPECT_EQ(id.out, std::to_string(kstest::kOtherUid) + "\n");
}
