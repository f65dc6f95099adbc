// khttpc_text.cpp: the string and code helpers that every file of the client uses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kgw/ksocket.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"

namespace kgw::http {
namespace {

// Supplies the client's zero-filled string blocks, the Base64 text of credentials, and the
// translation of transport codes into client codes. StrAlloc and Base64Encode hand their block to
// the caller, who releases it with StrFree. The functions share only constant tables, so they need
// no order of calls.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The socket layer's codes as MapKSError knows them.  KS_ERR_NOSTACK is part of the
// translation although the transport never reports it.
struct KsMapping {
  int from;
  int to;
};
constexpr KsMapping kKsErrorMap[] = {
    {KS_ERR_FAILED, KHC_ERR_FAILED},   {KS_ERR_INVALID, KHC_ERR_BADARG},
    {KS_ERR_NOMEM, KHC_ERR_NOMEM},     {KS_ERR_CLOSED, KHC_ERR_EOF},
    {KS_ERR_NOSTACK, KHC_ERR_NOSTACK}, {KS_ERR_TIMEOUT, KHC_ERR_TIMEOUT},
    {KS_ERR_NOHOST, KHC_ERR_HOSTNAME}, {KS_ERR_IO, KHC_ERR_NETIO},
};

}  // namespace

const char *HostPort(char *buffer, size_t size, const char *host, unsigned port) noexcept {
  // Only an IPv6 address holds a ':' (the host of a URL is kept without its brackets).
  snprintf(buffer, size, strchr(host, ':') != nullptr ? "[%s]:%u" : "%s:%u", host, port);
  return buffer;
}

// The size includes the terminator. Join and ResolveLocation copy their pieces without writing a
// final zero and rely on the zero fill for it.
char *StrAlloc(int32_t size) noexcept {
  if (size < 1) return nullptr;
  return static_cast<char *>(kgw::mem::Calloc(1, static_cast<size_t>(size)));
}


char *Base64Encode(const char *text) noexcept {
  size_t n = strlen(text);
  // Four characters per started group of three bytes, plus the terminator: 4 bytes need 2 * 4 + 1
  // = 9.
  char *out = static_cast<char *>(kgw::mem::Malloc((n + 2) / 3 * 4 + 1));
  if (out == nullptr) return nullptr;
  const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  // One byte left over fills two characters, padded with two '=': "A" becomes "QQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return out;
}

int MapKSError(int code) noexcept {
  for (const KsMapping &m : kKsErrorMap) {
    if (m.from == code) return m.to;
  }
  // A code without an entry passes unchanged; SSLConnect relies on this to return 0 after a
  // successful handshake.
  return code;
}

}  // namespace kgw::http
