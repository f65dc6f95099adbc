// The client's authentication schemes against real servers: apache2's Digest module (MD5:
// the right and a wrong password, Digest beside Basic, Digest through tinyproxy).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "integration/peers.h"
#include "kgw/khttpc.h"

namespace {

using kgw::test::Apache;
using kgw::test::ApacheConfig;
using kgw::test::TempDir;
using kgw::test::Tinyproxy;
using kgw::test::TinyproxyConfig;

// Runs the exported client against a real Apache whose two locations demand Digest, and judges
// each fetch from both ends: by the client's code and body, and by what Apache logged about the
// requests. Fetch hands a Credentials object to KHCGet as the callback argument, Answer fills the
// client's buffers from it and records how it was asked, and the tests read those records
// afterwards. The fixture builds a new server and client for each test, while the proxy setting
// belongs to the process and has to be put back by hand.
constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";
// Enters both AuthName and the hash in the user file, which must agree or even the right password
// fails. The Basic challenge in SetUp spells the same text out literally, so a change here is
// needed there too.
constexpr const char *kRealm = "Digest Zone";

// Gives 32 lowercase digits for MD5's 16 bytes, high half first: byte 0x3a becomes "3" then "a".
// Case matters, because Digest hashes this text again as a string.
std::string Md5Hex(const std::string &text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// User and password go in, calls and realm come out; realm keeps just the latest challenge. The
// client gets a bare pointer to it, so it must outlive the fetch.
struct Credentials {
  int calls = 0;
  std::string realm;
  std::string user = "alice", password = "wonderland";
};

// Gives the same answer however often it is asked, so a repeated question shows up only in calls.
// snprintf cuts an overlong value to the client's buffer and still terminates it.
int16_t Answer(void *arg, const char *, uint16_t, const char *realm, char *user,
               uint16_t userSize, char *password, uint16_t passwordSize) {
  auto *c = static_cast<Credentials *>(arg);
  ++c->calls;
  c->realm = realm;
  snprintf(user, userSize, "%s", c->user.c_str());
  snprintf(password, passwordSize, "%s", c->password.c_str());
  return 0;
}

class KhcDigestPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    KGW_REQUIRE_PEERS("apache2", "tinyproxy");
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 10, 0);
    docs_ = std::make_unique<TempDir>();
    docs_->Write("private/doc.txt", "digest protected");
    docs_->Write("both/doc.txt", "digest beside basic");
    ApacheConfig config;
    config.docRoot = docs_->path();
    // The user file of the Digest module: user:realm:MD5(user:realm:password).
    config.files = {{"digest.users", std::string("alice:") + kRealm + ":" +
                                         Md5Hex(std::string("alice:") + kRealm + ":wonderland") +
                                         "\n"}};
    const std::string digest = std::string("AuthType Digest\n  AuthName \"") + kRealm +
                               "\"\n  AuthDigestProvider file\n"
                               "  AuthUserFile $DIR/digest.users\n  Require valid-user\n";
    // "always" puts the header on error replies too, "add" keeps the module's own challenge
    // instead of replacing it, and the expression limits it to 401 replies.
    config.directives =
        "<Location /private/>\n  " + digest + "</Location>\n"
        // A Basic challenge of the same realm beside the module's own Digest challenge.
        "<Location /both/>\n  " + digest +
        "  Header always add WWW-Authenticate \"Basic realm=\\\"Digest Zone\\\"\" "
        "\"expr=%{REQUEST_STATUS} == 401\"\n</Location>\n";
    // The Header directive above comes from this module; Apache rejects the configuration without
    // it.
    config.modules = {"headers"};
    apache_ = std::make_unique<Apache>(config);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override { KHCFree(client_); }

  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(apache_->port()) + path;
  }

  // A start that fails with a negative code skips the loop and is returned as it is. Otherwise the
  // client is serviced until it reports zero or less, and the piece is appended before that check
  // so that data arriving with the last call is kept. The body is not cleared first.
  int Fetch(const std::string &url, Credentials *who, std::string *body) {
    int rc = KHCGet(client_, url.c_str(), kAgent, &Answer, who);
    while (rc == 0 || rc > 0) {
      KHCChunk chunk;
      rc = KHCService(client_, &chunk, 90000);
      if (chunk.data != nullptr) body->append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (rc <= 0) break;
    }
    return rc;
  }

  // Declared before the server so that it is destroyed after it: the document tree outlives the
  // Apache serving it.
  std::unique_ptr<TempDir> docs_;
  std::unique_ptr<Apache> apache_;
  KHCClient *client_ = nullptr;
};

TEST_F(KhcDigestPeers, ProtectedDocumentIsFetchedWithTheRightPassword) {
  Credentials who;
  std::string body;
  EXPECT_EQ(Fetch(Url("/private/doc.txt"), &who, &body), KHC_DONE) << apache_->ErrorLog();
  EXPECT_EQ(body, "digest protected");
  // Two requests go out, a bare one and one with the answer, but the callback is asked once.
  EXPECT_EQ(who.calls, 1);
  EXPECT_EQ(who.realm, kRealm);
  // The server's log writes the quotes of the header escaped.
  const std::string log = apache_->AccessLogWith("|200\n");
  EXPECT_NE(log.find("GET /private/doc.txt HTTP/1.0|-|401"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /private/doc.txt HTTP/1.0|Digest username=\\\"alice\\\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("|200\n"), std::string::npos) << log;
}

TEST_F(KhcDigestPeers, WrongPasswordIsRefused) {
  Credentials who;
  who.password = "looking-glass";
  std::string body;
  EXPECT_EQ(Fetch(Url("/private/doc.txt"), &who, &body), KHC_ERR_UNAUTHORIZED);
  // The refused answer ends the transfer; the callback is not asked a second time.
  EXPECT_EQ(who.calls, 1);
  const std::string log = apache_->AccessLogWith("|Digest username=");
  EXPECT_NE(log.find("|Digest username=\\\"alice\\\""), std::string::npos) << log;
  EXPECT_EQ(log.find("|200\n"), std::string::npos) << log;
  // Shows that Apache knew the user and rejected the hash, which rules out a missing user file or
  // an unknown name as the cause of the 401.
  EXPECT_NE(apache_->ErrorLog().find("password mismatch"), std::string::npos)
      << apache_->ErrorLog();
}

TEST_F(KhcDigestPeers, DigestBesideBasicGetsDigest) {
  Credentials who;
  std::string body;
  EXPECT_EQ(Fetch(Url("/both/doc.txt"), &who, &body), KHC_DONE) << apache_->ErrorLog();
  EXPECT_EQ(body, "digest beside basic");
  const std::string log = apache_->AccessLogWith("|200\n");
  EXPECT_NE(log.find("|Digest username=\\\"alice\\\""), std::string::npos) << log;
  // The password never went out in base64.
  EXPECT_EQ(log.find("|Basic"), std::string::npos) << log;
}

TEST_F(KhcDigestPeers, DigestThroughAProxy) {
  TinyproxyConfig pc;
  Tinyproxy proxy(pc);
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), "");
  Credentials who;
  std::string body;
  // LOCALHOST is not covered by the fixed exception of localhost and 127.0.0.1: the
  // request goes to the proxy, with the absolute target that the answer covers.
  const std::string url = "http://LOCALHOST:" + std::to_string(apache_->port()) + "/private/doc.txt";
  const int rc = Fetch(url, &who, &body);
  // Cleared before the checks, since the setting would otherwise outlast the local proxy it names.
  KHCSetProxy(nullptr, nullptr);
  EXPECT_EQ(rc, KHC_DONE) << apache_->ErrorLog() << proxy.Log();
  EXPECT_EQ(body, "digest protected");
  const std::string log = apache_->AccessLogWith("|200\n");
  EXPECT_NE(log.find("|Digest username=\\\"alice\\\""), std::string::npos) << log;
}

}  // namespace
