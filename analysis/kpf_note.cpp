// kpf_note: Notes documents and the addresses under which a Domino server shows them.

#include "kgw/kpf_note.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/analysis_internal.h"
#include "kgw/internal/kgw_alloc.h"

namespace {

// A document identifier of the three-part form: three parts of 16 characters, separated
// by colons.  Each part is two halves of 8 characters, which the address writes exchanged.
constexpr size_t kIdPart = 16;
constexpr size_t kIdHalf = 8;
constexpr size_t kIdLength = 3 * kIdPart + 2;
constexpr size_t kShortId = 8;

// The address around its three texts takes 22 characters and the terminator; the fit test
// asks for 27, four bytes more than needed, and callers size their buffers by that rule.
constexpr size_t kAddressOverhead = 27;

bool IsThreePart(const char *id, size_t len) {
  if (len != kIdLength) return false;
  for (size_t i = 0; i < len; ++i) {
    bool separator = i == kIdPart || i == 2 * kIdPart + 1;
    if ((id[i] == ':') != separator) return false;
  }
  return true;
}

// Appends a part of the identifier with its two halves exchanged.
char *PutSwapped(char *dst, const char *part) {
  std::memcpy(dst, part + kIdHalf, kIdHalf);
  std::memcpy(dst + kIdHalf, part, kIdHalf);
  return dst + kIdPart;
}

// The wrapper that GetBaseURL puts around the base when its flag is set.
constexpr char kBaseOpen[] = "<BASE HREF=\"";
constexpr char kBaseClose[] = "\">\n";

// Where the search for the end of a URL's base starts: after the "://" of its scheme.
// Passing over a fixed seven characters (as many as "http://") would stop an https: URL at
// the second slash of its "//" and give "https:/" as its base; for http: both are the same.
// A URL without a scheme keeps the seven characters.
constexpr size_t kSchemeSkip = 7;

size_t BaseSearchStart(const char *url, size_t len) {
  size_t i = 0;
  if (kgw::analysis::AsciiUpper(url[0]) >= 'A' && kgw::analysis::AsciiUpper(url[0]) <= 'Z') {
    while (i < len) {
      unsigned char c = kgw::analysis::AsciiUpper(url[i]);
      bool schemeChar = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
      if (!schemeChar) break;
      ++i;
    }
    if (i > 0 && std::strncmp(url + i, "://", 3) == 0) return i + 3;
  }
  return kSchemeSkip;
}

}  // namespace

extern "C" {

KGW_API uint8_t IsNotesDocument(void * /*context*/, void *document) noexcept {
  if (document == nullptr) return 0;
  // Method 9 is entry 9 of the table of function pointers that the object's first word
  // points to.
  void *const *table = *static_cast<void *const *const *>(document);
  if (table == nullptr || table[KGW_DOC_FIELD_METHOD] == nullptr) return 0;
  auto method = reinterpret_cast<KgwDocFieldMethod>(table[KGW_DOC_FIELD_METHOD]);

  char value[KGW_DOC_FIELD_SIZE] = {};
  int16_t rc = static_cast<int16_t>(method(document, "_TYPE", value, sizeof value));
  // The host writes the buffer; it is read only once terminated within its size.
  value[sizeof value - 1] = '\0';
  return rc == 0 && std::strstr(value, "Notes") != nullptr ? 1 : 0;
}

KGW_API uint8_t GetDominoUrl(void * /*context*/, const char *identifier, const char *serverDb,
                             char *url, int32_t size) noexcept {
  if (identifier == nullptr || url == nullptr || size <= 0) return 0;

  size_t idLen = std::strlen(identifier);
  bool threePart = idLen > kShortId;
  if (threePart && !IsThreePart(identifier, idLen)) return 0;

  // The server text is split on a private copy with the re-entrant tokenizer, so that
  // neither the caller's text nor another thread's tokenizing is disturbed.
  kgw::mem::Owned<char> copy;
  const char *server = "";
  const char *database = "";
  if (serverDb != nullptr) {
    copy.reset(kgw::mem::DupText(serverDb));
    if (copy == nullptr) return 0;
    char *save = nullptr;
    char *tok = strtok_r(copy.get(), ",", &save);
    if (tok != nullptr) {
      server = tok;
      tok = strtok_r(nullptr, ",", &save);
      if (tok != nullptr) database = tok;
    }
  }

  char db[kIdPart + 1];
  char doc[2 * kIdPart + 1];
  const char *document = identifier;
  if (threePart) {
    *PutSwapped(db, identifier) = '\0';
    char *d = PutSwapped(doc, identifier + kIdPart + 1);
    *PutSwapped(d, identifier + 2 * (kIdPart + 1)) = '\0';
    database = db;
    document = doc;
  }

  size_t need = std::strlen(server) + std::strlen(database) + std::strlen(document) +
                kAddressOverhead;
  uint8_t written = 0;
  if (need < static_cast<size_t>(size)) {
    std::snprintf(url, static_cast<size_t>(size), "http://%s/%s/$defaultView/%s", server,
                  database, document);
    written = 1;
  }
  return written;
}

KGW_API const char *GetBaseURL(uint8_t flag, const char *url) noexcept {
  // One buffer per thread: each thread sees the same semantics as with a single buffer (the
  // next call overwrites the result) without ever seeing another thread's result.
  static thread_local char urlBuffer[KPF_BASE_URL_SIZE];
  urlBuffer[0] = '\0';
  if (url == nullptr) return urlBuffer;

  size_t len = std::strlen(url);
  size_t baseLen = len;
  size_t from = BaseSearchStart(url, len);
  if (len > from) {
    const char *slash = std::strchr(url + from, '/');
    if (slash != nullptr) baseLen = static_cast<size_t>(slash - url);
  }
  // The whole result, wrapper included, stays within the buffer: a base that would not fit
  // is shortened, the wrapper is always complete.
  size_t room = sizeof urlBuffer - 1;
  if (flag != 0) room -= sizeof kBaseOpen - 1 + sizeof kBaseClose - 1;
  if (baseLen > room) baseLen = room;

  char *p = urlBuffer;
  if (flag != 0) {
    std::memcpy(p, kBaseOpen, sizeof kBaseOpen - 1);
    p += sizeof kBaseOpen - 1;
  }
  std::memcpy(p, url, baseLen);
  p += baseLen;
  if (flag != 0) {
    std::memcpy(p, kBaseClose, sizeof kBaseClose - 1);
    p += sizeof kBaseClose - 1;
  }
  *p = '\0';
  return urlBuffer;
}

}  // extern "C"
