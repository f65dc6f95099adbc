// kgw_codes.h: the library's view of the code tables of the public headers.
//
// Internal: not part of the public interface (nothing here is exported).  Each layer's
// header lists its codes as XX(name, value, message) rows (KS_CODES, KHC_CODES, ...); a
// layer turns its rows into one constant array of CodeRow with KGW_CODE_ROW, in one of its
// sources, and hands it out as a span.  The name and message look-ups below read those
// arrays, and so do the tests that walk every table, so the enumeration a caller compares
// with, the words a host is shown and what the tests check cannot drift apart.
#ifndef KGW_KGW_INTERNAL_KGW_CODES_H
#define KGW_KGW_INTERNAL_KGW_CODES_H

#ifndef __cplusplus
#error "kgw_codes.h is the library's internal C++ code-table interface"
#endif

#include <span>

namespace kgw {

// One code of a layer: its value, its name as spelled in the header, and its message.
struct CodeRow {
  int value;
  const char *name;
  const char *message;
};

// Makes one CodeRow initializer of a table row.
#define KGW_CODE_ROW(name, value, message) ::kgw::CodeRow{(value), #name, (message)},

using CodeTable = std::span<const CodeRow>;

// The row of value in table, or null when the table has none.
constexpr const CodeRow *FindCode(CodeTable table, int value) noexcept {
  for (const CodeRow &row : table)
    if (row.value == value) return &row;
  return nullptr;
}

// The name of value in table ("KS_ERR_TIMEOUT"), or null when the table has no such code.
constexpr const char *CodeName(CodeTable table, int value) noexcept {
  const CodeRow *row = FindCode(table, value);
  return row != nullptr ? row->name : nullptr;
}

// The message of value in table, or null when the table has no such code.
constexpr const char *CodeMessage(CodeTable table, int value) noexcept {
  const CodeRow *row = FindCode(table, value);
  return row != nullptr ? row->message : nullptr;
}

}  // namespace kgw

#endif  // KGW_KGW_INTERNAL_KGW_CODES_H
