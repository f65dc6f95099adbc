// kerberos_realm.cpp: the realm of kerberos_realm.h, made with the KDC's own tools.
#include "integration/kerberos_realm.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kgw::test {

bool RunTool(const std::vector<std::string>& argv, const std::string& log) {
  Process p;
  p.Start(argv, log);
  const int status = p.Wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string GssStatusWords(uint32_t major) {
  using DisplayStatus = uint32_t (*)(uint32_t*, uint32_t, int, void*, uint32_t*, void*);
  using ReleaseBuffer = uint32_t (*)(uint32_t*, void*);
  struct Buffer {
    size_t length;
    void* value;
  };
  void* lib = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::string("(the test cannot load the library: ") + dlerror() + ")";
  auto display = reinterpret_cast<DisplayStatus>(dlsym(lib, "gss_display_status"));
  auto release = reinterpret_cast<ReleaseBuffer>(dlsym(lib, "gss_release_buffer"));
  std::string words = "(the library has no gss_display_status)";
  if (display != nullptr && release != nullptr) {
    uint32_t minor = 0, context = 0;
    Buffer text{0, nullptr};
    constexpr int kGssCode = 1;  // GSS_C_GSS_CODE: the major status's words
    if (display(&minor, major, kGssCode, nullptr, &context, &text) == 0) {
      words.assign(static_cast<const char*>(text.value), text.length);
      release(&minor, &text);
    }
  }
  dlclose(lib);
  return words;
}

namespace {

void MustRun(const std::vector<std::string>& argv, const std::string& log) {
  if (!RunTool(argv, log))
    throw std::runtime_error(argv[0] + " failed while making the test realm:\n" + ReadFile(log));
}

}  // namespace

KerberosRealm::KerberosRealm() {
  const std::string d = path();
  const std::string realm = kName;
  const std::string port = std::to_string(FreePort());
  dir_.Write("krb5.conf",
             "[libdefaults]\n  default_realm = " + realm +
                 "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
                 "  dns_canonicalize_hostname = false\n  rdns = false\n"
                 "  udp_preference_limit = 1\n"
                 "[realms]\n  " + realm + " = {\n    kdc = 127.0.0.1:" + port +
                 "\n  }\n[domain_realm]\n  localhost = " + realm + "\n");
  dir_.Write("kdc.conf", "[kdcdefaults]\n  kdc_ports = " + port + "\n  kdc_tcp_ports = " + port +
                             "\n[realms]\n  " + realm + " = {\n    database_name = " + d +
                             "/principal\n    key_stash_file = " + d +
                             "/stash\n    acl_file = " + d + "/kadm5.acl\n    kdc_ports = " +
                             port + "\n    kdc_tcp_ports = " + port +
                             "\n  }\n[logging]\n  kdc = FILE:" + d + "/kdc.log\n");
  dir_.Write("kadm5.acl", "");
  setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
  setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
  setenv("KRB5RCACHETYPE", "none", 1);
  const std::string log = d + "/tools.log";
  MustRun({"kdb5_util", "create", "-s", "-r", realm, "-P", "kgw-master"}, log);
  const std::string queries[] = {"addprinc -randkey HTTP/localhost",
                                 std::string("addprinc -randkey ") + kClient,
                                 "ktadd -k " + ServiceKeytab() + " HTTP/localhost",
                                 "ktadd -k " + ClientKeytab() + " " + kClient};
  for (const std::string& query : queries)
    MustRun({"kadmin.local", "-r", realm, "-q", query}, log);
  // A web server runs as another user: it reads the service's keytab and the configuration.
  chmod(ServiceKeytab().c_str(), 0644);
  chmod((d + "/krb5.conf").c_str(), 0644);
  kdc_.Start({"krb5kdc", "-n", "-r", realm}, d + "/kdc.stdout");
  if (!WaitAccepting(static_cast<uint16_t>(std::stoi(port)), 10000))
    throw std::runtime_error("the test realm's KDC does not listen:\n" + ReadFile(d + "/kdc.log") +
                             ReadFile(d + "/kdc.stdout"));
}

void KerberosRealm::FreshCache(bool withTicket) {
  const std::string cache = path() + "/cc-" + std::to_string(++caches_);
  unlink(cache.c_str());
  setenv("KRB5CCNAME", ("FILE:" + cache).c_str(), 1);
  if (withTicket)
    MustRun({"kinit", "-k", "-t", ClientKeytab(), kClient}, path() + "/kinit.log");
}

std::string KerberosRealm::Klist() const {
  const std::string log = path() + "/klist.log";
  RunTool({"klist"}, log);
  return ReadFile(log);
}

std::string KerberosRealm::ApacheLocation(const std::string& prefix) const {
  return "<Location " + prefix + ">\n  AuthType GSSAPI\n  AuthName \"Kerberos\"\n"
         "  GssapiCredStore keytab:" + ServiceKeytab() + "\n"
         "  GssapiAllowedMech krb5\n  Require valid-user\n</Location>\n";
}

ApacheConfig KerberosRealm::ProtectedSite(TempDir& docs) const {
  docs.Write("kerberos/doc.txt", "kerberos protected");
  ApacheConfig config;
  config.docRoot = docs.path();
  config.gssapi = true;
  config.directives = ApacheLocation("/kerberos/");
  return config;
}

}  // namespace kgw::test
