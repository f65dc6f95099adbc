// kpf_util_url: taking a document location apart (scheme, local path, file name and
// extension) and the small string utilities that go with it.

#include "kgw/kpf_util_url.h"

#include <cstdlib>
#include <cstring>

#include "kgw/internal/kgw_alloc.h"

namespace {

// Scheme prefixes are compared in the POSIX locale, whatever locale the host process runs
// in, so "FILE:" matches on every system.
using kgw::StartsWithNoCase;

size_t Min(size_t a, size_t b) { return a < b ? a : b; }

// The working buffer of UrlGetFileName as UrlGetNameAndExt calls it.
constexpr uint32_t kFileNameSize = 256;

}  // namespace

extern "C" {

KGW_API char *UrlGetProtocol(const char *location, char *protocol) noexcept {
  if (location == nullptr || protocol == nullptr) return nullptr;
  protocol[0] = '\0';
  // "https:" is deliberately not recognised: its fifth character is not a colon, and the
  // stream only emits the URL field for the two schemes named here.
  if (StartsWithNoCase(location, "http:")) {
    std::memcpy(protocol, "http", 5);
    return protocol;
  }
  if (StartsWithNoCase(location, "file:")) {
    std::memcpy(protocol, "file", 5);
    return protocol;
  }
  return nullptr;
}

KGW_API char *UrlGetFilePath(const char *location, char *path, int32_t size) noexcept {
  if (location == nullptr || path == nullptr || size < 1) return nullptr;
  // The copy goes through a buffer of our own so that path may be location's own buffer:
  // the source is fully read before the output is written.
  char *work = static_cast<char *>(kgw::mem::Calloc(1, static_cast<size_t>(size)));
  if (work == nullptr) return nullptr;

  const char *src = location;
  if (StartsWithNoCase(src, "file:")) {
    src += 5;
    // Two or three slashes after the scheme leave exactly one: the result is an absolute
    // path.  An authority part is not recognised (file://host/d/f gives /host/d/f).
    if (std::strncmp(src, "///", 3) == 0) {
      src += 2;
    } else if (std::strncmp(src, "//", 2) == 0) {
      src += 1;
    }
  }
  size_t n = Min(std::strlen(src), static_cast<size_t>(size) - 1);
  std::memcpy(work, src, n);
  work[n] = '\0';
  std::memmove(path, work, n + 1);
  std::free(work);
  return path;
}

KGW_API char *UrlGetFileName(const char *location, char *name, uint32_t size) noexcept {
  if (location == nullptr || name == nullptr || size == 0) return nullptr;
  name[0] = '\0';

  const char *start = location;
  for (const char *p = location; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') start = p + 1;
  }
  size_t len = std::strlen(start);
  // A name must leave one byte to spare besides its terminator: at most size - 2
  // characters are accepted, a longer one is refused rather than cut.
  if (len >= static_cast<size_t>(size) - 1) return nullptr;
  std::memcpy(name, start, len + 1);

  char *hash = std::strrchr(name, '#');
  if (hash != nullptr) *hash = '\0';
  return name[0] != '\0' ? name : nullptr;
}

KGW_API char *UrlGetNameAndExt(const char *location, char *name, int32_t nameSize, char *ext,
                               int32_t extSize) noexcept {
  if (location == nullptr || name == nullptr || ext == nullptr || nameSize < 1 ||
      extSize < 1) {
    return nullptr;
  }
  name[0] = '\0';
  ext[0] = '\0';

  char fileName[kFileNameSize];
  if (UrlGetFileName(location, fileName, sizeof fileName) == nullptr) return nullptr;

  size_t nameLen = std::strlen(fileName);
  const char *dot = std::strrchr(fileName, '.');
  if (dot != nullptr && dot != fileName) {
    const char *after = dot + 1;
    size_t extLen = Min(std::strlen(after), static_cast<size_t>(extSize) - 1);
    std::memcpy(ext, after, extLen);
    ext[extLen] = '\0';
    nameLen = static_cast<size_t>(dot - fileName);
  }
  nameLen = Min(nameLen, static_cast<size_t>(nameSize) - 1);
  std::memcpy(name, fileName, nameLen);
  name[nameLen] = '\0';
  return name;
}

KGW_API char *StrNew(uint32_t length) noexcept {
  // On the 32-bit target length + 1 wraps to 0 for the largest length; such a request can
  // never be met, so it fails instead of returning a block too small by one byte.
  if (static_cast<size_t>(length) + 1 == 0) return nullptr;
  return static_cast<char *>(kgw::mem::Malloc(static_cast<size_t>(length) + 1));
}

KGW_API char *StrDup(const char *text) noexcept { return kgw::mem::DupText(text); }

KGW_API char *StrFree(char *text) noexcept {
  std::free(text);
  return nullptr;
}

}  // extern "C"
