// kgwhost as an operator runs it against TLS servers: what -v says of each handshake
// (resumed or full), and the failure line, hint and exit status of each TLS failure that
// has a cause of its own (a CA file that cannot be loaded, an SSL library that cannot be
// loaded, a server that requires a client certificate, a certificate out of its dates).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "integration/peers.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"
#include "tools/kgwhost_fixture.h"

namespace kgw::test {
namespace {

using namespace std::chrono_literals;

class KgwhostTls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"KSSL_CA_FILE", "KSSL_VERIFY", "KSSL_RESUME", "HTTP_PROXY"})
      unsetenv(name);
  }

  // Runs kgwhost with the arguments, and the environment assignments in front.
  Ran Run(const std::vector<std::string> &args, const std::string &env = "") {
    return RunKgwhost(dir_.path(), args, env);
  }

  static std::string Url(const ScriptedServer &server) {
    return "https://localhost:" + std::to_string(server.port()) + "/doc";
  }

  TempDir dir_;
};

constexpr const char *kReply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Two documents of one server: the second resumes the first's session, unless resumption
// is turned off; a document of another name of the same server makes its own handshake.
TEST_F(KgwhostTls, VerboseSaysWhetherTheSessionWasResumed) {
  KGW_REQUIRE_PEERS("nginx");
  TestPki pki;
  dir_.Write("www/doc.txt", "hello");
  NginxConfig config;
  config.docRoot = dir_.path() + "/www";
  config.tls = &pki;
  Nginx nginx(config);
  const std::string port = std::to_string(nginx.tlsPort());
  const std::string byName = "https://localhost:" + port + "/doc.txt";
  const std::string byAddress = "https://127.0.0.1:" + port + "/doc.txt";
  struct {
    const char *env;
    std::vector<std::string> urls;
    std::vector<const char *> kinds;
  } cases[] = {
      {"", {byName, byName, byName}, {"full handshake", "resumed", "resumed"}},
      {"", {byName, byAddress, byName, byAddress},
       {"full handshake", "full handshake", "resumed", "resumed"}},
      {"KSSL_RESUME=0", {byName, byName}, {"full handshake", "full handshake"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"-v", "--cacert", pki.caFile()};
    args.insert(args.end(), c.urls.begin(), c.urls.end());
    Ran r = Run(args, c.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = 0;
    for (const char *kind : c.kinds) {
      at = r.err.find(std::string("tls: ") + kind + ", TLSv1.", at);
      ASSERT_NE(at, std::string::npos) << kind << " missing in\n" << r.err;
      ++at;
    }
    EXPECT_EQ(r.err.find("tls: ", at), std::string::npos) << "one note per handshake:\n" << r.err;
  }
}

// Each TLS failure with a cause of its own: exit 5, the failure line and a hint that names
// the cause.
TEST_F(KgwhostTls, TlsFailuresNameTheirCause) {
  TestPki pki;
  TestPki expired({"localhost"}, {"127.0.0.1"}, false, 0, -3 * 86400, -2 * 86400);
  const std::string notPem = dir_.Write("not.pem", "no certificate here\n");
  const std::string missing = dir_.path() + "/missing.pem";
  struct {
    const char *name;
    const TestPki *serverPki;
    Script script;
    std::string caFile;
    const char *failed;
    std::vector<std::string> hint;
  } cases[] = {
      {"missing CA file", &pki, Script().Accept().Close(), missing,
       "failed: -1302 The SSL trust store could not be loaded.",
       {"hint: the CA file " + missing + " could not be loaded (No such file or directory): "
        "check --cacert / KSSL_CA_FILE"}},
      {"CA file that is not PEM", &pki, Script().Accept().Close(), notPem,
       "failed: -1302 The SSL trust store could not be loaded.",
       {"hint: the CA file " + notPem + " could not be loaded (", "check --cacert"}},
      {"CA file that is a directory", &pki, Script().Accept().Close(), dir_.path(),
       "failed: -1302 ", {"(Is a directory): check --cacert / KSSL_CA_FILE"}},
      {"expired certificate", &expired, Script().Accept().Close(), expired.caFile(), "failed: -2 ",
       {"hint: the certificate is outside its validity dates (certificate has expired "
        "(notBefore ",
        ", notAfter ", "check the server's certificate and this machine's clock"}},
      {"client certificate required", &pki,
       Script().Accept().ExpectHead().RequestCertificate(true), pki.caFile(), "failed: -2 ",
       {"hint: the server requires a client certificate"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script, c.serverPki->ServerOptions());
    Ran r = Run({"--cacert", c.caFile, Url(server)});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.failed)) << r.out;
    for (const std::string &part : c.hint) EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
    server.Stop();
  }
  // A server that only asks for an optional certificate after the handshake is answered
  // with none and serves the document.
  ScriptedServer optional(
      Script().Accept().ExpectHead().RequestCertificate(false).Send(kReply).Close(),
      pki.ServerOptions());
  Ran r = Run({"--cacert", pki.caFile(), Url(optional)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Content: 2 bytes")) << r.out;
}

// An SSL library that cannot be loaded: the reason of each file tried, in the hint and in
// -V, where a copy of the driver finds a file that is not a library and no fall-back.
TEST_F(KgwhostTls, AnSslLibraryThatCannotBeLoadedGivesTheReasonOfEachFile) {
  namespace fs = std::filesystem;
  fs::copy_file(fs::path(KGW_LIB_DIR) / "kgw_url.so", fs::path(dir_.path()) / "kgw_url.so");
  dir_.Write("kssl_us.so", "not a library\n");
  const std::string driver = dir_.path() + "/kgw_url.so";
  Ran v = Run({"--driver", driver, "-V"});
  EXPECT_EQ(v.status, 5) << v.out << v.err;
  // The library is loaded once the connection stands.
  ScriptedServer plain(Script().AcceptPlain().ReadUntilClose());
  Ran r = Run({"--driver", driver, "https://localhost:" + std::to_string(plain.port()) + "/doc"});
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "failed: -1300 ")) << r.out;
  for (const Ran *ran : {&v, &r}) {
    const size_t us = ran->out.find("kssl_us.so: ");
    const size_t exp = ran->out.find("kssl_exp.so: cannot open shared object file");
    EXPECT_NE(us, std::string::npos) << ran->out;
    EXPECT_NE(exp, std::string::npos) << ran->out;
    EXPECT_LT(us, exp) << ran->out;
  }
}

}  // namespace
}  // namespace kgw::test
