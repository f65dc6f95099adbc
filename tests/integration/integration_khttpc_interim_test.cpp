// The HTTP client against Node's standard HTTP server, which sends interim replies (103
// Early Hints, an unsolicited 100 Continue) before the final one: the client skips them
// and takes the document from the final reply.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "integration/peers.h"
#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"

namespace {

// Starts a Node server as a child process, fetches three paths from it with a new client each, and
// checks that the result comes from the final reply while the interim ones are merely noted. The
// notes arrive through a diagnostic hook that appends to the test's vector, which is emptied
// before each fetch so that the counts stay separate.
void CollectNote(void *arg, uint16_t, const char *text) {
  static_cast<std::vector<std::string> *>(arg)->push_back(text);
}

TEST(KhcNodeInterim, InterimRepliesOfNodesServerAreSkipped) {
  KGW_REQUIRE_PEERS("node");
  unsetenv("KORVANE_GWY_PROXY_FLAG");
  KHCSetProxy(nullptr, nullptr);
  KHCSetOptions(5, 5, 0);
  kgw::test::TempDir dir;
  const uint16_t port = kgw::test::FreePort();
  kgw::test::Process node;
  node.Start({"node", std::string(KGW_SOURCE_DIR) + "/tests/integration/interim_server.js",
              std::to_string(port)},
             dir.path() + "/node.log");
  // The child needs time to start listening; a fetch made earlier would be refused.
  ASSERT_TRUE(kgw::test::WaitAccepting(port, 10000))
      << kgw::test::ReadFile(dir.path() + "/node.log");
  std::vector<std::string> notes;
  KgwSetDiagHook(CollectNote, &notes);
  const struct {
    const char *path;
    const char *body;
    size_t interim;  // interim replies noted
  } cases[] = {{"/early", "early hints passed", 1},
               {"/continue", "continue passed", 1},
               {"/both", "all passed", 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    notes.clear();
    KHCClient *client = nullptr;
    ASSERT_EQ(KHCNew(&client), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + c.path;
    ASSERT_EQ(KHCGet(client, url.c_str(), "Korvane-Page-Fetch/2.4", nullptr, nullptr), 0);
    std::string body;
    int rc = 0;
    // The bound turns a client that never finishes into a failed check on rc instead of a hang.
    for (int i = 0; i < 1000; ++i) {
      KHCChunk chunk;
      rc = KHCService(client, &chunk, 3000);
      if (chunk.data != nullptr) body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (rc <= 0) break;
    }
    EXPECT_EQ(rc, KHC_DONE);
    EXPECT_EQ(body, c.body);
    KHCInfo info;
    KHCGetInfo(client, &info);
    // A 100 or 103 here would mean an interim head had been taken for the final one.
    EXPECT_EQ(info.status, 200);
    EXPECT_STREQ(info.contentType, "text/plain");
    // Other notes land in the same vector, so only those with this fragment count: "/both" must
    // yield three.
    size_t interim = 0;
    for (const std::string &n : notes)
      if (n.find("(interim reply, head ") != std::string::npos) ++interim;
    EXPECT_EQ(interim, c.interim);
    KHCFree(client);
  }
  // The hook holds the address of a local vector, which ends with this function.
  KgwSetDiagHook(nullptr, nullptr);
}

}  // namespace
