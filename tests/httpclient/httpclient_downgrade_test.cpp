// Credentials after a redirect from https to plain http: once a transfer has been on TLS,
// no credentials go over plain http in the rest of its chain, whatever the plain answer
// asks for.  The servers record whether an Authorization header ever arrived.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "httpclient/notes_fixture.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::khctest::Outcome;
using kgw::test::Script;
using kgw::test::ScriptedServer;

const char k401[] =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Test Realm\"\r\n\r\n";

struct Asked {
  int calls = 0;
};

int16_t GiveCredentials(void *arg, const char *, uint16_t, const char *, char *user,
                        uint16_t userSize, char *password, uint16_t passwordSize) {
  ++static_cast<Asked *>(arg)->calls;
  snprintf(user, userSize, "alice");
  snprintf(password, passwordSize, "tls-only-secret");
  return 0;
}

// A server on a port chosen before it starts, so that its script can name its own port (a
// redirect to the same port over the other scheme).  A port taken in between is retried.
std::unique_ptr<ScriptedServer> OnItsOwnPort(const std::function<Script(uint16_t)> &script,
                                             kgw::test::ServerOptions options,
                                             uint16_t *port) {
  for (int attempt = 0;; ++attempt) {
    options.port = kgw::test::ClosedPort();
    try {
      auto server = std::make_unique<ScriptedServer>(script(options.port), options);
      *port = options.port;
      return server;
    } catch (const std::runtime_error &) {
      if (attempt == 5) throw;
    }
  }
}

// One authority for the whole program: the SSL layer keeps the context it made (with its
// trust store) until a client whose last URL was https: is freed, and the first test's
// clients end on plain http.
const kgw::test::TestPki &Pki() {
  static kgw::test::TestPki pki;
  return pki;
}

class KhcDowngrade : public kgw::khctest::NotesFixture {
 protected:
  void SetUp() override {
    NotesFixture::SetUp();
    setenv("KSSL_CA_FILE", Pki().caFile().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KSSL_CA_FILE");
    NotesFixture::TearDown();
  }
};

TEST_F(KhcDowngrade, NoCredentialsOverPlainHttpAfterHttps) {
  struct {
    const char *status;
    int redirects;
  } cases[] = {{"302 Found", KHC_REDIRECTS_DEFAULT},
               {"301 Moved Permanently", KHC_REDIRECTS_DEFAULT},
               {"307 Temporary Redirect", KHC_REDIRECTS_ALL},
               {"308 Permanent Redirect", KHC_REDIRECTS_ALL}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.status);
    KHCSetRedirects(c.redirects);
    // The https site redirects to plain http on the same port, where a 401 for the same
    // realm asks for its credentials; a third connection would carry them.
    uint16_t port = 0;
    auto server = OnItsOwnPort(
        [&](uint16_t p) {
          return Script()
              .Accept().ExpectHead()
              .Send(std::string("HTTP/1.0 ") + c.status + "\r\nLocation: http://localhost:" +
                    std::to_string(p) + "/doc\r\n\r\n")
              .CloseNotify()
              .AcceptPlain().ExpectHead().Send(k401).Close()
              .AcceptPlain().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nthe secret").Close();
        },
        Pki().ServerOptions(), &port);
    Asked asked;
    const std::string where = "localhost:" + std::to_string(port);
    Outcome out = Fetch("https://127.0.0.1:" + std::to_string(port) + "/start", 3000, false,
                        GiveCredentials, &asked);
    EXPECT_EQ(out.rc, KHC_ERR_UNAUTHORIZED);
    EXPECT_EQ(out.body, "");
    EXPECT_EQ(asked.calls, 0) << "the callback is not even asked";
    server->Stop();
    EXPECT_EQ(server->Connections(), 2u);
    for (size_t i = 0; i < server->Connections(); ++i)
      EXPECT_EQ(server->Received(i).find("Authorization"), std::string::npos)
          << server->Received(i);
    const std::string all = AllNotes();
    EXPECT_NE(all.find("auth: 401 for realm \"Test Realm\" at " + where +
                       " over plain http after https earlier in this fetch: no credentials "
                       "are sent in the clear"),
              std::string::npos) << all;
    EXPECT_NE(FailedNote().find("ms: 401 at " + where + " over plain http after https"),
              std::string::npos) << FailedNote();
  }
}

TEST_F(KhcDowngrade, CredentialsStillGoOverTlsAndOnAPlainChain) {
  // https to https: the 401 over TLS is answered, the credentials travel inside TLS.
  {
    ScriptedServer server(Script()
                              .Accept().ExpectHead()
                              .Send("HTTP/1.0 302 Found\r\nLocation: /doc\r\n\r\n").CloseNotify()
                              .Accept().ExpectHead().Send(k401).CloseNotify()
                              .Accept().ExpectHead()
                              .Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nthe secret")
                              .CloseNotify(),
                          Pki().ServerOptions());
    Asked asked;
    Outcome out = Fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/start", 3000,
                        false, GiveCredentials, &asked);
    EXPECT_EQ(out.rc, KHC_DONE) << FailedNote() << server.Error();
    EXPECT_EQ(out.body, "the secret");
    EXPECT_EQ(asked.calls, 1);
    EXPECT_NE(server.Received(2).find("Authorization: Basic "), std::string::npos);
  }
  // A chain that was never on TLS answers a plain 401 as it always did: an entry of the
  // authentication file has no scheme.
  {
    ScriptedServer server(Script()
                              .Accept().ExpectHead()
                              .Send("HTTP/1.0 302 Found\r\nLocation: /doc\r\n\r\n").Close()
                              .Accept().ExpectHead().Send(k401).Close()
                              .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nplain").Close());
    Asked asked;
    Outcome out = Fetch(kgw::khctest::Url(server, "/start"), 3000, false, GiveCredentials, &asked);
    EXPECT_EQ(out.rc, KHC_DONE) << FailedNote();
    EXPECT_EQ(asked.calls, 1);
    EXPECT_NE(server.Received(2).find("Authorization: Basic "), std::string::npos);
  }
  // A new transfer starts a new chain: after an https fetch, a plain one answers again.
  {
    ScriptedServer server(Script()
                              .Accept().ExpectHead().Send(k401).Close()
                              .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nplain").Close());
    Asked asked;
    Outcome out = Fetch(kgw::khctest::Url(server, "/again"), 3000, false, GiveCredentials, &asked);
    EXPECT_EQ(out.rc, KHC_DONE) << FailedNote();
    EXPECT_EQ(asked.calls, 1);
  }
}

}  // namespace
