/* kpf_tables: the driver's published tables.
 *
 * They are written in C because one of them is named export, which C++ cannot spell as an
 * identifier; the header declares it as kgwExportTable with the assembler label "export",
 * and this definition takes the label over.  The host reads each table as words, so the
 * order of the entries is part of the interface. */

#include "kgw/kgw_driver.h"

#include <stddef.h>

const KgwAttributeTable KgwHttpAttributes = {
    KGW_ATTRIBUTES_TAG,
    {
        {KGW_ATTR_DRIVER_NEW, (const void *)&KgwHttpDriverNew},
        {KGW_ATTR_DRIVER_FREE, (const void *)&KgwHttpDriverFree},
        /* Not a pointer: the integer 1 tells the host that it may call from many threads. */
        {KGW_ATTR_MULTITHREADING, (const void *)1},
        {KGW_ATTR_SESSION_NEW, (const void *)&KgwHttpSessionNew},
        {KGW_ATTR_SESSION_FREE, (const void *)&KgwHttpSessionFree},
        {KGW_ATTR_STREAM_NEW, (const void *)&KgwHttpStreamNew},
        {KGW_ATTR_STREAM_READ, (const void *)&KgwHttpStreamRead},
        {KGW_ATTR_STREAM_FREE, (const void *)&KgwHttpStreamFree},
    },
    NULL,
};

const KgwMethodsRecord gDrvrMethods = {KGW_DRIVER_NAME, &KgwHttpAttributes};

const KgwAttribute kgwExportTable[2] = {
    {KGW_DRIVER_NAME, (const void *)&kgw_url},
    {NULL, NULL},
};

/* The method types of kgw_driver.h are what a host casts the table's values to: each one
 * must be exactly the type of the method it names. */
#define KGW_SAME_TYPE(fn, type) \
  _Static_assert(__builtin_types_compatible_p(__typeof__(&fn), type), #type " matches " #fn)
KGW_SAME_TYPE(KgwUrlGetMethods, KgwUrlGetMethodsFunc);
KGW_SAME_TYPE(DLL_Entry, KgwDllEntryFunc);
KGW_SAME_TYPE(kgw_url, KgwUrlFunc);
KGW_SAME_TYPE(KgwHttpDriverNew, KgwDriverNewFunc);
KGW_SAME_TYPE(KgwHttpDriverFree, KgwDriverFreeFunc);
KGW_SAME_TYPE(KgwHttpSessionNew, KgwSessionNewFunc);
KGW_SAME_TYPE(KgwHttpSessionFree, KgwSessionFreeFunc);
KGW_SAME_TYPE(KgwHttpStreamNew, KgwStreamNewFunc);
KGW_SAME_TYPE(KgwHttpStreamRead, KgwStreamReadFunc);
KGW_SAME_TYPE(KgwHttpStreamFree, KgwStreamFreeFunc);
