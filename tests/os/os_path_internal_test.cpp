// The path module's internal helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/kos_path_internal.h"

namespace {

TEST(KosPathInternal, CleanupPathRemovesTrailingSeparatorsOnly) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"/a/b/", "/a/b"}, {"/", ""}, {"//", ""}, {"a//b//", "a//b"}, {"", ""},
               {"a\\", "a\\"}};
  for (const Case &c : cases) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.in);
    kgw::os::CleanupPath(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  EXPECT_TRUE(kgw::os::IsSeparator('/'));
  EXPECT_FALSE(kgw::os::IsSeparator('\\'));
  EXPECT_EQ(kgw::os::GetDirSize("/tmp"), 0u);
}

TEST(KosPathInternal, GetRootWalksTheComponents) {
  struct Case {
    const char *path;
    std::vector<std::string> components;
  } cases[] = {{"/a/b/c", {"a", "b", "c"}}, {"a//b/", {"a", "b"}}, {"///", {}},
               {"", {}},                    {"x", {"x"}}};
  for (const Case &c : cases) {
    std::vector<std::string> got;
    const char *p = c.path;
    char comp[16];
    for (int guard = 0; guard < 10; ++guard) {
      const char *next = kgw::os::GetRoot(p, comp, sizeof comp);
      if (!next) break;
      got.push_back(comp);
      p = next;
    }
    EXPECT_EQ(got, c.components) << c.path;
  }
  // The call for the last component returns the terminating zero's position, not null.
  const char *path = "/a/b";
  char comp[16];
  const char *end = kgw::os::GetRoot(kgw::os::GetRoot(path, comp, sizeof comp), comp, sizeof comp);
  EXPECT_EQ(end, path + 4);
  // One separator is stepped over: "a//b" leaves "/b".
  EXPECT_STREQ(kgw::os::GetRoot("a//b", comp, sizeof comp), "/b");
  // A component that does not fit is no component.
  EXPECT_EQ(kgw::os::GetRoot("/abcdefgh", comp, 4), nullptr);
  EXPECT_STREQ(comp, "");
}

}  // namespace
