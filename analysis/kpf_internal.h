// kpf_internal.h: what the files of the analysis layer share: character classes of the
// POSIX locale and the allocation calls through which every block of the layer is taken.
#ifndef KGW_ANALYSIS_KPF_INTERNAL_H
#define KGW_ANALYSIS_KPF_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace kpf {

// The six whitespace characters of the POSIX locale; bytes 128 to 255 never count.
constexpr bool IsSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Upper-casing in the POSIX locale, whatever locale the host process has set.
constexpr unsigned char AsciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}
constexpr unsigned char AsciiUpper(char c) { return AsciiUpper(static_cast<unsigned char>(c)); }

// Blocks from the general allocator (callers across the boundary release them with free).
// Every allocation of the layer goes through these two, so that a test build can make the
// Nth one fail and check that each path turns the failure into its "no memory" code.
void *Alloc(size_t size) noexcept;
void *AllocZero(size_t size) noexcept;

#if defined(KGW_FAULT_INJECTION)
// Test hook: the allocation after `count` more successful ones fails (a negative count
// switches failures off).  Not exported; tests reach it through kgw_static.
void SetAllocFailAfter(int32_t count) noexcept;
#endif

}  // namespace kpf

#endif  // KGW_ANALYSIS_KPF_INTERNAL_H
