/* kose_int_results.c: a caller that declares the exported 16-bit results int, as callers
 * are entitled to: the library's headers are deliberately not included. */
#include "os/kose_abi.h"

int KosStrHash(const char *text);
int KosStrCmp(const char *a, const char *b);
int KosStrCaseCmp(const char *a, const char *b);
int KpfAuthFunc(void *authArg, const char *host, unsigned short port, const char *realm,
                char *user, unsigned short userSize, char *password,
                unsigned short passwordSize);

int kose_int_hash(const char *text) { return KosStrHash(text); }
int kose_int_compare(const char *a, const char *b) { return KosStrCmp(a, b); }
int kose_int_case_compare(const char *a, const char *b) { return KosStrCaseCmp(a, b); }
int kose_int_auth_without_driver(void) {
  char user[8], password[8];
  return KpfAuthFunc(0, "h", 80, "r", user, sizeof user, password, sizeof password);
}
