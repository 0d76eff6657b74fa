#include <gtest/gtest.h>

#include "fixture.h"

TEST(Fixture, TempDirWritesAndCleansUp) {
    std::string where;
    {
        kstest::TempDir dir;
        where = dir.path();
        dir.write("a/b/c.txt", "hello");
        EXPECT_EQ(dir.read("a/b/c.txt"), "hello");
        EXPECT_TRUE(dir.exists("a/b"));
    }
    EXPECT_EQ(kstest::sh("test -e '" + where + "'"), 1);
}
