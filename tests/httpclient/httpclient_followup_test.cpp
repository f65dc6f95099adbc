// The reply step and the pump: a head that asks for another request (a redirect, a 401
// with a Basic challenge, a proxy's reply without a status) is only described by the reply
// step; no request is sent and no connection opened until the pump starts it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "httpclient/khttpc_internal.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;

int16_t GiveCredentials(void *, const char *, uint16_t, const char *, char *user,
                        uint16_t userSize, char *password, uint16_t passwordSize) {
  snprintf(user, userSize, "%s", "ann");
  snprintf(password, passwordSize, "%s", "s3cret");
  return 0;
}

class KhcFollowUp : public ::testing::Test {
 protected:
  // Direct connections; the other settings keep their defaults in this program.
  void SetUp() override {
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetProxy(nullptr, nullptr);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override { KHCFree(client_); }

  // Sends the request to server and runs the reply step on its own, outside the pump.
  void ReplyStep(ScriptedServer &server, KHCAuthFunc auth, kgw::http::FollowUp *next) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/first";
    ASSERT_EQ(KHCGet(client_, url.c_str(), "agent", auth, nullptr), 0);
    KHCChunk chunk;
    ASSERT_EQ(KHCService(client_, &chunk, 3000), KHC_READ_REPLY);
    kgw::http::ServiceReply(client_, &chunk, 3000, next);
  }

  KHCClient *client_ = nullptr;
};

// A server that answers the first request with head and would serve a second connection.
Script Answer(const std::string &head) {
  return Script().Accept().ExpectHead().Send(head).Close().Accept().ExpectHead().Send(
      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok").Close();
}

TEST_F(KhcFollowUp, TheReplyStepOnlyDescribesTheNextRequest) {
  struct Case {
    const char *head;
    KHCAuthFunc auth;
    kgw::http::FollowUp::Kind kind;
    const char *path;          // the path of the follow-up request
    const char *credentials;   // what the follow-up carries, "user:password"
  };
  const Case cases[] = {
      {"HTTP/1.0 302 Found\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n", nullptr,
       kgw::http::FollowUp::Kind::kRedirect, "/second", ""},
      {"HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n",
       GiveCredentials, kgw::http::FollowUp::Kind::kCredentials, "/first", "ann:s3cret"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.head);
    ScriptedServer server(Answer(c.head));
    kgw::http::FollowUp next;
    ReplyStep(server, c.auth, &next);
    ASSERT_EQ(next.kind, c.kind);
    EXPECT_STREQ(next.credentials, c.credentials);
    // Nothing of the next request has happened yet: the state is the reply's, no second
    // connection was opened and the client still describes the first request.
    EXPECT_EQ(client_->state, KHC_READ_REPLY);
    EXPECT_EQ(client_->followUps, 0);
    EXPECT_EQ(client_->authorization, nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.Connections(), 1u);
    if (c.kind == kgw::http::FollowUp::Kind::kRedirect) {
      const std::string want =
          "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
      EXPECT_STREQ(next.url.get(), want.c_str());
    }
    KHCStop(client_);
  }
}

}  // namespace
