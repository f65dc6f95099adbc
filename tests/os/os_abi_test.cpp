// The system wrappers seen from C callers built both ways (with and without 64-bit file
// offsets), and 16-bit results seen through int prototypes.
#include <gtest/gtest.h>

#include <string>

#include "os/kose_abi.h"
#include "os_test_util.h"

namespace {

using kos_test::ScratchDir;

TEST(KoseAbi, OrdinaryCallerGetsItsOwnTypes) {
  ScratchDir dir;
  char report[256];
  EXPECT_EQ(kose_abi_default_types(dir.path().c_str(), report, sizeof report), 0) << report;
}

TEST(KoseAbi, LargeFileCallerGetsItsOwnTypes) {
  ScratchDir dir;
  char report[256];
  EXPECT_EQ(kose_abi_large_file_types(dir.path().c_str(), report, sizeof report), 0) << report;
}

// A caller that declares a 16-bit result int reads the signed value: the whole register
// holds it with its sign.
TEST(KoseAbi, SixteenBitResultsReadThroughIntPrototypes) {
  EXPECT_EQ(kose_int_hash("a"), -22723);
  EXPECT_EQ(kose_int_hash(""), 1);
  EXPECT_EQ(kose_int_hash("abc"), 0x46D4);
  EXPECT_LT(kose_int_compare("a", "b"), 0);
  EXPECT_GT(kose_int_compare("b", "a"), 0);
  EXPECT_LT(kose_int_case_compare("A", "b"), 0);
  EXPECT_EQ(kose_int_case_compare("Content-Type", "content-type"), 0);
  EXPECT_EQ(kose_int_auth_without_driver(), -2);
}

}  // namespace
