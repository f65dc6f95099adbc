// fuzz_url: the URL helpers (UrlGetProtocol, UrlGetFilePath, UrlGetFileName,
// UrlGetNameAndExt) on arbitrary locations and output sizes.  Every output is a heap block
// of exactly the size passed, so a write or read past it is a finding; the results are
// checked against what each helper promises about its output.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "fuzz_util.h"
#include "kgw/kpf_util_url.h"

namespace {

bool StartsNoCase(const std::string &s, const char *prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

void CheckProtocol(const std::string &location, const char *loc) {
  fuzz::Block out(static_cast<char *>(std::malloc(URL_PROTOCOL_SIZE)));
  char *r = UrlGetProtocol(loc, out.p);
  FUZZ_CHECK(fuzz::Terminated(out.p, URL_PROTOCOL_SIZE));
  if (StartsNoCase(location, "http:")) {
    FUZZ_CHECK(r == out.p && std::strcmp(out.p, "http") == 0);
  } else if (StartsNoCase(location, "file:")) {
    FUZZ_CHECK(r == out.p && std::strcmp(out.p, "file") == 0);
  } else {
    FUZZ_CHECK(r == nullptr && out.p[0] == '\0');
  }
}

// The path that UrlGetFilePath promises for location, before the cut to size - 1.
std::string ExpectedPath(const std::string &location) {
  if (!StartsNoCase(location, "file:")) return location;
  std::string rest = location.substr(5);
  if (rest.compare(0, 3, "///") == 0) return rest.substr(2);
  if (rest.compare(0, 2, "//") == 0) return rest.substr(1);
  return rest;
}

void CheckFilePath(const std::string &location, const char *loc, int32_t size, bool inPlace) {
  std::string expected = ExpectedPath(location);
  if (size >= 1 && expected.size() > static_cast<size_t>(size) - 1) expected.resize(size - 1);
  if (inPlace) {
    // The output is the location's own buffer, which holds the location and at least
    // size bytes.
    size_t room = location.size() + 1 > static_cast<size_t>(size) ? location.size() + 1
                                                                   : static_cast<size_t>(size);
    fuzz::Block buf(static_cast<char *>(std::malloc(room)));
    std::memcpy(buf.p, loc, location.size() + 1);
    char *r = UrlGetFilePath(buf.p, buf.p, size);
    FUZZ_CHECK(r == buf.p);
    FUZZ_CHECK(expected == buf.p);
    return;
  }
  size_t bytes = size < 1 ? 1 : static_cast<size_t>(size);
  fuzz::Block out(static_cast<char *>(std::malloc(bytes)));
  out.p[0] = 'x';
  char *r = UrlGetFilePath(loc, out.p, size);
  if (size < 1) {
    FUZZ_CHECK(r == nullptr && out.p[0] == 'x');
    return;
  }
  FUZZ_CHECK(r == out.p);
  FUZZ_CHECK(fuzz::Terminated(out.p, bytes));
  FUZZ_CHECK(expected == out.p);
}

void CheckFileName(const std::string &location, const char *loc, uint32_t size) {
  size_t bytes = size == 0 ? 1 : size;
  fuzz::Block out(static_cast<char *>(std::malloc(bytes)));
  out.p[0] = 'x';
  char *r = UrlGetFileName(loc, out.p, size);
  if (size == 0) {
    FUZZ_CHECK(r == nullptr && out.p[0] == 'x');
    return;
  }
  FUZZ_CHECK(fuzz::Terminated(out.p, bytes));
  size_t cut = location.find_last_of("/\\");
  std::string name = cut == std::string::npos ? location : location.substr(cut + 1);
  if (name.size() >= size - 1) {
    FUZZ_CHECK(r == nullptr && out.p[0] == '\0');
    return;
  }
  size_t hash = name.rfind('#');
  if (hash != std::string::npos) name.resize(hash);
  FUZZ_CHECK(name == out.p);
  FUZZ_CHECK(name.empty() ? r == nullptr : r == out.p);
}

void CheckNameAndExt(const char *loc, int32_t nameSize,
                     int32_t extSize) {
  size_t nb = nameSize < 1 ? 1 : static_cast<size_t>(nameSize);
  size_t eb = extSize < 1 ? 1 : static_cast<size_t>(extSize);
  fuzz::Block name(static_cast<char *>(std::malloc(nb)));
  fuzz::Block ext(static_cast<char *>(std::malloc(eb)));
  name.p[0] = 'x';
  ext.p[0] = 'x';
  char *r = UrlGetNameAndExt(loc, name.p, nameSize, ext.p, extSize);
  if (nameSize < 1 || extSize < 1) {
    FUZZ_CHECK(r == nullptr && name.p[0] == 'x' && ext.p[0] == 'x');
    return;
  }
  FUZZ_CHECK(fuzz::Terminated(name.p, nb) && fuzz::Terminated(ext.p, eb));
  char file[256];
  if (UrlGetFileName(loc, file, sizeof file) == nullptr) {
    FUZZ_CHECK(r == nullptr && name.p[0] == '\0' && ext.p[0] == '\0');
    return;
  }
  FUZZ_CHECK(r == name.p);
  std::string f(file);
  size_t dot = f.rfind('.');
  std::string n = f, e;
  if (dot != std::string::npos && dot != 0) {
    n = f.substr(0, dot);
    e = f.substr(dot + 1);
  }
  if (n.size() > nb - 1) n.resize(nb - 1);
  if (e.size() > eb - 1) e.resize(eb - 1);
  FUZZ_CHECK(n == name.p);
  FUZZ_CHECK(e == ext.p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  int32_t pathSize = in.ConsumeIntegralInRange<int32_t>(-2, 600);
  uint32_t nameSize = in.ConsumeIntegralInRange<uint32_t>(0, 600);
  int32_t baseSize = in.ConsumeIntegralInRange<int32_t>(-1, 300);
  int32_t extSize = in.ConsumeIntegralInRange<int32_t>(-1, 300);
  bool inPlace = in.ConsumeBool();
  std::string location = in.ConsumeRemainingBytesAsString();
  // The helpers take zero-terminated text: an embedded zero ends the location.
  location.resize(std::strlen(location.c_str()));

  // An exact heap copy: a read past the terminating zero is a finding.
  fuzz::Block loc(fuzz::ExactString(location));
  CheckProtocol(location, loc.p);
  CheckFilePath(location, loc.p, pathSize, inPlace && pathSize >= 1);
  CheckFileName(location, loc.p, nameSize);
  CheckNameAndExt(loc.p, baseSize, extSize);
  return 0;
}
