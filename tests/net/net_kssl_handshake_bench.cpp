// Measures KSSLConnect against a local TLS server (certificate from a test authority made
// on the spot) and prints the minimum, median and maximum of the handshake times.  Also
// measures the first session of the process, which loads the SSL library and the trust
// store, and a session made after KSSLFinish (a new context, the store kept).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "kgw/ksocket.h"
#include "kgw/kssl.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  kgw::test::TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  kgw::test::Script script;
  for (int i = 0; i < count + 1; ++i) script.Accept().Close();
  kgw::test::ScriptedServer server(std::move(script), pki.ServerOptions());

  std::vector<double> times;
  double firstNew = 0;
  for (int i = 0; i < count + 1; ++i) {
    KSSocket *sock = nullptr;
    KSSLSession *ssl = nullptr;
    auto t0 = Clock::now();
    if (KSNew(&sock) != KS_OK || KSSLNew(&ssl) != KS_OK) {
      std::fprintf(stderr, "no SSL session\n");
      return 1;
    }
    if (i == 0) firstNew = Ms(Clock::now() - t0);
    if (KSOpen(sock, "127.0.0.1", server.port(), 2000) != KS_OK ||
        KSSLSetHost(ssl, "localhost") != KS_OK) {
      std::fprintf(stderr, "no connection\n");
      return 1;
    }
    auto t1 = Clock::now();
    int rc = KSSLConnect(ssl, KSGetFD(sock), 30000);
    double ms = Ms(Clock::now() - t1);
    if (rc != KS_OK) {
      std::fprintf(stderr, "handshake failed: %d\n", rc);
      return 1;
    }
    if (i > 0) times.push_back(ms);
    KSClose(sock);
    KSSLFree(ssl);
    KSFree(sock);
    KSSLFinish();  // as the HTTP client does after every https document
  }
  std::sort(times.begin(), times.end());
  std::printf("first KSSLNew (loads library and trust store): %.2f ms\n", firstNew);
  std::printf("KSSLConnect over %d handshakes: min %.2f ms, median %.2f ms, max %.2f ms\n", count,
              times.front(), times[times.size() / 2], times.back());
  return 0;
}
