/* kpf_tables: the driver's published tables.
 *
 * They are written in C because one of them is named export, which C++ cannot spell as an
 * identifier; the header declares it as kgwExportTable with the assembler label "export",
 * and this definition takes the label over.  The host reads each table as words, so the
 * order of the entries is part of the interface. */

#include "kgw/kgw_driver.h"

#include <stddef.h>

const KgwAttributeTable KgwHttpAttributes = {
    "Kgw",
    {
        {"DriverNew", (const void *)&KgwHttpDriverNew},
        {"DriverFree", (const void *)&KgwHttpDriverFree},
        /* Not a pointer: the integer 1 tells the host that it may call from many threads. */
        {"Multithreading", (const void *)1},
        {"SessionNew", (const void *)&KgwHttpSessionNew},
        {"SessionFree", (const void *)&KgwHttpSessionFree},
        {"StreamNew", (const void *)&KgwHttpStreamNew},
        {"StreamRead", (const void *)&KgwHttpStreamRead},
        {"StreamFree", (const void *)&KgwHttpStreamFree},
    },
    NULL,
};

const KgwMethodsRecord gDrvrMethods = {"kgw_url", &KgwHttpAttributes};

const KgwAttribute kgwExportTable[2] = {
    {"kgw_url", (const void *)&kgw_url},
    {NULL, NULL},
};
