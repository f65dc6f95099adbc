/* kpf_util_url.h: URL helpers and string utilities of the document analysis layer.
 *
 * A location is a URL (http:, https:, file:) or a plain local path; scheme prefixes match
 * without regard to case.  Output buffers belong to the caller; nothing is ever written
 * past the size given, and nothing is written through a null output.  No shared state:
 * every function may run on several threads at once.
 */
#ifndef KGW_KPF_UTIL_URL_H
#define KGW_KPF_UTIL_URL_H

#include <stdint.h>

#include "kgw/kgw_api.h"

KGW_EXTERN_C_BEGIN

/* The smallest output of UrlGetProtocol ("http" and its zero). */
#define URL_PROTOCOL_SIZE 5

/* Writes "http" (location begins with http:, any case) or "file" (file:) to protocol, which
 * holds at least 5 bytes, and returns protocol.  Any other location (https: included)
 * gives null with protocol set to the empty string; a null argument gives null and writes
 * nothing. */
KGW_API char *UrlGetProtocol(const char *location, char *protocol) KGW_NOEXCEPT;

/* The local path of location: a file: URL loses its scheme and all but one of two or three
 * leading slashes (file:///a, file://a and file:/a all give /a); anything else is taken
 * whole.  At most size - 1 characters are written, then a zero; path may be location's own
 * buffer.  Returns path; null (path unchanged) for a null argument, a size below 1, or
 * when the working buffer cannot be allocated. */
KGW_API char *UrlGetFilePath(const char *location, char *path, int32_t size) KGW_NOEXCEPT;

/* The text after the last slash or backslash of location (the whole location without
 * one), with everything from its last "#" on removed.  Returns name; null when an argument
 * is null or size is 0 (nothing written), or with name set to the empty string when the
 * name is size - 1 characters or longer, or empty once the fragment is gone. */
KGW_API char *UrlGetFileName(const char *location, char *name, uint32_t size) KGW_NOEXCEPT;

/* Splits the file name of location (UrlGetFileName with 256 bytes) at its last dot, unless
 * that dot is its first character: the part before goes to name (at most nameSize - 1
 * characters), the part after to ext (at most extSize - 1 characters; empty without a
 * dot).  Returns name, or null when there is no file name (both outputs then hold the
 * empty string).  A null argument or a size below 1 gives null and writes nothing. */
KGW_API char *UrlGetNameAndExt(const char *location, char *name, int32_t nameSize, char *ext,
                               int32_t extSize) KGW_NOEXCEPT;

/* A new uninitialised block of length + 1 bytes from the general allocator (release with
 * StrFree), or null when memory runs out or length + 1 does not fit the address space. */
KGW_API char *StrNew(uint32_t length) KGW_NOEXCEPT;

/* A new copy of text (release with StrFree); null for a null text or without memory. */
KGW_API char *StrDup(const char *text) KGW_NOEXCEPT;

/* Releases text when it is not null and always returns null: p = StrFree(p). */
KGW_API char *StrFree(char *text) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KPF_UTIL_URL_H */
