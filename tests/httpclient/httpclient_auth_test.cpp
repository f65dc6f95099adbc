// The client's Digest answers through the real shared library against the scripted server:
// every algorithm, with and without qop, userhash and opaque, checked against digests that
// OpenSSL computes here from the answer's own fields; the choice among several challenges;
// stale nonces; the nonce count within one transfer; the target through a proxy; and the
// refusals (qop=auth-int alone, a wrong password, no credentials).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using kgw::test::Script;
using kgw::test::ScriptedServer;

constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";

// Serves as both input and record of the credentials callback: a test sets user, password and
// refuse before a fetch and reads calls and realm after it. Each call overwrites realm, so it
// holds the last one asked for, while calls keeps adding up over every fetch that shares the
// object.
struct Credentials {
  int calls = 0;
  std::string realm;
  std::string user = "Mufasa", password = "Circle of Life";
  bool refuse = false;
};

// The credentials callback that Fetch hands to KHCGet, with the test's Credentials as arg. The
// call is counted and the realm recorded before the refusal is decided, so a refused request for
// credentials still shows as calls == 1.
int16_t Answer(void *arg, const char *, uint16_t, const char *realm, char *user,
               uint16_t userSize, char *password, uint16_t passwordSize) {
  auto *c = static_cast<Credentials *>(arg);
  ++c->calls;
  c->realm = realm;
  // A refusal leaves both output buffers untouched; the Refusals test expects it to end the
  // transfer after one connection.
  if (c->refuse) return -2;
  // snprintf cuts to the buffer and terminates it, so a name that is too long would not overrun
  // but would be shortened, and the answer would then no longer match Expected.
  snprintf(user, userSize, "%s", c->user.c_str());
  snprintf(password, passwordSize, "%s", c->password.c_str());
  return 0;
}

// Picks the hash by the prefix of the name, so "SHA-256" and "SHA-256-sess" share SHA-256 and
// everything else falls to MD5. The comparison is case-sensitive: pass the name as the answer
// spells it, since "sha-256-sess" in lower case would be hashed with MD5. The result is lower-case
// hex, 64 or 32 characters long.
std::string Hash(const std::string &algorithm, const std::string &text) {
  const EVP_MD *md = algorithm.rfind("SHA-256", 0) == 0 ? EVP_sha256() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0xd4 becomes 'd' and then '4'.
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// The parameters of the Digest answer in a request head ("" when it carries none), quoted
// values unescaped.
std::map<std::string, std::string> DigestParams(const std::string &head) {
  std::map<std::string, std::string> params;
  // The leading line break ties the match to the start of a header line, so a header whose name
  // merely ends in "Authorization" is not taken for it.
  const std::string start = "\r\nAuthorization: Digest ";
  size_t at = head.find(start);
  if (at == std::string::npos) return params;
  at += start.size();
  // Parsing stops at the end of this one header line, so the headers after it are never read as
  // parameters.
  const size_t end = head.find("\r\n", at);
  while (at < end) {
    while (at < end && (head[at] == ' ' || head[at] == ',')) ++at;
    // The first '=' ends the name. Later ones belong to the value: uri="/dir/index.html?q=a%20b"
    // gives the name uri and keeps the '=' of the query, because the quoted value is consumed
    // whole before the next search.
    const size_t eq = head.find('=', at);
    if (eq == std::string::npos || eq > end) break;
    const std::string name = head.substr(at, eq - at);
    std::string value;
    at = eq + 1;
    // Inside quotes a comma is part of the value, and a backslash is dropped while the character
    // after it is kept. An unquoted value such as nc=00000001 runs to the next comma or the end of
    // the line.
    if (head[at] == '"') {
      for (++at; at < end && head[at] != '"'; ++at) {
        if (head[at] == '\\') ++at;
        value += head[at];
      }
      ++at;
    } else {
      while (at < end && head[at] != ',') value += head[at++];
    }
    params[name] = value;
  }
  return params;
}

// What the server expects for the answer p to a GET of the credentials given, by RFC 7616.
std::string Expected(std::map<std::string, std::string> p, const std::string &user,
                     const std::string &password, const std::string &algorithm) {
  // p is a copy, so a missing name looked up with [] reads as "" and is added here without
  // changing the caller's map. The realm, nonce and uri come from the answer itself, so a matching
  // response proves only that the answer is consistent; tests that care about the uri or nonce
  // check them separately.
  std::string ha1 = Hash(algorithm, user + ":" + p["realm"] + ":" + password);
  // The length test must come first: for "MD5" size() - 5 would wrap round to a huge position and
  // substr would throw. The session variants hash the first digest again together with both
  // nonces.
  if (algorithm.size() > 5 && algorithm.substr(algorithm.size() - 5) == "-sess")
    ha1 = Hash(algorithm, ha1 + ":" + p["nonce"] + ":" + p["cnonce"]);
  const std::string ha2 = Hash(algorithm, "GET:" + p["uri"]);
  // Without qop the older, shorter formula applies, leaving out nc, cnonce and qop. The presence
  // test has to precede any p["qop"], because [] would insert the name and force the longer form.
  if (p.count("qop") == 0) return Hash(algorithm, ha1 + ":" + p["nonce"] + ":" + ha2);
  return Hash(algorithm, ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" +
                             p["qop"] + ":" + ha2);
}

// Builds a 401 head with an empty body. "Basic realm=\"b\"|Digest realm=\"d\"" becomes two
// WWW-Authenticate lines, whereas challenges separated by commas stay together on one line. A
// challenge therefore cannot itself contain '|'.
std::string Unauthorized(const std::string &challenges) {
  std::string head = "HTTP/1.0 401 Unauthorized\r\n";
  size_t at = 0;
  // One header line per challenge given apart by '|'.
  while (true) {
    const size_t bar = challenges.find('|', at);
    // For the last challenge bar is npos, and bar - at is still larger than what remains, so
    // substr takes everything to the end.
    head += "WWW-Authenticate: " + challenges.substr(at, bar - at) + "\r\n";
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return head + "Content-Length: 0\r\n\r\n";
}

constexpr const char *kOk = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Gives each test its own client and a known starting state. The proxy and option setters take no
// client, so what one test sets could reach the next unless it is reset here.
class KhcDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 5, 0);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override { KHCFree(client_); }

  // Runs one GET to its end on the calling thread and returns the last code; the body chunks are
  // dropped. A negative code from KHCGet skips the loop and is returned as it is. The credentials
  // must live until this returns, since the callback writes to them.
  int Fetch(const std::string &url, Credentials *credentials) {
    int rc = KHCGet(client_, url.c_str(), kAgent, &Answer, credentials);
    KHCChunk chunk;
    // rc == 0 lets the loop start after KHCGet succeeds; later it cannot be seen here, because the
    // body breaks on zero or less. The bound of 1000 chunks makes a response that never finishes
    // fail the test instead of hanging it.
    for (int i = 0; rc == 0 || (rc > 0 && i < 1000); ++i) {
      rc = KHCService(client_, &chunk, 3000);
      if (rc <= 0) break;
    }
    return rc;
  }

  KHCClient *client_ = nullptr;
};

// Each case plays a 401 and then a 200 on separate connections. The table also varies the
// spelling: the nonce and qop come quoted and unquoted, parameters change order, "auth,auth-int"
// must be answered with auth, and a lower-case sha-256-sess must come back as SHA-256-sess.
TEST_F(KhcDigest, EveryAlgorithmWithAndWithoutQop) {
  struct {
    const char *name;
    std::string challenge;
    std::string algorithm;  // as the answer names it; "" when it must name none
    // Whether the answer must carry qop, and with it nc and cnonce.
    bool qop;
  } cases[] = {
      {"RFC 2069 form", "Digest realm=\"r@h\", nonce=\"n0\"", "", false},
      {"MD5", "Digest realm=\"r@h\", nonce=\"n1\", qop=\"auth\", algorithm=MD5", "MD5", true},
      {"MD5-sess", "Digest realm=\"r@h\", qop=\"auth\", algorithm=MD5-sess, nonce=\"n2\"",
       "MD5-sess", true},
      {"SHA-256", "Digest realm=\"r@h\", nonce=\"n3\", algorithm=SHA-256, qop=\"auth,auth-int\"",
       "SHA-256", true},
      {"SHA-256-sess", "Digest realm=\"r@h\", nonce=n4, algorithm=sha-256-sess, qop=auth",
       "SHA-256-sess", true},
      {"SHA-256 without qop", "Digest realm=\"r@h\", nonce=\"n5\", algorithm=SHA-256",
       "SHA-256", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Script()
                              .Accept().ExpectHead().Send(Unauthorized(c.challenge)).Close()
                              .Accept().ExpectHead().Send(kOk).Close());
    Credentials who;
    // The query holds an escaped space, which must reach the uri parameter unchanged: it is
    // hashed, so decoding it would alter the response.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/dir/index.html?q=a%20b";
    EXPECT_EQ(Fetch(url, &who), KHC_DONE);
    EXPECT_EQ(who.calls, 1);
    EXPECT_EQ(who.realm, "r@h");
    ASSERT_EQ(server.Connections(), 2u);
    // The first request goes out without credentials; they are sent only once a challenge has been
    // read.
    EXPECT_EQ(server.Received(0).find("Authorization"), std::string::npos);
    auto p = DigestParams(server.Received(1));
    ASSERT_FALSE(p.empty()) << server.Received(1);
    EXPECT_EQ(p["username"], "Mufasa");
    EXPECT_EQ(p["uri"], "/dir/index.html?q=a%20b");
    EXPECT_EQ(p.count("algorithm") ? p["algorithm"] : "", c.algorithm);
    // A challenge that names no algorithm means MD5, so that case is hashed with MD5 although the
    // answer must not name it.
    const std::string algorithm = c.algorithm.empty() ? "MD5" : c.algorithm;
    EXPECT_EQ(p["response"], Expected(p, "Mufasa", "Circle of Life", algorithm));
    EXPECT_EQ(p.count("qop") == 1, c.qop);
    if (c.qop) {
      EXPECT_EQ(p["qop"], "auth");
      EXPECT_EQ(p["nc"], "00000001");
      // Checked on its own because Expected hashes whatever cnonce comes back and would accept one
      // of any length.
      EXPECT_EQ(p["cnonce"].size(), 32u);
    }
    // None of these challenges sent an opaque, so none may be echoed.
    EXPECT_EQ(p.count("opaque"), 0u);
    // No Basic credentials beside it.
    EXPECT_EQ(server.Received(1).find("Basic"), std::string::npos);
  }
}

// The server nonce is the same in all three rounds and one client is used throughout, so nothing
// but the client's own choice can make the cnonce differ. An answer without a cnonce would read as
// "" each time and fail the comparisons too.
TEST_F(KhcDigest, ClientNonceIsFreshForEveryAnswer) {
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    ScriptedServer server(
        Script()
            .Accept().ExpectHead()
            .Send(Unauthorized("Digest realm=\"r\", nonce=\"same\", qop=\"auth\""))
            .Close()
            .Accept().ExpectHead().Send(kOk).Close());
    Credentials who;
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/", &who), KHC_DONE);
    seen.push_back(DigestParams(server.Received(1))["cnonce"]);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  // The first and last are compared as well, since a client alternating between two values would
  // pass the other two checks.
  EXPECT_NE(seen[0], seen[2]);
}

TEST_F(KhcDigest, OpaqueAndUserhashAreHonoured) {
  ScriptedServer server(
      Script()
          .Accept().ExpectHead()
          .Send(Unauthorized("Digest realm=\"api@example.org\", qop=\"auth\", "
                             "algorithm=SHA-256, nonce=\"5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC"
                             "/RVvkK\", opaque=\"HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS\", "
                             "charset=UTF-8, userhash=true"))
          .Close()
          .Accept().ExpectHead().Send(kOk).Close());
  Credentials who;
  // The bytes are UTF-8. Each hex escape ends at the following 's' or 'n', which are not hex
  // digits; a letter from a to f in that place would be swallowed by the escape.
  who.user = "J\xc3\xa4s\xc3\xb8n Doe";
  who.password = "Secret, or not?";
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/doe.json", &who),
            KHC_DONE);
  auto p = DigestParams(server.Received(1));
  // The user name hashed with the realm (RFC 7616, section 3.4.4).
  const std::string userhash = Hash("SHA-256", who.user + ":api@example.org");
  EXPECT_EQ(p["username"], userhash);
  EXPECT_EQ(p["userhash"], "true");
  EXPECT_EQ(p["opaque"], "HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS");
  // The response is still built from the plain user name, so Expected gets who.user and not the
  // hashed p["username"].
  EXPECT_EQ(p["response"], Expected(p, who.user, who.password, "SHA-256"));
}

// The realm passed to the callback shows which scheme was picked: "d" for Digest, "b" for Basic.
// The weaker offer often stands first, as with MD5 before SHA-256, so a client that took the first
// challenge would fail.
TEST_F(KhcDigest, TheStrongestChallengeWins) {
  struct {
    const char *name;
    std::string challenges;
    const char *realm;       // the realm the callback is asked for
    // An empty string stands for a Digest answer that names no algorithm, and nullptr for a Basic
    // answer.
    const char *algorithm;   // of the answer
  } cases[] = {
      {"Digest beside Basic, one line", "Basic realm=\"b\", Digest realm=\"d\", nonce=\"x\"",
       "d", ""},
      {"Digest beside Basic, two lines", "Basic realm=\"b\"|Digest realm=\"d\", nonce=\"x\"",
       "d", ""},
      {"SHA-256 before MD5", "Digest realm=\"d\", nonce=\"x\", algorithm=MD5, qop=\"auth\"|"
       "Digest realm=\"d\", nonce=\"y\", algorithm=SHA-256, qop=\"auth\"", "d", "SHA-256"},
      {"an unknown algorithm passed over", "Digest realm=\"d\", nonce=\"y\", "
       "algorithm=SHA-512-256|Digest realm=\"d\", nonce=\"x\", algorithm=MD5", "d", "MD5"},
      {"Digest of auth-int alone leaves Basic", "Digest realm=\"d\", nonce=\"x\", "
       "qop=\"auth-int\", Basic realm=\"b\"", "b", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Script()
                              .Accept().ExpectHead().Send(Unauthorized(c.challenges)).Close()
                              .Accept().ExpectHead().Send(kOk).Close());
    Credentials who;
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/", &who),
              KHC_DONE);
    EXPECT_EQ(who.calls, 1);
    // Two Digest challenges in one case share the realm "d", so only the algorithm check below
    // tells them apart.
    EXPECT_EQ(who.realm, c.realm);
    const std::string second = server.Received(1);
    if (c.algorithm == nullptr) {
      EXPECT_NE(second.find("\r\nAuthorization: Basic "), std::string::npos) << second;
      continue;
    }
    auto p = DigestParams(second);
    ASSERT_FALSE(p.empty()) << second;
    EXPECT_EQ(p.count("algorithm") ? p["algorithm"] : "", c.algorithm);
    EXPECT_EQ(p["response"],
              Expected(p, who.user, who.password, c.algorithm[0] ? c.algorithm : "MD5"));
  }
}

// Every case ends in KHC_ERR_UNAUTHORIZED; calls and connections tell where it stopped. 0 and 1
// mean the challenge was rejected before asking for credentials, 1 and 1 that the callback
// refused, and 1 and 2 that an answer was sent and turned down.
TEST_F(KhcDigest, Refusals) {
  struct {
    const char *name;
    std::string challenge;
    bool refuse;        // the callback has no credentials
    bool secondIs401;   // the answer is refused in turn
    int calls;
    size_t connections;
  } cases[] = {
      {"qop=auth-int alone", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false, false,
       0, 1},
      {"no credentials for the realm", "Digest realm=\"r\", nonce=\"n\"", true, false, 1, 1},
      {"a wrong password", "Digest realm=\"r\", nonce=\"n\"", false, true, 1, 2},
      {"a challenge without a nonce", "Digest realm=\"r\"", false, false, 0, 1},
      {"a nonce too long to echo", "Digest realm=\"r\", nonce=\"" + std::string(600, 'n') + "\"",
       false, false, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.Accept().ExpectHead().Send(Unauthorized(c.challenge)).Close();
    // The second 401 repeats the nonce without stale, which means the credentials were wrong, so
    // the client must neither retry nor ask again. The other cases script no second connection
    // because none may be opened.
    if (c.secondIs401) script.Accept().ExpectHead().Send(Unauthorized(c.challenge)).Close();
    ScriptedServer server(std::move(script));
    Credentials who;
    who.refuse = c.refuse;
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/", &who),
              KHC_ERR_UNAUTHORIZED);
    EXPECT_EQ(who.calls, c.calls);
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

TEST_F(KhcDigest, StaleNonceIsAnsweredOnceWithTheNewOne) {
  const std::string first = "Digest realm=\"r\", nonce=\"old\", qop=\"auth\"";
  // stale=true says that the nonce has expired, not that the credentials are wrong, which is why a
  // retry is allowed here.
  const std::string stale = "Digest realm=\"r\", nonce=\"new\", qop=\"auth\", stale=true";
  ScriptedServer server(Script()
                            .Accept().ExpectHead().Send(Unauthorized(first)).Close()
                            .Accept().ExpectHead().Send(Unauthorized(stale)).Close()
                            .Accept().ExpectHead().Send(kOk).Close());
  Credentials who;
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/", &who), KHC_DONE);
  // The credentials are asked for once: the stale retry uses the same ones.
  EXPECT_EQ(who.calls, 1);
  ASSERT_EQ(server.Connections(), 3u);
  EXPECT_EQ(DigestParams(server.Received(1))["nonce"], "old");
  auto p = DigestParams(server.Received(2));
  EXPECT_EQ(p["nonce"], "new");
  // The count belongs to the nonce: this is the first use of "new", so it starts at 1 again.
  EXPECT_EQ(p["nc"], "00000001");
  EXPECT_EQ(p["response"], Expected(p, who.user, who.password, "MD5"));
}

TEST_F(KhcDigest, StaleForEverOrTheSameNonceStaleAgainEnds) {
  {
    SCOPED_TRACE("every nonce stale");
    Script script;
    script.Accept().ExpectHead().Send(Unauthorized("Digest realm=\"r\", nonce=\"n0\"")).Close();
    // Far more stale challenges are scripted than the client should consume, so the connection
    // count reflects its own limit and not the end of the script.
    for (int i = 1; i <= 12; ++i)
      script.Accept().ExpectHead()
          .Send(Unauthorized("Digest realm=\"r\", nonce=\"n" + std::to_string(i) +
                             "\", stale=true"))
          .Close();
    ScriptedServer server(std::move(script));
    Credentials who;
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/", &who),
              KHC_ERR_UNAUTHORIZED);
    // The first answer and three stale retries: five requests in all.
    EXPECT_EQ(server.Connections(), 5u);
    // Eight of the thirteen scripted connections are still unplayed, so this server is stopped
    // explicitly, unlike the one below, whose script is played out.
    server.Stop();
  }
  {
    SCOPED_TRACE("the same nonce stale again");
    // stale=true on the very first challenge must not prevent an answer. When the same nonce comes
    // back stale, there is nothing new to answer with, so the transfer ends after two connections.
    const std::string challenge = "Digest realm=\"r\", nonce=\"n\", stale=true";
    ScriptedServer server(Script()
                              .Accept().ExpectHead().Send(Unauthorized(challenge)).Close()
                              .Accept().ExpectHead().Send(Unauthorized(challenge)).Close());
    Credentials who;
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/", &who),
              KHC_ERR_UNAUTHORIZED);
    EXPECT_EQ(server.Connections(), 2u);
  }
}

TEST_F(KhcDigest, NonceCountGoesOnWithinOneTransferOnly) {
  const std::string challenge = "Digest realm=\"r\", nonce=\"kept\", qop=\"auth\"";
  // A function rather than a value, because the same four-step exchange is needed again for the
  // second server below.
  auto script = [&](uint16_t) {
    return Script()
        .Accept().ExpectHead().Send(Unauthorized(challenge)).Close()
        .Accept().ExpectHead().Send("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n").Close()
        .Accept().ExpectHead().Send(Unauthorized(challenge)).Close()
        .Accept().ExpectHead().Send(kOk).Close();
  };
  ScriptedServer server(script(0));
  Credentials who;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a";
  EXPECT_EQ(Fetch(url, &who), KHC_DONE);
  ASSERT_EQ(server.Connections(), 4u);
  EXPECT_EQ(DigestParams(server.Received(1))["nc"], "00000001");
  // The redirect carries no answer; the same nonce's next answer counts on.
  EXPECT_EQ(DigestParams(server.Received(2)).size(), 0u);
  auto p = DigestParams(server.Received(3));
  EXPECT_EQ(p["nc"], "00000002");
  // The answer after the redirect has to cover the new target; hashing /a again would not match
  // the request.
  EXPECT_EQ(p["uri"], "/b");
  EXPECT_EQ(p["response"], Expected(p, who.user, who.password, "MD5"));
  // The next document starts the count afresh.
  ScriptedServer again(script(0));
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(again.port()) + "/a", &who), KHC_DONE);
  EXPECT_EQ(DigestParams(again.Received(1))["nc"], "00000001");
}

// The scripted server plays the proxy. Names under .invalid never resolve, so the fetch can
// succeed only if the request is sent to the proxy and not to the host in the URL.
TEST_F(KhcDigest, ThroughAProxyTheAnswerCoversTheAbsoluteTarget) {
  ScriptedServer proxy(
      Script()
          .Accept().ExpectHead()
          .Send(Unauthorized("Digest realm=\"r\", nonce=\"p\", qop=\"auth\", algorithm=SHA-256"))
          .Close()
          .Accept().ExpectHead().Send(kOk).Close());
  const std::string setting = "127.0.0.1:" + std::to_string(proxy.port());
  KHCSetProxy(setting.c_str(), "");
  Credentials who;
  EXPECT_EQ(Fetch("http://origin.invalid:8080/x/y#frag", &who), KHC_DONE);
  // The setting outlives this client, so it is taken back at once; the check above is non-fatal,
  // so this line is reached even when the fetch fails.
  KHCSetProxy(nullptr, nullptr);
  auto p = DigestParams(proxy.Received(1));
  // The uri is the absolute form with the fragment removed, exactly what the request line below
  // carries.
  EXPECT_EQ(p["uri"], "http://origin.invalid:8080/x/y");
  EXPECT_EQ(proxy.Received(1).rfind("GET http://origin.invalid:8080/x/y HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(p["response"], Expected(p, who.user, who.password, "SHA-256"));
}

std::mutex gNotesLock;
std::string gNotes;

// Appends every note with a line break, so an expected text ending in "\n" also checks that the
// note ends there. The hook and the test share gNotes under gNotesLock, and nothing clears it.
void KeepNote(void *, uint16_t, const char *text) {
  std::lock_guard<std::mutex> lock(gNotesLock);
  gNotes += std::string(text) + "\n";
}

// Once a document has been on https, a plain http server later in its redirect chain is
// answered by no scheme: its 401 fails without asking for credentials.
TEST_F(KhcDigest, NothingIsAnsweredOverPlainHttpAfterHttps) {
  // Static, so that it outlives the test: KSSL_CA_FILE stays set afterwards and goes on naming its
  // CA file.
  static const kgw::test::TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  for (const char *challenge : {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}) {
    SCOPED_TRACE(challenge);
    // Started before the TLS server, whose redirect needs this port.
    ScriptedServer plain(Script()
                             .Accept().ExpectHead()
                             .Send(Unauthorized(challenge))
                             .Close());
    ScriptedServer tls(Script()
                           .Accept().ExpectHead()
                           .Send("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" +
                                 std::to_string(plain.port()) + "/doc\r\n\r\n")
                           .Close(),
                       pki.ServerOptions());
    Credentials who;
    EXPECT_EQ(Fetch("https://localhost:" + std::to_string(tls.port()) + "/", &who),
              KHC_ERR_UNAUTHORIZED);
    // Zero calls together with one connection to the plain server show that the redirect was
    // followed and the challenge then dropped before the callback was reached.
    EXPECT_EQ(who.calls, 0);
    EXPECT_EQ(plain.Connections(), 1u);
    // The same server reached without https first is answered.
    ScriptedServer direct(Script()
                              .Accept().ExpectHead().Send(Unauthorized(challenge)).Close()
                              .Accept().ExpectHead().Send(kOk).Close());
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(direct.port()) + "/doc", &who),
              KHC_DONE);
    // The count was still 0 after the refused fetch, so 1 means that this fetch asked. The client
    // is the same one, so the refusal must not last beyond the transfer that used https.
    EXPECT_EQ(who.calls, 1);
  }
}

// A listed host whose Kerberos step fails (here for want of any ticket, or of the library
// itself) is answered by the next scheme it offered, with a note that says so.
TEST_F(KhcDigest, ListedHostWithoutATicketFallsBackToTheNextScheme) {
  // An empty configuration and a cache path that does not exist keep any real ticket on the
  // machine from letting Negotiate succeed.
  setenv("KRB5_CONFIG", "/dev/null", 1);
  setenv("KRB5CCNAME", "FILE:/nonexistent/kgw-no-cache", 1);
  unsetenv("KRB5_CLIENT_KTNAME");
  KHCSetNegotiate("127.0.0.1");
  KgwSetDiagHook(&KeepNote, nullptr);
  ScriptedServer server(
      Script()
          .Accept().ExpectHead()
          .Send(Unauthorized("Negotiate|Digest realm=\"r\", nonce=\"n\", qop=\"auth\""))
          .Close()
          .Accept().ExpectHead().Send(kOk).Close());
  Credentials who;
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/", &who), KHC_DONE);
  // The hook and the host list are set without a client, so both are withdrawn before the checks;
  // nothing above can return early and skip this.
  KgwSetDiagHook(nullptr, nullptr);
  KHCSetNegotiate(nullptr);
  EXPECT_EQ(who.calls, 1);
  const std::string second = server.Received(1);
  // The failed scheme must leave no trace in the request that carries the Digest answer.
  EXPECT_EQ(second.find("Negotiate"), std::string::npos) << second;
  auto p = DigestParams(second);
  EXPECT_EQ(p["response"], Expected(p, who.user, who.password, "MD5"));
  std::lock_guard<std::mutex> lock(gNotesLock);
  // Matched only up to the colon, because the reason that follows depends on whether the library
  // or the ticket was lacking.
  EXPECT_NE(gNotes.find("auth: Negotiate for HTTP@127.0.0.1 failed: "), std::string::npos)
      << gNotes;
  EXPECT_NE(gNotes.find("; trying the next scheme offered\n"), std::string::npos) << gNotes;
  EXPECT_NE(gNotes.find("auth: 401 offers Negotiate, Digest; answering Digest for realm \"r\" "
                        "as user Mufasa\n"),
            std::string::npos)
      << gNotes;
  // The notes may name the user, as the one above does, but never the password, whose first word
  // is looked for here.
  EXPECT_EQ(gNotes.find("Circle"), std::string::npos) << gNotes;
}

}  // namespace
