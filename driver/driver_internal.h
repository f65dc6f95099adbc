// driver_internal.h: what the files of the driver share and nothing exports.
//
// kpf_drvr (entry points, driver object, host services, collection handle),
// kpf_util_config (session configuration and credentials), kpf_strm (streams and record
// emission), kpf_strm_local (cache and local files), kpf_strm_fields (derived fields and
// messages) and kpf_strm_http (web retrieval).
#ifndef KGW_DRIVER_DRIVER_INTERNAL_H
#define KGW_DRIVER_DRIVER_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_codes.h"
#include "kgw/kgw_driver.h"
#include "kgw/kgw_types.h"

namespace kgw::drv {

// ---- Strings and blocks ----------------------------------------------------------------

// The owning kit and the prefix test of kgw/internal/kgw_alloc.h.
using kgw::StartsWithNoCase;
using kgw::mem::DupText;
using kgw::mem::Owned;

// Releases text and returns null, so that p = ReleaseText(p) clears the field.
inline char *ReleaseText(char *text) noexcept {
  if (text != nullptr) std::free(text);
  return nullptr;
}
// Copies src into dst[size] when it fits (strlen(src) < size) and returns true; otherwise
// stores the empty string and returns false.
bool CopyIfFits(char *dst, size_t size, const char *src) noexcept;
// The document is a web document: its location begins with "http:" or "https:".
bool IsWebLocation(const char *location) noexcept;

// ---- Host services (kpf_drvr) ----------------------------------------------------------

// Reads one host field of document: the "KgwDocRead" callback (asked even for a null
// document), else the document's own method, else KGW_ERR_GENERAL (also for a null
// document without a callback).  buffer[0] is cleared before the host is asked and
// buffer[size - 1] terminated after it wrote, so the caller always holds a terminated
// string.
[[nodiscard]]
int16_t kgwDocRead(KgwHttpDriver *driver, void *document, const char *name, char *buffer,
                   int32_t size) noexcept;
// A field that kgwDocRead gave with 0 and a non-empty value.
bool ReadPresent(KgwHttpDriver *driver, void *document, const char *name, char *buffer,
                 int32_t size) noexcept;
// Fetches the host's information block of handle when it has none yet.
[[nodiscard]] int TCollectionGetInfo(KgwHttpDriver *driver, TCollection *handle) noexcept;
// Sends text to the host's message callback.
void SendMessage(KgwHttpDriver *driver, uint16_t level, const char *text) noexcept;

// ---- Configuration (kpf_util_config) ---------------------------------------------------

// Whether a session of the driver set a time-out of its own.  A host may make a session
// again while streams of that driver run (without changing credentials), so the flag is
// written and read atomically, like the client's process-wide settings under their lock.
inline bool TimeoutSet(KgwHttpDriver *driver) noexcept {
  return std::atomic_ref<uint8_t>(driver->timeoutSet).load(std::memory_order_relaxed) != 0;
}
inline void SetTimeoutSet(KgwHttpDriver *driver, bool set) noexcept {
  std::atomic_ref<uint8_t>(driver->timeoutSet)
      .store(set ? 1 : 0, std::memory_order_relaxed);
}

void GetConfiguration(KgwHttpDriver *driver, void *collectionRef) noexcept;
uint8_t GetConfigFromColl(KgwHttpDriver *driver, void *collectionRef) noexcept;
uint8_t GetConfigFromEnv(KgwHttpDriver *driver) noexcept;
// Releases every entry of the driver's credentials list.
void FreeAuthList(KgwHttpDriver *driver) noexcept;

// ---- Streams ---------------------------------------------------------------------------

void SetField(KgwField *record, uint16_t type, const char *name, const void *value,
              int32_t number) noexcept;
void StreamClearFields(KgwHttpStream *stream) noexcept;
// A copy of text for a string field of the stream: in the room for short texts that the
// stream's own block has, while it lasts, else in a block of its own; null for null text
// or without memory.  Every string field of a stream is released with ReleaseStreamText.
char *StreamText(KgwHttpStream *stream, const char *text) noexcept;
// Releases a string field of the stream (a text in the stream's room stays there) and
// returns null, so that p = ReleaseStreamText(s, p) clears the field.
char *ReleaseStreamText(KgwHttpStream *stream, char *text) noexcept;
// Releases what a collection handle holds (the host's information block), not the handle.
void TCollectionRelease(KgwHttpDriver *driver, TCollection *handle) noexcept;

// Local and cache files (kpf_strm_local).
void StreamReadBulk(KgwHttpDriver *driver, KgwHttpStream *stream, void *document) noexcept;
// True when filePath now names a local file to read.  *noMemory becomes true when the host
// named an existing file but its path could not be copied: the caller must fail with
// KGW_ERR_NO_MEMORY rather than take the document from another source.
bool StreamIsCached(KgwHttpDriver *driver, KgwHttpStream *stream, void *document,
                    bool *noMemory) noexcept;
[[nodiscard]] int StreamReadFile(KgwHttpDriver *driver, KgwHttpStream *stream) noexcept;
[[nodiscard]]
int StreamFullfillPath(KgwHttpDriver *driver, KgwHttpStream *stream, char *path) noexcept;

// Derived fields and messages (kpf_strm_fields).
[[nodiscard]] int StreamGetExtraFields(KgwHttpDriver *driver, KgwHttpStream *stream,
                         void *document) noexcept;
void StreamSendMessage(KgwHttpDriver *driver, KgwHttpStream *stream, int16_t code) noexcept;
// The fixed text of a code, or null for a code reported with the general text.
const char *MessageFor(int code) noexcept;

// Web retrieval (kpf_strm_http).
[[nodiscard]] int StreamReadHttp(KgwHttpDriver *driver, KgwHttpStream *stream) noexcept;
[[nodiscard]] int MapKHCError(int code) noexcept;
// The body buffer's next capacity once `incoming` bytes do not fit after `length` bytes:
// capacity + incoming when the piece is longer than the whole buffer, else twice the
// capacity.  KGW_ERR_NO_MEMORY when the body would pass kMaxDocumentSize bytes.
[[nodiscard]]
int NextCapacity(size_t capacity, size_t length, uint32_t incoming, size_t *grown) noexcept;

// The largest document a stream can hold: sizes and offsets are signed 32-bit.
constexpr int64_t kMaxDocumentSize = INT32_MAX;

// The driver's codes and their messages (KGW_DRIVER_CODES, in kgw/kgw_driver.h, where the
// host reads them too), for the look-ups of kgw_codes.h.
CodeTable DriverCodes() noexcept;
// The message of every code without a message of its own; %d is the code.
inline constexpr const char kGeneralMessage[] = KGW_GENERAL_MESSAGE;

}  // namespace kgw::drv

#endif  // KGW_DRIVER_DRIVER_INTERNAL_H
