// kpf_metas.h: the META scan as the driver runs it (not exported).  The exported
// lookForMETAs keeps its two results; the driver also needs to know when the bounds left
// pairs out, to tell the host once.
#ifndef KGW_INTERNAL_KPF_METAS_H
#define KGW_INTERNAL_KPF_METAS_H

#include "kgw/kgw_types.h"

namespace kgw::analysis {

// lookForMETAs (kgw/kpf_http.h), which also sets *cut when a pair was left out because
// the pairs reached KPF_META_PAIRS_MAX or their names and values KPF_META_BYTES_MAX.
// Returns 0, or -2 when memory runs out (the pairs found before stay in the list).
[[nodiscard]] int LookForMetas(KgwHttpStream *stream, bool *cut) noexcept;

}  // namespace kgw::analysis

#endif  // KGW_INTERNAL_KPF_METAS_H
