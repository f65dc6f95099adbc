// kerberos_realm.h: a Kerberos realm made by a test, for the Negotiate tests of the client
// and of kgwhost.  A KDC of the system's packages (krb5kdc) serves it on a loopback port;
// the service HTTP/localhost and the client alice have keys in keytabs of the realm's own
// folder.  The realm's configuration, database, keytabs and credential caches are all
// files of that folder, named to every Kerberos program and library of the process and of
// its children through KRB5_CONFIG and KRB5_KDC_PROFILE: the system's Kerberos files are
// never read.  The configuration keeps host names as written (no forward or reverse
// canonicalisation), so the service asked for is the one of the URL.
//
//   KGW_REQUIRE_PEERS(KGW_KERBEROS_PROGRAMS, "apache2");
//   kgw::test::KerberosRealm realm;           // KDC running, environment set
//   realm.FreshCache(true);                   // KRB5CCNAME: a new cache with alice's ticket
//   kgw::test::TempDir docs;
//   kgw::test::Apache apache(realm.ProtectedSite(docs));   // /kerberos/doc.txt asks for it
//
// A tool of the realm's set-up that fails throws std::runtime_error with its log.
#ifndef KGW_TESTS_INTEGRATION_KERBEROS_REALM_H
#define KGW_TESTS_INTEGRATION_KERBEROS_REALM_H

#include <cstdint>
#include <string>
#include <vector>

#include "integration/peers.h"

// The programs a realm needs, for KGW_REQUIRE_PEERS.
#define KGW_KERBEROS_PROGRAMS "krb5kdc", "kdb5_util", "kadmin.local", "kinit", "klist"

namespace kgw::test {

// Runs a program to its end with its output in log.  True when it exited with 0.
bool RunTool(const std::vector<std::string>& argv, const std::string& log);

// Routine errors of a GSS-API major status (RFC 2744).
constexpr uint32_t kGssBadMech = 1u << 16;
constexpr uint32_t kGssNoCred = 7u << 16;
constexpr uint32_t kGssDefectiveToken = 9u << 16;

// What the system's GSS-API library (libgssapi_krb5.so.2 of the test's ABI) says of a major
// status, asked of the library itself: the words a note must carry, in the library's own
// version and language.  A text in parentheses when the library cannot be asked.
std::string GssStatusWords(uint32_t major);

class KerberosRealm {
 public:
  static constexpr const char* kName = "KGW.TEST";
  static constexpr const char* kClient = "alice";

  // Makes the realm's database and keytabs, starts its KDC and names the realm's files in
  // the environment (KRB5_CONFIG, KRB5_KDC_PROFILE; KRB5RCACHETYPE=none, since a server's
  // replay cache would go into the system's folders).
  KerberosRealm();
  ~KerberosRealm() = default;
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  const std::string& path() const { return dir_.path(); }
  // The client's keytab (for kinit -k or KRB5_CLIENT_KTNAME) and the service's.
  std::string ClientKeytab() const { return path() + "/alice.keytab"; }
  std::string ServiceKeytab() const { return path() + "/http.keytab"; }

  // Names a credential cache in KRB5CCNAME that no earlier call used, so that a service
  // ticket cached by an earlier case cannot hide a request that was not made; with
  // withTicket, the cache holds alice's ticket from her keytab, else it does not exist.
  void FreshCache(bool withTicket);
  // What klist says of the cache named in KRB5CCNAME (its error when there is none).
  std::string Klist() const;

  // Apache directives that protect the folder `prefix` (such as "/kerberos/") with the
  // GSS-API module and the service's keytab.
  std::string ApacheLocation(const std::string& prefix) const;

  // Writes the document kerberos/doc.txt ("kerberos protected") into docs and gives the
  // Apache configuration that serves docs with that folder protected by the realm.
  ApacheConfig ProtectedSite(TempDir& docs) const;

 private:
  TempDir dir_;
  Process kdc_;
  int caches_ = 0;
};

}  // namespace kgw::test

#endif  // KGW_TESTS_INTEGRATION_KERBEROS_REALM_H
