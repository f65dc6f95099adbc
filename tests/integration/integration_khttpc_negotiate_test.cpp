// Negotiate (SPNEGO with Kerberos) against a real realm made by the test: a KDC of the
// system's packages on a loopback port, a keytab for HTTP/localhost served by apache2's
// GSS-API module, and a client ticket from a keytab (kerberos_realm.h: the realm's
// configuration, database, keytabs and credential caches are files of the test's own
// folder; the system's Kerberos files are never read).  Every case runs in its own process
// with a fresh credential cache, so that a service ticket cached by an earlier case cannot
// hide a request that was not made.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integration/kerberos_realm.h"
#include "integration/peers.h"
#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"

namespace {

using kgw::test::Apache;
using kgw::test::ApacheConfig;
using kgw::test::KerberosRealm;
using kgw::test::TempDir;

constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";

std::mutex gNotesLock;
std::vector<std::string> gNotes;

void KeepNote(void *, uint16_t, const char *text) {
  std::lock_guard<std::mutex> lock(gNotesLock);
  gNotes.emplace_back(text);
}

std::string Notes() {
  std::lock_guard<std::mutex> lock(gNotesLock);
  std::string all;
  for (const std::string &n : gNotes) all += n + "\n";
  return all;
}

void ClearNotes() {
  std::lock_guard<std::mutex> lock(gNotesLock);
  gNotes.clear();
}

// A server that asks for Negotiate on the first connection and, on the second, answers
// the request that carries the ticket with `reply`.
kgw::test::Script NegotiateThen(const std::string &reply) {
  kgw::test::Script script;
  script.Accept().ExpectHead()
      .Send("HTTP/1.0 401 No\r\nWWW-Authenticate: Negotiate\r\n\r\n").Close()
      .Accept().ExpectHead()
      .Send(reply)
      .Close();
  return script;
}

class KhcNegotiatePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    KGW_REQUIRE_PEERS("apache2", KGW_KERBEROS_PROGRAMS);
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    unsetenv("KGW_GSSAPI_LIBRARY");
    unsetenv("KRB5_CLIENT_KTNAME");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 10, 0);
    realm_ = std::make_unique<KerberosRealm>();
    docs_ = std::make_unique<TempDir>();
    kerberosConfig_ = realm_->ProtectedSite(*docs_);
    apache_ = std::make_unique<Apache>(kerberosConfig_);
    KgwSetDiagHook(&KeepNote, nullptr);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override {
    KHCFree(client_);
    KgwSetDiagHook(nullptr, nullptr);
    KHCSetNegotiate(nullptr);
  }

  // A fresh credential cache of this case, with alice's ticket when asked for.
  void FreshCache(bool withTicket) { realm_->FreshCache(withTicket); }

  std::string Url(const std::string &host) const {
    return "http://" + host + ":" + std::to_string(apache_->port()) + "/kerberos/doc.txt";
  }

  int Fetch(const std::string &url, std::string *body) {
    int rc = KHCGet(client_, url.c_str(), kAgent, nullptr, nullptr);
    while (rc >= 0) {
      KHCChunk chunk;
      rc = KHCService(client_, &chunk, 90000);
      if (chunk.data != nullptr) body->append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (rc <= 0) break;
    }
    return rc;
  }

  std::unique_ptr<KerberosRealm> realm_;
  std::unique_ptr<TempDir> docs_;
  ApacheConfig kerberosConfig_;
  std::unique_ptr<Apache> apache_;
  KHCClient *client_ = nullptr;
};

TEST_F(KhcNegotiatePeers, ProtectedDocumentIsFetchedWithTheTicket) {
  FreshCache(true);
  KHCSetNegotiate("intranet.example, LOCALHOST");
  std::string body;
  EXPECT_EQ(Fetch(Url("localhost"), &body), KHC_DONE) << Notes() << apache_->ErrorLog();
  EXPECT_EQ(body, "kerberos protected");
  const std::string log = apache_->AccessLogWith("|200\n");
  EXPECT_NE(log.find("GET /kerberos/doc.txt HTTP/1.0|-|401"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /kerberos/doc.txt HTTP/1.0|Negotiate "), std::string::npos) << log;
  const std::string notes = Notes();
  EXPECT_NE(notes.find("auth: 401 offers Negotiate; answering Negotiate for HTTP@localhost"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("(mutual authentication)"), std::string::npos) << notes;
  // No token in the notes.
  EXPECT_EQ(notes.find("YII"), std::string::npos) << notes;
}

TEST_F(KhcNegotiatePeers, TicketFromAClientKeytab) {
  FreshCache(false);
  setenv("KRB5_CLIENT_KTNAME", realm_->ClientKeytab().c_str(), 1);
  KHCSetNegotiate(".localhost");  // the domain itself and the names below it
  std::string body;
  EXPECT_EQ(Fetch(Url("localhost"), &body), KHC_DONE) << Notes() << apache_->ErrorLog();
  EXPECT_EQ(body, "kerberos protected");
  unsetenv("KRB5_CLIENT_KTNAME");
}

TEST_F(KhcNegotiatePeers, HostNotListedGetsNoTicket) {
  FreshCache(true);
  KHCSetNegotiate("intranet.example,.corp.example");
  std::string body;
  EXPECT_EQ(Fetch(Url("localhost"), &body), KHC_ERR_UNAUTHORIZED);
  const std::string log = apache_->AccessLogWith("|401\n");
  EXPECT_EQ(log.find("Negotiate"), std::string::npos) << log;
  EXPECT_NE(Notes().find("localhost is not listed in HTTP_NEGOTIATE"), std::string::npos)
      << Notes();
  // Nobody asked the KDC for a ticket of the service: the cache holds alice's ticket only.
  const std::string klist = realm_->Klist();
  EXPECT_EQ(klist.find("HTTP/localhost"), std::string::npos) << klist;
  EXPECT_NE(klist.find("krbtgt/"), std::string::npos) << klist;
}

TEST_F(KhcNegotiatePeers, NoTicketIsAClearFailure) {
  FreshCache(false);
  KHCSetNegotiate("localhost");
  std::string body;
  EXPECT_EQ(Fetch(Url("localhost"), &body), KHC_ERR_UNAUTHORIZED);
  const std::string notes = Notes();
  // The library's own reason, after the step that failed.
  EXPECT_NE(notes.find("auth: Negotiate for HTTP@localhost failed: the Kerberos step failed: "),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("auth: 401 offers Negotiate; none could be answered: Negotiate: "),
            std::string::npos)
      << notes;
  EXPECT_EQ(apache_->AccessLogWith("|401\n").find("Negotiate"), std::string::npos);
}

TEST_F(KhcNegotiatePeers, LibraryThatCannotBeLoadedIsAClearFailure) {
  FreshCache(true);
  KHCSetNegotiate("localhost");
  setenv("KGW_GSSAPI_LIBRARY", "/nonexistent/libgssapi_krb5.so.2", 1);
  std::string body;
  EXPECT_EQ(Fetch(Url("localhost"), &body), KHC_ERR_NOGSSAPI);
  unsetenv("KGW_GSSAPI_LIBRARY");
  const std::string notes = Notes();
  EXPECT_NE(notes.find("the GSS-API library /nonexistent/libgssapi_krb5.so.2 could not be "
                       "loaded: "),
            std::string::npos)
      << notes;
}

// A server that accepts the ticket but whose token back does not prove it holds the
// service's key (here a scripted server that never saw the key) fails the document before
// any of its body is taken.
TEST_F(KhcNegotiatePeers, ServerTokenThatProvesNothingFails) {
  FreshCache(true);
  KHCSetNegotiate("localhost");
  // A SPNEGO answer that claims completion for Kerberos without the Kerberos reply in it.
  kgw::test::ScriptedServer server(NegotiateThen(
      "HTTP/1.0 200 OK\r\nWWW-Authenticate: Negotiate oRQwEqADCgEAoQsGCSqGSIb3EgECAg==\r\n"
      "Content-Length: 4\r\n\r\nfake"));
  std::string body;
  EXPECT_EQ(Fetch("http://localhost:" + std::to_string(server.port()) + "/", &body),
            KHC_ERR_UNAUTHORIZED)
      << Notes();
  EXPECT_EQ(body, "");
  EXPECT_NE(server.Received(1).find("\r\nAuthorization: Negotiate YI"), std::string::npos)
      << server.Received(1);
  EXPECT_NE(Notes().find("auth: Negotiate for HTTP@localhost failed: checking the server's "
                         "token failed"),
            std::string::npos)
      << Notes();
}

// A server may accept the ticket and send no token back (the token is optional): the
// document is taken, the request did carry the ticket, and the note says that the server
// was not authenticated in turn.  A bare "Negotiate" is no token either.
TEST_F(KhcNegotiatePeers, AcceptedWithoutATokenOfItsOwn) {
  const struct {
    const char *what;
    const char *header;
  } cases[] = {
      {"no WWW-Authenticate at all", ""},
      {"Negotiate without a token", "WWW-Authenticate: Negotiate\r\n"},
  };
  KHCSetNegotiate("localhost");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FreshCache(true);
    ClearNotes();
    kgw::test::ScriptedServer server(NegotiateThen(std::string("HTTP/1.0 200 OK\r\n") +
                                                   c.header + "Content-Length: 6\r\n\r\nopened"));
    const std::string port = std::to_string(server.port());
    std::string body;
    EXPECT_EQ(Fetch("http://localhost:" + port + "/", &body), KHC_DONE) << Notes();
    EXPECT_EQ(body, "opened");
    EXPECT_NE(server.Received(1).find("\r\nAuthorization: Negotiate YI"), std::string::npos)
        << server.Received(1);
    const std::string notes = Notes();
    EXPECT_NE(notes.find("auth: localhost:" + port + " accepted the Negotiate answer without a "
                         "token of its own: the server was not authenticated in turn"),
              std::string::npos)
        << notes;
    EXPECT_EQ(notes.find("(mutual authentication)"), std::string::npos) << notes;
  }
}

// The opposite: a 200 whose token the GSS-API library refuses ends the document with the
// 401 code before any of its body is taken, and the note carries the library's own reason
// (or the client's, for a token that is not base64 at all).
TEST_F(KhcNegotiatePeers, AcceptedWithATokenTheLibraryRefuses) {
  const struct {
    const char *what;
    const char *token;
    const char *reason;
    uint32_t major;  // the library's status, whose words the note must carry; 0: none
  } cases[] = {
      // SPNEGO's answer "reject" (negState 2): no mechanism was agreed on.
      {"a SPNEGO rejection", "oQcwBaADCgEC", "checking the server's token failed: ",
       kgw::test::kGssBadMech},
      // Three zero bytes: no SPNEGO answer at all.
      {"bytes that are no token", "AAAA", "checking the server's token failed: ",
       kgw::test::kGssDefectiveToken},
      {"text that is not base64", "not.base64", "the server's Negotiate token is not base64",
       0},
  };
  KHCSetNegotiate("localhost");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FreshCache(true);
    ClearNotes();
    kgw::test::ScriptedServer server(
        NegotiateThen(std::string("HTTP/1.0 200 OK\r\nWWW-Authenticate: Negotiate ") +
                      c.token + "\r\nContent-Length: 6\r\n\r\nopened"));
    std::string body;
    EXPECT_EQ(Fetch("http://localhost:" + std::to_string(server.port()) + "/", &body),
              KHC_ERR_UNAUTHORIZED)
        << Notes();
    EXPECT_EQ(body, "");
    EXPECT_NE(server.Received(1).find("\r\nAuthorization: Negotiate YI"), std::string::npos)
        << server.Received(1);
    const std::string notes = Notes();
    const std::string failed = std::string("auth: Negotiate for HTTP@localhost failed: ") +
                               c.reason + (c.major != 0 ? kgw::test::GssStatusWords(c.major) : "");
    EXPECT_NE(notes.find(failed), std::string::npos) << failed << "\n" << notes;
  }
}

// Negotiate towards the origin inside a CONNECT tunnel: the proxy only carries the TLS
// session, and the ticket for HTTP@host goes to the origin through it.
TEST_F(KhcNegotiatePeers, NegotiateInsideAConnectTunnel) {
  KGW_REQUIRE_PEERS("tinyproxy");
  static const kgw::test::TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  ApacheConfig config = kerberosConfig_;
  config.tls = &pki;
  Apache tlsApache(config);
  kgw::test::TinyproxyConfig pc;
  pc.connectPorts = {tlsApache.tlsPort()};
  kgw::test::Tinyproxy proxy(pc);
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), "");
  FreshCache(true);
  KHCSetNegotiate("localhost");
  // LOCALHOST is not covered by the fixed exception of localhost: it goes through the proxy.
  std::string body;
  const int rc = Fetch("https://LOCALHOST:" + std::to_string(tlsApache.tlsPort()) +
                           "/kerberos/doc.txt",
                       &body);
  KHCSetProxy(nullptr, nullptr);
  EXPECT_EQ(rc, KHC_DONE) << Notes() << tlsApache.ErrorLog();
  EXPECT_EQ(body, "kerberos protected");
  const std::string log = tlsApache.AccessLogWith("|200\n");
  EXPECT_NE(log.find("GET /kerberos/doc.txt HTTP/1.0|Negotiate "), std::string::npos) << log;
  EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
  EXPECT_NE(Notes().find("(mutual authentication)"), std::string::npos) << Notes();
}

}  // namespace
