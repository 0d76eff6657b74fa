/*
 * Compiles the literal "b" and checks that searching "abc" from offset 0 finds it at offset 1.
 */
#include "match.h"

#include <gtest/gtest.h>

TEST(Match, FindsALiteral) {
    ksmatch::Matcher m;
    std::string error;
    ASSERT_TRUE(m.compile("b", ksmatch::Options(), error));
    ksmatch::Match hit;
    ASSERT_TRUE(m.next("abc", 0, hit));
    EXPECT_EQ(hit.pos, 1u);
}
