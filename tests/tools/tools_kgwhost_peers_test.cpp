// kgwhost run as a program against real peers: nginx (plain, TLS with a test authority,
// Basic authentication, redirects, error statuses), tinyproxy, and scripted servers.  What
// an operator reads is checked: the -v transcript, the failure line with its hint, the exit
// status of each class of failure, JSON that a parser accepts, and results that appear as
// each document ends.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/peers.h"
#include "support/scripted_server.h"
#include "tools/kgwhost_fixture.h"

// Runs the kgwhost binary as a child process against live servers and judges it by its exit
// status, standard output and standard error. The KgwhostPeers fixture sets up a document folder,
// a test authority and an nginx for every test, and Start runs one shell command to its end and
// returns a Ran. Tests that need a proxy, a silent port or a slow server create it themselves. The
// last test spawns the program directly and reads a pipe, because Start sees output only after the
// program has ended.
extern char **environ;

namespace kgw::test {
namespace {

using namespace std::chrono_literals;

class KgwhostPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    KGW_REQUIRE_PEERS("nginx", "tinyproxy", "openssl");
    // The program must see only what each case gives it.
    for (const char *name : {"KSSL_CA_FILE", "KSSL_VERIFY", "HTTP_PROXY", "HTTP_NOPROXY",
                             "HTTP_TIMEOUT", "AUTHFILE", "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
      unsetenv(name);
    docs_ = std::make_unique<TempDir>();
    docs_->Write("five.txt", "hello");
    docs_->Write("dir/five.txt", "dir hello");
    docs_->Write("private/secret.txt", "the secret");
    // The empty address list leaves localhost as the certificate's only name, so the https URLs of
    // these tests use that name and not 127.0.0.1.
    ca_ = std::make_unique<TestPki>(std::vector<std::string>{"localhost"},
                                   std::vector<std::string>{});
    NginxConfig config;
    config.docRoot = docs_->path();
    config.tls = ca_.get();
    config.users = {{"alice", "wonderland"}};
    // With absolute_redirect off, nginx sends a bare path in Location, so the client has to
    // resolve it against the current URL. /r1 leads to /r2 and that to /dir/five.txt, a chain of
    // two.
    config.serverDirectives =
        "location = /r1 { absolute_redirect off; return 302 /r2; }\n"
        "location = /r2 { absolute_redirect off; return 302 /dir/five.txt; }\n"
        "location = /error { return 500; }\n"
        "location /private/ { auth_basic \"Test Realm\"; auth_basic_user_file $HTPASSWD; }\n";
    nginx_ = std::make_unique<Nginx>(config);
  }

  // Runs kgwhost with the arguments (each quoted for the shell) and the given environment
  // assignments in front.
  Ran Start(const std::vector<std::string> &args, const std::string &env = "") {
    return RunKgwhost(docs_->path(), args, env);
  }
  std::string Http(const std::string &path, const std::string &host = "localhost") const {
    return "http://" + host + ":" + std::to_string(nginx_->port()) + path;
  }
  std::string Https(const std::string &path, const std::string &host = "localhost") const {
    return "https://" + host + ":" + std::to_string(nginx_->tlsPort()) + path;
  }

  // Members are destroyed in reverse order, so nginx goes away before the certificate files and
  // the documents that it serves. Keep the declarations in this order.
  std::unique_ptr<TempDir> docs_;
  std::unique_ptr<TestPki> ca_;
  std::unique_ptr<Nginx> nginx_;
};

bool Matches(const std::string &text, const std::string &pattern) {
  return std::regex_search(text, std::regex(pattern));
}

// -v tells each step of a fetch: the proxy decision, the connections, TLS, the requests
// and replies, redirects, credential retries and the time of each phase.
TEST_F(KgwhostPeers, VerboseTellsEachStep) {
  const std::string port = std::to_string(nginx_->port());
  const std::string tls = std::to_string(nginx_->tlsPort());

  {
    SCOPED_TRACE("a proxy that refuses the connection");
    const std::string closed = std::to_string(ClosedPort());
    Ran r = Start({"-v", "-x", "127.0.0.1:" + closed, Http("/five.txt", "LOCALHOST")});
    EXPECT_TRUE(Has(r.err, "proxy: through 127.0.0.1:" + closed)) << r.err;
    EXPECT_TRUE(Has(r.err, "connect: 127.0.0.1:" + closed + " (IPv4) failed: Connection refused"))
        << r.err;
    // Whether the transport falls back to the origin server or the write fails on the
    // refused connection, the operator is told which.
    if (r.status == 0) {
      EXPECT_TRUE(Has(r.err, "falling back to direct")) << r.err;
    } else {
      EXPECT_TRUE(Has(r.out, "hint: the connection failed (127.0.0.1:" + closed +
                                 " failed: Connection refused")) << r.out;
    }
  }
  {
    SCOPED_TRACE("a certificate of an authority the client does not trust");
    Ran r = Start({"-v", Https("/five.txt")});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "tls: verify failed: unable to get local issuer certificate"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "CN=localhost")) << r.err;
    EXPECT_TRUE(Has(r.out, "failed: -2 ")) << r.out;
    EXPECT_TRUE(Has(r.out, "hint: the certificate was not trusted (unable to get local issuer "
                           "certificate): set KSSL_CA_FILE or use --cacert")) << r.out;
    // Trusting the authority makes the same fetch work.
    r = Start({"-v", "--cacert", ca_->caFile(), Https("/five.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Matches(r.err, "tls: full handshake, TLSv1\\.[23], cipher \\S+, certificate subject "
                               "/CN=localhost,"
                               " issuer /CN=kgw integration test authority \\([0-9]+ ms\\)"))
        << r.err;
  }
  {
    SCOPED_TRACE("a redirect chain");
    Ran r = Start({"-v", Http("/r1")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const size_t a = r.err.find("request: GET /r1 HTTP/1.0");
    const size_t b = r.err.find("reply: HTTP/1.1 302 Moved Temporarily");
    const size_t c = r.err.find("redirect: 302 to " + Http("/r2"));
    const size_t d = r.err.find("redirect: 302 to " + Http("/dir/five.txt"));
    const size_t e = r.err.find("request: GET /dir/five.txt HTTP/1.0");
    const size_t f = r.err.find("reply: HTTP/1.1 200 OK");
    const size_t g = r.err.find("done: " + Http("/dir/five.txt") + ", status 200, 9 body bytes");
    EXPECT_TRUE(a < b && b < c && c < d && d < e && e < f && f < g && g != std::string::npos)
        << r.err;
    EXPECT_TRUE(Matches(r.err, "connect: 127\\.0\\.0\\.1:" + port + " \\(IPv4\\) connected \\([0-9]+ ms\\)"))
        << r.err;
    EXPECT_TRUE(Matches(r.err, "resolve: localhost is 127\\.0\\.0\\.1 \\([0-9]+ ms\\)")) << r.err;
    EXPECT_TRUE(Matches(r.err, "head [0-9]+ bytes, first byte after [0-9]+ ms")) << r.err;
  }
  {
    SCOPED_TRACE("a redirect chain with --keepalive");
    Ran r = Start({"-v", "--keepalive", Http("/r1"), Http("/five.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // nginx's redirects carry a short page, which is read so that each request of the
    // chain, and the next document, goes on the first connection.
    EXPECT_NE(r.err.find("request: GET /r1 HTTP/1.1"), std::string::npos) << r.err;
    for (int n : {2, 3, 4})
      EXPECT_NE(r.err.find("connect: reused connection to localhost:" + port + " (request " +
                           std::to_string(n) + " on it)"),
                std::string::npos)
          << n << r.err;
    EXPECT_EQ(r.err.find("connect: 127.0.0.1:" + port + " (IPv4) connected"),
              r.err.rfind("connect: 127.0.0.1:" + port + " (IPv4) connected"))
        << "a second connection was opened: " << r.err;
  }
  {
    SCOPED_TRACE("a 401 answered from the authentication file");
    const std::string auth =
        docs_->Write("auth.txt", "localhost:" + port + " \"Test Realm\" alice wonderland\n");
    Ran r = Start({"-v", "--authfile", auth, Http("/private/secret.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "reply: HTTP/1.1 401 Unauthorized")) << r.err;
    EXPECT_TRUE(Has(r.err, "auth: 401 for realm \"Test Realm\" at localhost:" + port +
                               ", retrying as user alice")) << r.err;
    EXPECT_TRUE(Has(r.err, "(with credentials)") || Has(r.err, ", with credentials)")) << r.err;
    EXPECT_FALSE(Has(r.err, "wonderland")) << r.err;
    EXPECT_FALSE(Has(r.out, "wonderland")) << r.out;
    // A wrong password: the second 401 is named, and the class is authentication.
    docs_->Write("auth.txt", "localhost:" + port + " \"Test Realm\" alice wrong\n");
    r = Start({"-v", "--authfile", auth, Http("/private/secret.txt")});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "auth: 401 again at localhost:" + port)) << r.err;
    EXPECT_TRUE(Has(r.out, "hint: the server refused the user and password of " + auth)) << r.out;
  }
  {
    SCOPED_TRACE("https through tinyproxy");
    TinyproxyConfig pc;
    pc.connectPorts = {nginx_->tlsPort()};
    Tinyproxy proxy(pc);
    const std::string pport = std::to_string(proxy.port());
    Ran r = Start({"-v", "--cacert", ca_->caFile(), "-x", "127.0.0.1:" + pport,
                   Https("/five.txt", "LOCALHOST")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const size_t a = r.err.find("proxy: through 127.0.0.1:" + pport);
    const size_t b = r.err.find("connect: 127.0.0.1:" + pport + " (IPv4) connected");
    const size_t c = r.err.find("request: CONNECT LOCALHOST:" + tls + " HTTP/1.0 to the proxy");
    const size_t d = r.err.find("reply: HTTP/1.0 200 Connection established");
    const size_t e = r.err.find("tls: full handshake, TLSv1.");
    const size_t f = r.err.find("request: GET /five.txt HTTP/1.0");
    const size_t g = r.err.find("done: " + Https("/five.txt", "LOCALHOST"));
    EXPECT_TRUE(a < b && b < c && c < d && d < e && e < f && f < g && g != std::string::npos)
        << r.err;
    std::fprintf(stderr, "transcript of an https fetch through tinyproxy:\n%s", r.err.c_str());
  }
}

// Each class of failure has its own exit status; several classes give the lowest from 2 up.
TEST_F(KgwhostPeers, ExitStatusTellsTheClassOfFailure) {
  UnansweringPort silent;
  TinyproxyConfig guarded;
  guarded.basicAuth = {"puser", "ppass"};
  Tinyproxy proxy(guarded);
  const std::string guardedProxy = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string local = docs_->Write("local.txt", "here");
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  const struct {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *hint;
  } cases[] = {
      {"all read", {local, Http("/five.txt")}, 0, nullptr},
      {"a missing local file", {local, docs_->path() + "/none.txt"}, 3, "hint: no such file"},
      {"an output file that cannot be written", {"-o", "/no/such/dir/out", local}, 3, nullptr},
      {"an input file that cannot be read", {"-i", "/no/such/list"}, 3, nullptr},
      {"a refused connection", {closed}, 4, "hint: the connection failed"},
      {"a connection attempt that times out",
       {"-T", "1", "http://127.0.0.1:" + std::to_string(silent.port()) + "/x"}, 4,
       "hint: the connection attempt got no answer"},
      // The first document holds the one place while its connect goes unanswered; the
      // second waits for the place as long as a connect may take, and then fails.
      {"the cap per host stays full",
       {"--threads", "2", "--max-per-host", "1", "-T", "1",
        "http://127.0.0.1:" + std::to_string(silent.port()) + "/a",
        "http://127.0.0.1:" + std::to_string(silent.port()) + "/b"},
       4, "hint: every connection that --max-per-host allows to this server stayed busy"},
      {"an untrusted certificate", {Https("/five.txt")}, 5, "hint: the certificate was not"},
      {"credentials asked for and none given", {Http("/private/secret.txt")}, 6,
       "hint: the server asks for credentials (realm \"Test Realm\"): give an authentication "
       "file with --authfile"},
      {"an unreadable authentication file",
       {"--authfile", docs_->path() + "/no-auth.txt", Http("/private/secret.txt")}, 6,
       "could not be read"},
      {"proxy credentials asked for and none given",
       {"-x", guardedProxy, Http("/five.txt", "LOCALHOST")}, 6,
       "hint: the proxy asks for credentials (HTTP/1.0 407 "},
      // tinyproxy refuses wrong credentials with a 401 of its own realm, not a 407.
      {"proxy credentials refused",
       {"-x", guardedProxy + ":puser:wrong", Http("/five.txt", "LOCALHOST")}, 6, nullptr},
      {"a 404", {Http("/none.txt")}, 8, "hint: the server has no such document"},
      {"a 500", {Http("/error")}, 8, "hint: the server answered HTTP/1.1 500 Internal Server Error"},
      // nginx answers plain HTTP on its TLS port with a 400 of its own.
      {"plain HTTP to the TLS port",
       {"http://localhost:" + std::to_string(nginx_->tlsPort()) + "/five.txt"}, 8,
       "400 Bad Request: if this port speaks TLS, try the same URL with https:"},
      {"a local file and a network failure", {closed, docs_->path() + "/none.txt"}, 3, nullptr},
      {"a bad option", {"--no-such-option"}, 2, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    Ran r = Start(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.hint != nullptr) {
      EXPECT_TRUE(Has(r.out, c.hint)) << r.out << r.err;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

// The new options reach the session settings: in the environment, or merged into the
// collection's data when --appdata is given (the driver never reads both).
TEST_F(KgwhostPeers, OptionsReachTheSessionSettings) {
  TinyproxyConfig pc;
  Tinyproxy proxy(pc);
  const std::string pport = std::to_string(proxy.port());
  Ran r = Start({"--proxy=127.0.0.1:" + pport, "--timeout=7", Http("/five.txt", "LOCALHOST")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // This run has no -v, so these notes must appear in a normal run as well.
  EXPECT_TRUE(Has(r.err, "note: Using timeout: 7 seconds")) << r.err;
  EXPECT_TRUE(Has(r.err, "note: Using proxy: 127.0.0.1:" + pport)) << r.err;
  // The proxy's own log proves that the request went through it; kgwhost's notes show only what
  // was configured.
  EXPECT_TRUE(Has(proxy.Log(), "LOCALHOST")) << proxy.Log();
  // With --appdata the options go in front of its pairs, and win over them.
  r = Start({"--appdata", "HTTP_TIMEOUT=3&HTTP_PROXY=127.0.0.1:1", "-x", "127.0.0.1:" + pport,
             "-v", Http("/five.txt", "LOCALHOST")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // No --timeout is given in this run, so the 3 from the application data stands. The proxy is
  // given in both places, and the data names port 1, so the fetch must use the one from -x.
  EXPECT_TRUE(Has(r.err, "note: Using timeout: 3 seconds")) << r.err;
  EXPECT_TRUE(Has(r.err, "note: Using proxy: 127.0.0.1:" + pport)) << r.err;
  EXPECT_TRUE(Has(r.err, "proxy: through 127.0.0.1:" + pport)) << r.err;
  // A value the application data cannot carry is refused before anything is fetched.
  EXPECT_EQ(Start({"--appdata", "HTTP_TIMEOUT=3", "-x", "a&b", "x"}).status, 2);
  // --noproxy and --insecure: LOCALHOST goes direct, and the certificate is not checked.
  r = Start({"-v", "-k", "-x", "127.0.0.1:" + pport, "--noproxy", "LOCALHOST",
             Https("/five.txt", "LOCALHOST")});
  // No --cacert is given here, so the test authority is unknown to the client and only -k lets the
  // fetch succeed.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "proxy: direct to LOCALHOST:" + std::to_string(nginx_->tlsPort()) +
                             ", LOCALHOST is excluded by the no-proxy list")) << r.err;
  // -i reads the locations, one a line, from a file or standard input.
  const std::string list = docs_->Write("list.txt", Http("/five.txt") + "\n\n" +
                                                       Http("/dir/five.txt") + "\r\n");
  // The list has a blank line and ends its last line with CR LF. Status 0 shows that the blank
  // line is not fetched as a location, and the "== " line checked below, with its newline right
  // after the URL, shows that the CR is dropped.
  r = Start({"-i", list});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "== " + Http("/five.txt") + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "== " + Http("/dir/five.txt") + "\n")) << r.out;
  // The second argument ends in a pipe sign, so Start leaves standard input to printf, which
  // supplies the single location.
  r = Start({"-i", "-"}, "printf '%s\\n' " + Quote(Http("/five.txt")) + " |");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Content: 5 bytes in 1 chunk")) << r.out;
  EXPECT_TRUE(Has(r.err, "kgwhost: 1 document, 0 failed, 5 bytes")) << r.err;
  // -o writes the content; -s leaves standard error empty.
  const std::string out = docs_->path() + "/content.out";
  r = Start({"-s", "-o", out, Http("/five.txt"), Http("/dir/five.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The two bodies, "hello" and "dir hello", follow each other in argument order with nothing
  // between them.
  EXPECT_EQ(ReadFile(out), "hellodir hello");
  EXPECT_EQ(r.err, "");
  // -V names the driver and the SSL library it loads.
  r = Start({"-V"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "driver: kgw_url, Korvane-Page-Fetch/2.4")) << r.out;
  EXPECT_TRUE(Matches(r.out, "SSL library: \\S+/kssl_us\\.so \\(OpenSSL [0-9]")) << r.out;
}

// --json stays valid UTF-8 for a page in Latin-1: its bytes become the characters of the
// same number.
TEST_F(KgwhostPeers, JsonOfALatin1PageIsValid) {
  // Lone bytes such as E9 are Latin-1, while the last keyword holds the UTF-8 pair C3 A9. The
  // check below expects U+00E9 from both forms, so the pair must not turn into two characters. A
  // hex escape swallows any hex digits after it, so keep a character that is not one behind each
  // escape when editing the text.
  docs_->Write("latin1.html",
               "<html><head><title>Caf\xe9</title>"
               "<meta name=\"author\" content=\"Ren\xe9 M\xfcller\">"
               "<meta name=\"keywords\" content=\"na\xefve, \xe9t\xe9, \xc3\xa9t\xc3\xa9\">"
               "</head><body>\xa9 1999</body></html>");
  const std::string json = docs_->path() + "/out.json";
  // The same page is read over HTTP and from disk, so the output has two JSON lines and both must
  // pass.
  Ran r = Start({"--json", "--field", "author=", "--field", "keywords=", Http("/latin1.html"),
                 docs_->path() + "/latin1.html"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(json) << r.out;
  const std::string check =
      "python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "  d = json.loads(line)\n"
      "  m = {p[\"name\"]: p[\"value\"] for p in d[\"meta\"]}\n"
      "  assert m[\"author\"] == \"Ren\\u00e9 M\\u00fcller\", m\n"
      "  assert m[\"keywords\"] == \"na\\u00efve, \\u00e9t\\u00e9, \\u00e9t\\u00e9\", m\n"
      "print(\"ok\")' " + json + " >/dev/null && python3 -m json.tool --json-lines " + json +
      " >/dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0) << r.out;
}

// Each result is printed when its document is done: with a second location that a server
// holds for three seconds, the first result is on standard output long before the end.
TEST_F(KgwhostPeers, ResultsAppearAsEachDocumentEnds) {
  const std::string first = docs_->Write("first.txt", "first");
  // The promise must hold for one worker and for two, where the documents can be fetched side by
  // side.
  for (const char *threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    // The server waits three seconds after it has read the request head, which puts a lower limit
    // on the length of the whole run.
    ScriptedServer slow(Script().Accept().ExpectHead().Sleep(3000ms)
                            .Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nslow").Close());
    const std::string url = "http://127.0.0.1:" + std::to_string(slow.port()) + "/slow";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string program = std::string(KGW_BIN_DIR) + "/kgwhost";
    std::vector<std::string> args = {program, "--threads", threads, first, url};
    // These pointers refer to the strings in args, which must not change until the spawn. The list
    // ends with a null pointer, as posix_spawn requires.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes standard output into the pipe; its standard error goes to /dev/null, so
    // that messages do not mix with the results.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    // posix_spawn returns the error number itself, with 0 for success. environ passes on the
    // environment that SetUp has cleared of the program's settings.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end. While it is open, read would never report
    // the end of the data, even after the child has exited.
    close(pipeFds[1]);
    std::string out;
    std::chrono::steady_clock::duration firstSeen{};
    bool seen = false;
    for (;;) {
      pollfd p{pipeFds[0], POLLIN, 0};
      // Ten seconds without output end the loop; that is well above the three-second pause, so a
      // working run never gets here early.
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      const ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // The search covers all text so far, because one read can end in the middle of a line. Only
      // the first sighting sets the time; the 5 bytes are the text "first".
      if (!seen && Has(out, "Content: 5 bytes in 1 chunk\n")) {
        seen = true;
        firstSeen = std::chrono::steady_clock::now() - started;
      }
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto ended = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    ASSERT_TRUE(seen) << out;
    // Half a second below the server's pause, which leaves room for timing differences and still
    // proves that the run waited for the slow document.
    EXPECT_GE(ended, 2500ms);
    // If the result is seen after 0.1 s and the run ends after 3.1 s, 1.6 is below 3.1 and the
    // check passes. Output held back until the end would make both times nearly equal and fail.
    EXPECT_LT(firstSeen + 1500ms, ended) << out;
    // Results must come in argument order with two workers as well.
    EXPECT_LT(out.find("== " + first), out.find("== " + url)) << out;
    EXPECT_TRUE(Has(out, "Content: 4 bytes in 1 chunk\n")) << out;
  }
}

// A 401 whose schemes could not be answered: the hint names the scheme offered and what
// would answer it.
TEST_F(KgwhostPeers, HintsNameTheSchemeOffered) {
  const struct {
    const char *what;
    std::vector<std::string> options;
    const char *challenge;
    int status;
    const char *hint;
  } cases[] = {
      {"Negotiate for a host nobody listed", {}, "Negotiate", 6,
       "hint: the server asks for Negotiate: list its host in --negotiate and have a "
       "Kerberos ticket"},
      {"Negotiate without its library", {"--negotiate", "127.0.0.1"}, "Negotiate", 6,
       "hint: the server asks for Negotiate and the GSS-API library could not be loaded "
       "(the GSS-API library /nonexistent/libgssapi.so could not be loaded: "},
      {"a scheme the client does not know", {}, "Bearer realm=\"api\"", 6,
       "hint: the server asks for Bearer, a scheme that is not answered"},
  };
  setenv("KGW_GSSAPI_LIBRARY", "/nonexistent/libgssapi.so", 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send(std::string("HTTP/1.0 401 No\r\nWWW-Authenticate: ") +
                                    c.challenge + "\r\nContent-Length: 0\r\n\r\n")
                              .Close());
    std::vector<std::string> args = c.options;
    args.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
    Ran r = Start(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.hint)) << r.out;
  }
  unsetenv("KGW_GSSAPI_LIBRARY");
}

// A Digest server answered from the same authentication file as Basic: the -v transcript
// names the scheme chosen, the realm and the user, never the password or the hash.
TEST_F(KgwhostPeers, DigestIsAnsweredFromTheAuthenticationFile) {
  KGW_REQUIRE_PEERS("apache2");
  auto md5 = [](const std::string &text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
      hex += "0123456789abcdef"[out[i] >> 4];
      hex += "0123456789abcdef"[out[i] & 15];
    }
    return hex;
  };
  docs_->Write("digest/doc.txt", "digest protected");
  ApacheConfig config;
  config.docRoot = docs_->path();
  config.files = {{"digest.users", "alice:Digest Zone:" + md5("alice:Digest Zone:wonderland") +
                                       "\n"}};
  config.directives = "<Location /digest/>\n  AuthType Digest\n  AuthName \"Digest Zone\"\n"
                      "  AuthDigestProvider file\n  AuthUserFile $DIR/digest.users\n"
                      "  Require valid-user\n</Location>\n";
  Apache apache(config);
  const std::string port = std::to_string(apache.port());
  const std::string url = "http://127.0.0.1:" + port + "/digest/doc.txt";
  const std::string auth =
      docs_->Write("digest-auth.txt", "127.0.0.1:" + port + " \"Digest Zone\" alice wonderland\n");
  Ran r = Start({"-v", "--authfile", auth, url});
  EXPECT_EQ(r.status, 0) << r.out << r.err << apache.ErrorLog();
  EXPECT_TRUE(Has(r.err, "auth: 401 offers Digest; answering Digest for realm \"Digest Zone\" "
                         "as user alice")) << r.err;
  EXPECT_FALSE(Has(r.err, "wonderland")) << r.err;
  EXPECT_FALSE(Has(r.err, md5("alice:Digest Zone:wonderland"))) << r.err;
  // A line for another realm is no answer: the hint names the realm the server asked for.
  docs_->Write("digest-auth.txt", "127.0.0.1:" + port + " \"Other Zone\" alice wonderland\n");
  r = Start({"--authfile", auth, url});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "hint: no line of " + auth + " matches this host, port and realm "
                         "\"Digest Zone\"")) << r.out;
}

}  // namespace
}  // namespace kgw::test
