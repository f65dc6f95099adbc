// net_codes: the transport's code tables, made from the rows of kgw/ksocket.h and
// kgw/kssl.h.

#include "kgw/kssl.h"
#include "net/ksocket_internal.h"

namespace kgw::net {

namespace {

constexpr CodeRow kSocketCodes[] = {KS_CODES(KGW_CODE_ROW)};
constexpr CodeRow kSslCodes[] = {KSSL_CODES(KGW_CODE_ROW)};

}  // namespace

CodeTable SocketCodes() noexcept { return kSocketCodes; }
CodeTable SslCodes() noexcept { return kSslCodes; }

}  // namespace kgw::net
