// Certificate making for the TLS tests, with the OpenSSL API (no command-line tool needed).
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace kgw::test {
namespace {

// Deleters for the owning handles below, so a key or certificate is released even when a later
// Check throws halfway through the making.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

// Zero picks an elliptic-curve key on P-256; any other value is the RSA modulus size, so 2048
// gives a 2048-bit RSA key.
Pkey NewKey(unsigned rsaBits) {
  Pkey key(rsaBits != 0 ? EVP_RSA_gen(rsaBits) : EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation failed");
  return key;
}

// The context hands OpenSSL both certificates because "hash" is computed from the subject's public
// key and "keyid:always" is copied from the issuer's key identifier. Both must therefore be in
// place before the call.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension failed");
  // Position -1 appends. The certificate takes its own copy, so the extension is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed with its own key. The validity bounds are
// seconds relative to now: the defaults run from an hour ago to a day ahead, while -7200 and -3600
// would give a certificate that expired an hour ago.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
              const std::string& san, bool isCa, long notBefore = -3600, long notAfter = 86400) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new failed");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // When self-signed, the subject name filled in just above is also copied as the issuer name, so
  // this has to follow it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCa) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // On the authority this provides the identifier that the server certificate's authority key
  // identifier refers to later.
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // A certificate signed by the authority names the authority's key, as certificates of
  // real authorities do; a verification then compares it with the authority's own key
  // identifier.
  if (issuer != nullptr) AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExt(cert.get(), signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature length, hence the test for a positive value.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

// Writes the certificate if one is given, otherwise the private key, unencrypted. The file is
// closed before the result is checked, so a throw does not leak it.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "cannot write a PEM file");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "PEM write failed");
}

}  // namespace

TestPki::TestPki(std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses,
                 bool selfSigned, unsigned rsaBits, long serverNotBefore,
                 long serverNotAfter) {
  // mkdtemp replaces the X characters in place, so the path is copied to dir_ only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kgw-pki-XXXXXX").string();
  Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed");
  dir_ = tmpl;
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/server.pem";
  keyFile_ = dir_ + "/server.key";

  std::string san;
  auto add = [&san](const char* kind, const std::string& value) {
    if (!san.empty()) san.append(",");
    san.append(kind).append(value);
  };
  for (const auto& d : dnsNames) add("DNS:", d);
  for (const auto& ip : ipAddresses) add("IP:", ip);

  Pkey serverKey = NewKey(rsaBits);
  if (selfSigned) {
    Cert server = MakeCert(serverKey.get(), "kgw self-signed test server", nullptr, nullptr, 1, san,
                           false, serverNotBefore, serverNotAfter);
    WritePem(certFile_, server.get(), nullptr);
    // The self-signed certificate doubles as the authority file, so a client can load caFile_ in
    // either mode.
    WritePem(caFile_, server.get(), nullptr);
  } else {
    Pkey caKey = NewKey(rsaBits);
    // The server's common name is its first DNS name, as a certificate of a real site has.
    const std::string cn = dnsNames.empty() ? "kgw test server" : dnsNames.front();
    // The authority keeps the default validity; the caller's bounds reach only the server
    // certificate, so an expired server still has a current issuer.
    Cert ca = MakeCert(caKey.get(), "kgw integration test authority", nullptr, nullptr, 1, "", true);
    Cert server = MakeCert(serverKey.get(), cn.c_str(), ca.get(), caKey.get(), 2, san, false,
                           serverNotBefore, serverNotAfter);
    WritePem(caFile_, ca.get(), nullptr);
    WritePem(certFile_, server.get(), nullptr);
  }
  WritePem(keyFile_, nullptr, serverKey.get());
}

TestPki::~TestPki() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

ServerOptions TestPki::ServerOptions() const {
  // The qualified name is needed because inside the class ServerOptions means this method. The
  // options carry paths, not contents, so the files must still exist when they are read.
  kgw::test::ServerOptions options;
  options.tls = std::make_shared<TlsServerConfig>(TlsServerConfig{certFile_, keyFile_});
  return options;
}

}  // namespace kgw::test
