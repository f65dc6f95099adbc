// How the client reads the framing of a reply through the real shared library against the
// scripted server: the transfer codings and Content-Length values a body can be read by
// (and that nothing else is ever handed out as the document), and the interim (1xx)
// replies that come before the final one.  Each failure is checked with the cause that
// the "failed:" note gives.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>

#include "httpclient/notes_fixture.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::khctest::Outcome;
using kgw::khctest::Url;
using kgw::test::Script;
using kgw::test::ScriptedServer;

using KhcFraming = kgw::khctest::NotesFixture;

// --- transfer codings ----------------------------------------------------------------------

TEST_F(KhcFraming, AnyTransferCodingButOneFinalChunkedFailsTheDocument) {
  // Each of these used to end as a success whose bytes were compressed data, one layer of
  // chunk framing, or the encoded bytes.
  struct {
    const char *name;
    std::string headers;  // the Transfer-Encoding lines
    std::string body;     // as sent
    const char *named;    // what the note must name
  } cases[] = {
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n",
       "a\r\n\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\r\n0\r\n\r\n", "\"gzip\""},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", "\x1f\x8b\x08\x00zz", "\"gzip\""},
      {"gzip and chunked on two lines",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "a\r\n\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\r\n0\r\n\r\n", "gzip, chunked"},
      {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "a\r\n5\r\nhello\r\n\r\n0\r\n\r\n", "chunked more than once"},
      {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n",
       "a\r\n5\r\nhello\r\n\r\n0\r\n\r\n", "chunked more than once"},
      {"an unknown coding", "Transfer-Encoding: x-secret\r\n", "encoded bytes", "\"x-secret\""},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", "5\r\nhello\r\n0\r\n\r\n",
       "\"chunked;q=1\""},
      {"no coding at all", "Transfer-Encoding: \r\n", "hello", "names no coding"},
      {"a coding beside a length", "Content-Length: 5\r\nTransfer-Encoding: x-secret\r\n",
       "hello", "\"x-secret\""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" +
                                    c.headers + "\r\n" + c.body)
                              .Close());
    Outcome out = Fetch(Url(server, "/doc"));
    EXPECT_EQ(out.rc, KHC_ERR_EOF);
    EXPECT_EQ(out.body, "") << "nothing encoded is handed out";
    const std::string note = FailedNote();
    EXPECT_EQ(note.rfind("failed: client code -1205 after ", 0), 0u) << note;
    EXPECT_NE(note.find(c.named), std::string::npos) << note;
  }
}

TEST_F(KhcFraming, OneChunkedIsDecodedAndAHeadRequestIsNotRefused) {
  // The one framing a body is read by, in any case and with empty list elements around it.
  for (const char *coding : {"chunked", " CHUNKED ", ", chunked,"}) {
    SCOPED_TRACE(coding);
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding:") +
                                    coding + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
                              .Close());
    Outcome out = Fetch(Url(server, "/doc"));
    EXPECT_EQ(out.rc, KHC_DONE) << FailedNote();
    EXPECT_EQ(out.body, "hello");
  }
  // A HEAD reply has no body to read, so the coding it announces is nothing to refuse.
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")
                            .Close());
  EXPECT_EQ(Fetch(Url(server, "/doc"), 3000, true).rc, KHC_DONE) << FailedNote();
}

// --- Content-Length ------------------------------------------------------------------------

TEST_F(KhcFraming, ContentLengthMustBeOneNumber) {
  struct {
    std::string lines;  // the Content-Length lines
    std::string body;   // sent, then the server closes
    int rc;
    std::string delivered;
    const char *named;  // in the failed note (failures only)
  } cases[] = {
      // Not digits: read as "no length" before, and the body to the close handed out.
      {"Content-Length: +5\r\n", "HelloEXTRA", KHC_ERR_EOF, "", "\"+5\" is not a number"},
      {"Content-Length: -1\r\n", "HelloEXTRA", KHC_ERR_EOF, "", "\"-1\" is not a number"},
      {"Content-Length: 0x5\r\n", "HelloEXTRA", KHC_ERR_EOF, "", "\"0x5\" is not a number"},
      {"Content-Length:\r\n", "HelloEXTRA", KHC_ERR_EOF, "", "\"\" is not a number"},
      {"Content-Length: 5abc\r\n", "Hello", KHC_ERR_EOF, "", "\"5abc\" is not a number"},
      {"Content-Length: 5 5\r\n", "Hello", KHC_ERR_EOF, "", "\"5 5\" is not a number"},
      {"Content-Length: 5,,5\r\n", "Hello", KHC_ERR_EOF, "", "is not a number"},
      {"Content-Length: 5,6\r\n", "Hello", KHC_ERR_EOF, "", "values 5 and 6 differ"},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "Hello", KHC_ERR_EOF, "",
       "values 5 and 6 differ"},
      // Past 32 bits: the code it always had, now with the rule named.
      {"Content-Length: 99999999999999999999\r\n", "Hello", KHC_ERR_FAILED, "",
       "99999999999999999999 is past 32 bits"},
      // Blanks around it, and lists of one value, are that value.
      {"Content-Length: \t 5 \t\r\n", "Hello", KHC_DONE, "Hello", nullptr},
      {"Content-Length: 5, 5\r\n", "Hello", KHC_DONE, "Hello", nullptr},
      {"Content-Length: 5\r\ncontent-length: 005\r\n", "Hello", KHC_DONE, "Hello", nullptr},
      // 0 keeps its meaning of "unknown": the body runs to the close.
      {"Content-Length: 0\r\n", "Hello", KHC_DONE, "Hello", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.lines);
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send("HTTP/1.0 200 OK\r\n" + c.lines + "\r\n" + c.body)
                              .Close());
    Outcome out = Fetch(Url(server, "/doc"));
    EXPECT_EQ(out.rc, c.rc) << FailedNote();
    EXPECT_EQ(out.body, c.delivered);
    if (c.named != nullptr) {
      const std::string note = FailedNote();
      EXPECT_EQ(note.rfind("failed: client code " + std::to_string(c.rc) + " after ", 0), 0u)
          << note;
      EXPECT_NE(note.find(c.named), std::string::npos) << note;
    } else {
      EXPECT_EQ(client_->contentLength, c.delivered.size());
    }
  }
}

TEST_F(KhcFraming, ARedirectOrAnErrorWithABadLengthIsStillWhatItIs) {
  // The framing matters only for a body that is read: a redirect is followed and a 404
  // stays a 404.
  ScriptedServer server(Script()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.0 302 Found\r\nLocation: /next\r\nContent-Length: +1\r\n"
                                  "Transfer-Encoding: x-secret\r\n\r\n")
                            .Close()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.0 404 Not Found\r\nContent-Length: abc\r\n\r\n")
                            .Close());
  EXPECT_EQ(Fetch(Url(server, "/doc")).rc, KHC_ERR_NOTFOUND);
  EXPECT_EQ(server.Connections(), 2u);
}

// --- interim replies -----------------------------------------------------------------------

TEST_F(KhcFraming, InterimRepliesAreSkippedBeforeTheFinalOne) {
  const std::string early =
      "HTTP/1.0 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
      "Content-Language: xx-interim\r\n\r\n";
  const std::string next = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  struct {
    const char *name;
    Script script;
    int32_t wait;
  } cases[] = {
      {"all in one read", Script().Accept().ExpectHead().Send(early + next + final).Close(),
       3000},
      {"three bytes at a time",
       Script().Accept().ExpectHead().SendPieces(early + next + final, 3, 1ms).Close(), 3000},
      // The caller's wait ends between them: the skipped replies stay skipped over calls.
      {"across calls",
       Script().Accept().ExpectHead().Send(early).Sleep(150ms).Send(next).Sleep(150ms)
           .Send(final).Close(),
       20},
      {"the final head cut across the interim's end",
       Script().Accept().ExpectHead().Send(early + next + final.substr(0, 10)).Sleep(50ms)
           .Send(final.substr(10)).Close(),
       3000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(std::move(c.script));
    Outcome out = Fetch(Url(server, "/doc"), c.wait);
    ASSERT_EQ(out.rc, KHC_DONE) << FailedNote() << server.Error();
    EXPECT_EQ(out.body, "hello");
    KHCInfo info;
    KHCGetInfo(client_, &info);
    EXPECT_EQ(info.status, 200);
    EXPECT_STREQ(info.reason, "OK");
    EXPECT_STREQ(info.contentType, "text/plain");
    EXPECT_EQ(info.contentLanguage, nullptr) << "an interim reply describes no document";
    const std::string all = AllNotes();
    EXPECT_NE(all.find("reply: HTTP/1.0 103 Early Hints (interim reply, head "),
              std::string::npos) << all;
    EXPECT_NE(all.find("reply: HTTP/1.1 100 Continue (interim reply, head 25 bytes, skipped)"),
              std::string::npos) << all;
    EXPECT_NE(all.find("reply: HTTP/1.0 200 OK (head "), std::string::npos) << all;
  }
}

TEST_F(KhcFraming, InterimRepliesAreBoundedAndEndAsBefore) {
  std::string many;
  for (int i = 0; i < KHC_MAX_INTERIM; ++i) many += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct {
    const char *name;
    std::string reply;
    int rc;
    const char *named;  // in the failed note
  } cases[] = {
      {"the most that is skipped", many + ok, KHC_DONE, nullptr},
      {"one too many", many + "HTTP/1.1 102 Processing\r\n\r\n" + ok, KHC_ERR_FAILED,
       "more than 16 interim (1xx) replies"},
      {"interim heads past their bound in size",
       "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(40000, 'l') + "\r\n\r\n" +
           "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(40000, 'l') + "\r\n\r\n" + ok,
       KHC_ERR_FAILED, "bytes of their heads"},
      // 101 would switch protocols, which was never asked for: it stays a failure.
      {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + ok, KHC_ERR_FAILED,
       nullptr},
      {"no status line after an interim reply", "HTTP/1.1 100 Continue\r\n\r\nplain bytes",
       KHC_ERR_FAILED, "no status line after 1 interim (1xx) replies"},
      {"the connection ends after an interim reply", "HTTP/1.1 100 Continue\r\n\r\n",
       KHC_ERR_EOF, "the connection ended inside the reply head after 0 bytes"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Script().Accept().ExpectHead().Send(c.reply).Close());
    Outcome out = Fetch(Url(server, "/doc"));
    EXPECT_EQ(out.rc, c.rc) << FailedNote();
    EXPECT_EQ(out.body, c.rc == KHC_DONE ? "ok" : "");
    if (c.named != nullptr) {
      EXPECT_NE(FailedNote().find(c.named), std::string::npos) << FailedNote();
    }
  }
}

TEST_F(KhcFraming, InterimRepliesDoNotMoveTheHeadsDeadline) {
  // The whole head must come within the time-out from the request, interim replies or not:
  // a server that keeps sending 100 Continue does not hold the request past it.
  KHCSetOptions(5, 1, 0);
  Script script;
  script.Accept().ExpectHead();
  for (int i = 0; i < 12; ++i) script.Send("HTTP/1.1 100 Continue\r\n\r\n").Sleep(250ms);
  script.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok").Close();
  ScriptedServer server(std::move(script));
  Outcome out = Fetch(Url(server, "/doc"), 3000);
  EXPECT_EQ(out.rc, KHC_ERR_TIMEOUT);
  EXPECT_EQ(out.body, "");
  EXPECT_NE(FailedNote().find("the reply head was not complete within 1 s ("), std::string::npos)
      << FailedNote();
  EXPECT_NE(FailedNote().find(" interim replies and 0 bytes of the final head came)"),
            std::string::npos)
      << FailedNote();
}

TEST_F(KhcFraming, InterimRepliesOfAHeadRequestAndOfTheProxysConnectAnswer) {
  {
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n"
                                    "Content-Length: 1000\r\n\r\n")
                              .Close());
    EXPECT_EQ(Fetch(Url(server, "/h"), 3000, true).rc, KHC_DONE) << FailedNote();
    EXPECT_EQ(client_->contentLength, 1000u);
  }
  kgw::test::TestPki pki({"origin.test"}, {});
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  ScriptedServer proxy(Script()
                           .AcceptPlain().ExpectHead()
                           .Send("HTTP/1.1 100 Continue\r\n\r\n"
                                 "HTTP/1.1 103 Early Hints\r\n\r\n"
                                 "HTTP/1.1 200 Connection established\r\n\r\n")
                           .StartTls()
                           .ExpectHead()
                           .Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                           .Close(),
                       pki.ServerOptions());
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
  Outcome out = Fetch("https://origin.test/doc");
  EXPECT_EQ(out.rc, KHC_DONE) << FailedNote() << proxy.Error();
  EXPECT_EQ(out.body, "hello");
  unsetenv("KSSL_CA_FILE");
}

}  // namespace
