// kpf_metas.h: the META scan as the driver runs it (not exported).  The exported
// lookForMETAs keeps its two results; the driver also needs to know when the bounds left
// pairs out, to tell the host once.
#ifndef KGW_INTERNAL_KPF_METAS_H
#define KGW_INTERNAL_KPF_METAS_H

#include "kgw/kgw_types.h"

namespace kgw::analysis {

// Decides whether a pair is wanted, from its name (zero-terminated, cut to
// KPF_META_NAME_MAX characters as the list's copy is).
struct MetaFilter {
  bool (*keep)(void *arg, const char *name) noexcept;
  void *arg;
};

// lookForMETAs (kgw/kpf_http.h), which also sets *cut when a pair was left out because
// the pairs reached KPF_META_PAIRS_MAX or their names and values KPF_META_BYTES_MAX (every
// pair found counts against them, kept or not).  Returns 0, or -2 when memory runs out (the
// pairs put in the list before stay there).
//
// With a filter, a document of up to 64 pairs gets in its list only the pairs that the
// filter keeps, and no pair it refuses is ever copied; the filter is asked once per pair,
// in list order (the document's last pair first), and *filtered (when given) says that it
// was.  A document with more pairs gets every pair, as without a filter, and *filtered is
// false: the caller then decides about the whole list itself.
[[nodiscard]] int LookForMetas(KgwHttpStream *stream, bool *cut,
                               const MetaFilter *filter = nullptr,
                               bool *filtered = nullptr) noexcept;

}  // namespace kgw::analysis

#endif  // KGW_INTERNAL_KPF_METAS_H
