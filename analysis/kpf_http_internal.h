// kpf_http_internal.h: the bounded search and compare helpers of the snippet and META
// scanners.  Internal to the analysis layer; tests reach them through kgw_static.
#ifndef KGW_ANALYSIS_KPF_HTTP_INTERNAL_H
#define KGW_ANALYSIS_KPF_HTTP_INTERNAL_H

#include <cstdint>

namespace kgw::analysis {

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
