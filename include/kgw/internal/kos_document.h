// kos_document.h: opening and reading a file that the library reads as a document.
//
// Internal: not part of the public interface (nothing here is exported).  A document path
// comes from outside (a host field, a URL, a key), so it may name a named pipe, a device or
// a directory; opening such a thing must never block and reading it must never stand for
// reading a file.  The status that counts is the open descriptor's own, taken after the
// open: the path may name another file by then.
#ifndef KGW_KGW_INTERNAL_KOS_DOCUMENT_H
#define KGW_KGW_INTERNAL_KOS_DOCUMENT_H

#ifndef __cplusplus
#error "kos_document.h is the library's internal C++ document interface"
#endif

#include <cstdint>

#include "kgw/internal/kos_status.h"
#include "kgw/kos_file.h"

namespace kgw::os {

// Opens path read-only without blocking, without making it a controlling terminal and
// closed on exec, then takes the descriptor's status.  KOS_OK with a new handle in *out
// (release with KosFileClose) and the status in *status; KOS_ERR_NOMEM when the handle
// cannot be allocated; KOS_ERR_OPEN when the path cannot be opened, its status cannot be
// had, or it is not a regular file (a directory, a pipe, a socket, a device).  Nothing is
// written and nothing stays open on failure.
[[nodiscard]] int OpenDocument(const char *path, KosFile **out,
                               KosFileStatus *status) noexcept;

// Reads exactly count bytes from the start of the file into buf: partial reads are
// continued and interrupted ones retried.  True when all count bytes arrived; false when
// the file ended early or a read failed (buf may then hold part of the bytes).
[[nodiscard]] bool ReadWhole(KosFile *file, void *buf, uint64_t count) noexcept;

}  // namespace kgw::os

#endif  // KGW_KGW_INTERNAL_KOS_DOCUMENT_H
