// require_peers.cpp: the tests' skip-or-fail check for missing peers (peers.h), apart from
// the launchers so that those build without GoogleTest for the benchmarks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "integration/peers.h"

namespace kgw::test {

bool RequirePeers(const std::vector<std::string>& programs) {
  std::string why = MissingPeers(programs);
  if (why.empty()) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::strcmp(ci, "true") == 0) {
    ADD_FAILURE() << "CI=true and a real peer is missing: " << why;
  } else {
    GTEST_MESSAGE_AT_(__FILE__, __LINE__, ("skipped: " + why).c_str(),
                      ::testing::TestPartResult::kSkip);
  }
  return false;
}

}  // namespace kgw::test
