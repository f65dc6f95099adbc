/* kgw_diag.h: the library's diagnostic notes, for a host that wants to see how a fetch went.
 *
 * A host (kgwhost among them) installs one process-wide hook with KgwSetDiagHook.  From then
 * on the layers describe what they do, one short line of text at a time, at message level
 * KGW_MSG_DIAG: the proxy decision, each connection attempt, the TLS handshake, every
 * request line and reply status line, redirects, credential retries and the time each phase
 * took.  Without a hook nothing is formatted or sent: each place that could send a note
 * costs one relaxed atomic load.
 *
 * The hook is called on the thread that does the work (the thread that calls StreamNew or
 * KHCService), synchronously, so a host attributes a note to the document that thread is
 * fetching.  The text is valid only during the call.  It never holds a password or a
 * credentials header; it may hold bytes a server sent (a status line), so a host that
 * prints it escapes control characters.
 *
 * Every note begins with a word naming its phase, then ": ", so that a program can pick out
 * the ones it needs; the words are stable:
 *   proxy:     the proxy decision (direct, through the proxy, bypassed, fell back)
 *   resolve:   the host name look-up and its result
 *   connect:   one connection attempt: address, port, outcome, milliseconds
 *   tls:       the handshake: protocol, cipher, certificate subject and issuer; on failure
 *              "tls: verify failed: TEXT" or "tls: handshake failed: TEXT"; "tls: no
 *              library" when the SSL library cannot be loaded
 *   request:   a request line as sent, with the size of the head
 *   reply:     a status line as received, with the time to its first byte
 *   redirect:  the status and the next URL
 *   auth:      a server's request for credentials and what was done about it (realm and
 *              user, never the password)
 *   done:      the end of a transfer: final URL, body bytes, total milliseconds
 *   failed:    the end of a transfer that failed: the client's code, total milliseconds
 */
#ifndef KGW_KGW_DIAG_H
#define KGW_KGW_DIAG_H

#include <stdint.h>

#include "kgw/kgw_api.h"

KGW_EXTERN_C_BEGIN

/* The message level of a diagnostic note (the host's callback uses 2 and 16). */
#define KGW_MSG_DIAG 32u

/* Receives one note: the hook's argument, KGW_MSG_DIAG, the text (never null). */
typedef void (*KgwDiagHook)(void *arg, uint16_t level, const char *text);

/* Installs hook (null removes it) with its argument, for the whole process.  Install it
 * before the work that is to be described starts; a note sent while another thread changes
 * the hook goes to the old or the new one. */
KGW_API void KgwSetDiagHook(KgwDiagHook hook, void *arg) KGW_NOEXCEPT;

/* The phases, one bit each, for KgwSetDiagTopics. */
#define KGW_DIAG_PROXY 0x001u
#define KGW_DIAG_RESOLVE 0x002u
#define KGW_DIAG_CONNECT 0x004u
#define KGW_DIAG_TLS 0x008u
#define KGW_DIAG_REQUEST 0x010u
#define KGW_DIAG_REPLY 0x020u
#define KGW_DIAG_REDIRECT 0x040u
#define KGW_DIAG_AUTH 0x080u
#define KGW_DIAG_DONE 0x100u
#define KGW_DIAG_FAILED 0x200u
#define KGW_DIAG_ALL 0x3FFu

/* Chooses the phases whose notes the hook receives (an OR of KGW_DIAG_ bits; the default
 * is KGW_DIAG_ALL).  The notes of the other phases are neither formatted nor sent, so a
 * host that reads only a few kinds (say the TLS and connection notes that explain a
 * failure) does not pay for the rest on every document.  Process-wide, like the hook. */
KGW_API void KgwSetDiagTopics(uint32_t topics) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KGW_DIAG_H */
