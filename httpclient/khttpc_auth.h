// khttpc_auth.h: the client's authentication schemes, one room each (not exported).
//
//   khttpc_auth.cpp            the table of schemes, the choice among the challenges of a
//                              401, the state a transfer keeps between its requests
//   khttpc_auth_digest.cpp     Digest: reading its challenge, composing its answer
//   khttpc_auth_negotiate.cpp  Negotiate: the GSS-API library loaded at run time, the
//                              Kerberos token and the check of the server's token
//   khttpc_framing.cpp         ReadChallenges, the reader of a WWW-Authenticate value that
//                              every scheme's challenge comes from
//
// A 401 is read once into its challenges; each scheme of the table, strongest first, says
// whether it can answer the challenge it was offered (Negotiate for a listed host with a
// ticket, Digest with credentials for its realm, Basic with credentials for its realm), and
// the first that can writes its answer.  Basic keeps the client's own field
// (KHCClient::authorization, base64 of user:password); the other schemes keep their state
// in the transfer's AuthState, which survives the reset of each follow-up request and is
// given up by a redirect, a repeat through the proxy and the next KHCGet.
#ifndef KGW_HTTPCLIENT_KHTTPC_AUTH_H
#define KGW_HTTPCLIENT_KHTTPC_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include "kgw/khttpc.h"
#include "khttpc_hash.h"

namespace kgw::http {

struct FollowUp;

// The schemes of the table, weakest first.
enum class Scheme : uint8_t { kNone, kBasic, kDigest, kNegotiate };

// ---- Challenges --------------------------------------------------------------------------

// Bounds on what is read of one WWW-Authenticate value: challenges beyond the first
// kMaxChallenges, and parameters of a challenge beyond its first kMaxParams, are not read.
constexpr size_t kMaxChallenges = 16;
constexpr size_t kMaxParams = 16;

// One parameter of a challenge, as spans of the value it was read from.  A quoted value
// spans the text between its quotes, escapes still in it.
struct ChallengeParam {
  const char *name;
  size_t nameLength;
  const char *value;
  size_t valueLength;
  bool quoted;
};

// One challenge: its scheme, its token68 (Negotiate's token) or its parameters.
struct Challenge {
  const char *scheme;
  size_t schemeLength;
  const char *token68;  // null without one
  size_t token68Length;
  ChallengeParam params[kMaxParams];
  size_t paramCount;

  bool Is(const char *name) const noexcept;
  // The parameter of that name (without regard to case), or null.
  const ChallengeParam *Param(const char *name) const noexcept;
};

// Reads the challenges of a WWW-Authenticate value (several header lines joined by ", "),
// parameters as tokens or quoted strings.  Returns how many were written to out (at most
// room); every span points into value.  With basicRealm, the same walk also finds the realm
// Basic answers for, past the bounds above: the first "realm" parameter after a Basic
// scheme, where every word without '=' begins a scheme (no token68s); its name is null when
// there is none.
size_t ReadChallenges(const char *value, Challenge *out, size_t room,
                      ChallengeParam *basicRealm = nullptr) noexcept;

// The realm that ReadChallenges found, with its escapes undone: a new string (StrFree).
// Null when there is none, and *noMemory is then set when the copy could not be made.
char *BasicRealmCopy(const ChallengeParam &realm, bool *noMemory) noexcept;

// A parameter's value with the escapes of a quoted string undone, into out (size bytes).
// False when it does not fit.
bool ParamValue(const ChallengeParam &param, char *out, size_t size) noexcept;

// ---- State of a transfer --------------------------------------------------------------------

// Longest nonce, opaque and realm that a Digest answer echoes; a challenge with a longer one
// is not answered.
constexpr size_t kMaxDigestValue = 512;
// Stale nonces answered in one transfer: a server that calls every nonce stale ends the
// transfer after these retries instead of at the bound on follow-ups.
constexpr uint8_t kMaxStaleRetries = 3;

struct GssContext;  // khttpc_auth_negotiate.cpp

// What a Digest answer needs, read from the challenge it answers.
struct DigestAnswer {
  Digest::Kind hash;
  bool session;         // an algorithm ending in -sess
  bool qopAuth;         // qop=auth offered (else the old answer without qop)
  bool userhash;        // the server asked for the user name hashed
  bool algorithmNamed;  // the challenge named its algorithm (echoed only then)
  bool hasOpaque;
  char realm[kMaxDigestValue];
  char nonce[kMaxDigestValue];
  char opaque[kMaxDigestValue];
  char user[KHC_AUTH_BUFFER_SIZE];
  char secret[kMaxHexDigest];  // H(user:realm:password): the password itself is not kept
};

}  // namespace kgw::http

// The transfer's authentication between its requests (KHCClient::authState), by the name
// the public header declares it with.
struct KHCAuthState {
  kgw::http::Scheme answering;  // Digest or Negotiate: the next request carries its answer
  kgw::http::DigestAnswer digest;
  // The nonce counted last in this transfer and the count it reached: nc goes on for the
  // same nonce and starts at 1 for another; no nonce outlives the transfer.
  char countedNonce[kgw::http::kMaxDigestValue];
  uint32_t nonceCount;
  uint8_t staleRetries;
  // Negotiate: the security context (null when none) and the token of the next request.
  kgw::http::GssContext *gss;
  char *negotiateToken;
};

namespace kgw::http {

using AuthState = ::KHCAuthState;

// Starts a transfer: forgets every answer and nonce of the last one.
void AuthNewTransfer(KHCClient *client) noexcept;
// A follow-up that is no answer to a 401 (a redirect, a repeat through the proxy): the
// answer is given up, as the Basic credentials are, and the next 401 is answered afresh.
void AuthDropAnswer(KHCClient *client) noexcept;
// KHCFree: releases the state.
void AuthFree(KHCClient *client) noexcept;

// A 401: chooses the scheme and prepares its answer.  Returns 0 when *next now asks for the
// request again with credentials, else the code the transfer fails with
// (KHC_ERR_UNAUTHORIZED, KHC_ERR_NOMEM, KHC_ERR_NOGSSAPI); *withheld tells that nothing was
// answered because the request went over plain http after https (CredentialsMayGo).
[[nodiscard]]
int AnswerUnauthorized(KHCClient *client, FollowUp *next, bool *withheld) noexcept;

// The Authorization line of the request about to go out, for the target exactly as the
// request line carries it (absolute through a proxy), when Digest or Negotiate answers: a
// new string "Authorization: ...\r\n" in *line, else null.  Returns 0 or KHC_ERR_NOMEM.
[[nodiscard]]
int AuthorizationLine(KHCClient *client, const char *target, size_t targetLength,
                      char **line) noexcept;

// An accepted reply to a request that carried a Negotiate answer: checks the server's token
// when it sent one (mutual authentication).  0, or KHC_ERR_UNAUTHORIZED when the token does
// not prove the server.
[[nodiscard]] int AuthCheckAccepted(KHCClient *client) noexcept;

// ---- The rooms ----------------------------------------------------------------------------

// Digest (khttpc_auth_digest.cpp).  Whether the challenge can be answered at all (an
// algorithm and qop of ours); *authIntOnly tells a challenge that offers only auth-int.
bool DigestUsable(const Challenge &challenge, bool *authIntOnly) noexcept;
// How strong a usable Digest challenge is: the table prefers the strongest.
int DigestStrength(const Challenge &challenge) noexcept;
// Reads the challenge into answer (credentials apart).  False when a value is too long.
bool DigestRead(const Challenge &challenge, DigestAnswer *answer) noexcept;
// Keeps H(user:realm:password) of the answer's hash and the user.
void DigestTakeCredentials(DigestAnswer *answer, const char *user,
                           const char *password) noexcept;
// The header line of the answer for method and target with the count nc.  A new string,
// null without memory or without a good random client nonce.
char *DigestLine(const DigestAnswer &answer, const char *method, const char *target,
                 size_t targetLength, uint32_t nc) noexcept;

// Negotiate (khttpc_auth_negotiate.cpp).
// Whether the process-wide list of HTTP_NEGOTIATE names host.
bool NegotiateListed(const char *list, const char *host) noexcept;
// The first step of the Kerberos exchange with HTTP@host: a new context in *context and
// the token of the request (base64, a new string) in *token.  0; KHC_ERR_NOGSSAPI when the
// library cannot be loaded; KHC_ERR_UNAUTHORIZED when the library refuses (no ticket, no
// such service), with its reason in why; KHC_ERR_NOMEM.
[[nodiscard]]
int NegotiateStart(const char *host, GssContext **context, char **token, char *why,
                   size_t whySize) noexcept;
// The server's token of an accepted reply (base64, [token, token + length)) checked
// against the context: 0, or KHC_ERR_UNAUTHORIZED with the reason in why.
[[nodiscard]]
int NegotiateFinish(GssContext *context, const char *token, size_t length, char *why,
                    size_t whySize) noexcept;
// Releases a context; null is ignored.
void NegotiateFree(GssContext *context) noexcept;

}  // namespace kgw::http

#endif  // KGW_HTTPCLIENT_KHTTPC_AUTH_H
