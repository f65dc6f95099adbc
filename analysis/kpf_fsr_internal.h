// kpf_fsr_internal.h: the reader's status step, shared with the tests through kgw_static.
#ifndef KGW_ANALYSIS_KPF_FSR_INTERNAL_H
#define KGW_ANALYSIS_KPF_FSR_INTERNAL_H

#include "kgw/kpf_fsr.h"

namespace kgw::analysis {

// Makes sure the reader holds the file's status record, taken once and kept for the
// reader's life.  0 (also at once when it is already there); -14 for a null reader or a
// reader without a path; -22 without memory; -26 when the status cannot be obtained (the
// record is then not kept, so a later call asks the system again).
[[nodiscard]] int FSRGetFileInfo(FSR *reader) noexcept;

}  // namespace kgw::analysis

#endif  // KGW_ANALYSIS_KPF_FSR_INTERNAL_H
