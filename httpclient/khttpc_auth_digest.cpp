// khttpc_auth_digest.cpp: the Digest scheme (RFC 7616): which of its challenges the client
// can answer, and the answer itself.
//
// The answer proves the password without sending it: the server's nonce, a fresh client
// nonce, the count of requests made with that nonce and the request target as it stands in
// the request line go into a hash of MD5 or SHA-256, plain or "-sess".  The password is
// hashed with the user and realm once, when the credentials are taken, and not kept.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "khttpc_auth.h"
#include "khttpc_hash.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"

namespace kgw::http {
namespace {

// The algorithms of our own, with the hash and whether it is the -sess form.
struct Algorithm {
  const char *name;
  Digest::Kind hash;
  bool session;
  int strength;
};
constexpr Algorithm kAlgorithms[] = {
    {"MD5", Digest::Kind::kMd5, false, 1},
    {"MD5-sess", Digest::Kind::kMd5, true, 2},
    {"SHA-256", Digest::Kind::kSha256, false, 3},
    {"SHA-256-sess", Digest::Kind::kSha256, true, 4},
};

// Bytes of the client nonce, hex in the answer.
constexpr size_t kClientNonceBytes = 16;
// Interrupted reads of the random source tried in a row.
constexpr int kRandomRetries = 8;

bool SameNoCaseSpan(const char *p, size_t n, const char *word) {
  return strlen(word) == n && kgw::StartsWithNoCase(p, n, word);
}

// The algorithm the challenge names (MD5 when it names none), or null for one not ours.
const Algorithm *AlgorithmOf(const Challenge &c) {
  const ChallengeParam *a = c.Param("algorithm");
  if (a == nullptr) return &kAlgorithms[0];
  for (const Algorithm &known : kAlgorithms)
    if (SameNoCaseSpan(a->value, a->valueLength, known.name)) return &known;
  return nullptr;
}

// Whether the qop list (comma-separated tokens in one quoted string) holds word.
bool QopOffers(const ChallengeParam &qop, const char *word) {
  const char *p = qop.value;
  const char *end = qop.value + qop.valueLength;
  while (p < end) {
    while (p < end && (*p == ',' || *p == ' ' || *p == '\t')) ++p;
    const char *start = p;
    while (p < end && *p != ',' && *p != ' ' && *p != '\t') ++p;
    if (SameNoCaseSpan(start, static_cast<size_t>(p - start), word)) return true;
  }
  return false;
}

bool ParamIsTrue(const Challenge &c, const char *name) {
  const ChallengeParam *p = c.Param(name);
  return p != nullptr && SameNoCaseSpan(p->value, p->valueLength, "true");
}

// A growing header line: every piece is counted against the room first, so it never
// overruns; the room is sized from the values once.
struct Line {
  char *text;
  size_t room;
  size_t used;
  void Put(const char *s, size_t n) {
    if (used + n >= room) n = room - used - 1;
    memcpy(text + used, s, n);
    used += n;
    text[used] = '\0';
  }
  void Put(const char *s) { Put(s, strlen(s)); }
  // A quoted string: the value with '"' and '\' escaped.
  void Quoted(const char *s) {
    Put("\"", 1);
    for (; *s != '\0'; ++s) {
      if (*s == '"' || *s == '\\') Put("\\", 1);
      Put(s, 1);
    }
    Put("\"", 1);
  }
};

// Whether a user name can stand in a quoted string: printable ASCII only.  Any other goes
// out as username* in the extended notation (RFC 8187).
bool PlainUser(const char *user) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(user); *p != '\0'; ++p)
    if (*p < 0x20 || *p >= 0x7f) return false;
  return true;
}

bool FreshNonce(char *hex, size_t size) {
  uint8_t bytes[kClientNonceBytes];
  size_t got = 0;
  int tries = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR && ++tries < kRandomRetries) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  if (size < 2 * sizeof bytes + 1) return false;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    hex[2 * i] = kHex[bytes[i] >> 4];
    hex[2 * i + 1] = kHex[bytes[i] & 15];
  }
  hex[2 * sizeof bytes] = '\0';
  return true;
}

}  // namespace

bool DigestUsable(const Challenge &c, bool *authIntOnly) noexcept {
  *authIntOnly = false;
  if (!c.Is("Digest") || c.Param("nonce") == nullptr || c.Param("realm") == nullptr)
    return false;
  if (AlgorithmOf(c) == nullptr) return false;
  const ChallengeParam *qop = c.Param("qop");
  if (qop != nullptr && !QopOffers(*qop, "auth")) {
    *authIntOnly = QopOffers(*qop, "auth-int");
    return false;
  }
  return true;
}

int DigestStrength(const Challenge &c) noexcept {
  const Algorithm *a = AlgorithmOf(c);
  return a != nullptr ? a->strength : 0;
}

bool DigestRead(const Challenge &c, DigestAnswer *answer) noexcept {
  const Algorithm *a = AlgorithmOf(c);
  if (a == nullptr) return false;
  answer->hash = a->hash;
  answer->session = a->session;
  answer->algorithmNamed = c.Param("algorithm") != nullptr;
  answer->qopAuth = c.Param("qop") != nullptr;
  answer->userhash = ParamIsTrue(c, "userhash");
  const ChallengeParam *opaque = c.Param("opaque");
  answer->hasOpaque = opaque != nullptr;
  answer->opaque[0] = '\0';
  return ParamValue(*c.Param("realm"), answer->realm, sizeof answer->realm) &&
         ParamValue(*c.Param("nonce"), answer->nonce, sizeof answer->nonce) &&
         (opaque == nullptr || ParamValue(*opaque, answer->opaque, sizeof answer->opaque));
}

void DigestTakeCredentials(DigestAnswer *answer, const char *user,
                           const char *password) noexcept {
  snprintf(answer->user, sizeof answer->user, "%s", user);
  Digest secret(answer->hash);
  secret.Add(user);
  secret.Add(":");
  secret.Add(answer->realm);
  secret.Add(":");
  secret.Add(password);
  secret.FinishHex(answer->secret);
}

char *DigestLine(const DigestAnswer &answer, const char *method, const char *target,
                 size_t targetLength, uint32_t nc) noexcept {
  char cnonce[2 * kClientNonceBytes + 1];
  if (!FreshNonce(cnonce, sizeof cnonce)) return nullptr;
  char count[9];
  snprintf(count, sizeof count, "%08x", nc);

  char ha1[kMaxHexDigest];
  if (answer.session) {
    Digest h(answer.hash);
    h.Add(answer.secret);
    h.Add(":");
    h.Add(answer.nonce);
    h.Add(":");
    h.Add(cnonce);
    h.FinishHex(ha1);
  } else {
    memcpy(ha1, answer.secret, sizeof ha1);
  }
  char ha2[kMaxHexDigest];
  {
    Digest h(answer.hash);
    h.Add(method);
    h.Add(":");
    h.Add(target, targetLength);
    h.FinishHex(ha2);
  }
  char response[kMaxHexDigest];
  {
    Digest h(answer.hash);
    h.Add(ha1);
    h.Add(":");
    h.Add(answer.nonce);
    h.Add(":");
    if (answer.qopAuth) {
      h.Add(count);
      h.Add(":");
      h.Add(cnonce);
      h.Add(":auth:");
    }
    h.Add(ha2);
    h.FinishHex(response);
  }
  explicit_bzero(ha1, sizeof ha1);

  char user[kMaxHexDigest];
  const char *name = answer.user;
  if (answer.userhash) {
    Digest h(answer.hash);
    h.Add(answer.user);
    h.Add(":");
    h.Add(answer.realm);
    h.FinishHex(user);
    name = user;
  }
  const bool plain = PlainUser(name);
  // Every value at most doubles when escaped (or triples in the extended notation), the
  // target is echoed once: the room is bounded by the values themselves.
  const size_t room = 256 + 3 * strlen(name) + 2 * (strlen(answer.realm) + strlen(answer.nonce) +
                      strlen(answer.opaque) + targetLength) + 3 * kMaxHexDigest;
  Line line{static_cast<char *>(kgw::mem::Malloc(room)), room, 0};
  if (line.text == nullptr) return nullptr;
  line.text[0] = '\0';
  line.Put("Authorization: Digest ");
  if (plain) {
    line.Put("username=");
    line.Quoted(name);
  } else {
    line.Put("username*=UTF-8''");
    constexpr char kHex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0';
         ++p) {
      const bool safe = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                        (*p >= '0' && *p <= '9') || strchr("!#$&+-.^_`|~", *p) != nullptr;
      if (safe) {
        line.Put(reinterpret_cast<const char *>(p), 1);
      } else {
        const char escaped[3] = {'%', kHex[*p >> 4], kHex[*p & 15]};
        line.Put(escaped, 3);
      }
    }
  }
  line.Put(", realm=");
  line.Quoted(answer.realm);
  line.Put(", nonce=");
  line.Quoted(answer.nonce);
  line.Put(", uri=\"");
  // The target goes out as the request line has it; it holds no quote (the client escapes
  // nothing else, and a target with a quote or a backslash is escaped here like any value).
  for (size_t i = 0; i < targetLength; ++i) {
    if (target[i] == '"' || target[i] == '\\') line.Put("\\", 1);
    line.Put(target + i, 1);
  }
  line.Put("\"");
  if (answer.algorithmNamed) {
    for (const Algorithm &a : kAlgorithms) {
      if (a.hash == answer.hash && a.session == answer.session) {
        line.Put(", algorithm=");
        line.Put(a.name);
      }
    }
  }
  line.Put(", response=\"");
  line.Put(response);
  line.Put("\"");
  if (answer.qopAuth) {
    line.Put(", qop=auth, nc=");
    line.Put(count);
    line.Put(", cnonce=\"");
    line.Put(cnonce);
    line.Put("\"");
  } else if (answer.session) {
    // The -sess forms need the client nonce even without qop.
    line.Put(", cnonce=\"");
    line.Put(cnonce);
    line.Put("\"");
  }
  if (answer.hasOpaque) {
    line.Put(", opaque=");
    line.Quoted(answer.opaque);
  }
  if (answer.userhash) line.Put(", userhash=true");
  line.Put("\r\n");
  return line.text;
}

}  // namespace kgw::http
