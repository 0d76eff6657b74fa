/*
 * A shell command's output comes back, and exit code 3 still leaves ok true.
 */
#include "proc.h"

#include <gtest/gtest.h>

TEST(Proc, RunsACommand) {
    auto r = ksproc::run("echo hi; exit 3");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "hi\n");
}
