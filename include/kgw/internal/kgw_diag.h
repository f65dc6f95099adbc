// kgw_diag.h (internal): how the layers send diagnostic notes (see kgw/kgw_diag.h).
//
// A note site reads
//     if (kgw::diag::On(KGW_DIAG_CONNECT))
//       kgw::diag::Note("connect: %s:%u connected (%d ms)", ...);
// so that nothing is prepared or formatted unless a host installed the hook and chose the
// phase.  Note itself also drops a note whose phase word (the text before ": ") names a
// phase not chosen.  Notes are cut at kMaxNote bytes.
#ifndef KGW_KGW_INTERNAL_KGW_DIAG_H
#define KGW_KGW_INTERNAL_KGW_DIAG_H

#ifndef __cplusplus
#error "kgw_diag.h is the library's internal C++ interface"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kgw/kgw_diag.h"

namespace kgw::diag {

constexpr size_t kMaxNote = 1024;

extern std::atomic<KgwDiagHook> gHook;
extern std::atomic<uint32_t> gTopics;

// True when a hook is installed and one of the phases in `topics` (KGW_DIAG_ bits) is
// chosen: the one load a note site costs without a hook.
inline bool On(uint32_t topics) noexcept {
  return gHook.load(std::memory_order_relaxed) != nullptr &&
         (gTopics.load(std::memory_order_relaxed) & topics) != 0;
}

// Formats and sends one note (printf rules); does nothing without a hook.
void Note(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Milliseconds of the monotonic clock, for the durations the notes report.
int64_t Millis() noexcept;

// Copies at most size - 1 bytes of text (up to its end, a CR or a LF) into buffer,
// replacing other control bytes by '?': a line that a peer sent, made fit for a note.
void Line(char *buffer, size_t size, const char *text, size_t length) noexcept;

// Copies url into buffer (cut to size - 1 bytes) with the password of any user information
// ("scheme://user:password@host") replaced by "***": URLs in notes never show one.
const char *Url(char *buffer, size_t size, const char *url) noexcept;

// Milliseconds of the monotonic clock cut to 32 bits: enough for the differences that a
// note reports, and storable in a small field.
inline uint32_t Stamp() noexcept { return static_cast<uint32_t>(Millis()); }

}  // namespace kgw::diag

#endif  // KGW_KGW_INTERNAL_KGW_DIAG_H
