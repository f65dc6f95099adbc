// fuzz_path: the path operations that work on text only (no file-system access): name,
// parent, extension, stripping, joining, equality, relative paths and MIME types.  Each
// output is a heap block of exactly its documented size (KOS_PATH_BUF, KOS_NAME_BUF, or
// the path's length plus 1 for KosPathGetParent), and each result is checked against the
// contract of kos_path.h.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "fuzz_util.h"
#include "kgw/kos_path.h"

namespace {

char *NewBuf(size_t n) {
  char *p = static_cast<char *>(std::malloc(n));
  if (p == nullptr) std::abort();
  std::memset(p, 'x', n);
  return p;
}

std::string Cleaned(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void CheckName(const char *path) {
  fuzz::Block name(NewBuf(KOS_NAME_BUF));
  char *r = KosPathGetName(path, name.p);
  FUZZ_CHECK(fuzz::Terminated(name.p, KOS_NAME_BUF));
  std::string c = Cleaned(path);
  if (r == nullptr) {
    FUZZ_CHECK(name.p[0] == '\0');
    return;
  }
  FUZZ_CHECK(r == name.p);
  size_t n = std::strlen(name.p);
  FUZZ_CHECK(n >= 1 && n <= KOS_NAME_MAX);
  FUZZ_CHECK(std::strchr(name.p, '/') == nullptr);
  FUZZ_CHECK(c.size() >= n && c.compare(c.size() - n, n, name.p) == 0);
}

void CheckParent(const char *path) {
  size_t len = std::strlen(path);
  fuzz::Block parent(NewBuf(len + 1));
  char *r = KosPathGetParent(path, parent.p);
  FUZZ_CHECK(fuzz::Terminated(parent.p, len + 1));
  std::string c = Cleaned(path);
  if (r == nullptr) {
    FUZZ_CHECK(std::strcmp(parent.p, !c.empty() && c[0] == '/' ? "/" : "") == 0);
    FUZZ_CHECK(c.find('/', 1) == std::string::npos);
    return;
  }
  FUZZ_CHECK(r == parent.p);
  // The parent is the cleaned path up to its last separator.
  size_t cut = c.rfind('/');
  FUZZ_CHECK(cut != std::string::npos && cut > 0);
  FUZZ_CHECK(c.substr(0, cut) == parent.p);

  // In place, the same answer.
  fuzz::Block same(fuzz::ExactCopy(path, len + 1));
  char *r2 = KosPathGetParent(same.p, same.p);
  FUZZ_CHECK(r2 == same.p && std::strcmp(same.p, parent.p) == 0);
}

void CheckExtension(const char *path) {
  fuzz::Block ext(NewBuf(KOS_NAME_BUF));
  char *r = KosPathGetExtension(path, ext.p);
  FUZZ_CHECK(fuzz::Terminated(ext.p, KOS_NAME_BUF));
  size_t len = std::strlen(path);
  fuzz::Block stripped(fuzz::ExactCopy(path, len + 1));
  FUZZ_CHECK(KosPathStripExtension(stripped.p) == stripped.p);
  size_t slen = std::strlen(stripped.p);
  FUZZ_CHECK(slen <= len && std::strncmp(stripped.p, path, slen) == 0);
  if (r == nullptr) {
    FUZZ_CHECK(ext.p[0] == '\0');
    return;
  }
  size_t n = std::strlen(ext.p);
  FUZZ_CHECK(n >= 1 && n <= KOS_NAME_MAX);
  FUZZ_CHECK(std::strchr(ext.p, '/') == nullptr && std::strchr(ext.p, '.') == nullptr);
  // Stripping ends the path at the dot of that extension.
  FUZZ_CHECK(slen + 1 + n == len && path[slen] == '.' && std::strcmp(path + slen + 1, ext.p) == 0);

  fuzz::Block mime(NewBuf(KOS_NAME_BUF));
  char *m = KosPathGetMimeType(path, mime.p);
  if (m != nullptr) {
    bool found = false;
    for (const KosMimeMap *row = kMimeMapArr; row->ext != nullptr; ++row) {
      if (strcasecmp(row->ext, ext.p) == 0) {
        FUZZ_CHECK(std::strcmp(row->mime, mime.p) == 0);
        found = true;
        break;
      }
    }
    FUZZ_CHECK(found);
  } else {
    FUZZ_CHECK(mime.p[0] == 'x');
  }
}

void CheckAddChild(const char *dir, const char *child) {
  size_t dlen = std::strlen(dir);
  if (dlen > KOS_PATH_MAX) return;  // the caller's buffer holds a path of the limit
  fuzz::Block buf(NewBuf(KOS_PATH_BUF));
  std::memcpy(buf.p, dir, dlen + 1);
  char *r = KosPathAddChild(buf.p, child);
  FUZZ_CHECK(fuzz::Terminated(buf.p, KOS_PATH_BUF));
  if (r == nullptr) {
    FUZZ_CHECK(std::strcmp(buf.p, dir) == 0);
    return;
  }
  FUZZ_CHECK(r == buf.p);
  size_t n = std::strlen(buf.p);
  FUZZ_CHECK(n <= KOS_PATH_MAX);
  std::string expected = dir;
  if (!expected.empty() && expected.back() != '/') expected += '/';
  expected += child[0] == '/' ? child + 1 : child;
  FUZZ_CHECK(expected == buf.p);
}

void CheckEqual(const char *a, const char *b) {
  uint8_t ab = KosPathIsEqual(a, b);
  FUZZ_CHECK(ab == 0 || ab == 1);
  FUZZ_CHECK(ab == KosPathIsEqual(b, a));
  if (std::strlen(a) <= KOS_PATH_MAX) FUZZ_CHECK(KosPathIsEqual(a, a) == 1);
  // Trailing separators carry no meaning.
  std::string a2 = std::string(a) + "/";
  if (a2.size() <= KOS_PATH_MAX) FUZZ_CHECK(KosPathIsEqual(a, a2.c_str()) == 1);
}

void CheckRelative(const char *base, const char *target) {
  fuzz::Block out(NewBuf(KOS_PATH_BUF));
  char *r = KosPathMakeRelative(base, target, out.p);
  if (base[0] != '/' || target[0] != '/') {
    FUZZ_CHECK(r == nullptr);
    return;
  }
  if (r == nullptr) {
    if (out.p[0] != 'x') FUZZ_CHECK(out.p[0] == '\0');
    return;
  }
  FUZZ_CHECK(r == out.p);
  FUZZ_CHECK(fuzz::Terminated(out.p, KOS_PATH_BUF));
  size_t n = std::strlen(out.p);
  FUZZ_CHECK(n >= 1 && n <= KOS_PATH_MAX);
  // The result ends with a tail of the target (the part past the common components).
  std::string t(target);
  std::string o(out.p);
  size_t ups = 0;
  while (o.compare(ups * 3, 3, "../") == 0) ++ups;
  std::string rest = o.substr(ups * 3);
  FUZZ_CHECK(t.size() >= rest.size() && t.compare(t.size() - rest.size(), rest.size(), rest) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(600);
  std::string b = in.ConsumeRemainingBytesAsString();
  fuzz::Block pa(fuzz::ExactString(a));
  fuzz::Block pb(fuzz::ExactString(b));

  CheckName(pa.p);
  CheckParent(pa.p);
  CheckExtension(pa.p);
  CheckAddChild(pa.p, pb.p);
  CheckEqual(pa.p, pb.p);
  CheckRelative(pa.p, pb.p);
  return 0;
}
