// analysis_internal.h: what the files of the analysis layer share: character classes of the
// POSIX locale.  The layer's blocks come from the library's allocation calls
// (kgw/internal/kgw_alloc.h), so that a test build can fail any one of them.
#ifndef KGW_ANALYSIS_ANALYSIS_INTERNAL_H
#define KGW_ANALYSIS_ANALYSIS_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace kgw::analysis {

// The six whitespace characters of the POSIX locale; bytes 128 to 255 never count.
constexpr bool IsSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Upper-casing in the POSIX locale, whatever locale the host process has set.
constexpr unsigned char AsciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}
constexpr unsigned char AsciiUpper(char c) { return AsciiUpper(static_cast<unsigned char>(c)); }

}  // namespace kgw::analysis

#endif  // KGW_ANALYSIS_ANALYSIS_INTERNAL_H
