// peers.h: real nginx, lighttpd, tinyproxy, squid and apache2 for the integration tests, the driver's web
// and fault tests, the stress suite, kgwhost's tests and the benchmarks (through
// kgw_test_peer, tests/support): the one launcher of each (library kgw_test_peers; the tests
// link kgw_integration_peers, which adds RequirePeers).
//
// Every peer runs in a private temporary folder that holds its configuration, logs and pid
// file; it listens on free ports of 127.0.0.1, is started in the foreground as a child of
// the test process, is waited for until it listens on its ports itself (its own process
// holds the listening sockets, so that another program that took a port meanwhile is never
// taken for it), and is stopped by its process id when the object goes away.  A peer that
// ends before it listens (its port taken by another program after it was found free, as
// happens on a machine busy with loopback connections) is started again on other ports, up
// to eight times.  Nothing is left running or written outside the
// folder.  Certificates come from the suite's test authority (TestPki, support/test_pki.h),
// made at test time; nothing of it is committed.
//
//   kgw::test::RequirePeers({"nginx", "tinyproxy", "openssl"});  // skip or fail, see below
//   kgw::test::TestPki ca;                                       // ca.caFile(), ...
//   kgw::test::NginxConfig cfg;
//   cfg.docRoot = "/path/to/files";
//   cfg.tls = &ca;                                  // also serve https on tlsPort()
//   cfg.users = {{"alice", "secret"}};              // an htpasswd file for auth_basic
//   cfg.serverDirectives = "location /private/ { auth_basic \"Test\";"
//                          " auth_basic_user_file $HTPASSWD; }";
//   kgw::test::Nginx nginx(cfg);                    // nginx.port(), nginx.tlsPort()
//   kgw::test::TinyproxyConfig pc;
//   pc.connectPorts = {nginx.tlsPort()};            // CONNECT allowed to these ports only
//   pc.basicAuth = {"puser", "ppass"};              // optional
//   kgw::test::Tinyproxy proxy(pc);                 // proxy.port()
//   kgw::test::LighttpdConfig lc;
//   lc.docRoot = "/path/to/files";
//   lc.users = {{"alice", "secret"}};               // a plain user file
//   lc.protectedPrefix = "/private/";               // Basic authentication below it
//   lc.realm = "Interop Zone";
//   kgw::test::Lighttpd lighttpd(lc);               // lighttpd.port()
//
// Missing programs: RequirePeers() returns normally when every named program is found.
// Otherwise, with the environment variable CI set to "true", it records a fatal test
// failure; elsewhere it marks the test skipped with a message naming the Debian packages
// to install.  Use it through KGW_REQUIRE_PEERS(...) at the top of a test or of SetUp(),
// which returns from the function when the test cannot go on.
//
// Start-up failures (a peer that ends on every set of ports, or never listens) throw
// std::runtime_error carrying the tail of the peer's error log.
#ifndef KGW_TESTS_INTEGRATION_PEERS_H
#define KGW_TESTS_INTEGRATION_PEERS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace kgw::test {

// Checks that the programs can be found on PATH (or in /usr/sbin).  Returns an empty text
// when all are there, else the message of a skip or failure.
std::string MissingPeers(const std::vector<std::string>& programs);

// Skips or fails the current test as described above.  True when the test can go on.
bool RequirePeers(const std::vector<std::string>& programs);

#define KGW_REQUIRE_PEERS(...)                                   \
  do {                                                           \
    if (!::kgw::test::RequirePeers({__VA_ARGS__})) return;       \
  } while (0)

// A private temporary folder, removed with everything in it when the object goes away
// (kept, and its path printed, when the environment variable KGW_PEERS_KEEP is set: for
// reading the peers' logs after a failure).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder (creating the folders on the way) and returns its path.
  std::string Write(const std::string& relative, const std::string& bytes) const;

 private:
  std::string path_;
};

// A child process started by the fixture and stopped by its process id.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Starts argv[0] (looked up on PATH) with stdout and stderr going to `logFile`.
  void Start(const std::vector<std::string>& argv, const std::string& logFile);
  // SIGTERM, then SIGKILL if the process is still there after two seconds; reaps it.
  void Stop();
  bool Running();
  // Waits for the process to end and returns its wait status.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A free TCP port of 127.0.0.1, or of ::1 with ipv6 (bound once to learn a number nobody
// uses, then released).
uint16_t FreePort(bool ipv6 = false);
// Waits until 127.0.0.1:port (::1 with ipv6) accepts a connection; false after `timeoutMs`.
bool WaitAccepting(uint16_t port, int timeoutMs, bool ipv6 = false);
// For the launchers' own test: the next starts take their ports from `ports`, in order,
// instead of free ones, as long as enough are left; an empty list gives free ports again.
void ChoosePortsForTesting(std::vector<uint16_t> ports);

struct NginxConfig {
  std::string docRoot;            // served at "/"; must exist
  const TestPki* tls = nullptr;   // when set, a second listener serves https with its certificate
  // Users of an htpasswd file ({PLAIN} passwords); the file's path replaces every
  // "$HTPASSWD" in serverDirectives.
  std::vector<std::pair<std::string, std::string>> users;
  // Directives inside the server block (locations, ...).  "$PORT" and "$TLSPORT" are
  // replaced by the two ports.
  std::string serverDirectives;
  // Listen on ::1 only instead of 127.0.0.1.
  bool ipv6 = false;
  // Tuning for the benchmarks, which measure the server along with the client; the
  // defaults are what the tests get.  More than one worker runs nginx with its master
  // process (still in the foreground, a child of this process); sendfile also sets
  // tcp_nopush; without the access log AccessLog() stays empty.
  int workers = 1;
  int workerConnections = 128;
  bool sendfile = false;
  bool accessLog = true;
  std::string errorLogLevel = "info";
};

class Nginx {
 public:
  explicit Nginx(const NginxConfig& config);
  ~Nginx();
  uint16_t port() const { return port_; }        // plain HTTP
  uint16_t tlsPort() const { return tlsPort_; }  // HTTPS (0 without tls)
  const std::string& dir() const { return dir_.path(); }
  std::string ErrorLog() const;
  // The access log, one line per request:
  //   request line|Host header|Proxy-Authorization header|Authorization header|status
  // (a header that was not sent shows as "-").
  std::string AccessLog() const;
  // nginx writes a request's line only after the reply has gone out, so a client can have
  // its whole answer before the line exists: this waits (up to 5 s) until the log holds
  // `needle` and returns the log as it then stands.
  std::string AccessLogWith(const std::string& needle) const;

 private:
  TempDir dir_;
  Process process_;
  uint16_t port_ = 0, tlsPort_ = 0;
};

// lighttpd answers a request for a protected document with
//   WWW-Authenticate: Basic realm="<realm>", charset="UTF-8"
// that is, with a parameter after the realm.
struct LighttpdConfig {
  std::string docRoot;  // served at "/"; must exist
  std::vector<std::pair<std::string, std::string>> users;  // user and plain password
  std::string protectedPrefix;  // empty: nothing is protected
  std::string realm = "Test Realm";
};

class Lighttpd {
 public:
  explicit Lighttpd(const LighttpdConfig& config);
  ~Lighttpd();
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  std::string ErrorLog() const;

 private:
  TempDir dir_;
  Process process_;
  uint16_t port_ = 0;
};

struct TinyproxyConfig {
  std::vector<uint16_t> connectPorts;               // CONNECT allowed to these ports only
  std::pair<std::string, std::string> basicAuth;   // user and password; empty user: open
  bool ipv6 = false;                                // listen on ::1 instead of 127.0.0.1
};

// What tinyproxy and squid share: one port of the loopback address, a private folder that
// holds the proxy's configuration file (<program>.conf) and its logs, and the start of the
// program on that file, with its retries on other ports, as every peer has.
class ProxyPeer {
 public:
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }

 protected:
  ProxyPeer() = default;
  ~ProxyPeer() { process_.Stop(); }
  // Starts `program` as "program options... folder/program.conf" on a free port (of ::1
  // with ipv6), the file written by `configuration` for each port tried.  `log` is the
  // proxy's own log in the folder, whose tail a start that fails reports.
  void Launch(const std::string& program, const std::vector<std::string>& options,
              const std::string& log, bool ipv6,
              const std::function<std::string(uint16_t port)>& configuration);
  std::string ReadLog(const std::string& name) const;

 private:
  TempDir dir_;
  Process process_;
  uint16_t port_ = 0;
};

class Tinyproxy : public ProxyPeer {
 public:
  explicit Tinyproxy(const TinyproxyConfig& config);
  std::string Log() const;
};

// squid, a caching proxy that keeps its clients' connections open between plain requests
// (tinyproxy closes them), with caching turned off, CONNECT allowed to `connectPorts` only and
// access for 127.0.0.1.  Names are looked up in /etc/hosts; a name it lacks goes to a
// resolver on 127.0.0.1 only.  It runs with -N (one process in the foreground, a child of
// the test); started as root it drops to its own user, so its private folder is writable by
// all.
//
//   kgw::test::SquidConfig sc;
//   sc.connectPorts = {nginx.tlsPort()};
//   kgw::test::Squid squid(sc);                    // squid.port()
struct SquidConfig {
  std::vector<uint16_t> connectPorts;  // CONNECT allowed to these ports only
};

class Squid : public ProxyPeer {
 public:
  explicit Squid(const SquidConfig& config);
  std::string CacheLog() const;
  // One line per request, written when it ends:
  //   client address:client port|method|URL|request's HTTP version|status
  // (the client's port tells which requests came on one connection; a tunnel is one
  // CONNECT line, written when the tunnel closes).
  std::string AccessLog() const;
  // Waits (up to 5 s) until the log holds `count` lines with `needle` and returns it then.
  std::string AccessLogWith(const std::string& needle, size_t count = 1) const;
};

// apache2 with the modules its directives need: the web server's Digest module (which speaks
// MD5 only) and its GSS-API module for Negotiate.  It runs with -X (one process in the
// foreground, a child of the test).  Started as root it drops to `user`; every file it
// reads lies in its private folder or in docRoot, which are readable by all.
//
//   kgw::test::ApacheConfig ac;
//   ac.docRoot = "/path/to/files";
//   ac.files = {{"digest.users", "alice:Digest Zone:<md5 of alice:Digest Zone:secret>\n"}};
//   ac.directives = "<Location /private/> AuthType Digest AuthName \"Digest Zone\" "
//                   "AuthDigestProvider file AuthUserFile $DIR/digest.users "
//                   "Require valid-user </Location>";
//   kgw::test::Apache apache(ac);                  // apache.port()
struct ApacheConfig {
  std::string docRoot;  // served at "/"; must exist
  // Files written into the server's folder before it starts ($DIR in directives).
  std::vector<std::pair<std::string, std::string>> files;
  // Directives after the server's own; "$DIR" and "$PORT" are replaced.
  std::string directives;
  bool gssapi = false;  // load mod_auth_gssapi
  std::vector<std::string> modules;  // further modules by name ("headers")
  const TestPki* tls = nullptr;  // when set, a second listener serves https with its certificate
  std::string user = "www-data";  // the user a server started as root runs as
};

class Apache {
 public:
  explicit Apache(const ApacheConfig& config);
  ~Apache();
  uint16_t port() const { return port_; }
  uint16_t tlsPort() const { return tlsPort_; }  // HTTPS (0 without tls)
  const std::string& dir() const { return dir_.path(); }
  std::string ErrorLog() const;
  // One line per request: request line|Authorization header|status.
  std::string AccessLog() const;
  // The server writes a request's line only after its reply has gone out: this waits (up
  // to 5 s) until the log holds `needle` and returns the log as it then stands.
  std::string AccessLogWith(const std::string& needle) const;

 private:
  TempDir dir_;
  Process process_;
  uint16_t port_ = 0, tlsPort_ = 0;
};

// Reads a whole file (empty when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace kgw::test

#endif  // KGW_TESTS_INTEGRATION_PEERS_H
