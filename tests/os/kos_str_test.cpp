/*
 * Checks that KosStrLen counts three characters for "abc", without the terminator.
 */
#include <gtest/gtest.h>
#include "kgw/kos_str.h"
TEST(KosStr, Len) { EXPECT_EQ(KosStrLen("abc"), 3); }
