/* kos_file.h: file handles of the portable OS layer.
 *
 * A KosFile wraps one system file descriptor with positioned reads and writes and an
 * optional 1024-byte line buffer for reading (KosFileGets) or writing (KosFilePuts) text
 * line by line.  The first line operation fixes the direction for the handle's life.  A
 * handle is used by one thread at a time; different handles are independent.
 *
 * Status codes are signed; the low 16 bits are what callers compare.  Offsets and sizes are
 * signed 32-bit: a size or offset beyond that range is reported as a failure (-1), never as
 * a wrapped number.
 */
#ifndef KGW_KOS_FILE_H
#define KGW_KOS_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "kgw/kgw_api.h"

KGW_EXTERN_C_BEGIN

/* Status codes of the file layer (KOS_OK, 0, is success), as XX(name, value, message)
 * rows; KOS_ERR_INVALID is also the path layer's, and KOS_FILE_LINE_SPLIT is a warning. */
#define KOS_FILE_CODES(XX)                                                                 \
  XX(KOS_FILE_LINE_SPLIT, 1001, "KosFileGets: the line did not fit; its rest follows")     \
  XX(KOS_FILE_EOF, -1, "KosFileGets: end of file, nothing delivered")                      \
  XX(KOS_ERR_NOMEM, -1001, "out of memory (handle, line buffer, heap object)")             \
  XX(KOS_ERR_INVALID, -1002, "invalid argument or wrong line direction")                   \
  XX(KOS_ERR_OPEN, -1003, "the file could not be opened")                                  \
  XX(KOS_ERR_READ, -1004, "reading failed while filling the line buffer")                  \
  XX(KOS_ERR_WRITE, -1005, "writing failed while emptying the line buffer")
KGW_DECLARE_CODE(KOS_OK, 0)
KGW_DECLARE_CODES(KOS_FILE_CODES)

/* Open modes of KosFileOpen. */
#define KOS_OPEN_READ 0u           /* reading only */
#define KOS_OPEN_UPDATE 1u         /* read-write; creates a missing file, keeps contents */
#define KOS_OPEN_TRUNCATE 2u       /* read-write; creates a missing file, empties it */

/* Standard-stream numbers of KosFileStdio. */
#define KOS_STDIN 0
#define KOS_STDOUT 1
#define KOS_STDERR 2

/* Origins of KosFileSeek. */
#define KOS_SEEK_SET 0
#define KOS_SEEK_CUR 1
#define KOS_SEEK_END 2

/* The line buffer's capacity, and the values of the line-mode field. */
#define KOS_FILE_LINE_CAPACITY 1024
#define KOS_LINE_NONE 0
#define KOS_LINE_READING (-1004)   /* 0xFC14 as 16 bits */
#define KOS_LINE_WRITING (-1005)   /* 0xFC13 as 16 bits */

/* The position field of a standard-stream handle. */
#define KOS_FILE_POS_STDIO (-2)

typedef struct KosFile {
  int32_t descriptor;  /* the system descriptor; 0, 1, 2 are the standard streams */
  int32_t position;    /* offset last established: 0 after opening, -2 for a standard
                          stream, -1 after a failed positioning; negative switches
                          positioned access off */
  char *lineBuffer;    /* null until the first line operation, then capacity bytes, owned */
  int32_t capacity;    /* 0 until the first line operation, then 1024 */
  int32_t fill;        /* reading: valid bytes in lineBuffer; writing: bytes pending */
  int32_t readIndex;   /* reading: next byte of lineBuffer to deliver */
  int16_t lineMode;    /* KOS_LINE_NONE, KOS_LINE_READING or KOS_LINE_WRITING */
} KosFile;
KGW_ASSERT_LAYOUT32(offsetof(KosFile, descriptor) == 0, "KosFile descriptor at 0");
KGW_ASSERT_LAYOUT32(offsetof(KosFile, position) == 4, "KosFile position at 4");
KGW_ASSERT_LAYOUT32(offsetof(KosFile, lineBuffer) == 8, "KosFile line buffer at 8");
KGW_ASSERT_LAYOUT32(offsetof(KosFile, capacity) == 12, "KosFile capacity at 12");
KGW_ASSERT_LAYOUT32(offsetof(KosFile, fill) == 16, "KosFile fill at 16");
KGW_ASSERT_LAYOUT32(offsetof(KosFile, readIndex) == 20, "KosFile read index at 20");
KGW_ASSERT_LAYOUT32(offsetof(KosFile, lineMode) == 24, "KosFile line mode at 24");
KGW_ASSERT_LAYOUT32(sizeof(KosFile) == 28, "KosFile is 28 bytes");

/* Opens path in mode KOS_OPEN_READ, KOS_OPEN_UPDATE or KOS_OPEN_TRUNCATE (a created file
 * gets permission bits 0666 before the umask).  Returns 0 and stores a new handle (release
 * with KosFileClose); KOS_ERR_INVALID for another mode (nothing allocated), KOS_ERR_NOMEM
 * when the handle cannot be allocated, KOS_ERR_OPEN when the file cannot be opened or the
 * open yields descriptor 0 (that descriptor is closed again).  *out is written only on success. */
KGW_API int KosFileOpen(KosFile **out, const char *path, uint32_t mode) KGW_NOEXCEPT;

/* A handle for standard stream 0 (input), 1 (output) or 2 (error), with position
 * KOS_FILE_POS_STDIO.  Returns 0 and stores the handle; KOS_ERR_INVALID for another number,
 * KOS_ERR_NOMEM without memory.  *out is written only on success. */
KGW_API int KosFileStdio(KosFile **out, int32_t stream) KGW_NOEXCEPT;

/* Flushes pending lines (the result is not reported), closes the descriptor when it is
 * above 2 (standard streams stay open), and releases the line buffer and the handle.
 * Null is ignored. */
KGW_API void KosFileClose(KosFile *file) KGW_NOEXCEPT;

/* Reads up to count bytes into buf.  When offset is 0 or more, the handle's position is 0
 * or more and the two differ, the descriptor is first positioned at offset (failure: -1,
 * and the position field becomes -1).  Otherwise it reads where the descriptor stands.
 * One system read: returns the bytes read (a partial read is not continued), 0 at end of
 * file, -1 on failure. */
KGW_API int32_t KosFileRead(KosFile *file, int32_t offset, uint32_t count,
                            void *buf) KGW_NOEXCEPT;

/* Writes count bytes of buf, positioned as KosFileRead.  One system write: returns the
 * bytes written, -1 on failure. */
KGW_API int32_t KosFileWrite(KosFile *file, int32_t offset, uint32_t count,
                             const void *buf) KGW_NOEXCEPT;

/* The file's size in bytes; the descriptor's offset and the position field are unchanged.
 * -1 when it cannot be found or does not fit a signed 32-bit value. */
KGW_API int32_t KosFileSize(KosFile *file) KGW_NOEXCEPT;

/* The descriptor's current offset, also stored as the position; -1 on failure (or when it
 * does not fit a signed 32-bit value). */
KGW_API int32_t KosFileTell(KosFile *file) KGW_NOEXCEPT;

/* Moves the descriptor to offset from origin (KOS_SEEK_SET, _CUR, _END) and stores the
 * result, -1 included, as the position.  Returns the new offset or -1.  The line buffer is
 * neither consulted nor discarded. */
KGW_API int32_t KosFileSeek(KosFile *file, int32_t offset, int16_t origin) KGW_NOEXCEPT;

/* Reads one line into dst, which holds at least size + 1 bytes: up to size characters and
 * a terminating zero.  A line ends at LF, CR, or CR LF (also when the pair is split across
 * two refills); the line end is not delivered.  *length (when given) receives the number
 * of characters delivered, 0 on failure.
 * Returns 0 (a line, possibly empty; a last line without line end counts),
 * KOS_FILE_LINE_SPLIT (exactly size characters delivered, the rest of the line follows on
 * the next call), KOS_FILE_EOF (end of file, nothing delivered), KOS_ERR_INVALID (size
 * below 1 or a handle used with KosFilePuts), KOS_ERR_NOMEM (no memory for the line
 * buffer), KOS_ERR_READ (reading failed; dst may hold part of an unfinished line). */
KGW_API int KosFileGets(KosFile *file, char *dst, int32_t size, int32_t *length) KGW_NOEXCEPT;

/* Writes text (length characters; length < 0: up to its zero; null text: nothing)
 * followed by one line feed, gathered in the 1024-byte line buffer; a line that does not
 * fit is written straight through after the pending bytes.  Returns 0, KOS_ERR_INVALID (a
 * handle used with KosFileGets), KOS_ERR_NOMEM (no memory for the line buffer),
 * KOS_ERR_WRITE (a short write; the pending bytes are discarded). */
KGW_API int KosFilePuts(KosFile *file, const char *text, int32_t length) KGW_NOEXCEPT;

/* Writes the pending lines of a line-writing handle: 0, or KOS_ERR_WRITE on a short write
 * (the bytes are not kept).  Any other handle: 0. */
KGW_API int KosFileFlush(KosFile *file) KGW_NOEXCEPT;

/* 1 when path's status can be read (links followed) and its file-type bits have 0x8000
 * set (regular files; sockets too), else 0 (directories, missing paths, null). */
KGW_API int KosFileExists(const char *path) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KOS_FILE_H */
