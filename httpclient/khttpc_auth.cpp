// khttpc_auth.cpp: the table of authentication schemes and the choice a 401 makes among
// them, with the state a transfer keeps between its requests.
//
// The schemes are tried strongest first and the first that can answer wins: Negotiate for
// a host listed in HTTP_NEGOTIATE (with a Kerberos ticket), then Digest with credentials
// for its realm, then Basic with credentials for its realm.  A listed host whose Kerberos
// step fails goes on to the next scheme it offered, with a note; Basic is read and answered
// exactly as before the other schemes came (the same realm, the same callback, the same
// header), so a server that offers only Basic sees the same bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "kgw/khttpc.h"
#include "khttpc_auth.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"

namespace kgw::http {
namespace {

namespace diag = kgw::diag;

// Room for the list of offered schemes in a note, and for a library's reason.
constexpr size_t kOfferedText = 160;
constexpr size_t kReasonText = 512;

// The schemes of the table, strongest first, by the names their challenges carry.
struct SchemeRow {
  Scheme scheme;
  const char *name;
};
constexpr SchemeRow kSchemes[] = {
    {Scheme::kNegotiate, "Negotiate"},
    {Scheme::kDigest, "Digest"},
    {Scheme::kBasic, "Basic"},
};

// The names of the schemes offered, each once, in the server's order: "Negotiate, Digest".
void Offered(const Challenge *challenges, size_t count, char *out, size_t size) {
  size_t used = 0;
  out[0] = '\0';
  for (size_t i = 0; i < count; ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j)
      seen = challenges[j].schemeLength == challenges[i].schemeLength &&
             strncasecmp(challenges[j].scheme, challenges[i].scheme,
                         challenges[i].schemeLength) == 0;
    if (seen) continue;
    const int n = snprintf(out + used, size - used, "%s%.*s", used == 0 ? "" : ", ",
                           static_cast<int>(challenges[i].schemeLength > 40
                                                ? 40
                                                : challenges[i].schemeLength),
                           challenges[i].scheme);
    if (n < 0 || static_cast<size_t>(n) >= size - used) break;
    used += static_cast<size_t>(n);
  }
}

// The host and port of the request as a note writes them ("[fd00::3]:8080").
struct HostText {
  char text[KHC_HOST_SIZE + 8];
};
HostText Where(const KHCClient *client) {
  HostText w;
  HostPort(w.text, sizeof w.text, client->host, client->port);
  return w;
}

const Challenge *Find(const Challenge *challenges, size_t count, const char *scheme) {
  for (size_t i = 0; i < count; ++i)
    if (challenges[i].Is(scheme)) return &challenges[i];
  return nullptr;
}

AuthState *State(KHCClient *client) {
  if (client->authState == nullptr)
    client->authState = static_cast<AuthState *>(kgw::mem::Calloc(1, sizeof(AuthState)));
  return client->authState;
}

// Forgets the answer: the Digest credentials and the Kerberos context with its token.
void DropAnswer(AuthState *st) {
  st->answering = Scheme::kNone;
  explicit_bzero(&st->digest, sizeof st->digest);
  NegotiateFree(st->gss);
  st->gss = nullptr;
  st->negotiateToken = StrFree(st->negotiateToken);
}

// The best Digest challenge the client can answer: the strongest algorithm; null when
// none.  *authIntOnly tells that a Digest challenge offered only qop=auth-int.
const Challenge *BestDigest(const Challenge *challenges, size_t count, bool *authIntOnly) {
  const Challenge *best = nullptr;
  *authIntOnly = false;
  for (size_t i = 0; i < count; ++i) {
    bool intOnly = false;
    if (!DigestUsable(challenges[i], &intOnly)) {
      *authIntOnly = *authIntOnly || intOnly;
      continue;
    }
    if (best == nullptr || DigestStrength(challenges[i]) > DigestStrength(*best))
      best = &challenges[i];
  }
  if (best != nullptr) *authIntOnly = false;
  return best;
}

// Asks the callback for the realm's credentials.  True with both buffers filled.
bool AskCredentials(KHCClient *client, const char *realm, char *user, char *password) {
  const int16_t answer = client->authFunc(client->authArg, client->host, client->port, realm,
                                          user, static_cast<uint16_t>(kAuthBufferSize),
                                          password, static_cast<uint16_t>(kAuthBufferSize));
  // Whatever the callback wrote, neither buffer is read past its last byte.
  user[kAuthBufferSize - 1] = '\0';
  password[kAuthBufferSize - 1] = '\0';
  return answer == 0;
}

// The Digest answer to challenge, with credentials for its realm.  0 when it is ready in
// the state; KHC_ERR_UNAUTHORIZED when there are no credentials (or a value is too long),
// with the reason in why.
int AnswerDigest(KHCClient *client, AuthState *st, const Challenge &challenge,
                 const char *offered, char *why, size_t whySize) {
  DigestAnswer answer;
  if (!DigestRead(challenge, &answer)) {
    explicit_bzero(&answer, sizeof answer);
    snprintf(why, whySize, "Digest: a value of its challenge is longer than %zu characters",
             kMaxDigestValue - 1);
    return KHC_ERR_UNAUTHORIZED;
  }
  char user[kAuthBufferSize] = {0};
  char password[kAuthBufferSize] = {0};
  const bool have = AskCredentials(client, answer.realm, user, password);
  if (have) DigestTakeCredentials(&answer, user, password);
  explicit_bzero(password, sizeof password);
  if (!have) {
    snprintf(why, whySize, "Digest: no credentials for realm \"%.200s\"", answer.realm);
    if (diag::On(KGW_DIAG_AUTH))
      diag::Note("auth: 401 for realm \"%.200s\" at %s, no credentials for it (Digest)",
                 answer.realm, Where(client).text);
    explicit_bzero(&answer, sizeof answer);
    return KHC_ERR_UNAUTHORIZED;
  }
  if (diag::On(KGW_DIAG_AUTH))
    diag::Note("auth: 401 offers %s; answering Digest for realm \"%.200s\" as user %.127s",
               offered, answer.realm, user);
  st->digest = answer;
  st->answering = Scheme::kDigest;
  explicit_bzero(&answer, sizeof answer);
  return 0;
}

// The Basic answer, exactly as the client has always made it: the realm of the Basic
// challenge, the callback, "user:password" for the request.  True when *next carries it.
bool AnswerBasic(KHCClient *client, const ChallengeParam &basicRealm, bool *noMemory,
                 FollowUp *next) {
  char *realm = BasicRealmCopy(basicRealm, noMemory);
  if (realm == nullptr) return false;
  char user[kAuthBufferSize] = {0};
  char password[kAuthBufferSize] = {0};
  const bool have = AskCredentials(client, realm, user, password);
  if (diag::On(KGW_DIAG_AUTH))
    diag::Note(have ? "auth: 401 for realm \"%.200s\" at %s, retrying as user %.127s"
                    : "auth: 401 for realm \"%.200s\" at %s, no credentials for it%.0s",
               realm, Where(client).text, user);
  StrFree(realm);
  if (have) {
    snprintf(next->credentials, sizeof(next->credentials), "%s:%s", user, password);
    next->kind = FollowUp::Kind::kCredentials;
    next->basic = true;
  }
  explicit_bzero(password, sizeof password);
  return have;
}

// A 401 after an answer: a Digest server that only calls the nonce stale gets the answer
// again with its new nonce, once per nonce and a few times per transfer.  True when the
// state now holds that answer.
bool AnswerStale(AuthState *st, const Challenge *challenges, size_t count,
                 const char *offered) {
  if (st->answering != Scheme::kDigest || st->staleRetries >= kMaxStaleRetries) return false;
  for (size_t i = 0; i < count; ++i) {
    const Challenge &c = challenges[i];
    bool intOnly = false;
    const ChallengeParam *stale = c.Param("stale");
    if (!DigestUsable(c, &intOnly) || stale == nullptr || stale->valueLength != 4 ||
        !kgw::StartsWithNoCase(stale->value, 4, "true"))
      continue;
    DigestAnswer fresh;
    if (!DigestRead(c, &fresh)) continue;
    // The same nonce called stale again is a refusal, not a new chance.
    const bool usable = strcmp(fresh.nonce, st->digest.nonce) != 0 &&
                        strcmp(fresh.realm, st->digest.realm) == 0 &&
                        fresh.hash == st->digest.hash;
    if (usable) {
      memcpy(fresh.user, st->digest.user, sizeof fresh.user);
      memcpy(fresh.secret, st->digest.secret, sizeof fresh.secret);
      st->digest = fresh;
      ++st->staleRetries;
      if (diag::On(KGW_DIAG_AUTH))
        diag::Note("auth: 401 offers %s; the nonce was stale, answering Digest again with "
                   "the new one", offered);
    }
    explicit_bzero(&fresh, sizeof fresh);
    if (usable) return true;
  }
  return false;
}

}  // namespace

void AuthNewTransfer(KHCClient *client) noexcept {
  AuthState *st = client->authState;
  if (st == nullptr) return;
  DropAnswer(st);
  st->countedNonce[0] = '\0';
  st->nonceCount = 0;
  st->staleRetries = 0;
}

void AuthDropAnswer(KHCClient *client) noexcept {
  if (client->authState != nullptr) DropAnswer(client->authState);
}

void AuthFree(KHCClient *client) noexcept {
  if (client->authState == nullptr) return;
  DropAnswer(client->authState);
  explicit_bzero(client->authState, sizeof(AuthState));
  free(client->authState);
  client->authState = nullptr;
}

int AnswerUnauthorized(KHCClient *client, FollowUp *next, bool *withheld) noexcept {
  *withheld = false;
  Challenge challenges[kMaxChallenges];
  ChallengeParam basicRealm;
  const size_t count =
      ReadChallenges(client->wwwAuthenticate, challenges, kMaxChallenges, &basicRealm);
  char offered[kOfferedText];
  Offered(challenges, count, offered, sizeof offered);
  char where[KHC_HOST_SIZE + 8];
  HostPort(where, sizeof where, client->host, client->port);
  AuthState *st = client->authState;

  if (client->authorization != nullptr || (st != nullptr && st->answering != Scheme::kNone)) {
    if (st != nullptr && CredentialsMayGo(client) &&
        AnswerStale(st, challenges, count, offered)) {
      next->kind = FollowUp::Kind::kCredentials;
      return 0;
    }
    if (diag::On(KGW_DIAG_AUTH))
      diag::Note("auth: 401 again at %s: the credentials were refused", where);
    return KHC_ERR_UNAUTHORIZED;
  }
  if (client->wwwAuthenticate == nullptr) {
    if (diag::On(KGW_DIAG_AUTH))
      diag::Note("auth: 401 at %s without a realm that credentials could answer", where);
    return KHC_ERR_UNAUTHORIZED;
  }
  if (!CredentialsMayGo(client) &&
      (client->authFunc != nullptr || Find(challenges, count, "Negotiate") != nullptr)) {
    // No scheme is even asked: what the callback or the ticket holds is for sites this
    // transfer reached over TLS, and this challenge may come from anyone on the plain path.
    bool noMemory = false;
    char *realm = BasicRealmCopy(basicRealm, &noMemory);
    if (noMemory) return KHC_ERR_NOMEM;
    if (diag::On(KGW_DIAG_AUTH)) {
      if (realm != nullptr)
        diag::Note("auth: 401 for realm \"%.200s\" at %s over plain http after https "
                   "earlier in this fetch: no credentials are sent in the clear",
                   realm, where);
      else
        diag::Note("auth: 401 offers %s at %s over plain http after https earlier in this "
                   "fetch: no credentials are sent in the clear", offered, where);
    }
    StrFree(realm);
    *withheld = true;
    return KHC_ERR_UNAUTHORIZED;
  }

  char why[kReasonText] = {0};
  int failure = KHC_ERR_UNAUTHORIZED;
  bool authIntOnly = false;
  const Challenge *digest = BestDigest(challenges, count, &authIntOnly);
  const bool basicOffered = Find(challenges, count, "Basic") != nullptr;
  for (const SchemeRow &row : kSchemes) {
    if (row.scheme == Scheme::kNegotiate) {
      if (Find(challenges, count, row.name) == nullptr) continue;
      const Settings settings = CurrentSettings();
      if (!NegotiateListed(settings.negotiateHosts, client->host)) {
        snprintf(why, sizeof why, "Negotiate: %s is not listed in HTTP_NEGOTIATE",
                 client->host);
        if (diag::On(KGW_DIAG_AUTH))
          diag::Note("auth: 401 offers %s; Negotiate not answered: %s is not listed in "
                     "HTTP_NEGOTIATE", offered, client->host);
        continue;
      }
      if (State(client) == nullptr) return KHC_ERR_NOMEM;
      st = client->authState;
      char reason[kReasonText];
      const int rc = NegotiateStart(client->host, &st->gss, &st->negotiateToken, reason,
                                    sizeof reason);
      if (rc == 0) {
        st->answering = Scheme::kNegotiate;
        next->kind = FollowUp::Kind::kCredentials;
        if (diag::On(KGW_DIAG_AUTH))
          diag::Note("auth: 401 offers %s; answering Negotiate for HTTP@%s with the "
                     "process's Kerberos credentials", offered, client->host);
        return 0;
      }
      if (rc == KHC_ERR_NOMEM) return rc;
      const bool fallback = (digest != nullptr || basicOffered) && client->authFunc != nullptr;
      snprintf(why, sizeof why, "Negotiate: %.480s", reason);
      if (diag::On(KGW_DIAG_AUTH))
        diag::Note(fallback ? "auth: Negotiate for HTTP@%s failed: %s; trying the next "
                              "scheme offered"
                            : "auth: Negotiate for HTTP@%s failed: %s",
                   client->host, reason);
      if (!fallback) failure = rc;
      continue;
    }
    if (client->authFunc == nullptr) break;
    if (row.scheme == Scheme::kDigest) {
      if (digest == nullptr) {
        if (authIntOnly) {
          snprintf(why, sizeof why, "Digest: only qop=auth-int is offered, which the client "
                   "does not answer");
          if (diag::On(KGW_DIAG_AUTH))
            diag::Note("auth: 401 offers %s; Digest not answered: only qop=auth-int, which "
                       "the client does not answer", offered);
        }
        continue;
      }
      if (State(client) == nullptr) return KHC_ERR_NOMEM;
      if (AnswerDigest(client, client->authState, *digest, offered, why, sizeof why) == 0) {
        next->kind = FollowUp::Kind::kCredentials;
        return 0;
      }
      continue;
    }
    // Basic: its own note, as it always read, when a challenge names a realm.
    if (basicOffered && count > 1 && diag::On(KGW_DIAG_AUTH))
      diag::Note("auth: 401 offers %s; trying Basic", offered);
    bool noMemory = false;
    if (AnswerBasic(client, basicRealm, &noMemory, next)) return 0;
    if (noMemory) return KHC_ERR_NOMEM;
  }
  if (diag::On(KGW_DIAG_AUTH)) {
    if (count == 0 || (client->authFunc == nullptr && why[0] == '\0'))
      diag::Note("auth: 401 at %s without a realm that credentials could answer", where);
    else
      diag::Note("auth: 401 offers %s; none could be answered%s%s", offered,
                 why[0] != '\0' ? ": " : "", why);
  }
  return failure;
}

int AuthorizationLine(KHCClient *client, const char *target, size_t targetLength,
                      char **line) noexcept {
  *line = nullptr;
  AuthState *st = client->authState;
  if (st == nullptr) return 0;
  if (st->answering == Scheme::kNegotiate && st->negotiateToken != nullptr) {
    const size_t n = strlen("Authorization: Negotiate \r\n") + strlen(st->negotiateToken) + 1;
    *line = static_cast<char *>(kgw::mem::Malloc(n));
    if (*line == nullptr) return KHC_ERR_NOMEM;
    snprintf(*line, n, "Authorization: Negotiate %s\r\n", st->negotiateToken);
    return 0;
  }
  if (st->answering != Scheme::kDigest) return 0;
  if (strcmp(st->countedNonce, st->digest.nonce) == 0) {
    ++st->nonceCount;
  } else {
    memcpy(st->countedNonce, st->digest.nonce, sizeof st->countedNonce);
    st->nonceCount = 1;
  }
  *line = DigestLine(st->digest, client->isHead ? "HEAD" : "GET", target, targetLength,
                     st->nonceCount);
  return *line != nullptr ? 0 : KHC_ERR_NOMEM;
}

int AuthCheckAccepted(KHCClient *client) noexcept {
  AuthState *st = client->authState;
  if (st == nullptr || st->answering != Scheme::kNegotiate || st->gss == nullptr) return 0;
  Challenge challenges[kMaxChallenges];
  const size_t count = ReadChallenges(client->wwwAuthenticate, challenges, kMaxChallenges);
  const Challenge *negotiate = Find(challenges, count, "Negotiate");
  if (negotiate == nullptr || negotiate->token68 == nullptr) {
    if (diag::On(KGW_DIAG_AUTH))
      diag::Note("auth: %s accepted the Negotiate answer without a token of its own: "
                 "the server was not authenticated in turn", Where(client).text);
    return 0;
  }
  char why[kReasonText];
  const int rc = NegotiateFinish(st->gss, negotiate->token68, negotiate->token68Length, why,
                                 sizeof why);
  if (diag::On(KGW_DIAG_AUTH)) {
    if (rc == 0)
      diag::Note("auth: the server's Negotiate token proves HTTP@%s (mutual authentication)",
                 client->host);
    else
      diag::Note("auth: Negotiate for HTTP@%s failed: %s", client->host, why);
  }
  return rc;
}

}  // namespace kgw::http
