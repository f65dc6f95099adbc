// The HTTP client's TLS connections as a server sees them: sessions resumed for the same
// server only, post-handshake authentication offered, and what an operator is told when the
// trust store cannot be loaded, when the server ends the session with an alert, or when its
// certificate is out of its dates.  Every case runs in a process of its own (the SSL state
// is process-wide), against scripted TLS servers with certificates of a test authority.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "kgw/kssl.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using kgw::test::TestPki;

constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";
constexpr const char *kReply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::mutex gNotesMutex;
std::vector<std::string> gNotes;

void Collect(void *, uint16_t, const char *text) {
  std::lock_guard<std::mutex> lock(gNotesMutex);
  gNotes.emplace_back(text);
}

// The tls notes sent so far, then forgotten.
std::vector<std::string> TakeTlsNotes() {
  std::lock_guard<std::mutex> lock(gNotesMutex);
  std::vector<std::string> tls;
  for (const std::string &n : gNotes)
    if (n.rfind("tls: ", 0) == 0) tls.push_back(n);
  gNotes.clear();
  return tls;
}

class KhcTls : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    unsetenv("KSSL_VERIFY");
    unsetenv("KSSL_RESUME");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 5, 0);
    KgwSetDiagTopics(KGW_DIAG_ALL);
    KgwSetDiagHook(Collect, nullptr);
    TakeTlsNotes();
  }
  void TearDown() override { KgwSetDiagHook(nullptr, nullptr); }

  // GETs url with a new client, as the driver does for each document; the result code.
  static int Fetch(const std::string &url, std::string *body = nullptr) {
    KHCClient *client = nullptr;
    EXPECT_EQ(KHCNew(&client), 0);
    int rc = KHCGet(client, url.c_str(), kAgent, nullptr, nullptr);
    for (int i = 0; rc == 0 && i < 10000; ++i) {
      KHCChunk chunk;
      rc = KHCService(client, &chunk, 3000);
      if (chunk.data != nullptr && body != nullptr)
        body->append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (rc <= 0 || rc == KHC_STOPPED) break;
      rc = 0;
    }
    KHCFree(client);
    return rc;
  }

  static std::string Url(const char *host, const ScriptedServer &server) {
    return std::string("https://") + host + ":" + std::to_string(server.port()) + "/";
  }
};

// A port that takes connections into its backlog and never speaks: for fetches that must
// fail before their handshake.
struct SilentPort {
  int fd = -1;
  uint16_t port = 0;
  SilentPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 64), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length), 0);
    port = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd); }
};

Script Serve(int connections) {
  Script script;
  for (int i = 0; i < connections; ++i) script.Accept().ExpectHead().Send(kReply).Close();
  return script;
}

// A session is offered again to the same host name and port, under the same trust settings,
// and to nothing else.  Each row fetches a first URL, changes what the row names, fetches
// a second, and says whether the server saw the second connection resume the first's
// session and what the client's note said.
struct ResumeCase {
  const char *name;
  const char *secondHost;  // the second URL's host
  bool otherCaFileName;    // KSSL_CA_FILE names another file (same authority) before it
  bool resumeOff;          // KSSL_RESUME=0 from the start
  int secondRc;
  bool resumed;
};

class KhcResume : public KhcTls, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(KhcResume, SecondConnection) {
  const ResumeCase &c = GetParam();
  TestPki pki({"localhost"}, {"127.0.0.1"});
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  if (c.resumeOff) setenv("KSSL_RESUME", "0", 1);
  ScriptedServer server(Serve(2), pki.ServerOptions());
  std::string body;
  ASSERT_EQ(Fetch(Url("localhost", server), &body), KHC_DONE);
  EXPECT_EQ(body, "ok");
  const std::string copy = pki.dir() + "/same-ca.pem";
  if (c.otherCaFileName) {
    std::ifstream in(pki.caFile(), std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
    setenv("KSSL_CA_FILE", copy.c_str(), 1);
  }
  TakeTlsNotes();
  EXPECT_EQ(Fetch(Url(c.secondHost, server)), c.secondRc);
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  EXPECT_FALSE(server.Resumed(0));
  EXPECT_EQ(server.Resumed(1), c.resumed);
  const std::vector<std::string> notes = TakeTlsNotes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front().rfind(c.resumed ? "tls: resumed, " : "tls: full handshake, ", 0), 0u)
      << notes.front();
  unsetenv("KSSL_RESUME");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KhcResume,
    ::testing::Values(
        ResumeCase{"SameServer", "localhost", false, false, KHC_DONE, true},
        ResumeCase{"AnotherSpellingOfTheName", "LOCALHOST", false, false, KHC_DONE, false},
        ResumeCase{"AnIpLiteralOfTheSameServer", "127.0.0.1", false, false, KHC_DONE, false},
        ResumeCase{"AnotherCaFile", "localhost", true, false, KHC_DONE, false},
        ResumeCase{"ResumptionTurnedOff", "localhost", false, true, KHC_DONE, false}),
    [](const auto &row) { return std::string(row.param.name); });

// A second name of the same server gets its own verification: a name the certificate does
// not carry fails although a session of the server is kept for the first name.
TEST_F(KhcTls, AnotherNameIsVerifiedOnItsOwn) {
  TestPki pki({"localhost"}, {});
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  ScriptedServer server(
      Script().Accept().ExpectHead().Send(kReply).Close().Accept().ExpectHead().Send(kReply)
          .Close().Accept().Close(),
      pki.ServerOptions());
  ASSERT_EQ(Fetch(Url("localhost", server)), KHC_DONE);
  ASSERT_EQ(Fetch(Url("localhost", server)), KHC_DONE);
  EXPECT_TRUE(server.Resumed(1)) << "a session of the server is kept";
  TakeTlsNotes();
  EXPECT_EQ(Fetch(Url("127.0.0.1", server)), KHC_ERR_FAILED);
  EXPECT_FALSE(server.Resumed(2));
  const std::vector<std::string> notes = TakeTlsNotes();
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes.back().find("verify failed: IP address mismatch"), std::string::npos)
      << notes.back();
}

// A server that no longer knows the session (here: a new server on the same port, with a
// certificate of another authority) gets a full handshake, verified as any other, so its
// certificate is refused instead of the old session being trusted.
TEST_F(KhcTls, ARefusedSessionFallsBackToAFullVerifiedHandshake) {
  TestPki pki;
  TestPki stranger;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  uint16_t port = 0;
  {
    ScriptedServer first(Serve(2), pki.ServerOptions());
    port = first.port();
    ASSERT_EQ(Fetch("https://localhost:" + std::to_string(port) + "/"), KHC_DONE);
    ASSERT_EQ(Fetch("https://localhost:" + std::to_string(port) + "/"), KHC_DONE);
    ASSERT_TRUE(first.WaitDone(5s)) << first.Error();
    EXPECT_TRUE(first.Resumed(1)) << "a session of the server is kept";
  }
  kgw::test::ServerOptions options = stranger.ServerOptions();
  options.port = port;
  ScriptedServer second(Script().Accept().Close(), options);
  TakeTlsNotes();
  EXPECT_EQ(Fetch("https://localhost:" + std::to_string(port) + "/"), KHC_ERR_FAILED);
  EXPECT_FALSE(second.Resumed(0));
  const std::vector<std::string> notes = TakeTlsNotes();
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes.back().find("verify failed"), std::string::npos) << notes.back();

  // And a server that knows nothing of it but is trusted just makes a full handshake.
  kgw::test::ServerOptions same = pki.ServerOptions();
  ScriptedServer third(Serve(1), same);
  ASSERT_EQ(Fetch("https://localhost:" + std::to_string(third.port()) + "/"), KHC_DONE);
}

// A TLS 1.3 server that asks for an optional certificate after the handshake (one path of
// its own) is answered with none and serves the document.
TEST_F(KhcTls, PostHandshakeCertificateRequestIsAnsweredWithNone) {
  TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  ScriptedServer server(
      Script().Accept().ExpectHead().RequestCertificate(false).Send(kReply).Close(),
      pki.ServerOptions());
  std::string body;
  EXPECT_EQ(Fetch(Url("localhost", server), &body), KHC_DONE);
  EXPECT_EQ(body, "ok");
  ASSERT_TRUE(server.WaitDone(5s));
  EXPECT_EQ(server.Error(), "");
}

// A server that requires the certificate ends the session with its alert on the client's
// first read: a TLS failure whose note names the alert.
TEST_F(KhcTls, AFatalAlertAfterTheHandshakeIsNamed) {
  TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  ScriptedServer server(Script().Accept().ExpectHead().RequestCertificate(true),
                        pki.ServerOptions());
  EXPECT_EQ(Fetch(Url("localhost", server)), KHC_ERR_FAILED);
  server.WaitDone(2s);
  EXPECT_EQ(server.Error(), "");
  const std::vector<std::string> notes = TakeTlsNotes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "tls: read failed: the server sent the fatal alert certificate_required");
}

// A trust store that cannot be loaded is its own failure, named with the file and the
// reason, on every document while the settings stay; a usable file then works at once.
TEST_F(KhcTls, ACaFileThatCannotBeLoadedIsItsOwnFailure) {
  TestPki pki;
  const std::string notPem = pki.dir() + "/notes.txt";
  std::ofstream(notPem) << "this is not a certificate\n";
  const std::string empty = pki.dir() + "/empty.pem";
  std::ofstream(empty).flush();
  struct {
    std::string file;
    const char *reason;
  } cases[] = {
      {pki.dir() + "/missing.pem", "No such file or directory"},
      {pki.dir(), "Is a directory"},
      {notPem, ""},  // OpenSSL's reason, whatever its words
      {empty, ""},
  };
  SilentPort silent;
  const std::string silentUrl = "https://localhost:" + std::to_string(silent.port) + "/";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    setenv("KSSL_CA_FILE", c.file.c_str(), 1);
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(Fetch(silentUrl), KHC_ERR_CAFILE);
      const std::vector<std::string> notes = TakeTlsNotes();
      ASSERT_EQ(notes.size(), 1u);
      const std::string expected = "tls: the CA file " + c.file + " could not be loaded (";
      EXPECT_EQ(notes[0].rfind(expected, 0), 0u) << notes[0];
      EXPECT_NE(notes[0].find(c.reason), std::string::npos) << notes[0];
      EXPECT_GT(notes[0].size(), expected.size() + 1) << "a reason is given";
    }
  }
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  ScriptedServer server(Serve(1), pki.ServerOptions());
  EXPECT_EQ(Fetch(Url("localhost", server)), KHC_DONE);
}

// A certificate out of its dates is told with the dates, whichever side it is on.
TEST_F(KhcTls, ACertificateOutOfItsDatesNamesThem) {
  struct {
    long notBefore, notAfter;
    const char *reason;
  } cases[] = {
      {-3 * 86400, -2 * 86400, "certificate has expired (notBefore "},
      {2 * 86400, 3 * 86400, "certificate is not yet valid (notBefore "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    TestPki pki({"localhost"}, {"127.0.0.1"}, false, 0, c.notBefore, c.notAfter);
    setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
    ScriptedServer server(Script().Accept().Close(), pki.ServerOptions());
    TakeTlsNotes();
    EXPECT_EQ(Fetch(Url("localhost", server)), KHC_ERR_FAILED);
    const std::vector<std::string> notes = TakeTlsNotes();
    ASSERT_FALSE(notes.empty());
    const std::string &note = notes.back();
    EXPECT_NE(note.find(std::string("tls: verify failed: ") + c.reason), std::string::npos) << note;
    EXPECT_NE(note.find(", notAfter "), std::string::npos) << note;
    EXPECT_NE(note.find(" GMT"), std::string::npos) << note;
  }
}

}  // namespace
