/* kos_str.h: strings of the portable OS layer.
 *
 * Zero-terminated byte strings with fixed conventions for widths and nulls: comparisons
 * return the system library's result reduced to a signed 16-bit value (its sign gives the
 * order, 0 means equal), the counts of the N forms are signed 16-bit and widened with their
 * sign (a negative count compares without a limit).  Only KosStrLen accepts a null text;
 * every other operation requires valid texts.  Nothing here allocates and nothing takes a
 * lock; KosStrTok shares the system library's one continuation point with every other user
 * of the system tokenizer in the process.
 *
 * The 16-bit results (comparisons, KosStrPutEnv, KosStrHash) are signed 16-bit values
 * returned widened to int: the whole register holds the value with its sign, so a caller
 * that declares the result int and one that declares it int16_t read the same number.
 */
#ifndef KGW_KOS_STR_H
#define KGW_KOS_STR_H

#include <stdint.h>

#include "kgw/kgw_api.h"

KGW_EXTERN_C_BEGIN

/* A constant empty string, for callers that need a non-null empty text.  Never write
 * through it. */
KGW_API extern const char *const KosStrNull;

/* The 256-entry permutation (each value 0x00..0xFF exactly once) behind KosStrHash. */
KGW_API extern const uint8_t Hashtab[256];

/* Byte-wise comparison of a and b. */
KGW_API int KosStrCmp(const char *a, const char *b) KGW_NOEXCEPT;

/* Byte-wise comparison of at most count characters; a negative count has no limit. */
KGW_API int KosStrCmpN(const char *a, const char *b, int16_t count) KGW_NOEXCEPT;

/* Comparison that ignores the case of letters. */
KGW_API int KosStrCaseCmp(const char *a, const char *b) KGW_NOEXCEPT;

/* Case-insensitive comparison of at most count characters; a negative count has no
 * limit. */
KGW_API int KosStrCaseCmpN(const char *a, const char *b, int16_t count) KGW_NOEXCEPT;

/* Number of characters before the terminating zero; 0 for a null pointer. */
KGW_API uint32_t KosStrLen(const char *text) KGW_NOEXCEPT;

/* Copies src with its terminating zero to dst and returns dst.  No bound: the caller
 * guarantees the room. */
KGW_API char *KosStrCpy(char *dst, const char *src) KGW_NOEXCEPT;

/* Bounded copy: does nothing when size is 0 or below; otherwise copies at most size - 1
 * characters, zero-fills the rest of the first size - 1 bytes and always sets
 * dst[size - 1] to zero.  Returns dst. */
KGW_API char *KosStrNCpy(char *dst, const char *src, int16_t size) KGW_NOEXCEPT;

/* Appends src to dst and returns dst.  No bound: the caller guarantees the room. */
KGW_API char *KosStrCat(char *dst, const char *src) KGW_NOEXCEPT;

/* Lowers, in place, every byte that the system library classes as an upper-case letter;
 * returns text. */
KGW_API char *KosStrToLower(char *text) KGW_NOEXCEPT;

/* The system library's tokenizer: the first call passes the text (modified in place),
 * later calls pass null to continue it.  Returns the next token or null.  The
 * continuation point is process-wide (shared with kos_strtok and every other user of the
 * system tokenizer), so only one thread may tokenize at a time. */
KGW_API char *KosStrTok(char *text, const char *delimiters) KGW_NOEXCEPT;

/* Decimal conversion: leading white space, an optional sign, then digits up to the first
 * non-digit; 0 when there are none.  A value beyond the signed 32-bit range saturates at
 * INT32_MAX or INT32_MIN. */
KGW_API int32_t KosStrToInt(const char *text) KGW_NOEXCEPT;

/* The process environment's value of name, or null.  Not a copy: the text belongs to the
 * environment and may change with it. */
KGW_API char *KosStrGetEnv(const char *name) KGW_NOEXCEPT;

/* Puts text, of the form NAME=value, into the environment: 0 on success, -1 on failure.
 * The text itself becomes part of the environment; the caller keeps it unchanged and
 * alive afterwards. */
KGW_API int KosStrPutEnv(char *text) KGW_NOEXCEPT;

/* The first occurrence of part in text, or null. */
KGW_API char *KosStrStr(const char *text, const char *part) KGW_NOEXCEPT;

/* Trims a counted text without writing its characters: while *length is above 0 and the
 * first character is a blank, tab or carriage return, *text moves on by one and *length
 * drops by one; then trailing blanks, tabs and carriage returns are dropped from *length.
 * A line feed is not white space here. */
KGW_API void KosStrStripWhite(const char **text, int16_t *length) KGW_NOEXCEPT;

/* A 16-bit hash over the upper-case form of the text's bytes, built from two 8-bit
 * permutation hashes (Hashtab): "abc" and "ABC" hash alike; the empty text gives 0x0001.
 * The result is h1 * 256 + h2 as a signed 16-bit value. */
KGW_API int KosStrHash(const char *text) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KOS_STR_H */
