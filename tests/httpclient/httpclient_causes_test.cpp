// What the client's notes tell an operator: the cause that the "failed:" note appends to
// the code (a malformed chunked body told apart from a cut connection, a reset, the bound
// that ended a transfer, a proxy's 407), and IPv6 hosts written in brackets wherever a
// port follows them.  kgwhost matches these phrases for its hints.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>

#include "httpclient/notes_fixture.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using kgw::khctest::Outcome;
using kgw::khctest::Url;
using kgw::test::Script;
using kgw::test::ScriptedServer;

using KhcCauses = kgw::khctest::NotesFixture;

// Each case scripts one reply, fetches it, and checks the return code and the failed note in three
// parts: the fixed start with the code, the elapsed time, which is skipped because it varies, and
// the cause after it. Several cases share a code, so the cause text is what tells them apart:
// KHC_ERR_EOF stands for a malformed chunk as well as for a cut connection.
TEST_F(KhcCauses, TheFailedNoteKeepsItsStartAndNamesTheCause) {
  const std::string plain = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct {
    const char *name;
    Script script;
    int rc;
    // Compared as a prefix, so a note may go on after this text without failing the case.
    const char *cause;  // what follows "failed: client code N after T ms: "
    // Cases that expect a silence set 1 here, well under the script's 4000 ms stall, so the client
    // gives up while the connection is still open instead of seeing it end.
    int timeout = 5;    // HTTP_TIMEOUT
    // In seconds, 0 where a case leaves it out. The maximum-time cases pair 1 here with a time-out
    // of 5, so this bound is the one that runs out first and the note has to name it rather than
    // the silence.
    int maxTime = 0;    // HTTP_MAXTIME
  } cases[] = {
      {"malformed chunked body",
       Script().Accept().ExpectHead().Send(chunked + "5\r\nhello\r\nzz\r\n").Stall(3000ms),
       KHC_ERR_EOF,
       "malformed chunked body: a chunk-size line does not begin with a hex digit (after 5 "
       "body bytes)"},
      {"chunk data longer than its size",
       Script().Accept().ExpectHead().Send(chunked).Sleep(50ms).Send("2\r\nhello\r\n")
           .Stall(3000ms),
       KHC_ERR_EOF, "malformed chunked body: a chunk's data is longer than its size"},
      {"a chunked body cut", Script().Accept().ExpectHead().Send(chunked + "5\r\nhello\r\n9\r\nwor")
                                 .Close(),
       KHC_ERR_EOF, "the connection ended after 8 body bytes, before the last chunk"},
      {"a body cut short of its length",
       Script().Accept().ExpectHead().Send(plain + "hello").Sleep(50ms).Close(), KHC_ERR_EOF,
       "the connection ended after 5 of 10 body bytes"},
      {"a body cut with the head", Script().Accept().ExpectHead().Send(plain + "hello").Close(),
       KHC_ERR_EOF, "the connection ended after 5 of 10 body bytes"},
      {"a body longer than its length",
       Script().Accept().ExpectHead().Send(plain + "hello").Sleep(50ms).Send("hello world")
           .Close(),
       KHC_ERR_EOF, "the body ran past its Content-Length: 16 body bytes where 10 were announced"},
      {"a reset mid-body",
       Script().Accept().ExpectHead().Send(plain + "hello").Sleep(300ms).Reset(), KHC_ERR_NETIO,
       "the peer reset the connection after 5 body bytes (10 announced)"},
      {"a reset mid-body without a length",
       Script().Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nhello").Sleep(300ms).Reset(),
       KHC_ERR_NETIO, "the peer reset the connection after 5 body bytes"},
      {"the connection ended inside the head",
       Script().Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\nContent-").Close(), KHC_ERR_EOF,
       "the connection ended inside the reply head after 25 bytes"},
      {"the maximum time",
       Script().Accept().ExpectHead().Send(plain + "hello").Stall(4000ms), KHC_ERR_TIMEOUT,
       "the maximum time (1 s) ended the transfer after 5 of 10 body bytes", 5, 1},
      {"the maximum time before the head",
       Script().Accept().ExpectHead().Stall(4000ms), KHC_ERR_TIMEOUT,
       "the maximum time (1 s) ended the transfer after 0 body bytes", 5, 1},
      {"silence in the body",
       Script().Accept().ExpectHead().Send(plain + "hello").Stall(4000ms), KHC_ERR_TIMEOUT,
       "no byte arrived for 1 s after 5 of 10 body bytes", 1},
      {"silence before the head", Script().Accept().ExpectHead().Stall(4000ms), KHC_ERR_TIMEOUT,
       "no byte arrived for 1 s while the reply head was awaited", 1},
      {"a head that never completes",
       Script().Accept().ExpectHead().SendPieces("HTTP/1.0 200 OK\r\nX-Slow: " +
                                                      std::string(40, 'x'),
                                                  1, 50ms)
           .Stall(4000ms),
       KHC_ERR_TIMEOUT, "the reply head was not complete within 1 s", 1},
      {"a redirect to the same URL",
       Script().Accept().ExpectHead().Send("HTTP/1.0 302 Found\r\nLocation: /doc\r\n\r\n")
           .Close(),
       KHC_ERR_FAILED, "a redirect (302) to the same URL"},
  };
  // Not const, because the script is moved out of the case below; each one is served once.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both limits are set in every round, since neither call takes a client: a case that relies on
    // the defaults must not run under the 1 s bound of the case before it.
    KHCSetOptions(5, c.timeout, 0);
    KHCSetMaxTime(c.maxTime);
    ScriptedServer server(std::move(c.script));
    Outcome out = Fetch(Url(server, "/doc"));
    EXPECT_EQ(out.rc, c.rc) << AllNotes();
    const std::string note = FailedNote();
    const std::string start = "failed: client code " + std::to_string(c.rc) + " after ";
    // A search backwards from position 0 can match only at position 0, so this tests that the note
    // begins with the expected text.
    EXPECT_EQ(note.rfind(start, 0), 0u) << note;
    const size_t colon = note.find(" ms: ");
    // Fatal, because the next check adds 5 to the position: with npos the sum would wrap round to
    // 4 and compare an unrelated part of the note.
    ASSERT_NE(colon, std::string::npos) << note;
    // 5 is the length of " ms: ", so the comparison begins at the first character of the cause.
    EXPECT_EQ(note.substr(colon + 5, strlen(c.cause)), c.cause) << note;
    server.Stop();
  }
}

// The scripted server plays the proxy and nothing plays the origin: each refusal has to end the
// fetch at the proxy.
TEST_F(KhcCauses, AProxysRefusalNamesTheStatusAndItsCredentials) {
  struct {
    const char *name;
    bool https;
    const char *proxyUser;  // empty: no proxy credentials
    std::string answer;
    int rc;
    const char *cause;
  } cases[] = {
      {"407 to CONNECT without credentials", true, "",
       "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
       KHC_ERR_SSLCONNECT, "the proxy answered 407 to CONNECT: no proxy credentials were given"},
      {"407 to CONNECT with credentials", true, ":puser:ppass",
       "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", KHC_ERR_SSLCONNECT,
       "the proxy answered 407 to CONNECT: proxy credentials were sent"},
      {"403 to CONNECT", true, "", "HTTP/1.0 403 Forbidden\r\n\r\n", KHC_ERR_SSLCONNECT,
       "the proxy answered 403 to CONNECT (no proxy credentials were given)"},
      {"407 to a plain request", false, ":puser:ppass",
       "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", KHC_ERR_FAILED,
       "the proxy answered 407: proxy credentials were sent"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(Script().AcceptPlain().ExpectHead().Send(c.answer).Close());
    const std::string port = std::to_string(proxy.port());
    KHCSetProxy(("127.0.0.1:" + port + c.proxyUser).c_str(), nullptr);
    // The scheme picks the path under test. An https URL needs a CONNECT tunnel first, and its
    // refusal gives KHC_ERR_SSLCONNECT; a plain request goes to the proxy itself, and a 407 to it
    // gives KHC_ERR_FAILED.
    Outcome out = Fetch(c.https ? "https://origin.test/doc" : "http://origin.test/doc");
    EXPECT_EQ(out.rc, c.rc);
    const std::string note = FailedNote();
    // Searching with " ms: " in front ties the cause to its place right after the elapsed time.
    EXPECT_NE(note.find(std::string(" ms: ") + c.cause), std::string::npos) << note;
  }
}

// Without brackets a port cannot be told from the address: fd00::3:8443 also reads as an address
// whose last group is 8443.
TEST_F(KhcCauses, IPv6HostsAreBracketedBeforeTheirPort) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  kgw::test::ServerOptions v6;
  v6.ipv6 = true;
  // Through a proxy on ::1: the proxy note, and the CONNECT line's note for an IPv6 origin.
  {
    // The 403 refuses the tunnel, so the origin fd00::3 is only ever named in the CONNECT line and
    // needs no server.
    ScriptedServer proxy(Script().Accept().ExpectHead()
                             .Send("HTTP/1.0 403 Forbidden\r\n\r\n").Close(), v6);
    const std::string port = std::to_string(proxy.port());
    KHCSetProxy(("[::1]:" + port).c_str(), nullptr);
    Outcome out = Fetch("https://[fd00::3]:8443/doc");
    EXPECT_EQ(out.rc, KHC_ERR_SSLCONNECT);
    const std::string all = AllNotes();
    // The newline in the pattern pins the end of the note: nothing may follow the port.
    EXPECT_NE(all.find("proxy: through [::1]:" + port + "\n"), std::string::npos) << all;
    EXPECT_NE(all.find("request: CONNECT [fd00::3]:8443 HTTP/1.0 to the proxy"),
              std::string::npos) << all;
    // The bracketed form cannot trip this check, as its closing bracket stands between the address
    // and the colon.
    EXPECT_EQ(all.find("fd00::3:8443"), std::string::npos) << all;
  }
  // The setting would otherwise still name the first server, which is gone by now, and the direct
  // note below expects that no proxy is set.
  KHCSetProxy(nullptr, nullptr);
  // A server on ::1 that asks for credentials: the direct note and the auth note.
  {
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send("HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"r6\"\r\n\r\n")
                              .Close(), v6);
    const std::string port = std::to_string(server.port());
    // Returns 1 and leaves both buffers alone, where a callback that supplies credentials returns
    // 0. The 401 therefore stays unanswered, and the script needs only one connection.
    auto none = [](void *, const char *, uint16_t, const char *, char *, uint16_t, char *,
                   uint16_t) -> int16_t { return 1; };
    Outcome out = Fetch("http://[::1]:" + port + "/doc", 3000, false, none, nullptr);
    EXPECT_EQ(out.rc, KHC_ERR_UNAUTHORIZED);
    const std::string all = AllNotes();
    EXPECT_NE(all.find("proxy: direct to [::1]:" + port + ", without a proxy (none set)"),
              std::string::npos) << all;
    // The realm and the bracketed host with its port appear together, so the note shows which
    // server asked.
    EXPECT_NE(all.find("auth: 401 for realm \"r6\" at [::1]:" + port + ", no credentials for it"),
              std::string::npos) << all;
  }
}

}  // namespace
