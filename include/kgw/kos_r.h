/* kos_r.h: host look-ups, UTC time and the tokenizer of the portable OS layer.
 *
 * The host look-ups resolve with the system's re-entrant resolvers and hand back a deep
 * copy (official name, aliases, addresses) that belongs to the caller until kos_freehost:
 * no two records share storage and any thread may call them at any time.  The time
 * conversions write only into the caller's storage.  kos_strtok is the system tokenizer
 * with its process-wide continuation point.
 */
#ifndef KGW_KOS_R_H
#define KGW_KOS_R_H

#include <netdb.h>
#include <stdint.h>
#include <time.h>

#include "kgw/kgw_api.h"

KGW_EXTERN_C_BEGIN

/* kos_asctime needs a destination of at least this many bytes. */
#define KOS_ASCTIME_SIZE 26

/* Resolves a host name (a dotted IPv4 address resolves too) to an IPv4 host record.
 * Success: a new record owned by the caller (release it with kos_freehost), *err = 0 when
 * err is given.  Failure: null, and *err receives the system error number (0 when the
 * resolver set none).  A null name fails with EINVAL. */
KGW_API struct hostent *kos_gethostbyname(const char *name, int32_t *err) KGW_NOEXCEPT;

/* Resolves a 4-byte IPv4 address (network order) back to its host record.  The length and
 * type arguments are ignored: the look-up always uses length 4 and AF_INET.  Results and
 * err as for kos_gethostbyname.  A null address fails with EINVAL. */
KGW_API struct hostent *kos_gethostbyaddr(const void *addr, int len, int type,
                                          int32_t *err) KGW_NOEXCEPT;

/* Releases a record of kos_gethostbyname/kos_gethostbyaddr; null is ignored.  Always 0. */
KGW_API int kos_freehost(struct hostent *host) KGW_NOEXCEPT;

/* Writes the fixed asctime text of tm ("Thu Jan  1 00:00:00 1970\n", 24 characters, the
 * line feed and a zero for four-digit years) into dst, which holds at least
 * KOS_ASCTIME_SIZE bytes, and returns dst.  A year or field that would not fit gives the
 * empty string (dst[0] = 0) instead of a longer text. */
KGW_API char *kos_asctime(const struct tm *tm, char *dst) KGW_NOEXCEPT;

/* Converts *t (seconds since 1970-01-01 UTC) to UTC calendar time, filling every field of
 * *out.  Returns 0. */
KGW_API int kos_gmtime(const int32_t *t, struct tm *out) KGW_NOEXCEPT;

/* The system tokenizer (same as KosStrTok): the first call passes the text, which is
 * modified in place; later calls pass null.  Returns the next token or null; empty tokens
 * are skipped.  One process-wide continuation point. */
KGW_API char *kos_strtok(char *text, const char *delimiters) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KOS_R_H */
