#ifndef KGW_KOS_STR_H
#define KGW_KOS_STR_H
#include "kgw/kgw_api.h"
KGW_EXTERN_C_BEGIN
KGW_API int KosStrLen(const char *s) KGW_NOEXCEPT;
KGW_EXTERN_C_END
#endif
