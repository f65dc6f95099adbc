/* kos_path.h: paths and MIME types of the portable OS layer.
 *
 * Paths are zero-terminated byte strings; the only separator is '/', a path is absolute
 * when it begins with '/', and trailing separators carry no meaning (they are dropped
 * before a path is taken apart or handed to the file system, so "/" becomes the empty
 * path).  Runs of separators inside a path are kept.  Results go to caller-supplied
 * buffers: KOS_PATH_BUF bytes (or more) for a path, KOS_NAME_BUF bytes for a name, an
 * extension or a MIME type.  Nothing is allocated and no state survives a call, except
 * that KosPathGetUnique draws from the process-wide pseudo-random generator.
 *
 * Limits: a path is at most 260 characters, a name, extension or component at most 255.
 * An input past these limits, or a result that would not fit its documented buffer, gives
 * the operation's "nothing" result (null, false, 0 or KOS_ERR_INVALID) and no output is
 * written past the documented size.
 *
 * Booleans are 0 or 1 in a byte.  Times are signed 32-bit seconds since 1970-01-01 UTC.
 */
#ifndef KGW_KOS_PATH_H
#define KGW_KOS_PATH_H

#include <stdint.h>

#include "kgw/kgw_api.h"
#include "kgw/kos_file.h" /* KOS_OK, KOS_ERR_INVALID */

KGW_EXTERN_C_BEGIN

#define KOS_PATH_MAX 260          /* characters of a path */
#define KOS_PATH_BUF 261          /* bytes of a path buffer */
#define KOS_NAME_MAX 255          /* characters of a name, extension or component */
#define KOS_NAME_BUF 256          /* bytes of a name, extension or MIME type buffer */

/* Status codes of the path layer besides KOS_OK and KOS_ERR_INVALID (kos_file.h), as
 * XX(name, value, message) rows. */
#define KOS_PATH_CODES(XX)                                                                 \
  XX(KOS_PATH_ERR_STATE, -2, "the directory state asked of KosPathMkDir / KosPathRmDir "   \
                             "does not hold")
KGW_DECLARE_CODES(KOS_PATH_CODES)

/* One row of the MIME map. */
typedef struct KosMimeMap {
  const char *ext;   /* extension without its dot, lower case */
  const char *mime;  /* its MIME type */
} KosMimeMap;

/* The MIME map, searched in order; ended by a row whose two pointers are null. */
KGW_API extern const KosMimeMap kMimeMapArr[];

/* The last component of the cleaned path, copied to name (256 bytes).  Null for a null
 * argument or an empty name (name then holds the empty string). */
KGW_API char *KosPathGetName(const char *path, char *name) KGW_NOEXCEPT;

/* Everything before the last separator of the cleaned path, in parent (which may be the
 * path's own buffer; otherwise it holds at least strlen(path) + 1 bytes).  Returns parent,
 * or null when the path has no parent component: parent then holds "/" for an absolute
 * path and the empty string otherwise. */
KGW_API char *KosPathGetParent(const char *path, char *parent) KGW_NOEXCEPT;

/* Joins child to the directory path dir in place: a '/' is added unless dir is empty or
 * already ends with one, and one leading '/' of child is dropped.  Returns dir; null for a
 * null argument or when the result would pass 260 characters (dir is then unchanged). */
KGW_API char *KosPathAddChild(char *dir, const char *child) KGW_NOEXCEPT;

/* The text after the last dot of the last component (no cleaning: a path ending in '/'
 * has none), copied to ext (256 bytes), which is first set to the empty string.  Returns
 * ext, or null when there is no extension or it is empty. */
KGW_API char *KosPathGetExtension(const char *path, char *ext) KGW_NOEXCEPT;

/* Ends path (in place) at the dot that KosPathGetExtension finds; returns path, null for
 * a null argument. */
KGW_API char *KosPathStripExtension(char *path) KGW_NOEXCEPT;

/* True when path is not null, not empty and begins with '/'. */
KGW_API uint8_t KosPathIsAbsolute(const char *path) KGW_NOEXCEPT;

/* Compares two paths component by component from their ends (case counts), so trailing
 * and doubled separators do not matter; false when either is null. */
KGW_API uint8_t KosPathIsEqual(const char *a, const char *b) KGW_NOEXCEPT;

/* File-system queries on the cleaned path, links followed; a null path or a failed status
 * query gives false / 0. */
KGW_API uint8_t KosPathExists(const char *path) KGW_NOEXCEPT;
KGW_API uint8_t KosPathIsFile(const char *path) KGW_NOEXCEPT; /* anything but a directory */
KGW_API uint8_t KosPathIsDir(const char *path) KGW_NOEXCEPT;
/* The size in bytes; 0 for a directory, a missing path or a size past 4294967295. */
KGW_API uint32_t KosPathGetSize(const char *path) KGW_NOEXCEPT;
/* Store the status-change / modification time in *out (0 when the query fails or the time
 * does not fit 32 bits); nothing is stored for a null path or a null out. */
KGW_API void KosPathGetCreationDate(const char *path, int32_t *out) KGW_NOEXCEPT;
KGW_API void KosPathGetModDate(const char *path, int32_t *out) KGW_NOEXCEPT;

/* Unlinks the cleaned path: 0 whether or not that succeeded, KOS_ERR_INVALID for a null path. */
KGW_API int KosPathDelete(const char *path) KGW_NOEXCEPT;

/* The MIME type of path's extension (case ignored) from kMimeMapArr, copied to mime (256
 * bytes).  Null when there is no extension or no row matches; mime is then unchanged. */
KGW_API char *KosPathGetMimeType(const char *path, char *mime) KGW_NOEXCEPT;

/* A path in dir that does not exist yet: prefix (or nothing), five random lower-case
 * letters, then "." and ext when ext is given (a leading dot of ext is not doubled),
 * joined to dir in out (261 bytes).  Retries with fresh letters while the path exists
 * (giving up with null after 100000 tries).  Null when dir or out is null or the result
 * would pass the limits.  The name may be taken by someone else before the caller
 * creates it. */
KGW_API char *KosPathGetUnique(const char *dir, const char *prefix, const char *ext,
                               char *out) KGW_NOEXCEPT;

/* target expressed relative to the directory base (both absolute; components compared
 * without regard to case), in out (261 bytes): one "../" for every component of base past
 * the common ones, then the rest of target.  When not even the first components match the
 * result is target itself.  Null when an argument is null or relative, or when base and
 * target name the same directory (out then holds the empty string). */
KGW_API char *KosPathMakeRelative(const char *base, const char *target,
                                  char *out) KGW_NOEXCEPT;

/* 0 for a null path, else 2147483647; queries nothing. */
KGW_API int32_t KosPathGetFreeSpace(const char *path) KGW_NOEXCEPT;

/* Change nothing; report whether the state holds.  MkDir: 0 when a directory exists at
 * path, KOS_PATH_ERR_STATE otherwise.  RmDir: KOS_PATH_ERR_STATE when a directory exists
 * at path, 0 otherwise.  Both give KOS_ERR_INVALID for a null or empty path.  flag is not
 * used. */
KGW_API int KosPathMkDir(const char *path) KGW_NOEXCEPT;
KGW_API int KosPathRmDir(const char *path, int flag) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KOS_PATH_H */
