// khttpc_framing.cpp: the chunked body decoder and the reader of a server's challenges.
//
// Both read what a peer wrote, so both walk it byte by byte with every count bounded: a
// chunk-size line, the trailer and every chunk size have a limit (khttpc.h), and the
// challenge reader never leaves the value it was given.
#include <stdint.h>
#include <string.h>

#include "kgw/khttpc.h"
#include "khttpc_auth.h"
#include "khttpc_internal.h"

// A limit's number as text, for the rules below.
#define KHC_TEXT_OF(x) #x
#define KHC_TEXT(x) KHC_TEXT_OF(x)

namespace kgw::http {
namespace {

// Where the chunked decoder stands.  The values live in KHCClient::chunkPhase.
enum ChunkPhase : uint8_t {
  kSizeStart = 0,  // at the start of a chunk-size line: a hex digit must come
  kSizeDigits,     // inside the size's digits
  kSizeExtension,  // after the size: blanks or a chunk extension, up to the line end
  kSizeCr,         // a CR ended the size line; its LF must follow
  kData,           // inside a chunk's data: chunkLeft bytes to go
  kDataEnd,        // after a chunk's data: its CR LF must follow
  kDataCr,         // the CR after a chunk's data; its LF must follow
  kTrailerStart,   // at the start of a trailer line (or of the empty line ending it all)
  kTrailerLine,    // inside a trailer line, which is read and dropped
  kTrailerCr,      // a CR began the empty line; its LF must follow
  kBodyDone,       // the last chunk and the trailer were read
};

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters of a token (the names of schemes and parameters).
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsWhite(char c) { return c == ' ' || c == '\t'; }

const char *SkipWhite(const char *p) {
  while (IsWhite(*p)) ++p;
  return p;
}

// The n characters at p are word, without regard to case: the whole word, not a prefix.
bool SameNoCase(const char *p, size_t n, const char *word) {
  return strlen(word) == n && kgw::StartsWithNoCase(p, n, word);
}

// The end of a quoted string that starts at the opening quote q: the closing quote, or the
// end of the value when it never closes.
const char *QuotedEnd(const char *q) {
  const char *p = q + 1;
  while (*p != '\0' && *p != '"') {
    if (*p == '\\' && p[1] != '\0') ++p;
    ++p;
  }
  return p;
}

// Moves past what is left of one list element: up to its comma (not one inside a quoted
// string) or the end of the value.
const char *SkipElement(const char *p) {
  while (*p != '\0' && *p != ',') {
    if (*p == '"') {
      p = QuotedEnd(p);
      if (*p == '\0') break;
    }
    ++p;
  }
  return p;
}

}  // namespace

int DecodeChunked(KHCClient *client, uint8_t *bytes, uint32_t length, uint32_t *out,
                  const char **rule) noexcept {
  uint32_t in = 0;
  uint32_t written = 0;
  uint8_t phase = client->chunkPhase;
  int result = 0;
  // The rule the framing broke, for the note that tells a malformed body from a cut one.
  const char *broken = nullptr;
  // Each round consumes at least one byte, so the loop ends with the block.
  while (in < length && phase != kBodyDone && result == 0) {
    if (phase == kData) {
      uint32_t n = length - in;
      if (n > client->chunkLeft) n = client->chunkLeft;
      // The data moves towards the front of the same block: the regions may overlap.
      if (written != in) memmove(bytes + written, bytes + in, n);
      written += n;
      in += n;
      client->chunkLeft -= n;
      if (client->chunkLeft == 0) phase = kDataEnd;
      continue;
    }
    const uint8_t c = bytes[in++];
    switch (phase) {
      case kSizeStart:
      case kSizeDigits: {
        if (++client->chunkLineBytes > KHC_MAX_CHUNK_LINE) {
          result = KHC_ERR_EOF;
          broken = "a chunk-size line is longer than " KHC_TEXT(KHC_MAX_CHUNK_LINE) " bytes";
          break;
        }
        const int digit = HexValue(c);
        if (digit >= 0) {
          // A size beyond 32 bits cannot be counted: the framing is refused rather than
          // trusted with a wrapped size.
          if (client->chunkLeft > (UINT32_MAX >> 4)) {
            result = KHC_ERR_EOF;
            broken = "a chunk size is past 32 bits";
            break;
          }
          client->chunkLeft = (client->chunkLeft << 4) | static_cast<uint32_t>(digit);
          phase = kSizeDigits;
        } else if (phase == kSizeStart) {
          result = KHC_ERR_EOF;
          broken = "a chunk-size line does not begin with a hex digit";
        } else if (c == ';' || c == ' ' || c == '\t') {
          phase = kSizeExtension;
        } else if (c == '\r') {
          phase = kSizeCr;
        } else if (c == '\n') {
          phase = client->chunkLeft == 0 ? kTrailerStart : kData;
        } else {
          result = KHC_ERR_EOF;
          broken = "a chunk size is followed by a byte that is not an extension or a line end";
        }
        break;
      }
      case kSizeExtension:
      case kSizeCr:
        if (++client->chunkLineBytes > KHC_MAX_CHUNK_LINE) {
          result = KHC_ERR_EOF;
          broken = "a chunk-size line is longer than " KHC_TEXT(KHC_MAX_CHUNK_LINE) " bytes";
        } else if (c == '\n') {
          phase = client->chunkLeft == 0 ? kTrailerStart : kData;
        } else if (phase == kSizeCr) {
          result = KHC_ERR_EOF;
          broken = "a CR in a chunk-size line is not followed by LF";
        } else if (c == '\r') {
          phase = kSizeCr;
        }
        break;
      case kDataEnd:
      case kDataCr:
        if (c == '\n') {
          phase = kSizeStart;
          client->chunkLineBytes = 0;
        } else if (c == '\r' && phase == kDataEnd) {
          phase = kDataCr;
        } else {
          result = KHC_ERR_EOF;
          broken = "a chunk's data is longer than its size (no line end after it)";
        }
        break;
      case kTrailerStart:
      case kTrailerLine:
      case kTrailerCr:
        if (++client->chunkTrailerBytes > KHC_MAX_TRAILER) {
          result = KHC_ERR_EOF;
          broken = "the trailer is longer than " KHC_TEXT(KHC_MAX_TRAILER) " bytes";
        } else if (phase == kTrailerCr) {
          if (c == '\n') {
            phase = kBodyDone;
          } else {
            result = KHC_ERR_EOF;
            broken = "a CR that ends the trailer is not followed by LF";
          }
        } else if (c == '\n') {
          phase = phase == kTrailerStart ? kBodyDone : kTrailerStart;
        } else if (c == '\r' && phase == kTrailerStart) {
          phase = kTrailerCr;
        } else {
          phase = kTrailerLine;
        }
        break;
      default:
        result = KHC_ERR_EOF;
        broken = "the decoder stood in no known phase";
        break;
    }
  }
  client->chunkPhase = phase;
  *out = written;
  if (rule != nullptr) *rule = broken;
  // Bytes after the trailer belong to no reply: the connection cannot be trusted with
  // another one.
  if (phase == kBodyDone && in < length) client->reuseRefused = 1;
  if (result != 0) return result;
  return phase == kBodyDone ? 1 : 0;
}

namespace {

// The characters of a token68 (RFC 9110, section 11.2) before its closing '=' signs.
bool IsToken68Char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && strchr("-._~+/", c) != nullptr;
}

// At p stands a token68 that is the whole of what is left of the element: its end, or null
// when what stands there is something else (a parameter).
const char *Token68End(const char *p) {
  const char *q = p;
  while (IsToken68Char(*q)) ++q;
  if (q == p) return nullptr;
  while (*q == '=') ++q;
  const char *after = SkipWhite(q);
  return *after == '\0' || *after == ',' ? q : nullptr;
}

}  // namespace

bool Challenge::Is(const char *name) const noexcept {
  return SameNoCase(scheme, schemeLength, name);
}

const ChallengeParam *Challenge::Param(const char *name) const noexcept {
  for (size_t i = 0; i < paramCount; ++i)
    if (SameNoCase(params[i].name, params[i].nameLength, name)) return &params[i];
  return nullptr;
}

size_t ReadChallenges(const char *value, Challenge *out, size_t room,
                      ChallengeParam *basicRealm) noexcept {
  if (basicRealm != nullptr) *basicRealm = ChallengeParam{nullptr, 0, nullptr, 0, false};
  if (value == nullptr || (room == 0 && basicRealm == nullptr)) return 0;
  size_t count = 0;
  Challenge *current = nullptr;
  // Basic's realm is read as the client has always read it, with no token68s: every word
  // without '=' begins a scheme, also one that the challenges take for the token68 of the
  // scheme before it, and the first realm parameter after a Basic scheme is the one, however
  // many challenges and parameters stand before it.
  bool inBasic = false;
  bool realmFound = false;
  // What stands before this is the token68 of the current challenge, and is read for
  // Basic's realm only.
  const char *token68End = value;
  const char *p = value;
  // Each round moves past one element of the list (or at least one character).
  while (*p != '\0') {
    while (*p == ',' || IsWhite(*p)) ++p;
    if (*p == '\0') break;
    const char *name = p;
    while (IsTokenChar(*p)) ++p;
    const size_t nameLength = static_cast<size_t>(p - name);
    if (nameLength == 0) {
      p = SkipElement(p);
      continue;
    }
    const bool inToken68 = name < token68End;
    const char *afterName = p;
    p = SkipWhite(p);
    if (*p == '=') {
      // A parameter: name = token or quoted string.
      p = SkipWhite(p + 1);
      ChallengeParam param = {name, nameLength, p, 0, false};
      if (*p == '"') {
        const char *end = QuotedEnd(p);
        param.value = p + 1;
        param.valueLength = static_cast<size_t>(end - (p + 1));
        param.quoted = true;
        p = *end == '"' ? end + 1 : end;
      } else {
        while (IsTokenChar(*p)) ++p;
        param.valueLength = static_cast<size_t>(p - param.value);
      }
      if (basicRealm != nullptr && inBasic && !realmFound &&
          SameNoCase(name, nameLength, "realm")) {
        *basicRealm = param;
        realmFound = true;
      }
      // A parameter before any scheme has nothing it could belong to.
      if (current != nullptr && !inToken68 && current->paramCount < kMaxParams)
        current->params[current->paramCount++] = param;
      p = SkipElement(p);
      continue;
    }
    // A token without '=' begins a challenge: the scheme.  What follows it in the same
    // element is its token68 or its first parameter; not even a blank after the scheme's
    // name makes an element not understood.
    const bool understood = afterName != p || *p == '\0' || *p == ',';
    inBasic = understood && SameNoCase(name, nameLength, "Basic");
    if (!inToken68) {
      current = nullptr;
      if (count < room) {
        current = &out[count++];
        current->scheme = name;
        current->schemeLength = nameLength;
        current->token68 = nullptr;
        current->token68Length = 0;
        current->paramCount = 0;
      } else if (basicRealm == nullptr || realmFound) {
        break;
      }
    }
    if (!understood) {
      p = SkipElement(p);
      continue;
    }
    if (current == nullptr || inToken68) continue;
    if (const char *end = Token68End(p); end != nullptr) {
      current->token68 = p;
      current->token68Length = static_cast<size_t>(end - p);
      // The walk goes on through the token68 for Basic's realm.
      token68End = end;
    }
  }
  return count;
}

char *BasicRealmCopy(const ChallengeParam &realm, bool *noMemory) noexcept {
  *noMemory = false;
  if (realm.name == nullptr) return nullptr;
  // The value without its escapes is never longer than with them, so it always fits.
  const size_t size = realm.valueLength + 1;
  char *text = StrAlloc(static_cast<int32_t>(size));
  if (text == nullptr) {
    *noMemory = true;
    return nullptr;
  }
  ParamValue(realm, text, size);
  return text;
}

bool ParamValue(const ChallengeParam &param, char *out, size_t size) noexcept {
  size_t n = 0;
  const char *end = param.value + param.valueLength;
  for (const char *q = param.value; q < end; ++q) {
    if (param.quoted && *q == '\\' && q + 1 < end) ++q;
    if (n + 1 >= size) return false;
    out[n++] = *q;
  }
  if (size == 0) return false;
  out[n] = '\0';
  return true;
}

}  // namespace kgw::http
