/* kose_abi.h: the two C callers of the system wrappers, one built the ordinary way and one
 * built with _FILE_OFFSET_BITS=64, and the C caller that declares 16-bit results int. */
#ifndef KGW_TESTS_OS_KOSE_ABI_H
#define KGW_TESTS_OS_KOSE_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each runs the wrappers on files in dir with guard bytes around every structure; 0 when
 * all is well, else the number of faults, the first described in report. */
int kose_abi_default_types(const char *dir, char *report, size_t size);
int kose_abi_large_file_types(const char *dir, char *report, size_t size);

/* Calls exported functions with 16-bit results through prototypes that declare int. */
int kose_int_hash(const char *text);
int kose_int_compare(const char *a, const char *b);
int kose_int_case_compare(const char *a, const char *b);
int kose_int_auth_without_driver(void);

#ifdef __cplusplus
}
#endif

#endif /* KGW_TESTS_OS_KOSE_ABI_H */
