// The "no memory" paths of the client: with KGW_FAULT_INJECTION the Nth allocation of the
// library (the client's own, and those of the sockets and look-ups it uses) fails, for every N that a whole transfer reaches (a redirect, a 401 answered with
// credentials, a body; plainly and through a proxy with credentials).  Each run must end in
// success or in -1203, never in another code, and leak nothing (AddressSanitizer).
#include <gtest/gtest.h>

#include <string>

#include "kgw/internal/kgw_alloc.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"

namespace {

using kgw::test::Script;
using kgw::test::ScriptedServer;

#if defined(KGW_FAULT_INJECTION)

int16_t Creds(void *, const char *, uint16_t, const char *, char *user, uint16_t userSize,
              char *password, uint16_t passwordSize) {
  snprintf(user, userSize, "alice");
  snprintf(password, passwordSize, "pw");
  return 0;
}

// The 401 offers two challenges on two lines (joined, then searched for the Basic realm);
// the 200 has a head longer than the read buffer and a chunked body.
Script FullTransfer() {
  return Script()
      .Accept().ExpectHead().Send("HTTP/1.0 302 Found\r\nLocation: next\r\n\r\n").Close()
      .Accept().ExpectHead()
      .Send("HTTP/1.0 401 No\r\nWWW-Authenticate: Digest realm=\"D\"\r\n"
            "WWW-Authenticate: Basic realm=\"R\", charset=\"UTF-8\"\r\n\r\n")
      .Close()
      .Accept().ExpectHead()
      .Send("HTTP/1.0 200 OK\r\nX-Pad: " + std::string(9000, 'p') +
            "\r\nContent-Type: text/plain\r\nContent-Language: en\r\n"
            "Expires: never\r\nLast-Modified: then\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\npay\r\n4;x=y\r\nload\r\n0\r\n\r\n")
      .Close();
}

// Runs one transfer with the allocation after `n` successful ones failing; returns whether
// the failure was reached.  *unauthorized counts the runs that ended in -1210: the
// credentials callback always answers, so only a 401 head that could not be stored could
// end that way, and that must be reported as -1203 instead.
bool RunWithFailureAt(int n, bool viaProxy, int *unauthorized) {
  ScriptedServer server(FullTransfer());
  const std::string port = std::to_string(server.port());
  std::string url = "http://127.0.0.1:" + port + "/dir/start";
  if (viaProxy) {
    KHCSetProxy(("127.0.0.1:" + port + ":puser:ppass").c_str(), nullptr);
    url = "http://origin.test/dir/start";
  } else {
    KHCSetProxy(nullptr, nullptr);
  }
  kgw::mem::FailAfter(n);
  KHCClient *client = nullptr;
  int rc = KHCNew(&client);
  std::string body;
  if (rc == 0) {
    rc = KHCGet(client, url.c_str(), "agent", Creds, nullptr);
    while (rc == 0) {
      KHCChunk chunk;
      int state = KHCService(client, &chunk, 3000);
      if (chunk.data) body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (state <= 0) {
        rc = state;
        break;
      }
    }
  }
  const bool reached = !kgw::mem::FailPending();
  kgw::mem::FailAfter(-1);
  if (reached && rc == KHC_ERR_UNAUTHORIZED) {
    ++*unauthorized;
  } else if (reached) {
    EXPECT_TRUE(rc == KHC_ERR_NOMEM || (rc == 0 && body == "payload"))
        << "failure at allocation " << n << " gave " << rc;
  } else {
    EXPECT_EQ(rc, 0) << n;
    EXPECT_EQ(body, "payload");
  }
  KHCFree(client);
  return reached;
}

TEST(KhcNoMemory, EveryAllocationOfATransfer) {
  for (bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "through a proxy" : "direct");
    int n = 0;
    int unauthorized = 0;
    while (RunWithFailureAt(n, viaProxy, &unauthorized) && n < 500) ++n;
    EXPECT_GT(n, 10);  // the transfer allocates; every one of those was failed once
    EXPECT_LT(n, 500);
    EXPECT_EQ(unauthorized, 0);
  }
}

#else

TEST(KhcNoMemory, EveryAllocationOfATransfer) {
  GTEST_SKIP() << "configure with -DKGW_FAULT_INJECTION=ON to run the no-memory paths";
}

#endif

}  // namespace
