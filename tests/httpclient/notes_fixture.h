// notes_fixture.h: the client's tests that read its diagnostic notes.  The fixture resets
// the process-wide settings, installs a hook that keeps every note sent on the test's
// thread, and fetches through the exported client; FailedNote() is the note that ended the
// transfer.
#ifndef KGW_TESTS_HTTPCLIENT_NOTES_FIXTURE_H
#define KGW_TESTS_HTTPCLIENT_NOTES_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"

namespace kgw::khctest {

constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";

struct Outcome {
  int rc = 0;
  std::string body;
};

inline void CollectNote(void *arg, uint16_t, const char *text) {
  static_cast<std::vector<std::string> *>(arg)->push_back(text);
}

inline std::string Url(const kgw::test::ScriptedServer &server, const std::string &path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

class NotesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 5, 0);
    KHCSetMaxTime(0);
    KHCSetRedirects(KHC_REDIRECTS_DEFAULT);
    KgwSetDiagHook(CollectNote, &notes_);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override {
    KgwSetDiagHook(nullptr, nullptr);
    KHCFree(client_);
    KHCSetMaxTime(0);
    KHCSetRedirects(KHC_REDIRECTS_DEFAULT);
  }

  // Services the client until it ends, keeping the body pieces.
  Outcome Pump(int32_t wait) {
    Outcome out;
    for (int i = 0; i < 100000; ++i) {
      KHCChunk chunk;
      out.rc = KHCService(client_, &chunk, wait);
      if (chunk.data != nullptr)
        out.body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (out.rc <= 0 || out.rc == KHC_STOPPED) break;
    }
    return out;
  }

  // GET (or HEAD) url and pump to the end; the notes start afresh.
  Outcome Fetch(const std::string &url, int32_t wait = 3000, bool head = false,
                KHCAuthFunc authFunc = nullptr, void *authArg = nullptr) {
    notes_.clear();
    const int rc = head ? KHCHead(client_, url.c_str(), kAgent, authFunc, authArg)
                        : KHCGet(client_, url.c_str(), kAgent, authFunc, authArg);
    if (rc != 0) return Outcome{rc, ""};
    return Pump(wait);
  }

  // The note that ended the transfer ("failed: ..."), empty when there is none.
  std::string FailedNote() const {
    for (const std::string &n : notes_)
      if (n.rfind("failed: ", 0) == 0) return n;
    return "";
  }
  std::string AllNotes() const {
    std::string all;
    for (const std::string &n : notes_) all += n + "\n";
    return all;
  }

  KHCClient *client_ = nullptr;
  std::vector<std::string> notes_;
};

}  // namespace kgw::khctest

#endif  // KGW_TESTS_HTTPCLIENT_NOTES_FIXTURE_H
