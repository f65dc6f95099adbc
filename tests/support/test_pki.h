// test_pki.h: a certificate authority and a server certificate made at test time: the one
// test authority of the suite, for the scripted servers and for the real peers (nginx in
// tests/integration/peers.h) alike.
//
// Tests of TLS need a server certificate that the client can verify.  Nothing of the kind
// is committed: TestPki makes a fresh authority (EC P-256 key unless RSA is asked for,
// self-signed, valid for a day) and a server certificate signed by it (common name: the
// first DNS name), writes them as PEM files into a private temporary folder, and removes
// the folder when it goes away.
//
//   kgw::test::TestPki pki;                      // names: localhost and 127.0.0.1
//   kgw::test::ScriptedServer server(script, pki.ServerOptions());
//   setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
//
// With selfSigned set, the server certificate is its own issuer (caFile() then names that
// same certificate), for the tests of a client that skips verification.
#ifndef KGW_TESTS_SUPPORT_TEST_PKI_H
#define KGW_TESTS_SUPPORT_TEST_PKI_H

#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace kgw::test {

class TestPki {
 public:
  // Makes the authority and a server certificate for `dnsNames` and `ipAddresses` (its
  // subject alternative names).  Keys are EC P-256, or RSA keys of `rsaBits` bits when it
  // is not 0 (the HTTPS benchmark measures handshakes with the common RSA 2048).  The
  // server certificate is valid from serverNotBefore to serverNotAfter seconds from now.
  // Throws std::runtime_error when OpenSSL fails.
  explicit TestPki(std::vector<std::string> dnsNames = {"localhost"},
                   std::vector<std::string> ipAddresses = {"127.0.0.1"},
                   bool selfSigned = false, unsigned rsaBits = 0, long serverNotBefore = -3600,
                   long serverNotAfter = 86400);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& caFile() const { return caFile_; }      // the authority's certificate
  const std::string& certFile() const { return certFile_; }  // the server's certificate
  const std::string& keyFile() const { return keyFile_; }    // the server's private key
  const std::string& dir() const { return dir_; }

  // Server options that serve TLS with this certificate.
  kgw::test::ServerOptions ServerOptions() const;

 private:
  std::string dir_, caFile_, certFile_, keyFile_;
};

}  // namespace kgw::test

#endif  // KGW_TESTS_SUPPORT_TEST_PKI_H
