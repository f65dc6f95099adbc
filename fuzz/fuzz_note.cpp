// fuzz_note: the Notes helpers that take text, GetDominoUrl and GetBaseURL.  GetDominoUrl
// writes into a heap block of exactly the size passed and must leave it untouched when it
// answers false; GetBaseURL's result must fit its 512-byte buffer, keep the wrapper whole
// and hold a prefix of the URL.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "kgw/kpf_note.h"

namespace {

constexpr char kOpen[] = "<BASE HREF=\"";
constexpr char kClose[] = "\">\n";

void CheckDomino(const char *identifier, const char *serverDb, int32_t size) {
  size_t bytes = size < 1 ? 1 : static_cast<size_t>(size);
  fuzz::Block url(static_cast<char *>(std::malloc(bytes)));
  std::memset(url.p, 'x', bytes);
  uint8_t ok = GetDominoUrl(nullptr, identifier, serverDb, url.p, size);
  FUZZ_CHECK(ok == 0 || ok == 1);
  if (ok == 0) {
    for (size_t i = 0; i < bytes; ++i) FUZZ_CHECK(url.p[i] == 'x');
    return;
  }
  FUZZ_CHECK(size >= 1 && fuzz::Terminated(url.p, bytes));
  size_t len = std::strlen(url.p);
  // The fit rule asks for 27 bytes besides the three texts, so the address (22 characters
  // of its own) always ends four or more bytes before the end of the buffer.
  FUZZ_CHECK(len + 5 <= bytes);
  FUZZ_CHECK(std::strncmp(url.p, "http://", 7) == 0);
  // The address ends with the view and the document (the server text may hold anything,
  // so the view is looked for from the end).
  size_t idLen = std::strlen(identifier);
  size_t docLen = idLen <= 8 ? idLen : 32;
  FUZZ_CHECK(len >= 7 + 1 + 14 + docLen);
  const char *view = url.p + len - docLen - 14;
  FUZZ_CHECK(std::memcmp(view, "/$defaultView/", 14) == 0);
  if (idLen <= 8) {
    // A short identifier is the document as it stands.
    FUZZ_CHECK(std::strcmp(view + 14, identifier) == 0);
  } else {
    // The three-part form: each 8-character half pair exchanged, the database from part 1.
    FUZZ_CHECK(idLen == 50);
    FUZZ_CHECK(std::memcmp(view + 14, identifier + 25, 8) == 0);
    FUZZ_CHECK(std::memcmp(view + 22, identifier + 17, 8) == 0);
    FUZZ_CHECK(std::memcmp(view + 30, identifier + 42, 8) == 0);
    FUZZ_CHECK(std::memcmp(view + 38, identifier + 34, 8) == 0);
    FUZZ_CHECK(std::memcmp(view - 16, identifier + 8, 8) == 0);
    FUZZ_CHECK(std::memcmp(view - 8, identifier, 8) == 0);
  }
}

void CheckBase(uint8_t flag, const char *url) {
  const char *r = GetBaseURL(flag, url);
  FUZZ_CHECK(r != nullptr);
  FUZZ_CHECK(fuzz::Terminated(r, KPF_BASE_URL_SIZE));
  size_t len = std::strlen(r);
  FUZZ_CHECK(len <= KPF_BASE_URL_SIZE - 1);
  const char *base = r;
  size_t baseLen = len;
  if (flag != 0) {
    FUZZ_CHECK(len >= sizeof kOpen - 1 + sizeof kClose - 1);
    FUZZ_CHECK(std::memcmp(r, kOpen, sizeof kOpen - 1) == 0);
    FUZZ_CHECK(std::memcmp(r + len - (sizeof kClose - 1), kClose, sizeof kClose - 1) == 0);
    base = r + sizeof kOpen - 1;
    baseLen = len - (sizeof kOpen - 1) - (sizeof kClose - 1);
  }
  // The base is the start of the URL (shortened only when the whole would not fit).
  FUZZ_CHECK(std::strncmp(base, url, baseLen) == 0);
  FUZZ_CHECK(baseLen <= std::strlen(url));
  if (baseLen < std::strlen(url) && baseLen < KPF_BASE_URL_SIZE - 1 - 15) {
    FUZZ_CHECK(url[baseLen] == '/');
  }
  // The same call again gives the same text: nothing else changes the buffer.
  std::string first(r);
  FUZZ_CHECK(first == GetBaseURL(flag, url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  int32_t urlSize = in.ConsumeIntegralInRange<int32_t>(-1, 200);
  uint8_t flag = in.ConsumeIntegral<uint8_t>();
  bool withServer = in.ConsumeBool();
  std::string identifier = in.ConsumeRandomLengthString(80);
  std::string server = in.ConsumeRandomLengthString(80);
  std::string url = in.ConsumeRemainingBytesAsString();
  fuzz::Block id(fuzz::ExactString(identifier));
  fuzz::Block srv(fuzz::ExactString(server));
  fuzz::Block u(fuzz::ExactString(url));

  CheckDomino(id.p, withServer ? srv.p : nullptr, urlSize);
  CheckBase(flag, u.p);
  CheckBase(flag, id.p);
  return 0;
}
