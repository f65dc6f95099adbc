/* c_layers: a program that links kgw_url.so for its exported lower layers instead of
 * loading it as a driver (built through find_package(kgw_url) and kgw::kgw_url).
 *
 * It splits a URL with the URL helpers and makes one SSL session, which loads kssl_us.so
 * from beside kgw_url.so: the installed layout must keep the two together. */
#include <stdio.h>
#include <stdlib.h>

#include "kgw/kpf_util_url.h"
#include "kgw/kssl.h"

int main(void) {
  char name[256], ext[5];
  if (UrlGetNameAndExt("http://127.0.0.1/docs/report.html", name, sizeof name, ext,
                       sizeof ext) == NULL) {
    fprintf(stderr, "c_layers: the URL has no file name\n");
    return 1;
  }
  printf("name: %s, extension: %s\n", name, ext);
  KSSLSession *session = NULL;
  const int rc = KSSLNew(&session);
  if (rc != 0) {
    fprintf(stderr, "c_layers: no SSL session (%d): %s\n", rc, KSSLGetMessage());
    return 1;
  }
  printf("SSL library: loaded\n");
  KSSLFree(session);
  KSSLFinish();
  return 0;
}
