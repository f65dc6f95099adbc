// kpf_http_internal.h: the bounded search and compare helpers of the snippet and META
// scanners.  Internal to the analysis layer; tests reach them through kgw_static.
#ifndef KGW_ANALYSIS_KPF_HTTP_INTERNAL_H
#define KGW_ANALYSIS_KPF_HTTP_INTERNAL_H

#include <cstdint>

#include "kgw/kgw_types.h"

namespace kgw::analysis {

struct MetaFilter;

// The code the snippet and META scanners run: kSse2 looks at sixteen bytes a step and needs
// a processor with SSE2 (every 64-bit one; the 32-bit target asks the processor once),
// kPortable looks at a machine word a step and runs on any.  The exported scanners take
// kSse2 wherever it runs; the tests run both, since each must give the same results.
enum class ScanPath { kPortable, kSse2 };

// The path the exported scanners take on this processor.
ScanPath BestScanPath() noexcept;

// getSnippet and LookForMetas (kpf_metas.h) on the given path; a path that this processor
// cannot run (kSse2 without SSE2) gives way to kPortable.
int GetSnippetOn(ScanPath path, KgwHttpStream *stream) noexcept;
int LookForMetasOn(ScanPath path, KgwHttpStream *stream, bool *cut, const MetaFilter *filter,
                   bool *filtered) noexcept;

// The first position from start up to, not including, limit that holds c; null when there
// is none, for a null start, or when start is at or past limit.
const char *limit_strchr(const char *start, int c, const char *limit) noexcept;

// 0 when the n characters at text, all of them before limit, equal the first n characters
// of keyword without regard to case (POSIX locale).  Otherwise non-zero: 1 for a null text
// or when limit comes before n characters were compared, -1 for a null keyword, else the
// upper-cased keyword character minus the upper-cased text character at the first
// difference.  The same pointer for text and keyword gives 0.  Comparison stops at the
// keyword's end, so a keyword shorter than n is never read past.
int strnnicmp(const char *text, const char *limit, const char *keyword, uint32_t n) noexcept;

}  // namespace kgw::analysis

#endif  // KGW_ANALYSIS_KPF_HTTP_INTERNAL_H
