// kos_codes: the OS layer's code tables, made from the rows of kgw/kos_file.h and
// kgw/kos_path.h.

#include "kos_codes_internal.h"

#include "kgw/kos_file.h"
#include "kgw/kos_path.h"

namespace kgw::os {

namespace {

constexpr CodeRow kFileCodes[] = {KOS_FILE_CODES(KGW_CODE_ROW)};
constexpr CodeRow kPathCodes[] = {KOS_PATH_CODES(KGW_CODE_ROW)};

}  // namespace

CodeTable FileCodes() noexcept { return kFileCodes; }
CodeTable PathCodes() noexcept { return kPathCodes; }

}  // namespace kgw::os
