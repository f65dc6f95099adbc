// kos_path: paths and MIME types of the portable OS layer.
//
// Every operation works on the caller's zero-terminated strings and buffers.  Where an
// operation needs to change a path before looking at it (dropping trailing separators),
// it works on a copy in a buffer of KOS_PATH_BUF bytes; an input that does not fit that
// copy, or a result that would not fit the caller's buffer of the documented size, gives
// the operation's "nothing" answer instead of a longer write.

#include "kgw/kos_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kgw/internal/kos_status.h"
#include "kos_path_internal.h"

namespace kgw::os {

bool IsSeparator(char c) { return c == '/'; }

void CleanupPath(char *path) {
  size_t n = strlen(path);
  while (n > 0 && IsSeparator(path[n - 1])) path[--n] = '\0';
}

const char *GetRoot(const char *path, char *component, size_t componentSize) {
  component[0] = '\0';
  while (IsSeparator(*path)) ++path;
  size_t n = 0;
  while (path[n] && !IsSeparator(path[n])) ++n;
  if (n == 0 || n >= componentSize) return nullptr;
  memcpy(component, path, n);
  component[n] = '\0';
  path += n;
  if (IsSeparator(*path)) ++path;
  return path;
}

uint32_t GetDirSize(const char *path) {
  (void)path;
  return 0;
}

}  // namespace kgw::os

namespace {

using kgw::os::CleanupPath;
using kgw::os::GetRoot;
using kgw::os::IsSeparator;

// Tries of KosPathGetUnique before it gives up: far more than a directory of names taken
// at random can need, yet a bound when every name seems to exist (say, on a file system
// that answers every status query).
constexpr int kUniqueAttempts = 100000;
constexpr int kUniqueLetters = 5;

// Copies path into work (KOS_PATH_BUF bytes) and cleans it; false when it is too long.
bool CleanCopy(const char *path, char *work) {
  size_t n = strnlen(path, KOS_PATH_MAX + 1);
  if (n > KOS_PATH_MAX) return false;
  memcpy(work, path, n);
  work[n] = '\0';
  CleanupPath(work);
  return true;
}

// The status of the cleaned path; false for null, too long or a failed query.  Sizes and
// times are 64-bit on both ABIs, so a large or late-dated file exists on the 32-bit target
// as it does on the 64-bit one.
bool StatPath(const char *path, KosFileStatus *st) {
  if (!path) return false;
  char work[KOS_PATH_BUF];
  if (!CleanCopy(path, work)) return false;
  return kgw::os::StatusOfPath(work, st);
}

// The last component of a cleaned path, copied to out (outSize bytes).  Null when it is
// empty or does not fit (out then holds the empty string).
char *LastName(const char *cleaned, char *out, size_t outSize) {
  const char *slash = strrchr(cleaned, '/');
  const char *name = slash ? slash + 1 : cleaned;
  size_t n = strlen(name);
  out[0] = '\0';
  if (n == 0 || n >= outSize) return nullptr;
  memcpy(out, name, n + 1);
  return out;
}

// Cuts a cleaned path at its last separator, in place.  False when it has no parent: the
// path then becomes "/" when it began with a separator and the empty string otherwise.
bool CutToParent(char *path) {
  char *slash = strrchr(path, '/');
  if (slash && slash != path) {
    *slash = '\0';
    return true;
  }
  bool absolute = IsSeparator(path[0]);
  path[0] = absolute ? '/' : '\0';
  if (absolute) path[1] = '\0';
  return false;
}

// The dot that starts the extension of path: scanning back from the last character, the
// first dot met before any separator.  Null when there is none.
const char *ExtensionDot(const char *path) {
  for (size_t i = strlen(path); i > 0; --i) {
    char c = path[i - 1];
    if (IsSeparator(c)) return nullptr;
    if (c == '.') return path + i - 1;
  }
  return nullptr;
}

// Copies ext (the text after a dot, not yet checked) into out (KOS_NAME_BUF bytes).
char *PutExtension(const char *dot, char *out) {
  const char *text = dot + 1;
  size_t n = strlen(text);
  if (n == 0 || n > KOS_NAME_MAX) return nullptr;
  memcpy(out, text, n + 1);
  return out;
}

int32_t ToTime32(int64_t t) {
  // A time the 32-bit interface cannot name is reported like an unanswerable query.
  if (t > INT32_MAX || t < INT32_MIN) return 0;
  return static_cast<int32_t>(t);
}

}  // namespace

extern "C" {

const KosMimeMap kMimeMapArr[] = {
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"exe", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"ai", "application/postscript"},
    {"eps", "application/postscript"},
    {"ps", "application/postscript"},
    {"doc", "application/msword"},
    {"xls", "application/excel"},
    {"ppt", "application/power-point"},
    {nullptr, nullptr},
};

char *KosPathGetName(const char *path, char *name) noexcept {
  if (!path || !name) return nullptr;
  char work[KOS_PATH_BUF];
  if (!CleanCopy(path, work)) {
    name[0] = '\0';
    return nullptr;
  }
  return LastName(work, name, KOS_NAME_BUF);
}

char *KosPathGetParent(const char *path, char *parent) noexcept {
  // No working copy and so no length limit: the parent is cut out of the caller's own
  // output, which holds the path (it is the path's buffer, or the path's length plus 1).
  if (!path || !parent) return nullptr;
  if (parent != path) memmove(parent, path, strlen(path) + 1);
  CleanupPath(parent);
  return CutToParent(parent) ? parent : nullptr;
}

char *KosPathAddChild(char *dir, const char *child) noexcept {
  if (!dir || !child) return nullptr;
  size_t dlen = strnlen(dir, KOS_PATH_MAX + 1);
  if (dlen > KOS_PATH_MAX) return nullptr;
  if (IsSeparator(child[0])) ++child;
  size_t clen = strnlen(child, KOS_PATH_MAX + 1);
  bool slash = dlen > 0 && !IsSeparator(dir[dlen - 1]);
  if (dlen + (slash ? 1 : 0) + clen > KOS_PATH_MAX) return nullptr;
  if (slash) dir[dlen++] = '/';
  memmove(dir + dlen, child, clen);
  dir[dlen + clen] = '\0';
  return dir;
}

char *KosPathGetExtension(const char *path, char *ext) noexcept {
  if (!path || !ext) return nullptr;
  ext[0] = '\0';
  const char *dot = ExtensionDot(path);
  return dot ? PutExtension(dot, ext) : nullptr;
}

char *KosPathStripExtension(char *path) noexcept {
  if (!path) return nullptr;
  const char *dot = ExtensionDot(path);
  if (dot) path[dot - path] = '\0';
  return path;
}

uint8_t KosPathIsAbsolute(const char *path) noexcept {
  return (path && IsSeparator(path[0])) ? 1 : 0;
}

uint8_t KosPathIsEqual(const char *a, const char *b) noexcept {
  if (!a || !b) return 0;
  char pa[KOS_PATH_BUF], pb[KOS_PATH_BUF];
  if (!CleanCopy(a, pa) || !CleanCopy(b, pb)) return 0;
  char na[KOS_PATH_BUF], nb[KOS_PATH_BUF];
  // Each pass cuts one component off both paths, so the loop ends within their length.
  for (;;) {
    if (!LastName(pa, na, sizeof na) || !LastName(pb, nb, sizeof nb)) break;
    if (strcmp(na, nb) != 0) return 0;
    bool moreA = CutToParent(pa);
    bool moreB = CutToParent(pb);
    if (!moreA || !moreB) break;
    CleanupPath(pa);
    CleanupPath(pb);
  }
  return strcmp(pa, pb) == 0 ? 1 : 0;
}

uint8_t KosPathExists(const char *path) noexcept {
  KosFileStatus st;
  return StatPath(path, &st) ? 1 : 0;
}

uint8_t KosPathIsFile(const char *path) noexcept {
  KosFileStatus st;
  return (StatPath(path, &st) && !kgw::os::IsDirectory(st)) ? 1 : 0;
}

uint8_t KosPathIsDir(const char *path) noexcept {
  KosFileStatus st;
  return (StatPath(path, &st) && kgw::os::IsDirectory(st)) ? 1 : 0;
}

uint32_t KosPathGetSize(const char *path) noexcept {
  KosFileStatus st;
  if (!StatPath(path, &st)) return 0;
  if (kgw::os::IsDirectory(st)) return kgw::os::GetDirSize(path);
  // The result is unsigned 32-bit: every size up to 4 GiB - 1 is reported as it is; a
  // larger one is reported as 0 ("cannot tell"), never wrapped.
  if (st.size > UINT32_MAX) return 0;
  return static_cast<uint32_t>(st.size);
}

void KosPathGetCreationDate(const char *path, int32_t *out) noexcept {
  if (!path || !out) return;
  KosFileStatus st;
  *out = StatPath(path, &st) ? ToTime32(st.changed) : 0;
}

void KosPathGetModDate(const char *path, int32_t *out) noexcept {
  if (!path || !out) return;
  KosFileStatus st;
  *out = StatPath(path, &st) ? ToTime32(st.modified) : 0;
}

int KosPathDelete(const char *path) noexcept {
  if (!path) return KOS_ERR_INVALID;
  char work[KOS_PATH_BUF];
  if (!CleanCopy(path, work)) return KOS_ERR_INVALID;
  // The removal is best effort by contract: a missing file or a directory is not an
  // error for the callers, who only want the file gone.
  (void)unlink(work);
  return KOS_OK;
}

char *KosPathGetMimeType(const char *path, char *mime) noexcept {
  if (!path || !mime) return nullptr;
  char ext[KOS_NAME_BUF];
  if (!KosPathGetExtension(path, ext)) return nullptr;
  for (const KosMimeMap *row = kMimeMapArr; row->ext; ++row) {
    if (strcasecmp(row->ext, ext) == 0) {
      size_t n = strlen(row->mime);
      memcpy(mime, row->mime, n + 1);
      return mime;
    }
  }
  return nullptr;
}

char *KosPathGetUnique(const char *dir, const char *prefix, const char *ext,
                       char *out) noexcept {
  if (!dir || !out) return nullptr;
  if (!prefix) prefix = "";
  size_t plen = strnlen(prefix, KOS_NAME_BUF);
  size_t elen = ext ? strnlen(ext, KOS_NAME_BUF) : 0;
  bool dot = ext && ext[0] != '.';
  size_t nameLen = plen + kUniqueLetters + (dot ? 1 : 0) + elen;
  if (nameLen > KOS_NAME_MAX) return nullptr;
  // The directory is copied once: out may be the directory's own buffer.
  char base[KOS_PATH_BUF];
  size_t dlen = strnlen(dir, KOS_PATH_MAX + 1);
  if (dlen > KOS_PATH_MAX) return nullptr;
  memcpy(base, dir, dlen);
  base[dlen] = '\0';

  char name[KOS_NAME_BUF];
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    memcpy(name, prefix, plen);
    size_t at = plen;
    for (int i = 0; i < kUniqueLetters; ++i) name[at++] = static_cast<char>('a' + rand() % 26);
    if (dot) name[at++] = '.';
    if (ext) {
      memcpy(name + at, ext, elen);
      at += elen;
    }
    name[at] = '\0';
    memcpy(out, base, dlen + 1);
    if (!KosPathAddChild(out, name)) {
      out[0] = '\0';
      return nullptr;
    }
    if (!KosPathExists(out)) return out;
  }
  out[0] = '\0';
  return nullptr;
}

char *KosPathMakeRelative(const char *base, const char *target, char *out) noexcept {
  if (!base || !target || !out) return nullptr;
  if (!KosPathIsAbsolute(base) || !KosPathIsAbsolute(target)) return nullptr;
  char wb[KOS_PATH_BUF], wt[KOS_PATH_BUF];
  size_t blen = strnlen(base, KOS_PATH_MAX + 1), tlen = strnlen(target, KOS_PATH_MAX + 1);
  if (blen > KOS_PATH_MAX || tlen > KOS_PATH_MAX) return nullptr;
  memcpy(wb, base, blen + 1);
  memcpy(wt, target, tlen + 1);

  char cb[KOS_PATH_BUF], ct[KOS_PATH_BUF];
  const char *restB = wb;
  const char *restT = wt;
  bool common = false;
  // Each pass consumes one component of both paths, so the loop ends with the shorter.
  for (;;) {
    const char *nb = GetRoot(restB, cb, sizeof cb);
    const char *nt = GetRoot(restT, ct, sizeof ct);
    if (!nb || !nt || strcasecmp(cb, ct) != 0) break;
    restB = nb;
    restT = nt;
    common = true;
  }

  char result[KOS_PATH_BUF];
  size_t at = 0;
  if (!common) {
    memcpy(result, wt, tlen + 1);
    at = tlen;
  } else {
    for (const char *p = restB; (p = GetRoot(p, cb, sizeof cb)) != nullptr;) {
      if (at + 3 > KOS_PATH_MAX) {
        out[0] = '\0';
        return nullptr;
      }
      memcpy(result + at, "../", 3);
      at += 3;
    }
    size_t rest = strlen(restT);
    if (at + rest > KOS_PATH_MAX) {
      out[0] = '\0';
      return nullptr;
    }
    memcpy(result + at, restT, rest);
    at += rest;
    result[at] = '\0';
  }
  memcpy(out, result, at + 1);
  return at > 0 ? out : nullptr;
}

int32_t KosPathGetFreeSpace(const char *path) noexcept { return path ? INT32_MAX : 0; }

int KosPathMkDir(const char *path) noexcept {
  if (!path || !path[0]) return KOS_ERR_INVALID;
  return KosPathIsDir(path) ? KOS_OK : KOS_PATH_ERR_STATE;
}

int KosPathRmDir(const char *path, int flag) noexcept {
  (void)flag;
  if (!path || !path[0]) return KOS_ERR_INVALID;
  return KosPathIsDir(path) ? KOS_PATH_ERR_STATE : KOS_OK;
}

}  // extern "C"
