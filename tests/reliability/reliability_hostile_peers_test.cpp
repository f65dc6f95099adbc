// Hostile and broken peers.  One table of scripted servers that misbehave (drip, stall,
// close or reset in the middle, cut a TLS body of unknown length, send endless heads, lie
// about Content-Length, redirect in a cycle, refuse every credential, send NUL bytes and
// garbage, never speak TLS or answer with an alert, a proxy that never answers CONNECT),
// run twice: through KHCService directly and through the driver's stream as a host opens
// it.  Each run must end in the documented code within a bounded time, close its
// connection and leave no descriptor behind; under the sanitizer build LeakSanitizer checks
// at the end of each case's own process that nothing leaked.
//
// Time-outs are set to one second (KHCSetOptions, or the session's HTTP_TIMEOUT), so that
// the inactivity rules end the stalled client cases within a few seconds, also with no
// limit on the wait.  A reply head must arrive whole within that second, however the peer
// spaces its bytes.  With a time-out of the session's own the driver waits for each read
// only until the inactivity deadline, so its runs against a peer that goes silent end as
// quickly as the client's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/kgw_host.h"
#include "kgw/khttpc.h"
#include "kgw/ksocket.h"
#include "support/descriptors.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using kgw::test::OpenDescriptors;

using namespace std::chrono_literals;
using kgw::host::Collection;
using kgw::host::Document;
using kgw::host::DocumentResult;
using kgw::host::Host;
using kgw::host::HostOptions;
using kgw::host::Message;
using kgw::test::Millis;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using kgw::test::ServerOptions;
using kgw::test::TestPki;
using Clock = std::chrono::steady_clock;

constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";
constexpr size_t kReadSize = 4096;  // the client's read size after KHCSetOptions(.., 0)
constexpr Millis kLongStall{150000};  // longer than any wait of the client; ends at its close

// --- peers --------------------------------------------------------------------------------

std::string Garbage(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  s[0] = '\0';  // never the start of a status line
  return s;
}

// A status line and a header that never ends: several MiB without an empty line.
std::string EndlessHead() {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Filler: " +
         std::string(4u << 20, 'f');
}

const std::string kNulHead(
    "HTTP/1.0 200 OK\r\nX-Odd: a\0b\r\nContent-Length: 9\r\n\r\n", 50);
const std::string kNulBody("ab\0cd\0\0ef", 9);
// A fatal handshake_failure alert record, sent in answer to the client's hello.
const std::string kTlsAlert("\x15\x03\x03\x00\x02\x02\x28", 7);

// One byte every 20 ms: the head's 17 bytes come well within the time-out.
Script DripThenClose() {
  return Script().Accept().ExpectHead().SendPieces("HTTP/1.0 200 OK\n\nbody", 1, 20ms).Close();
}
// One byte every 100 ms: each byte is within the time-out of the one before, the head as a
// whole is not.
Script DripTheHeadPastTheTimeout() {
  return Script().Accept().ExpectHead()
      .SendPieces("HTTP/1.0 200 OK\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\nbody", 1,
                  100ms)
      .Close();
}
// The head at once, then a body without length one byte every 100 ms for 3 s: the
// time-out bounds the silence between the pieces, not the body.
Script DripTheBodyPastTheTimeout() {
  return Script().Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\n")
      .SendPieces(std::string(30, 'b'), 1, 100ms).Close();
}
Script DripThenSilence() {
  return Script().Accept().ExpectHead()
      .SendPieces("HTTP/1.0 200 OK\r\nX-Slow: ", 1, 100ms)
      .Stall(kLongStall);
}
Script StallAfterHead() {
  return Script().Accept().ExpectHead()
      .Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")
      .Stall(kLongStall);
}
Script Reply(const std::string &bytes) {
  return Script().Accept().ExpectHead().Send(bytes).Sleep(100ms).Close();
}
// The same over TLS, ending with the closing alert before the close.
Script ReplyAnnounced(const std::string &bytes) {
  return Script().Accept().ExpectHead().Send(bytes).Sleep(100ms).CloseNotify();
}
Script ResetInBody() {
  return Script().Accept().ExpectHead()
      .Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
      .Sleep(200ms)
      .Reset();
}
// Two URLs that redirect to each other, for more requests than the client makes.
Script RedirectCycle() {
  Script s;
  for (int i = 0; i < KHC_MAX_FOLLOWUPS + 2; ++i) {
    s.Accept().ExpectHead()
        .Send(std::string("HTTP/1.0 302 Found\r\nLocation: ") + (i % 2 ? "/a" : "/b") +
              "\r\n\r\n")
        .Close();
  }
  return s;
}
Script AlwaysUnauthorized() {
  Script s;
  for (int i = 0; i < 3; ++i) {
    s.Accept().ExpectHead()
        .Send("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"vault\"\r\n\r\n")
        .Close();
  }
  return s;
}
Script NeverSpeaksTls() { return Script().Accept().Stall(kLongStall); }
Script AlertToTheHello() { return Script().Accept().Capture(5).Send(kTlsAlert).ReadUntilClose(); }
Script CloseInTheHandshake() { return Script().Accept().Capture(5).Close(); }
Script TlsAccept() { return Script().Accept().ReadUntilClose(); }
Script ConnectNeverAnswered() { return Script().Accept().ExpectHead().Stall(kLongStall); }

enum class Via { kHttp, kHttps, kHttpsThroughProxy };
// The scripted server speaks plain TCP, or TLS with a certificate that the client trusts or
// one that it does not.
enum class Tls { kNone, kTrusted, kUntrustedCertificate };

struct Case {
  const char *name;
  Via via;
  std::function<Script()> script;
  int clientCode;  // the end of KHCService
  int driverCode;  // StreamNew's result (MapKHCError of clientCode)
  // The body that a successful transfer delivers.
  std::function<std::string()> body = [] { return std::string(); };
  Tls tls = Tls::kNone;
  // The wait that the client run passes to KHCService (negative: no limit).
  int32_t clientWait = 1000;
  // Bytes that the request on connection `index` must contain.
  size_t requestIndex = 0;
  const char *requestHas = nullptr;
  // Another end that is as right as the first, where the peer's timing decides between two
  // documented codes (1: none).
  int orClientCode = 1;
  int orDriverCode = 1;
};

const Case kCases[] = {
    {"DripOfTheWholeReplyThenClose", Via::kHttp, DripThenClose, KHC_OK, 0,
     [] { return std::string("body"); }},
    {"DripInTheHeadThenSilence", Via::kHttp, DripThenSilence, KHC_ERR_TIMEOUT, -1207},
    {"DripOfTheHeadPastTheTimeout", Via::kHttp, DripTheHeadPastTheTimeout, KHC_ERR_TIMEOUT,
     -1207},
    {"DripOfTheBodyPastTheTimeout", Via::kHttp, DripTheBodyPastTheTimeout, KHC_OK, 0,
     [] { return std::string(30, 'b'); }},
    // Without a limit on the wait only the inactivity deadline can end the silent read.
    {"StallAfterTheHead", Via::kHttp, StallAfterHead, KHC_ERR_TIMEOUT, -1207, nullptr,
     Tls::kNone, -1},
    {"CloseInTheBodyBeforeContentLength", Via::kHttp,
     [] { return Reply("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"); },
     KHC_ERR_EOF, -1205},
    {"CloseInTheBodyWithoutContentLength", Via::kHttp,
     [] { return Reply("HTTP/1.0 200 OK\r\n\r\n0123456789"); }, KHC_OK, 0,
     [] { return std::string("0123456789"); }},
    // A reset that comes before the open has looked at the socket fails the open itself
    // (-1201, the driver's -2); one that comes after it fails the first write.
    {"ResetRightAfterAccept", Via::kHttp, [] { return Script().Accept().Reset(); },
     KHC_ERR_NETIO, -1209, [] { return std::string(); }, Tls::kNone, 1000, 0, nullptr,
     KHC_ERR_FAILED, -2},
    {"ResetInTheBody", Via::kHttp, ResetInBody, KHC_ERR_NETIO, -1209},
    // The head is read up to its limit of 64 KiB, never handed out as a document.
    {"HeadOfSeveralMiBWithoutEmptyLine", Via::kHttp, [] { return Reply(EndlessHead()); },
     KHC_ERR_EOF, -1205},
    {"ContentLengthSmallerThanTheBody", Via::kHttp,
     [] { return Reply("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello world"); },
     KHC_ERR_EOF, -1205},
    // Not a number: the body has no length that can be trusted, and is not read to the close.
    {"ContentLengthNegative", Via::kHttp,
     [] { return Reply("HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nhello world"); },
     KHC_ERR_EOF, -1205},
    // 2^32 + 5: wrapped to 32 bits it would match the five bytes sent.
    {"ContentLengthBeyond32Bits", Via::kHttp,
     [] { return Reply("HTTP/1.0 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello"); },
     KHC_ERR_FAILED, -2},
    {"ContentLengthBeyond64Bits", Via::kHttp,
     [] {
       return Reply("HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\nhi");
     },
     KHC_ERR_FAILED, -2},
    {"RedirectCycle", Via::kHttp, RedirectCycle, KHC_ERR_FAILED, -2, nullptr, Tls::kNone,
     1000, KHC_MAX_FOLLOWUPS, "GET /"},
    {"UnauthorizedAfterCredentials", Via::kHttp, AlwaysUnauthorized, KHC_ERR_UNAUTHORIZED,
     -80, nullptr, Tls::kNone, 1000, 1, "\r\nAuthorization: Basic dXNlcjpwdw==\r\n"},
    {"RedirectToAUrlWithoutHost", Via::kHttp,
     [] { return Reply("HTTP/1.0 301 Moved\r\nLocation: http:///\r\n\r\n"); },
     KHC_ERR_BADURL, -25},
    {"NulBytesInHeadAndBody", Via::kHttp, [] { return Reply(kNulHead + kNulBody); }, KHC_OK,
     0, [] { return kNulBody; }},
    {"BinaryGarbageWithoutStatusLine", Via::kHttp,
     [] { return Reply(Garbage(64 << 10, 7)); }, KHC_OK, 0,
     [] { return Garbage(64 << 10, 7); }},
    {"BinaryGarbageAsStatus", Via::kHttp,
     [] { return Reply(std::string("HTTP/1.0 \xff\xfe\x00\x01\x80\r\n\r\nxx", 20)); },
     KHC_ERR_FAILED, -2},
    {"TlsCloseInTheBodyBeforeContentLength", Via::kHttps,
     [] { return Reply("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"); },
     KHC_ERR_EOF, -1205, nullptr, Tls::kTrusted},
    {"TlsHeadOfSeveralMiBWithoutEmptyLine", Via::kHttps, [] { return Reply(EndlessHead()); },
     KHC_ERR_EOF, -1205, nullptr, Tls::kTrusted},
    // Without a length only the closing alert ends a TLS body: a connection that just stops
    // may have been cut by anyone on the way.  A body whose length was met needs no alert.
    {"TlsCloseWithoutCloseNotifyOrContentLength", Via::kHttps,
     [] { return Reply("HTTP/1.0 200 OK\r\n\r\n0123456789"); }, KHC_ERR_EOF, -1205, nullptr,
     Tls::kTrusted},
    {"TlsCloseWithoutCloseNotifyOrStatusLine", Via::kHttps,
     [] { return Reply("<html>no head</html>"); }, KHC_ERR_EOF, -1205, nullptr, Tls::kTrusted},
    {"TlsCloseNotifyWithoutContentLength", Via::kHttps,
     [] { return ReplyAnnounced("HTTP/1.0 200 OK\r\n\r\n0123456789"); }, KHC_OK, 0,
     [] { return std::string("0123456789"); }, Tls::kTrusted},
    {"TlsCloseWithoutCloseNotifyAfterContentLength", Via::kHttps,
     [] { return Reply("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"); }, KHC_OK,
     0, [] { return std::string("0123456789"); }, Tls::kTrusted},
    // A length of 0 announced is a length met at once, not a length unknown.
    {"TlsCloseWithoutCloseNotifyAfterContentLengthZero", Via::kHttps,
     [] { return Reply("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"); }, KHC_OK, 0,
     [] { return std::string(); }, Tls::kTrusted},
    {"TcpAcceptedButNoTls", Via::kHttps, NeverSpeaksTls, KHC_ERR_TIMEOUT, -1207},
    {"TlsAlertInsteadOfHello", Via::kHttps, AlertToTheHello, KHC_ERR_FAILED, -2},
    {"CloseDuringTheHandshake", Via::kHttps, CloseInTheHandshake, KHC_ERR_EOF, -1205},
    {"TlsServerWithUntrustedCertificate", Via::kHttps, TlsAccept, KHC_ERR_FAILED, -2,
     nullptr, Tls::kUntrustedCertificate},
    {"ProxyNeverAnswersConnect", Via::kHttpsThroughProxy, ConnectNeverAnswered,
     KHC_ERR_SSLCONNECT, -1301, nullptr, Tls::kNone, 1000, 0,
     "CONNECT origin.test:8443 HTTP/1.0\r\n"},
    // An answer that never ends, one byte every 100 ms: without a bound on the whole answer
    // the client would keep reading it until its buffer is full, for minutes.
    {"ProxyDripsItsConnectAnswer", Via::kHttpsThroughProxy,
     [] {
       return Script().Accept().ExpectHead().SendPieces(
           "HTTP/1.0 200 Connection established\r\nX-Slow: " + std::string(8192, 's'), 1,
           100ms);
     },
     KHC_ERR_SSLCONNECT, -1301},
    {"ProxyClosesWithoutAnswer", Via::kHttpsThroughProxy,
     [] { return Script().Accept().ExpectHead().Close(); }, KHC_ERR_SSLCONNECT, -1301},
};

// The message of each driver code that the table can end in, as the host receives it.
std::string DriverMessage(int code) {
  switch (code) {
    case -80: return "An invalid user name or password was specified.";
    case -1205: return "The file could not be completely read (unexpected EOF).";
    case -1207: return "Timed-out while trying to connect to or read from the network host.";
    case -1209: return "Network connection failed while reading/writing.";
    case -25: return "The document name or location is invalid.";
    case -1301: return "SSL connection failed.";
    default: return "An unexpected error occurred (" + std::to_string(code) + ").";
  }
}

int16_t GiveCredentials(void *, const char *, uint16_t, const char *, char *user,
                        uint16_t userSize, char *password, uint16_t passwordSize) {
  snprintf(user, userSize, "%s", "user");
  snprintf(password, passwordSize, "%s", "pw");
  return 0;
}

// --- the two runs -------------------------------------------------------------------------

enum class Mode { kClient, kDriver };

struct Param {
  const Case *c;
  Mode mode;
};

void PrintTo(const Param &p, std::ostream *os) {
  *os << (p.mode == Mode::kClient ? "client, " : "driver, ") << p.c->name;
}

class HostilePeer : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE",
                             "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG", "KSSL_VERIFY"})
      unsetenv(name);
    const Case &c = *GetParam().c;
    // The SSL library trusts only a fresh authority; the untrusted server's certificate
    // comes from another one.
    trusted_ = std::make_unique<TestPki>();
    setenv("KSSL_CA_FILE", trusted_->caFile().c_str(), 1);
    if (c.tls == Tls::kTrusted) options_ = trusted_->ServerOptions();
    if (c.tls == Tls::kUntrustedCertificate) {
      untrusted_ = std::make_unique<TestPki>();
      options_ = untrusted_->ServerOptions();
    }
    char dir[] = "/tmp/kgwrel.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!authFile_.empty()) remove(authFile_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  std::string UrlFor(const Case &c, uint16_t port) const {
    switch (c.via) {
      case Via::kHttp: return "http://127.0.0.1:" + std::to_string(port) + "/a";
      case Via::kHttps: return "https://127.0.0.1:" + std::to_string(port) + "/a";
      case Via::kHttpsThroughProxy: return "https://origin.test:8443/a";
    }
    return "";
  }

  std::unique_ptr<TestPki> trusted_, untrusted_;
  ServerOptions options_;
  std::string dir_, authFile_;
};

struct Ending {
  int code = 1;
  std::string body;
  bool ended = false;
};

// Services one transfer through the exported client, calling KHCService for at most
// `limit` of wall time.
Ending RunClient(KHCClient *client, const std::string &url, int32_t wait,
                 Clock::duration limit) {
  Ending out;
  out.code = KHCGet(client, url.c_str(), kAgent, GiveCredentials, nullptr);
  if (out.code != 0) {
    out.ended = true;
    return out;
  }
  const auto stop = Clock::now() + limit;
  out.code = KHC_SEND_REQUEST;
  while (out.code > 0 && out.code != KHC_STOPPED && Clock::now() < stop) {
    KHCChunk chunk;
    out.code = KHCService(client, &chunk, wait);
    if (chunk.data == nullptr) {
      EXPECT_EQ(chunk.length, 0u);
      continue;
    }
    // However long the head, no piece is larger than the read size set for the run: the
    // client's buffer never grows with what the peer sends.
    EXPECT_LE(chunk.length, kReadSize);
    out.body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
  }
  out.ended = out.code <= 0;
  return out;
}

TEST_P(HostilePeer, EndsWithTheDocumentedCode) {
  const Case &c = *GetParam().c;
  const Mode mode = GetParam().mode;
  const auto bound = 30s;

  std::unique_ptr<Host> host;
  std::unique_ptr<Collection> session;
  if (mode == Mode::kDriver) {
    std::string error;
    host = Host::Load(std::string(KGW_LIB_DIR) + "/kgw_url.so", HostOptions(), &error);
    ASSERT_TRUE(host) << error;
  } else {
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetOptions(1, 1, 0);
    KHCSetProxy(nullptr, nullptr);
  }
  const size_t descriptorsBefore = OpenDescriptors();

  auto server = std::make_unique<ScriptedServer>(c.script(), options_);
  const std::string url = UrlFor(c, server->port());
  const std::string proxy = "127.0.0.1:" + std::to_string(server->port());

  // A run that overstays the bound is reported, and stopping the server then ends the
  // read that holds it, so that a hang fails the case instead of blocking it.
  const auto start = Clock::now();
  auto guard = [&](std::future<void> &run) {
    if (run.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "still running after the bound";
      server->Stop();
    }
    run.get();
  };
  Ending end;
  if (mode == Mode::kClient) {
    if (c.via == Via::kHttpsThroughProxy) KHCSetProxy(proxy.c_str(), nullptr);
    KHCClient *client = nullptr;
    ASSERT_EQ(KHCNew(&client), 0);
    std::future<void> run = std::async(std::launch::async, [&] {
      end = RunClient(client, url, c.clientWait, bound);
    });
    guard(run);
    // The step that completes or fails the transfer closes its connection.
    EXPECT_EQ(KSGetFD(client->socket), -1);
    KHCFree(client);
  } else {
    std::string appData = "HTTP_TIMEOUT=1";
    if (c.via == Via::kHttpsThroughProxy) appData += "&HTTP_PROXY=" + proxy;
    authFile_ = dir_ + "/auth";
    {
      std::ofstream auth(authFile_);
      auth << "127.0.0.1:" << server->port() << " vault user pw\n";
    }
    appData += "&AUTHFILE=" + authFile_;
    session = std::make_unique<Collection>(appData, "");
    ASSERT_EQ(host->SessionNew(session.get()), 0);
    host->ClearMessages();

    Document doc;
    DocumentResult r;
    std::future<void> run = std::async(std::launch::async,
                                       [&] { r = host->Fetch(url, nullptr, &doc); });
    guard(run);
    end.ended = true;
    end.code = r.rc;
    end.body = r.content;
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_EQ(r.opened, r.rc == 0);
    std::vector<std::string> errors;
    for (const Message &m : r.messages)
      if (m.level == 2) errors.push_back(m.text);
    if (c.driverCode == 0) {
      EXPECT_TRUE(errors.empty()) << errors.front();
      EXPECT_EQ(r.size, static_cast<int32_t>(r.content.size()));
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{
                            DriverMessage(r.rc == c.orDriverCode ? c.orDriverCode : c.driverCode)});
    }
    EXPECT_EQ(host->SessionFree(), 0);
  }
  const auto elapsed = Clock::now() - start;

  ASSERT_TRUE(end.ended) << "still running after the bound, last state " << end.code;
  const int expectedCode = mode == Mode::kClient ? c.clientCode : c.driverCode;
  const int alternative = mode == Mode::kClient ? c.orClientCode : c.orDriverCode;
  EXPECT_TRUE(end.code == expectedCode || end.code == alternative)
      << "ended with " << end.code << ", expected " << expectedCode
      << (alternative != 1 ? " or " + std::to_string(alternative) : std::string());
  EXPECT_LT(elapsed, bound);
  if (c.clientCode == KHC_OK) {
    const std::string expected = c.body();
    EXPECT_EQ(end.body.size(), expected.size());
    EXPECT_TRUE(end.body == expected) << "the body differs from what the peer sent";
  }
  if (c.requestHas != nullptr) {
    EXPECT_NE(server->Received(c.requestIndex).find(c.requestHas), std::string::npos)
        << "request " << c.requestIndex << ": " << server->Received(c.requestIndex);
  }
  server.reset();
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "a descriptor was left open";
}

std::vector<Param> AllRuns() {
  std::vector<Param> out;
  for (Mode mode : {Mode::kClient, Mode::kDriver})
    for (const Case &c : kCases) out.push_back({&c, mode});
  return out;
}

std::string RunName(const ::testing::TestParamInfo<Param> &run) {
  return std::string(run.param.mode == Mode::kClient ? "Client_" : "Driver_") + run.param.c->name;
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeer, ::testing::ValuesIn(AllRuns()), RunName);

}  // namespace
