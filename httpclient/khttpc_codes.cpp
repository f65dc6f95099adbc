// khttpc_codes: the client's code table, made from the rows of kgw/khttpc.h.

#include "khttpc_internal.h"

namespace kgw::http {

namespace {

constexpr kgw::CodeRow kClientCodes[] = {KHC_CODES(KGW_CODE_ROW)};

}  // namespace

kgw::CodeTable ClientCodes() noexcept { return kClientCodes; }

}  // namespace kgw::http
