// fuzz_reply_pump: whole transfers through KHCGet and KHCService with a scripted transport
// in place of the socket layer.  The target is linked with --wrap for KSOpen, KSClose,
// KSWrite and KSRead (and KSSLNew, so that an https: follow-up ends without the SSL
// library), so the client's own code runs unchanged and no socket is opened.  The input
// scripts every read: a piece of reply bytes of a chosen size, a time-out, a read error
// or the peer's close; and every connect: success or refusal.  Heads, redirects, 401s
// answered by a credentials callback, the proxy's CONNECT answer and bodies all come from
// the input.
//
// Checks: KHCService returns a documented state or code; the transfer ends within a bound
// of steps; every request on the wire is one head that ends with its first empty line;
// body pieces are contiguous and described consistently; a completed GET's body is exactly
// the last bytes the final connection delivered (a chunked body: those bytes, in order,
// less the framing), and its length is the reported one.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "kgw/khttpc.h"
#include "kgw/ksocket.h"
#include "kgw/kssl.h"

namespace {

struct Script {
  FuzzedDataProvider *in = nullptr;
  bool connected = false;
  bool peerClosed = false;
  bool requestChecked = false;
  int opens = 0;
  std::string request;   // bytes written on the current connection
  std::string received;  // bytes delivered on the current connection
};
Script gScript;

void CheckRequest(const std::string &r) {
  FUZZ_CHECK(r.size() >= 4);
  FUZZ_CHECK(r.compare(0, 4, "GET ") == 0 || r.compare(0, 5, "HEAD ") == 0 ||
             r.compare(0, 8, "CONNECT ") == 0);
  // One head, ended by its first empty line: nothing from a URL, a Location or a
  // credential can start a header of its own or a second request.
  size_t end = r.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos && end + 4 == r.size());
  FUZZ_CHECK(r.find('\0') == std::string::npos);
}

int16_t AuthAnswer(void *arg, const char *host, uint16_t, const char *realm, char *user,
                   uint16_t userSize, char *password, uint16_t passwordSize) {
  FUZZ_CHECK(host != nullptr && realm != nullptr && user != nullptr && password != nullptr);
  FUZZ_CHECK(userSize >= 1 && passwordSize >= 1);
  auto *in = static_cast<FuzzedDataProvider *>(arg);
  uint8_t how = in->ConsumeIntegral<uint8_t>();
  if (how % 3 == 0) return -2;
  if (how % 3 == 1) {
    // A callback that fills both buffers to the last byte without a terminator.
    std::memset(user, 'u', userSize);
    std::memset(password, 'p', passwordSize);
    return 0;
  }
  std::string u = in->ConsumeRandomLengthString(userSize - 1);
  std::string p = in->ConsumeRandomLengthString(passwordSize - 1);
  std::memcpy(user, u.c_str(), u.size() + 1);
  std::memcpy(password, p.c_str(), p.size() + 1);
  return 0;
}

bool ValidState(int s) {
  if (s >= KHC_DONE && s <= KHC_STOPPED) return true;
  switch (s) {
    case KHC_ERR_FAILED: case KHC_ERR_BADARG: case KHC_ERR_NOMEM: case KHC_ERR_BADURL:
    case KHC_ERR_EOF: case KHC_ERR_NOSTACK: case KHC_ERR_TIMEOUT: case KHC_ERR_HOSTNAME:
    case KHC_ERR_NETIO: case KHC_ERR_UNAUTHORIZED: case KHC_ERR_FORBIDDEN:
    case KHC_ERR_NOTFOUND: case KHC_ERR_NOSSL: case KHC_ERR_SSLCONNECT:
      return true;
    default:
      return false;
  }
}

const char *const kUrls[] = {
    "http://origin.invalid/doc.html",
    "http://origin.invalid:8080/dir/page?x=1#frag",
    "https://secure.invalid/a",
    "http://localhost/local",
};

}  // namespace

extern "C" {

int __wrap_KSOpen(KSSocket *sock, const char *host, uint16_t, int32_t) {
  // The host may be empty: a URL such as "http://:81/" splits into an empty host, which
  // the real transport fails to resolve.
  FUZZ_CHECK(sock != nullptr && host != nullptr && std::strlen(host) < KHC_HOST_SIZE);
  gScript.connected = false;
  gScript.peerClosed = false;
  gScript.requestChecked = false;
  gScript.request.clear();
  gScript.received.clear();
  ++gScript.opens;
  if (gScript.in->ConsumeIntegral<uint8_t>() % 8 == 7) return KS_ERR_FAILED;
  gScript.connected = true;
  return KS_OK;
}

void __wrap_KSClose(KSSocket *) { gScript.connected = false; }

int __wrap_KSWrite(KSSocket *sock, const void *buf, uint16_t length, int32_t) {
  if (sock == nullptr || buf == nullptr || length == 0 || !gScript.connected) return KS_ERR_INVALID;
  FUZZ_CHECK(!gScript.requestChecked);  // nothing is written once the reply is read
  gScript.request.append(static_cast<const char *>(buf), length);
  return KS_OK;
}

int __wrap_KSRead(KSSocket *sock, void *buf, uint16_t capacity, uint16_t *outLength, int32_t) {
  if (outLength != nullptr) *outLength = 0;
  if (sock == nullptr || buf == nullptr || outLength == nullptr || !gScript.connected)
    return KS_ERR_INVALID;
  FUZZ_CHECK(capacity >= 1);
  if (!gScript.requestChecked) {
    CheckRequest(gScript.request);
    gScript.requestChecked = true;
  }
  FuzzedDataProvider *in = gScript.in;
  if (gScript.peerClosed || in->remaining_bytes() == 0) return KS_ERR_CLOSED;
  uint8_t op = in->ConsumeIntegral<uint8_t>();
  if (op == 0) {
    gScript.peerClosed = true;
    return KS_ERR_CLOSED;
  }
  if (op == 1) return KS_ERR_TIMEOUT;
  if (op == 2) return KS_ERR_IO;
  size_t want = in->ConsumeIntegralInRange<size_t>(1, capacity);
  std::string bytes = in->ConsumeBytesAsString(want);
  if (bytes.empty()) return KS_ERR_CLOSED;
  std::memcpy(buf, bytes.data(), bytes.size());
  *outLength = static_cast<uint16_t>(bytes.size());
  gScript.received += bytes;
  return KS_OK;
}

int __wrap_KSSLNew(KSSLSession **out) {
  if (out != nullptr) *out = nullptr;
  return KSSL_ERR_NOLIB;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  FuzzedDataProvider in(data, size);
  gScript = Script();
  gScript.in = &in;

  uint8_t setup = in.ConsumeIntegral<uint8_t>();
  const char *url = kUrls[setup % 4];
  const bool isHead = (setup & 4) != 0;
  const bool withAuth = (setup & 8) != 0;
  const bool viaProxy = (setup & 16) != 0;
  const uint16_t readSize = (setup & 32) != 0 ? 2048 : 0;
  KHCSetProxy(viaProxy ? "proxy.invalid:3128:puser:ppass" : nullptr, nullptr);
  KHCSetOptions(30, 30, readSize);

  KHCClient *client = nullptr;
  FUZZ_CHECK(KHCNew(&client) == 0);
  int rc = isHead ? KHCHead(client, url, "fuzz/1.0", withAuth ? AuthAnswer : nullptr, &in)
                  : KHCGet(client, url, "fuzz/1.0", withAuth ? AuthAnswer : nullptr, &in);
  FUZZ_CHECK(ValidState(rc) && rc <= 0);

  std::string body;
  int state = rc == 0 ? KHC_SEND_REQUEST : rc;
  // Every step consumes input, ends the transfer or moves it on; a follow-up needs a new
  // connection, and there are at most KHC_MAX_FOLLOWUPS of them.
  const size_t maxSteps = 4 * size + 64;
  size_t steps = 0;
  while (state > 0) {
    FUZZ_CHECK(++steps <= maxSteps);
    KHCChunk chunk;
    state = KHCService(client, &chunk, 0);
    FUZZ_CHECK(ValidState(state));
    if (chunk.data == nullptr) {
      FUZZ_CHECK(chunk.length == 0);
      continue;
    }
    FUZZ_CHECK(chunk.length > 0);
    FUZZ_CHECK(chunk.offset == body.size());
    FUZZ_CHECK(chunk.total == chunk.offset + chunk.length);
    body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
  }
  FUZZ_CHECK(gScript.opens <= 2 * (KHC_MAX_FOLLOWUPS + 1));

  KHCInfo info;
  std::memset(&info, 0, sizeof info);
  KHCGetInfo(client, &info);
  // KGW_FUZZ_TRACE=1 shows how each input ended, for checking what a seed reaches.
  if (std::getenv("KGW_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "state %d status %d connections %d body %zu\n", state, info.status,
                 gScript.opens, body.size());
  }
  if (state == KHC_DONE && rc == 0) {
    // A reply without a status line is taken whole as an HTML document (status 0).
    FUZZ_CHECK((info.status >= 200 && info.status <= 299) ||
               (info.status == 0 && info.contentType != nullptr &&
                std::strcmp(info.contentType, "text/html") == 0));
    if (!isHead) {
      FUZZ_CHECK(info.contentLength == body.size());
      const std::string &got = gScript.received;
      FUZZ_CHECK(got.size() >= body.size());
      if (client->chunked) {
        // Decoded from its framing: the data bytes are bytes that arrived, in the order
        // they arrived, with the framing between them left out.
        size_t at = 0;
        for (char c : body) {
          at = got.find(c, at);
          FUZZ_CHECK(at != std::string::npos);
          ++at;
        }
      } else {
        FUZZ_CHECK(got.compare(got.size() - body.size(), body.size(), body) == 0);
      }
    }
  }
  KHCFree(client);
  return 0;
}

}  // extern "C"
