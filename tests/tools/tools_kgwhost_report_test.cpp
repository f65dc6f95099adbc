// kgwhost's escapes and hints, fed directly: the text of every line it prints, and the hint
// of a failure made from the layers' notes (including notes that a scripted peer cannot
// provoke from every client version, such as the client's own words on why a body ended).

#define KGWHOST_NO_MAIN
#include "tools/kgwhost.cpp"

#include <gtest/gtest.h>

namespace {

TEST(KgwhostEscape, EveryControlIsEscapedAndCharactersPass) {
  const struct {
    const char *what;
    std::string in, line, json;
  } cases[] = {
      {"plain text", "Field Notes", "Field Notes", "Field Notes"},
      {"terminal sequences", "r\x1b[2J\x1b]0;owned\x07", "r\\x1B[2J\\x1B]0;owned\\x07",
       "r\\u001B[2J\\u001B]0;owned\\u0007"},
      {"line ends and tabs", "a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td"},
      {"DEL and NUL", std::string("a\x7f" "b\0c", 5), "a\\x7Fb\\x00c", "a\\u007Fb\\u0000c"},
      {"raw C1 bytes", "\x85\x8d\x9b\x9c\x9d", "\\x85\\x8D\\x9B\\x9C\\x9D",
       "\\u0085\\u008D\\u009B\\u009C\\u009D"},
      {"C1 controls written as UTF-8", "x\xc2\x85y\xc2\x9b", "x\\u0085y\\u009B",
       "x\\u0085y\\u009B"},
      {"UTF-8 characters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\xa6 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\xa6 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\xa6 \xc2\xa0"},
      {"Latin-1 letters", "caf\xe9", "caf\xe9", "caf\\u00E9"},
      {"a sequence cut short, then a C1 byte", "\xe2\x82", "\xe2\\x82", "\\u00E2\\u0082"},
      {"backslash and quote", "a\\b\"c", "a\\\\b\"c", "a\\\\b\\\"c"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Escape(c.in), c.line);
    EXPECT_EQ(Json(c.in), "\"" + c.json + "\"");
  }
}

// The scan takes eight bytes at a time: a control byte is found at every offset of a long
// text, next to UTF-8 that crosses the eight-byte steps.
TEST(KgwhostEscape, ControlsAreFoundAtEveryOffset) {
  const std::string plain(37, 'a');
  for (const char *control : {"\x1b", "\x7f", "\x9b", "\xc2\x9b", "\\"}) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string in = plain;
      in.insert(at, control);
      in.insert(0, "\xc3\xa9");
      const std::string out = Escape(in);
      SCOPED_TRACE(std::to_string(at));
      EXPECT_EQ(out.find_first_of("\x1b\x7f\x9b"), std::string::npos) << out;
      EXPECT_EQ(out.substr(0, 2), "\xc3\xa9");
      EXPECT_EQ(out.size(), in.size() + (control[0] == '\\' ? 1 : control[1] ? 4 : 3)) << out;
    }
  }
}

Failure DiagnoseNotes(int rc, const std::string &key, std::vector<std::string> notes,
                      const Options &opts = Options()) {
  Outcome o;
  o.result.key = key;
  o.result.rc = rc;
  o.result.notes = std::move(notes);
  return Diagnose(o, opts);
}

// The hint follows what the client's note says ended the transfer (the notes as the client
// writes them).
TEST(KgwhostHints, TheClientsWordsOnWhyATransferEnded) {
  const std::string url = "http://127.0.0.1:8080/x";
  const std::string reply = "reply: HTTP/1.1 200 OK (head 40 bytes, first byte after 1 ms)";
  const struct {
    const char *what;
    int rc;
    std::string failed;
    int exitClass;
    const char *hint;
    const char *notInHint;
    const char *cause;
  } cases[] = {
      {"the maximum time", KHC_ERR_TIMEOUT,
       "failed: client code -1207 after 2001 ms: the maximum time (2 s) ended the transfer "
       "after 3 of 100 body bytes",
       kExitNetwork,
       "the maximum time (2 s) ended the transfer after 3 of 100 body bytes: raise -m", "-T",
       "KHC_ERR_TIMEOUT (maximum time)"},
      {"an idle peer", KHC_ERR_TIMEOUT,
       "failed: client code -1207 after 5001 ms: no byte arrived for 5 s", kExitNetwork,
       "no byte arrived for 5 s: raise -T", "-m", "KHC_ERR_TIMEOUT (idle)"},
      {"a malformed chunked body", KGW_ERR_EOF,
       "failed: client code -1205 after 3 ms: malformed chunked body: a chunk-size line does "
       "not begin with a hex digit (after 5 body bytes)",
       kExitNetwork,
       "the server sent a malformed chunked body: a chunk-size line does not begin with a hex "
       "digit (after 5 body bytes): its framing is wrong, the connection was not cut",
       "ended before", "KHC_ERR_EOF (chunked framing)"},
      {"a connection cut short", KGW_ERR_EOF,
       "failed: client code -1205 after 3 ms: the connection ended after 30 of 100 body bytes",
       kExitNetwork, "the connection ended after 30 of 100 body bytes: the server or a proxy",
       "chunked", "KHC_ERR_EOF (cut short)"},
      {"a reset mid-body", KGW_ERR_NETIO,
       "failed: client code -1209 after 200 ms: the peer reset the connection after 30 body "
       "bytes (100 announced)",
       kExitNetwork, "the peer reset the connection after 30 body bytes",
       "while sending or receiving", "KHC_ERR_NETIO (reset)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Failure f = DiagnoseNotes(c.rc, url, {reply, c.failed});
    EXPECT_EQ(f.exitClass, c.exitClass);
    EXPECT_NE(f.hint.find(c.hint), std::string::npos) << f.hint;
    EXPECT_EQ(f.hint.find(c.notInHint), std::string::npos) << f.hint;
    EXPECT_EQ(f.cause, c.cause);
  }
  // Without those words a transfer that lasted the whole maximum time was ended by it.
  Options opts;
  opts.maxTime = 2;
  Failure f = DiagnoseNotes(KHC_ERR_TIMEOUT, url, {reply, "failed: client code -1207 after 2001 ms"},
                            opts);
  EXPECT_NE(f.hint.find("the maximum time (2 s) ended the transfer: raise -m"), std::string::npos)
      << f.hint;
  f = DiagnoseNotes(KHC_ERR_TIMEOUT, url, {reply, "failed: client code -1207 after 900 ms"}, opts);
  EXPECT_NE(f.hint.find("raise -T"), std::string::npos) << f.hint;
}

TEST(KgwhostHints, ProxiesTunnelsAndPorts) {
  const std::string fellBack = "proxy: 127.0.0.1:3128 could not be reached, falling back to direct";
  // A failure after the fall-back names the dead proxy first, and no longer advises -x for
  // a name that does not resolve.
  Failure f = DiagnoseNotes(KHC_ERR_HOSTNAME, "http://nosuch.invalid/",
                            {"proxy: through 127.0.0.1:3128",
                             "connect: 127.0.0.1:3128 (IPv4) failed: Connection refused (0 ms)",
                             fellBack, "failed: client code -1208 after 1 ms"});
  EXPECT_EQ(f.exitClass, kExitNetwork);
  EXPECT_EQ(f.hint.rfind("the proxy 127.0.0.1:3128 could not be reached", 0), 0u) << f.hint;
  EXPECT_EQ(f.hint.find("proxy with -x"), std::string::npos) << f.hint;
  // A 407 answering CONNECT is an authentication failure, as on a plain request.
  f = DiagnoseNotes(KHC_ERR_SSLCONNECT, "https://example.org/",
                    {"proxy: through 127.0.0.1:3128",
                     "reply: HTTP/1.0 407 Proxy Authentication Required (head 80 bytes, first "
                     "byte after 1 ms)",
                     "tls: the proxy did not open the tunnel (its answer was not 200)"});
  EXPECT_EQ(f.exitClass, kExitAuth);
  EXPECT_NE(f.hint.find("407 Proxy Authentication Required"), std::string::npos) << f.hint;
  EXPECT_NE(f.hint.find("-x host:port:user:password"), std::string::npos) << f.hint;
  // A 400 to a plain request may come from a TLS port; through a proxy or over TLS not.
  const std::string bad = "reply: HTTP/1.1 400 Bad Request (head 47 bytes, first byte after 0 ms)";
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org:8443/", {bad});
  EXPECT_NE(f.hint.find("try the same URL with https:"), std::string::npos) << f.hint;
  EXPECT_EQ(f.cause, "KGW_ERR_GENERAL (status 400)");
  f = DiagnoseNotes(KGW_ERR_GENERAL, "https://example.org/", {"tls: TLSv1.3, cipher X", bad});
  EXPECT_EQ(f.hint.find("https:"), std::string::npos) << f.hint;
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org/", {"proxy: through 127.0.0.1:3128", bad});
  EXPECT_EQ(f.hint.find("https:"), std::string::npos) << f.hint;
  // A redirect loop is a redirect that is not followed to its end.
  std::vector<std::string> loop;
  for (int i = 0; i < 10; ++i) loop.push_back("redirect: 302 to http://example.org/" + std::to_string(i % 2));
  loop.push_back("failed: client code -1201 after 5 ms");
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org/0", loop);
  EXPECT_EQ(f.exitClass, kExitServer);
  EXPECT_EQ(f.cause, "KHC_ERR_FAILED (redirect loop)");
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org/0",
                    {"reply: HTTP/1.0 302 Found (head 60 bytes, first byte after 0 ms)",
                     "failed: client code -1201 after 1 ms: a redirect (302) to the same URL"});
  EXPECT_EQ(f.exitClass, kExitServer);
  EXPECT_EQ(f.hint, "the server sends a redirect (302) to the same URL: a loop that cannot be "
                    "followed");
  // Whatever else the client says went wrong is the hint, rather than "run with -v".
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org/0",
                    {"failed: client code -1201 after 4 ms: more than 16 interim (1xx) replies "
                     "or 65536 bytes of their heads"});
  EXPECT_EQ(f.hint, "the transfer failed: more than 16 interim (1xx) replies or 65536 bytes of "
                    "their heads");
}

// The connect notes tell of every attempt: the hint looks at the ones that failed, and only
// when none connected.
TEST(KgwhostHints, ConnectionAttempts) {
  Failure f = DiagnoseNotes(
      KGW_ERR_GENERAL, "http://dual.example/",
      {"connect: [fd00::1]:80 (IPv6) failed: Network is unreachable (0 ms)",
       "connect: 192.0.2.1:80 (IPv4) failed: Connection refused (1 ms, begun 0 ms after the first)",
       "connect: 14 more addresses not tried: the time-out ran out",
       "failed: client code -1201 after 3 ms"});
  EXPECT_EQ(f.exitClass, kExitNetwork);
  EXPECT_EQ(f.hint, "the connection failed (192.0.2.1:80 (IPv4) failed: Connection refused): "
                    "check that the server or proxy is up on that port");
  EXPECT_EQ(f.cause, "KHC_ERR_FAILED (connect)");
  // An attempt that timed out beside one that connected is not why the transfer timed out.
  f = DiagnoseNotes(KHC_ERR_TIMEOUT, "http://dual.example/",
                    {"connect: [fd00::1]:80 (IPv6) timed out after 3001 ms",
                     "connect: 192.0.2.1:80 (IPv4) connected (250 ms, begun 250 ms after the first)",
                     "failed: client code -1207 after 9000 ms"});
  EXPECT_EQ(f.hint.find("connection attempt"), std::string::npos) << f.hint;
  f = DiagnoseNotes(KHC_ERR_TIMEOUT, "http://dual.example/",
                    {"connect: [fd00::1]:80 (IPv6) timed out after 3001 ms",
                     "failed: client code -1207 after 3001 ms"});
  EXPECT_NE(f.hint.find("the connection attempt got no answer"), std::string::npos) << f.hint;
}

}  // namespace
