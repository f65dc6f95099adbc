// fuzz_reply_parse: the reply head parser (ParseReply) and the end-of-head test
// (ContainsSkip) on arbitrary bytes in a block of exactly their size.  The input is split
// in two heads parsed one after the other on the same client, so that every stored header
// replaces the one before it (the leak check sees a field that is not released).  Checks:
// the result is one of the documented codes, the head length stays inside the buffer and
// ends at a line end, the stored texts hold no line end, and ContainsSkip agrees with a
// plain model (a line feed, any carriage returns, a line feed).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "httpclient/khttpc_internal.h"
#include "kgw/khttpc.h"

namespace {

bool ModelSkip(const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != '\n') continue;
    size_t j = i + 1;
    while (j < n && b[j] == '\r') ++j;
    if (j < n && b[j] == '\n') return true;
  }
  return false;
}

void CheckText(const char *text) {
  if (text == nullptr) return;
  FUZZ_CHECK(std::strchr(text, '\r') == nullptr && std::strchr(text, '\n') == nullptr);
}

bool LooksHttp(const uint8_t *b, size_t n) {
  size_t i = 0;
  while (i < n && (b[i] == ' ' || b[i] == '\t')) ++i;
  if (n - i < 6) return false;
  const char *s = "http/";
  for (size_t k = 0; k < 5; ++k) {
    uint8_t c = b[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    if (c != static_cast<uint8_t>(s[k])) return false;
  }
  return true;
}

void ParseOne(KHCClient *client, const std::vector<uint8_t> &head) {
  fuzz::Block buf(fuzz::ExactCopy(head.data(), head.size()));
  const uint8_t *b = reinterpret_cast<const uint8_t *>(buf.p);
  uint32_t n = static_cast<uint32_t>(head.size());

  int skip = kgw::http::ContainsSkip(b, n);
  FUZZ_CHECK(skip == (ModelSkip(b, n) ? 1 : 0));

  uint32_t headerLength = 12345;
  int rc = kgw::http::ParseReply(client, b, n, &headerLength);
  FUZZ_CHECK(rc == 0 || rc == KHC_ERR_FAILED || rc == KHC_ERR_NOMEM);
  FUZZ_CHECK(headerLength <= n);
  if (!LooksHttp(b, n)) {
    // Not a reply head: the whole buffer is the body of an HTML document.
    FUZZ_CHECK(rc == 0 && headerLength == 0);
    FUZZ_CHECK(client->contentType != nullptr && std::strcmp(client->contentType, "text/html") == 0);
    return;
  }
  if (headerLength < n) {
    FUZZ_CHECK(headerLength > 0);
    FUZZ_CHECK(b[headerLength - 1] == '\r' || b[headerLength - 1] == '\n');
  }
  if (rc == 0) FUZZ_CHECK(client->status >= 200 && client->status <= 299);
  FUZZ_CHECK(client->reason != nullptr);
  CheckText(client->reason);
  CheckText(client->contentType);
  CheckText(client->contentEncoding);
  CheckText(client->contentLanguage);
  CheckText(client->expires);
  CheckText(client->lastModified);
  CheckText(client->location);
  CheckText(client->wwwAuthenticate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  FuzzedDataProvider in(data, size);
  size_t split = in.ConsumeIntegralInRange<size_t>(0, in.remaining_bytes());
  std::vector<uint8_t> first = in.ConsumeBytes<uint8_t>(split);
  std::vector<uint8_t> second = in.ConsumeRemainingBytes<uint8_t>();

  KHCClient *client = nullptr;
  FUZZ_CHECK(KHCNew(&client) == 0);
  ParseOne(client, first);
  ParseOne(client, second);
  KHCFree(client);
  return 0;
}
