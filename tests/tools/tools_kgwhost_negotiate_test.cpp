// kgwhost against a Kerberos realm made by the test (kerberos_realm.h) and apache2's GSS-API
// module, as an operator runs it with a ticket of their own: a protected document fetched
// with --negotiate, the failure and hint without it or without a ticket, and the -v
// transcript that names the scheme but never the ticket.  Each run of kgwhost gets a new
// credential cache, so that a service ticket cached by an earlier run cannot stand in for
// a request that was not made.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/kerberos_realm.h"
#include "integration/peers.h"
#include "support/scripted_server.h"
#include "tools/kgwhost_fixture.h"

namespace kgw::test {
namespace {

class KgwhostNegotiate : public ::testing::Test {
 protected:
  void SetUp() override {
    KGW_REQUIRE_PEERS("apache2", KGW_KERBEROS_PROGRAMS);
    // The program must see only what each case gives it.
    for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_NEGOTIATE", "AUTHFILE",
                             "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG", "KGW_GSSAPI_LIBRARY",
                             "KRB5_CLIENT_KTNAME"})
      unsetenv(name);
    realm_ = std::make_unique<KerberosRealm>();
    docs_ = std::make_unique<TempDir>();
    apache_ = std::make_unique<Apache>(realm_->ProtectedSite(*docs_));
  }

  std::string Url() const {
    return "http://localhost:" + std::to_string(apache_->port()) + "/kerberos/doc.txt";
  }

  std::unique_ptr<KerberosRealm> realm_;
  std::unique_ptr<TempDir> docs_;
  std::unique_ptr<Apache> apache_;
};

// The operator's way in: a ticket from kinit, --negotiate naming the host, and the
// protected document is listed and written like any other.  The service ticket that kgwhost
// asked for lands in the operator's cache.
TEST_F(KgwhostNegotiate, ProtectedDocumentIsFetchedWithTheTicket) {
  realm_->FreshCache(true);
  const std::string content = docs_->path() + "/content.out";
  Ran r = RunKgwhost(docs_->path(), {"--negotiate", "localhost", "--content", content, Url()});
  EXPECT_EQ(r.status, 0) << r.out << r.err << apache_->ErrorLog();
  EXPECT_TRUE(Has(r.out, "== " + Url() + "\nURL: " + Url() + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nSize: 18\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nContent: 18 bytes in 1 chunk\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "failed:")) << r.out;
  EXPECT_EQ(ReadFile(content), "kerberos protected");
  EXPECT_TRUE(Has(r.err, "kgwhost: 1 document, 0 failed, 18 bytes")) << r.err;
  const std::string log = apache_->AccessLogWith("|200\n");
  EXPECT_TRUE(Has(log, "GET /kerberos/doc.txt HTTP/1.0|-|401\n")) << log;
  EXPECT_TRUE(Has(log, "GET /kerberos/doc.txt HTTP/1.0|Negotiate ")) << log;
  const std::string klist = realm_->Klist();
  EXPECT_TRUE(Has(klist, "HTTP/localhost@" + std::string(KerberosRealm::kName))) << klist;
}

// What an operator is told when the document cannot be had: the exit status of a refused
// authentication and a hint that names what is missing.  No ticket is offered to the server
// in any of these.
TEST_F(KgwhostNegotiate, FailuresNameWhatIsMissing) {
  const std::string advice =
      ": check the ticket with klist (KRB5CCNAME, or a client keytab in KRB5_CLIENT_KTNAME) "
      "and that the service HTTP/host is known to the realm";
  const struct {
    const char *what;
    std::vector<std::string> options;
    bool ticket;
    std::string hint;
  } cases[] = {
      {"the host not listed", {}, true,
       "hint: the server asks for Negotiate: list its host in --negotiate and have a Kerberos "
       "ticket\n"},
      {"only other hosts listed", {"--negotiate", "intranet.example,.corp.example"}, true,
       "hint: the server asks for Negotiate: list its host in --negotiate and have a Kerberos "
       "ticket\n"},
      // The library's words for a cache that does not exist, once, after what failed.
      {"an empty credential cache", {"--negotiate", "localhost"}, false,
       "hint: the Kerberos step failed (" + GssStatusWords(kGssNoCred) + ": "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    realm_->FreshCache(c.ticket);
    std::vector<std::string> args = c.options;
    args.push_back(Url());
    Ran r = RunKgwhost(docs_->path(), args);
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "== " + Url() + "\nfailed: -80 An invalid user name or password was "
                           "specified.\n")) << r.out;
    EXPECT_TRUE(Has(r.out, c.hint)) << c.hint << "\n" << r.out;
    if (!c.ticket) {
      EXPECT_TRUE(Has(r.out, advice + "\n")) << r.out;
    }
    EXPECT_TRUE(Has(r.err, "(KGW_ERR_BAD_LOGIN: 1)")) << r.err;
    EXPECT_FALSE(Has(realm_->Klist(), "HTTP/localhost")) << realm_->Klist();
  }
  const std::string log = apache_->AccessLogWith("|401\n");
  EXPECT_FALSE(Has(log, "Negotiate")) << log;
}

// A server that accepts the ticket but whose token does not prove it: the hint says that the
// server was not proved, with the library's words, instead of sending the operator to the
// ticket, which was fine.
TEST_F(KgwhostNegotiate, ServerThatDoesNotProveItselfIsNamed) {
  realm_->FreshCache(true);
  // SPNEGO's "reject" after a 200: the library finds no mechanism agreed on.
  ScriptedServer server(
      Script()
          .Accept().ExpectHead()
          .Send("HTTP/1.0 401 No\r\nWWW-Authenticate: Negotiate\r\n\r\n").Close()
          .Accept().ExpectHead()
          .Send("HTTP/1.0 200 OK\r\nWWW-Authenticate: Negotiate oQcwBaADCgEC\r\n"
                "Content-Length: 6\r\n\r\nforged")
          .Close());
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/doc.txt";
  Ran r = RunKgwhost(docs_->path(), {"--negotiate", "localhost", url});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "failed: -80 ")) << r.out;
  EXPECT_FALSE(Has(r.out, "Content:")) << r.out;
  EXPECT_TRUE(Has(r.out, "hint: the server's Negotiate token does not prove it is "
                         "HTTP@localhost (checking the server's token failed: " +
                             GssStatusWords(kGssBadMech)))
      << r.out;
  EXPECT_TRUE(Has(r.out, "): its reply was not taken; check that the server is the one meant "
                         "and that its keytab is the realm's\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "check the ticket")) << r.out;
}

// -v names the scheme, the service and the proof of the server, and never the ticket: no
// part of the token that reached the server appears in what kgwhost writes.
TEST_F(KgwhostNegotiate, VerboseNamesTheSchemeNeverTheToken) {
  realm_->FreshCache(true);
  Ran r = RunKgwhost(docs_->path(), {"-v", "--negotiate", "localhost", Url()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "auth: 401 offers Negotiate; answering Negotiate for HTTP@localhost "
                         "with the process's Kerberos credentials\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "request: GET /kerberos/doc.txt HTTP/1.0 (")) << r.err;
  EXPECT_TRUE(Has(r.err, " bytes, with credentials)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "auth: the server's Negotiate token proves HTTP@localhost (mutual "
                         "authentication)\n")) << r.err;
  const std::string log = apache_->AccessLogWith("|200\n");
  const std::string mark = "|Negotiate ";
  const size_t at = log.find(mark);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string token = log.substr(at + mark.size(), log.find('|', at + 1) - at - mark.size());
  ASSERT_GT(token.size(), 64u) << log;
  // Any 16 characters of the token in a row would be a piece of it.
  for (size_t i = 0; i + 16 <= token.size(); i += 8) {
    const std::string piece = token.substr(i, 16);
    ASSERT_FALSE(Has(r.err, piece)) << piece << "\n" << r.err;
    ASSERT_FALSE(Has(r.out, piece)) << piece << "\n" << r.out;
  }
  EXPECT_FALSE(Has(r.err, "Negotiate YI")) << r.err;
  EXPECT_FALSE(Has(r.err, "Authorization")) << r.err;
}

}  // namespace
}  // namespace kgw::test
