/* kpf_fsr.h: the file system reader (FSR) of the document analysis layer.
 *
 * A reader reads one local file for a document stream: its whole content into one block,
 * and the attributes that become the document's fields (MIME type from the extension,
 * modification and status-change times as asctime text, title and extension from the
 * name).  A reader made with the delete flag owns a temporary file and removes it when it
 * is released.  The file's status is taken once, at the first operation that needs it, and
 * kept for the reader's life; the file is opened at the first FSRRead.
 *
 * Every text and every content block handed out comes from the general allocator (malloc
 * family); the caller owns it and releases it with free().  On any non-zero status the
 * outputs are left exactly as they were.  A reader is used by one thread at a time;
 * different readers are independent.
 */
#ifndef KGW_KPF_FSR_H
#define KGW_KPF_FSR_H

#include <stdint.h>

#include "kgw/kgw_api.h"
#include "kgw/kos_file.h"

KGW_EXTERN_C_BEGIN

/* Status codes of the reader: they are the driver's own codes, so a stream passes them on
 * unchanged. */
#define FSR_OK 0
#define FSR_ERR_INVALID_ARG (-14)  /* null reader, reader without a path, null output */
#define FSR_ERR_NO_MEMORY (-22)    /* a block, record or text could not be allocated */
#define FSR_ERR_NOT_FOUND (-26)    /* the file's status could not be obtained */
#define FSR_ERR_OPEN (-145)        /* the file could not be opened or read */

/* Sizes of the working buffers for names, extensions and MIME types. */
#define FSR_NAME_SIZE 256

/* The library's file status record (64-bit size and times on both ABIs); its fields are
 * the library's own business. */
struct KosFileStatus;

/* The reader.  Fields in this order; created zero-filled by FSRNew. */
typedef struct FSR {
  char *path;            /* the file path derived from the location, owned */
  uint8_t deleteOnClose; /* non-zero: FSRDelete deletes the file */
  KosFile *file;         /* null until FSRRead opens the file read-only, owned */
  struct KosFileStatus *info; /* null until the first status-dependent operation, owned */
} FSR;

/* Creates a reader for location (an absolute or relative path, or a file: URL, whose path
 * is taken as UrlGetFilePath gives it).  The file is neither examined nor opened here.
 * Returns 0 and stores the reader in *out (release it with FSRDelete); -14 for a null out
 * or location; -22 when memory runs out.  *out is written only on success. */
KGW_API int FSRNew(FSR **out, const char *location, uint8_t deleteFlag) KGW_NOEXCEPT;

/* Closes the reader's file, deletes the file when the reader was made with the delete
 * flag (a failed deletion is not reported), releases everything the reader owns and sets
 * *reader to null.  A null address or a null *reader does nothing.  Blocks and texts
 * already handed out survive the reader. */
KGW_API void FSRDelete(FSR **reader) KGW_NOEXCEPT;

/* Reads the file from its start with one read: *size bytes, or the whole file when *size
 * is 0.  The block is zero-filled, at least 1 byte (an empty file gives a 1-byte block and
 * size 0), and not terminated beyond the bytes read.  Success: 0, *content holds the new
 * block (caller frees) and *size the number of bytes read.  Failure: -14 (a null argument,
 * a negative *size), -26 (no status), -145 (the file cannot be opened, cannot be read, as
 * for a directory, or is larger than 2147483647 bytes while the whole file is wanted),
 * -22 (no memory); *content and *size are then unchanged and nothing is handed out. */
KGW_API int FSRRead(FSR *reader, char **content, int32_t *size) KGW_NOEXCEPT;

/* Stores the file's size.  0; -14 (null argument), -22, -26; a size that does not fit 32
 * bits unsigned gives -26 with *size unchanged. */
KGW_API int FSRReadSize(FSR *reader, uint32_t *size) KGW_NOEXCEPT;

/* The MIME type of the path's extension (from the OS layer's MIME map), as a new text.
 * 0 with *mimeType set; 0 with *mimeType unchanged when the extension is missing or not in
 * the map; -14, -22, -26 (output unchanged). */
KGW_API int FSRReadMimeType(FSR *reader, char **mimeType) KGW_NOEXCEPT;

/* Local files carry no encoding: 0 with *encoding set to null (not released: the caller
 * owns what it held); -14, -22, -26 (output unchanged). */
KGW_API int FSRReadEncoding(FSR *reader, char **encoding) KGW_NOEXCEPT;

/* Local files carry no language: as FSRReadEncoding. */
KGW_API int FSRReadLanguage(FSR *reader, char **language) KGW_NOEXCEPT;

/* The modification time as the 25-character asctime text in UTC, line feed included
 * ("Sat Aug  5 14:03:02 2000\n"), as a new text.  0; -14, -22, -26 (output unchanged; a
 * time outside the signed 32-bit range also gives -26). */
KGW_API int FSRReadModified(FSR *reader, char **modified) KGW_NOEXCEPT;

/* The status-change time, as FSRReadModified. */
KGW_API int FSRReadCreated(FSR *reader, char **created) KGW_NOEXCEPT;

/* A title from the file name alone: the last name of the path without its last extension
 * (a dot in the first position does not count: .profile stays whole), the empty text when
 * the path has no name.  0 with *title set to a new text; -22 (output unchanged); -14 for
 * a null reader, path or output. */
KGW_API int FSRReadTitle(FSR *reader, char **title) KGW_NOEXCEPT;

/* The path's extension (a dot in the first position counts: .profile gives profile), as a
 * new text.  0 with *ext set; 0 with *ext unchanged when there is none; -22 (unchanged);
 * -14 for a null reader, path or output. */
KGW_API int FSRReadExtension(FSR *reader, char **ext) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KPF_FSR_H */
