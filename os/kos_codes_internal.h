// kos_codes_internal.h: the OS layer's code tables (not exported).
#ifndef KGW_OS_KOS_CODES_INTERNAL_H
#define KGW_OS_KOS_CODES_INTERNAL_H

#include "kgw/internal/kgw_codes.h"

namespace kgw::os {

// The file layer's codes (KOS_FILE_CODES) and the path layer's own (KOS_PATH_CODES, which
// the path layer adds to the file layer's KOS_ERR_INVALID), for the look-ups of kgw_codes.h.
CodeTable FileCodes() noexcept;
CodeTable PathCodes() noexcept;

}  // namespace kgw::os

#endif  // KGW_OS_KOS_CODES_INTERNAL_H
