#include "kgw/kos_str.h"
#include <cstring>
extern "C" int KosStrLen(const char *s) noexcept { return s ? (int)strlen(s) : 0; }
namespace { int unused_helper() { return 1; } }
int kgw_internal_probe();
int kgw_internal_probe() { return unused_helper(); }
