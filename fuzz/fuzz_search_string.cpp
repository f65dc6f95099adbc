// fuzz_search_string: GetValueFromSearchString, the name=value&... lookup of the session
// configuration, on arbitrary texts and names, against a plain model of its rules: pairs
// are split at '=' and '&'; a name (at most 31 characters before trimming) and a value (at
// most 255) are trimmed of blanks, tabs and carriage returns, and longer ones are taken as
// empty; names compare without regard to case; the first match wins.  The value buffer is
// a heap block of exactly KGW_VALUE_BUFFER bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "fuzz_util.h"
#include "kgw/kgw_driver.h"

namespace {

bool Trimmable(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trimmed(const std::string &s, size_t cap) {
  if (s.size() >= cap) return std::string();
  size_t b = 0, e = s.size();
  while (b < e && Trimmable(s[b])) ++b;
  while (e > b && Trimmable(s[e - 1])) --e;
  return s.substr(b, e - b);
}

int Model(const std::string &search, const std::string &name, std::string *value) {
  value->clear();
  size_t p = 0;
  while (p < search.size()) {
    size_t eq = search.find('=', p);
    if (eq == std::string::npos) return 0;
    std::string pairName = Trimmed(search.substr(p, eq - p), 32);
    size_t start = eq + 1;
    size_t amp = search.find('&', start);
    size_t end = amp == std::string::npos ? search.size() : amp;
    p = amp == std::string::npos ? end : amp + 1;
    if (strcasecmp(pairName.c_str(), name.c_str()) == 0) {
      *value = Trimmed(search.substr(start, end - start), KGW_VALUE_BUFFER);
      return 1;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string name = in.ConsumeRandomLengthString(40);
  std::string search = in.ConsumeRemainingBytesAsString();
  name.resize(std::strlen(name.c_str()));
  search.resize(std::strlen(search.c_str()));
  fuzz::Block s(fuzz::ExactString(search));
  fuzz::Block n(fuzz::ExactString(name));
  fuzz::Block value(static_cast<char *>(std::malloc(KGW_VALUE_BUFFER)));
  std::memset(value.p, 'x', KGW_VALUE_BUFFER);

  int found = GetValueFromSearchString(s.p, n.p, value.p);
  FUZZ_CHECK(found == 0 || found == 1);
  FUZZ_CHECK(fuzz::Terminated(value.p, KGW_VALUE_BUFFER));
  std::string expected;
  FUZZ_CHECK(found == Model(search, name, &expected));
  FUZZ_CHECK(expected == value.p);
  return 0;
}
