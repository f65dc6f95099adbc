// fuzz_challenges: ReadChallenges, the reader of a WWW-Authenticate value, and the Digest
// answer made from whatever it read.  Contracts: every span of every challenge, and of
// Basic's realm, lies inside the value; the challenges are the same whether Basic's realm
// is asked for or not; a parameter's value either fits its buffer terminated or is
// refused; and a Digest answer made from the server's nonce, realm and opaque is one header
// line, its only CR LF at its end, so that nothing a server writes can add a line to the
// next request.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "httpclient/khttpc_auth.h"

namespace {

using namespace kgw::http;

bool Inside(const char *p, size_t n, const char *from, size_t size) {
  return p >= from && p + n <= from + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The value as the reply parser keeps it: one text without its line ends.
  std::string text(reinterpret_cast<const char *>(data), size);
  for (char &c : text)
    if (c == '\0' || c == '\r' || c == '\n') c = ' ';
  char *value = fuzz::ExactString(text);
  Challenge challenges[kMaxChallenges];
  ChallengeParam realm;
  const size_t count = ReadChallenges(value, challenges, kMaxChallenges, &realm);
  FUZZ_CHECK(count <= kMaxChallenges);
  FUZZ_CHECK(realm.name == nullptr ||
             (Inside(realm.name, realm.nameLength, value, text.size()) &&
              Inside(realm.value, realm.valueLength, value, text.size())));
  // Looking for Basic's realm changes nothing of what the challenges are read as.
  Challenge alone[kMaxChallenges];
  FUZZ_CHECK(ReadChallenges(value, alone, kMaxChallenges) == count);
  for (size_t i = 0; i < count; ++i) {
    const Challenge &a = alone[i], &c = challenges[i];
    FUZZ_CHECK(a.scheme == c.scheme && a.schemeLength == c.schemeLength &&
               a.token68 == c.token68 && a.token68Length == c.token68Length &&
               a.paramCount == c.paramCount);
    for (size_t j = 0; j < a.paramCount; ++j)
      FUZZ_CHECK(a.params[j].name == c.params[j].name && a.params[j].value == c.params[j].value &&
                 a.params[j].valueLength == c.params[j].valueLength &&
                 a.params[j].quoted == c.params[j].quoted);
  }
  for (size_t i = 0; i < count; ++i) {
    const Challenge &c = challenges[i];
    FUZZ_CHECK(c.schemeLength > 0 && Inside(c.scheme, c.schemeLength, value, text.size()));
    FUZZ_CHECK(c.token68 == nullptr || Inside(c.token68, c.token68Length, value, text.size()));
    FUZZ_CHECK(c.paramCount <= kMaxParams);
    for (size_t j = 0; j < c.paramCount; ++j) {
      const ChallengeParam &p = c.params[j];
      FUZZ_CHECK(Inside(p.name, p.nameLength, value, text.size()));
      FUZZ_CHECK(Inside(p.value, p.valueLength, value, text.size()));
      char *out = static_cast<char *>(std::malloc(17));
      if (ParamValue(p, out, 17)) FUZZ_CHECK(std::memchr(out, '\0', 17) != nullptr);
      std::free(out);
    }
    bool authIntOnly = false;
    if (!DigestUsable(c, &authIntOnly)) continue;
    DigestAnswer answer{};
    if (!DigestRead(c, &answer)) continue;
    DigestTakeCredentials(&answer, "user\"\\", "password");
    const char target[] = "/a \"b\"";
    char *line = DigestLine(answer, "GET", target, sizeof target - 1, 1);
    FUZZ_CHECK(line != nullptr);
    const size_t n = std::strlen(line);
    FUZZ_CHECK(n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n');
    FUZZ_CHECK(std::strpbrk(line, "\r\n") == line + n - 2);
    std::free(line);
  }
  std::free(value);
  return 0;
}
