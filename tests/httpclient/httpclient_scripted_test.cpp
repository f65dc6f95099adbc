// The client through the real shared library against the scripted server: reply
// processing with exact bytes and timing, the request bytes on the wire, redirects,
// credentials, the CONNECT request and the proxy modes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kgw/khttpc.h"
#include "kgw/ksocket.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;

constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";

struct Outcome {
  int rc = 0;
  std::string body;
  std::vector<int> states;
  std::vector<KHCChunk> chunks;
};

// Services the client until it ends (0, negative or stopped), copying every chunk.
Outcome Pump(KHCClient *client, int32_t wait = 3000, int maxCalls = 100000) {
  Outcome out;
  for (int i = 0; i < maxCalls; ++i) {
    KHCChunk chunk;
    out.rc = KHCService(client, &chunk, wait);
    out.states.push_back(out.rc);
    out.chunks.push_back(chunk);
    if (chunk.data != nullptr) {
      out.body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
    } else {
      EXPECT_EQ(chunk.length, 0u) << "a chunk without data has no length";
    }
    if (out.rc <= 0 || out.rc == KHC_STOPPED) break;
  }
  return out;
}

std::string Url(const ScriptedServer &server, const std::string &path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

class KhcScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 5, 0);
    KHCSetRedirects(KHC_REDIRECTS_DEFAULT);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override { KHCFree(client_); }

  // GET url and pump to the end.
  Outcome Fetch(const std::string &url, int32_t wait = 3000) {
    int rc = KHCGet(client_, url.c_str(), kAgent, nullptr, nullptr);
    if (rc != 0) {
      Outcome out;
      out.rc = rc;
      return out;
    }
    return Pump(client_, wait);
  }

  KHCClient *client_ = nullptr;
};

// --- replies -----------------------------------------------------------------------------

TEST_F(KhcScripted, HeadAndBodyInOneReadThenClose) {
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
                                  "\r\nhello")
                            .Sleep(200ms)
                            .Close());
  ASSERT_EQ(KHCGet(client_, Url(server, "/").c_str(), kAgent, nullptr, nullptr), 0);
  KHCChunk chunk;
  EXPECT_EQ(KHCService(client_, &chunk, 3000), KHC_READ_REPLY);  // request sent
  EXPECT_EQ(chunk.data, nullptr);
  ASSERT_EQ(KHCService(client_, &chunk, 3000), KHC_READ_BODY);
  ASSERT_NE(chunk.data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(chunk.data), chunk.length), "hello");
  EXPECT_EQ(chunk.offset, 0u);
  EXPECT_EQ(chunk.total, 5u);
  EXPECT_EQ(chunk.expected, 5u);
  EXPECT_EQ(KHCService(client_, &chunk, 3000), KHC_DONE);  // the close ends the body
  EXPECT_EQ(chunk.data, nullptr);
  EXPECT_EQ(chunk.length, 0u);
  EXPECT_EQ(KHCService(client_, &chunk, 3000), KHC_DONE);  // and it stays done
  KHCInfo info;
  KHCGetInfo(client_, &info);
  EXPECT_EQ(info.status, 200);
  EXPECT_STREQ(info.reason, "OK");
  EXPECT_EQ(info.contentLength, 5u);
  EXPECT_STREQ(info.contentType, "text/plain");
  EXPECT_STREQ(info.host, "127.0.0.1");
  EXPECT_EQ(info.port, server.port());
  EXPECT_STREQ(info.path, "");
}

TEST_F(KhcScripted, BodyCompleteButConnectionKeptOpenTimesOut) {
  KHCSetOptions(5, 1, 0);
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                            .Stall(6000ms));
  auto start = std::chrono::steady_clock::now();
  Outcome out = Fetch(Url(server, "/"), 200);
  EXPECT_EQ(out.rc, KHC_ERR_TIMEOUT);
  EXPECT_EQ(out.body, "hello");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(KhcScripted, ReplyWithoutStatusLineIsAllBody) {
  const std::string page = "<html><body>no head at all</body></html>";
  ScriptedServer server(Script().Accept().ExpectHead().Send(page).Close());
  Outcome out = Fetch(Url(server, "/page"));
  ASSERT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, page);
  KHCInfo info;
  KHCGetInfo(client_, &info);
  EXPECT_EQ(info.status, 0);
  EXPECT_STREQ(info.contentType, "text/html");
  EXPECT_EQ(info.contentLength, page.size());
}

TEST_F(KhcScripted, HeadsSplitAcrossReadsAndOtherLineEnds) {
  struct {
    const char *name;
    std::string reply;
    size_t piece;       // send in pieces of this many bytes, 5 ms apart (0: at once)
    std::string later;  // sent 50 ms after the reply, when not empty
  } cases[] = {
      {"CR LF in 3-byte pieces",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody", 3, ""},
      {"empty line split after CR", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r", 0, "\nbody"},
      {"LF only", "HTTP/1.0 200 OK\nContent-Type: text/plain\nContent-Length: 4\n\nbody", 0, ""},
      {"LF only, 1-byte pieces", "HTTP/1.0 200 OK\nContent-Length: 4\n\nbody", 1, ""},
      {"LF CR LF", "HTTP/1.0 200 OK\nContent-Type: text/plain\nContent-Length: 4\n\r\nbody", 0,
       ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.Accept().ExpectHead();
    if (c.piece > 0) {
      script.SendPieces(c.reply, c.piece, 5ms);
    } else {
      script.Send(c.reply);
    }
    if (!c.later.empty()) script.Sleep(50ms).Send(c.later);
    script.Close();
    ScriptedServer server(std::move(script));
    Outcome out = Fetch(Url(server, "/"));
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_EQ(out.body, "body");
    EXPECT_EQ(client_->status, 200);
    EXPECT_EQ(client_->contentLength, 4u);
    EXPECT_TRUE(server.WaitDone(3s)) << server.Error();
  }
}

// A head of `size` bytes (its empty line included) whose Content-Type and Content-Length
// come last, after padding lines, so that they stand past the first read.
std::string LongHead(size_t size, size_t bodyLength) {
  const std::string start = "HTTP/1.0 200 OK\r\n";
  const std::string end = "Content-Type: text/x-late\r\nContent-Length: " +
                          std::to_string(bodyLength) + "\r\n\r\n";
  std::string pad;
  while (start.size() + pad.size() + end.size() < size) {
    size_t line = std::min<size_t>(100, size - start.size() - pad.size() - end.size());
    if (line < 5) line = 5;  // the shortest padding line, "X:" and its line end
    pad += "X:" + std::string(line - 4, 'p') + "\r\n";
  }
  std::string head = start + pad + end;
  EXPECT_EQ(head.size(), size);
  return head;
}

TEST_F(KhcScripted, LongHeadsAreReadToTheirEmptyLine) {
  // The head used to end where the read buffer did: its rest became the body and the late
  // Content-Type and Content-Length were never seen.
  struct {
    size_t headSize;
    uint16_t readSize;
    size_t piece;  // 0: at once
  } cases[] = {
      {5 * 1024, 0, 0},  {8 * 1024, 0, 0},     {60 * 1024, 0, 0},   {8 * 1024, 2048, 0},
      {8 * 1024, 0, 1000}, {KHC_MAX_HEAD, 0, 0}, {KHC_MAX_HEAD, 65535, 0},
  };
  const std::string body = "short body: 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJK";
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.headSize) + " bytes of head, read size " +
                 std::to_string(c.readSize) + ", pieces " + std::to_string(c.piece));
    KHCSetOptions(5, 5, c.readSize);
    Script script;
    script.Accept().ExpectHead();
    const std::string reply = LongHead(c.headSize, body.size()) + body;
    if (c.piece == 0) {
      script.Send(reply);
    } else {
      script.SendPieces(reply, c.piece, 2ms);
    }
    ScriptedServer server(std::move(script.Sleep(50ms).Close()));
    Outcome out = Fetch(Url(server, "/"));
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_EQ(out.body, body);
    EXPECT_STREQ(client_->contentType, "text/x-late");
    EXPECT_EQ(client_->contentLength, body.size());
    EXPECT_EQ(client_->readBufferSize, c.readSize == 0 ? 4096 : c.readSize);
  }
}

TEST_F(KhcScripted, BodyAfterALongHeadIsReadInPiecesOfTheReadSize) {
  KHCSetOptions(5, 5, 2048);
  std::string body(20000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send(LongHead(10000, body.size()) + body.substr(0, 3000))
                            .Sleep(100ms)
                            .Send(body.substr(3000))
                            .Close());
  Outcome out = Fetch(Url(server, "/"));
  ASSERT_EQ(out.rc, KHC_DONE);
  EXPECT_TRUE(out.body == body);
  // The first piece came with the head; every later one is one read of the read size.
  ASSERT_GE(out.chunks.size(), 3u);
  size_t pieces = 0;
  for (size_t i = 0; i < out.chunks.size(); ++i) {
    if (out.chunks[i].data == nullptr) continue;
    if (pieces++ > 0) {
      EXPECT_LE(out.chunks[i].length, 2048u) << i;
    }
  }
  EXPECT_EQ(client_->headBuffer, nullptr);  // released once the body reads began
}

TEST_F(KhcScripted, HeadWithoutItsEmptyLineWithinTheLimitFails) {
  const std::string line = "X-Pad: " + std::string(90, 'p') + "\r\n";
  std::string endless = "HTTP/1.0 200 OK\r\n";
  while (endless.size() < 70 * 1024) endless += line;
  struct {
    const char *name;
    std::string reply;
  } cases[] = {
      {"70 KiB of header lines", endless},
      {"70 KiB of header lines, then the empty line", endless + "\r\nbody"},
      {"the empty line one byte past the limit",
       LongHead(KHC_MAX_HEAD + 1, 4) + "body"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Script().Accept().ExpectHead().Send(c.reply).Stall(3000ms));
    auto start = std::chrono::steady_clock::now();
    Outcome out = Fetch(Url(server, "/"));
    EXPECT_EQ(out.rc, KHC_ERR_EOF);
    EXPECT_EQ(out.body, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not the time-out
  }
}

TEST_F(KhcScripted, BodyLengthDifferentFromContentLengthFails) {
  struct {
    const char *name;
    std::string first, second;
    int rc;
  } cases[] = {
      {"shorter", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", "", KHC_ERR_EOF},
      {"longer in one piece", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello!!!", "",
       KHC_ERR_EOF},
      {"longer in two pieces", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo!!!",
       KHC_ERR_EOF},
      {"exact in two pieces", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo", KHC_DONE},
      {"zero length runs to the close", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nab", "cd",
       KHC_DONE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.Accept().ExpectHead().Send(c.first);
    if (!c.second.empty()) script.Sleep(50ms).Send(c.second);
    script.Sleep(50ms).Close();
    ScriptedServer server(std::move(script));
    Outcome out = Fetch(Url(server, "/"));
    EXPECT_EQ(out.rc, c.rc);
  }
}

TEST_F(KhcScripted, CloseBeforeTheEmptyLineFails) {
  const char *replies[] = {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n", "HTP", ""};
  for (const char *reply : replies) {
    SCOPED_TRACE(reply);
    ScriptedServer server(Script().Accept().ExpectHead().Send(reply).Close());
    EXPECT_EQ(Fetch(Url(server, "/")).rc, KHC_ERR_EOF);
  }
}

TEST_F(KhcScripted, StallWithWaitZeroLastsUntilTheDeadline) {
  KHCSetOptions(5, 1, 0);
  ScriptedServer server(Script().Accept().ExpectHead().Stall(6000ms));
  ASSERT_EQ(KHCGet(client_, Url(server, "/").c_str(), kAgent, nullptr, nullptr), 0);
  ASSERT_EQ(KHCService(client_, nullptr, 0), KHC_READ_REPLY);
  auto start = std::chrono::steady_clock::now();
  int waiting = 0;
  int rc = 0;
  while ((rc = KHCService(client_, nullptr, 0)) == KHC_READ_REPLY && waiting < 100000) {
    ++waiting;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rc, KHC_ERR_TIMEOUT);
  EXPECT_GT(waiting, 10);  // many calls came back empty before the deadline
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 4s);
  EXPECT_EQ(KHCService(client_, nullptr, 0), KHC_ERR_TIMEOUT);
}

TEST_F(KhcScripted, PartOfTheHeadThenSilenceFailsInTheSameCall) {
  ScriptedServer server(Script().Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n").Stall(3000ms));
  ASSERT_EQ(KHCGet(client_, Url(server, "/").c_str(), kAgent, nullptr, nullptr), 0);
  ASSERT_EQ(KHCService(client_, nullptr, 500), KHC_READ_REPLY);
  EXPECT_EQ(KHCService(client_, nullptr, 500), KHC_ERR_TIMEOUT);
}

// A peer that sends its head one byte a second moves the inactivity deadline with every
// byte; the head as a whole must still arrive within the time-out from the request on,
// whatever wait the caller passes, and nothing is handed out.
TEST_F(KhcScripted, DrippingHeadFailsWithinTheTimeout) {
  KHCSetOptions(5, 2, 0);
  for (int32_t wait : {90000, -1, 1500}) {
    SCOPED_TRACE("wait " + std::to_string(wait));
    ScriptedServer server(Script().Accept().ExpectHead()
                              .SendPieces("HTTP/1.0 200 OK\r\nX-Slow: " + std::string(30, 's') +
                                              "\r\n\r\nbody",
                                          1, 1000ms)
                              .Close());
    const auto start = std::chrono::steady_clock::now();
    Outcome out = Fetch(Url(server, "/"), wait);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.rc, KHC_ERR_TIMEOUT);
    EXPECT_TRUE(out.body.empty());
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 6s);
    EXPECT_EQ(KSGetFD(client_->socket), -1);
    server.Stop();
  }
}

// The maximum time bounds the whole transfer, the requests after a redirect included,
// while a body that keeps coming never lets the inactivity deadline act.  Without it
// (0, the default) the same body is fetched to its end.
TEST_F(KhcScripted, MaximumTimeEndsABodyThatKeepsComing) {
  KHCSetOptions(5, 2, 0);
  const std::string slowBody(8, 'b');  // one byte every 500 ms: 4 s in all
  auto dripping = [&](Script &s) {
    s.Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\n").SendPieces(slowBody, 1, 500ms)
        .Close();
  };
  struct {
    const char *name;
    int32_t maxTime;
    bool redirectFirst;
    int rc;
  } cases[] = {
      {"direct", 2, false, KHC_ERR_TIMEOUT},
      {"after a redirect", 2, true, KHC_ERR_TIMEOUT},
      {"no maximum time", 0, true, KHC_DONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (c.redirectFirst) {
      // The redirect itself takes 1.5 s of the maximum time: a bound that started anew
      // with each request would end the transfer only at 3.5 s.
      script.Accept().ExpectHead().Sleep(1500ms)
          .Send("HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n").Close();
    }
    dripping(script);
    ScriptedServer server(std::move(script));
    KHCSetMaxTime(c.maxTime);
    const auto start = std::chrono::steady_clock::now();
    Outcome out = Fetch(Url(server, "/"), 90000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    KHCSetMaxTime(0);
    EXPECT_EQ(out.rc, c.rc);
    if (c.rc == KHC_DONE) {
      EXPECT_EQ(out.body, slowBody);
      EXPECT_GE(elapsed, 3s);
    } else {
      EXPECT_LT(out.body.size(), slowBody.size());
      EXPECT_GE(elapsed, 1500ms);
      EXPECT_LT(elapsed, 3s);
      EXPECT_EQ(KSGetFD(client_->socket), -1);
    }
    server.Stop();
  }
}

TEST_F(KhcScripted, StatusOfOtherThanThreeDigitsIsNotUnderstood) {
  // 65736 wrapped to 200 in 16 bits and 65837 to 301.
  const char *statuses[] = {"65736 Not Found", "65837 Moved", "99999999999 x", "2000 OK",
                            "20 OK"};
  for (const char *status : statuses) {
    SCOPED_TRACE(status);
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send(std::string("HTTP/1.0 ") + status +
                                    "\r\nLocation: /elsewhere\r\n\r\ndocument?")
                              .Close()
                              .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nmoved")
                              .Close());
    Outcome out = Fetch(Url(server, "/x"));
    EXPECT_EQ(out.rc, KHC_ERR_FAILED);
    EXPECT_EQ(out.body, "");
    EXPECT_EQ(client_->status, KHC_STATUS_INVALID);
    EXPECT_EQ(server.Connections(), 1u);
  }
}

TEST_F(KhcScripted, StatusCodes) {
  struct {
    const char *status;
    int rc;
  } cases[] = {{"403 Forbidden", KHC_ERR_FORBIDDEN}, {"404 Not Found", KHC_ERR_NOTFOUND},
               {"500 Oops", KHC_ERR_FAILED},         {"304 Not Modified", KHC_ERR_FAILED},
               {"301 Moved", KHC_ERR_FAILED},        {"401 No realm", KHC_ERR_UNAUTHORIZED},
               {"101 Switching Protocols", KHC_ERR_FAILED}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send(std::string("HTTP/1.0 ") + c.status +
                                    "\r\nContent-Type: text/html\r\n\r\n<p>no</p>")
                              .Close());
    EXPECT_EQ(Fetch(Url(server, "/x")).rc, c.rc);
    EXPECT_STREQ(client_->contentType, "text/html");  // header fields stay readable
    EXPECT_EQ(server.Connections(), 1u);
  }
}

TEST_F(KhcScripted, HeadRequestEndsAfterTheHead) {
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n"
                                  "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\n")
                            .Stall(3000ms));
  ASSERT_EQ(KHCHead(client_, Url(server, "/h").c_str(), kAgent, nullptr, nullptr), 0);
  Outcome out = Pump(client_);
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.states, (std::vector<int>{KHC_READ_REPLY, KHC_DONE}));
  EXPECT_EQ(out.chunks.back().data, nullptr);
  EXPECT_EQ(client_->contentLength, 1000u);
  EXPECT_STREQ(client_->lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(server.Received(0).rfind("HEAD /h HTTP/1.0\r\n", 0), 0u);
}

TEST_F(KhcScripted, BodyCountThatWouldPass32BitsFails) {
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\n\r\n")
                            .Sleep(100ms)
                            .Send("12345")
                            .Close());
  ASSERT_EQ(KHCGet(client_, Url(server, "/").c_str(), kAgent, nullptr, nullptr), 0);
  ASSERT_EQ(KHCService(client_, nullptr, 3000), KHC_READ_REPLY);
  ASSERT_EQ(KHCService(client_, nullptr, 3000), KHC_READ_BODY);
  client_->bodyCount = UINT32_MAX - 2;  // as after four gigabytes of body
  EXPECT_EQ(Pump(client_).rc, KHC_ERR_FAILED);
}

// --- redirects -----------------------------------------------------------------------------

TEST_F(KhcScripted, RedirectToTheSameUrlFails) {
  // Through a proxy the URL's host can be any name, so the absolute Location can be
  // written down before the server starts.
  struct {
    const char *location;
    int rc;
    size_t connections;
  } cases[] = {
      {"http://origin.test/same", KHC_ERR_FAILED, 1},
      {"/same", KHC_ERR_FAILED, 1},         // resolves to the URL itself
      {"same", KHC_ERR_FAILED, 1},          // so does the last segment replaced by itself
      {"HTTP://origin.test/same", KHC_DONE, 2},  // the comparison is exact
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.location);
    ScriptedServer proxy(Script()
                             .Accept().ExpectHead()
                             .Send(std::string("HTTP/1.0 302 Found\r\nLocation: ") + c.location +
                                   "\r\n\r\n")
                             .Close()
                             .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nx").Close());
    KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
    EXPECT_EQ(Fetch("http://origin.test/same").rc, c.rc);
    EXPECT_EQ(proxy.Connections(), c.connections);
  }
}

TEST_F(KhcScripted, RelativeRedirectsAreResolved) {
  struct {
    const char *location;
    const char *secondRequestLine;
  } cases[] = {
      {"/x?y", "GET /x?y HTTP/1.0\r\n"},
      {"x", "GET /dir/x HTTP/1.0\r\n"},
      // Dot segments are resolved before the request: some servers refuse a path that
      // climbs (403), and a ".." at the top stays there.
      {"../up", "GET /up HTTP/1.0\r\n"},
      {"./x/../../../top?a/../b", "GET /top?a/../b HTTP/1.0\r\n"},
      {"/a/./b/../c/.", "GET /a/c/ HTTP/1.0\r\n"},
      // Blanks and tabs after the value are no part of it.
      {"/trailing \t ", "GET /trailing HTTP/1.0\r\n"},
      {"in the middle \t", "GET /dir/in%20the%20middle HTTP/1.0\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.location);
    ScriptedServer server(Script()
                              .Accept().ExpectHead()
                              .Send(std::string("HTTP/1.0 301 Moved\r\nLocation: ") + c.location +
                                    "\r\n\r\n")
                              .Close()
                              .Accept().ExpectHead()
                              .Send("HTTP/1.0 200 OK\r\n\r\nnew")
                              .Close());
    Outcome out = Fetch(Url(server, "/dir/page?q=1"));
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_EQ(out.body, "new");
    ASSERT_EQ(server.Connections(), 2u);
    EXPECT_EQ(server.Received(1).rfind(c.secondRequestLine, 0), 0u) << server.Received(1);
    EXPECT_NE(server.Received(1).find("Host: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\n"),
              std::string::npos);
  }
}

// Replies with `redirects` redirects alternating between /a and /b, then (if still asked)
// with a 200.
Script RedirectChain(int redirects, const char *status = "302 Found") {
  Script script;
  for (int i = 0; i < redirects; ++i) {
    script.Accept().ExpectHead()
        .Send(std::string("HTTP/1.0 ") + status + "\r\nLocation: " + (i % 2 == 0 ? "/b" : "/a") +
              "\r\n\r\n")
        .Close();
  }
  script.Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nend").Close();
  return script;
}

TEST_F(KhcScripted, TenRedirectsAreFollowed) {
  ScriptedServer server(RedirectChain(KHC_MAX_FOLLOWUPS));
  Outcome out = Fetch(Url(server, "/a"));
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "end");
  EXPECT_EQ(server.Connections(), 11u);
}

TEST_F(KhcScripted, RedirectCycleEndsAtTheBound) {
  ScriptedServer server(RedirectChain(KHC_MAX_FOLLOWUPS + 5));
  Outcome out = Fetch(Url(server, "/a"));
  EXPECT_EQ(out.rc, KHC_ERR_FAILED);
  EXPECT_EQ(server.Connections(), 11u);  // the first request and ten follow-ups
  // A new KHCGet starts a new count.
  server.Stop();
  ScriptedServer again(RedirectChain(3));
  EXPECT_EQ(Fetch(Url(again, "/a")).rc, KHC_DONE);
}

TEST_F(KhcScripted, NewerRedirectStatusesOnlyWhenAskedFor) {
  struct {
    const char *status;
    int32_t setting;
    bool head;
    bool followed;
  } cases[] = {
      {"303 See Other", KHC_REDIRECTS_DEFAULT, false, false},
      {"307 Temporary Redirect", KHC_REDIRECTS_DEFAULT, false, false},
      {"308 Permanent Redirect", KHC_REDIRECTS_DEFAULT, false, false},
      {"303 See Other", KHC_REDIRECTS_ALL, false, true},
      {"307 Temporary Redirect", KHC_REDIRECTS_ALL, false, true},
      {"308 Permanent Redirect", KHC_REDIRECTS_ALL, false, true},
      {"307 Temporary Redirect", KHC_REDIRECTS_ALL, true, true},  // HEAD stays HEAD
      {"303 See Other", KHC_REDIRECTS_ALL, true, true},
      {"302 Found", KHC_REDIRECTS_DEFAULT, false, true},
      {"305 Use Proxy", KHC_REDIRECTS_ALL, false, false},
      {"300 Multiple Choices", KHC_REDIRECTS_ALL, false, false},
      {"304 Not Modified", KHC_REDIRECTS_ALL, false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.setting == KHC_REDIRECTS_ALL ? ", all" : "") +
                 (c.head ? ", HEAD" : ""));
    KHCSetRedirects(c.setting);
    ScriptedServer server(Script()
                              .Accept().ExpectHead()
                              .Send(std::string("HTTP/1.0 ") + c.status +
                                    "\r\nLocation: /new?x\r\n\r\nold")
                              .Close()
                              .Accept().ExpectHead()
                              .Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nnew")
                              .Close());
    const std::string url = Url(server, "/old");
    ASSERT_EQ(c.head ? KHCHead(client_, url.c_str(), kAgent, nullptr, nullptr)
                     : KHCGet(client_, url.c_str(), kAgent, nullptr, nullptr),
              0);
    Outcome out = Pump(client_);
    if (!c.followed) {
      EXPECT_EQ(out.rc, KHC_ERR_FAILED);
      EXPECT_EQ(server.Connections(), 1u);
      continue;
    }
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_EQ(out.body, c.head ? "" : "new");
    ASSERT_EQ(server.Connections(), 2u);
    EXPECT_EQ(server.Received(1).rfind(c.head ? "HEAD /new?x HTTP/1.0\r\n" : "GET /new?x HTTP/1.0\r\n", 0),
              0u)
        << server.Received(1);
  }
  // A value other than "all" is the default.
  KHCSetRedirects(7);
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 307 T\r\nLocation: /new\r\n\r\n").Close());
  EXPECT_EQ(Fetch(Url(server, "/old")).rc, KHC_ERR_FAILED);
}

TEST_F(KhcScripted, NewerRedirectStatusesShareTheBound) {
  KHCSetRedirects(KHC_REDIRECTS_ALL);
  ScriptedServer server(RedirectChain(KHC_MAX_FOLLOWUPS + 5, "307 Temporary Redirect"));
  EXPECT_EQ(Fetch(Url(server, "/a")).rc, KHC_ERR_FAILED);
  EXPECT_EQ(server.Connections(), 11u);
  server.Stop();
  // Credentials for the first host are not carried to the host redirected to.
  ScriptedServer other(Script().Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nthere").Close());
  const std::string there = Url(other, "/there");
  ScriptedServer first(Script()
                           .Accept().ExpectHead()
                           .Send("HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"R\"\r\n\r\n")
                           .Close()
                           .Accept().ExpectHead()
                           .Send("HTTP/1.0 308 P\r\nLocation: " + there + "\r\n\r\n")
                           .Close());
  int16_t (*auth)(void *, const char *, uint16_t, const char *, char *, uint16_t, char *,
                  uint16_t) = [](void *, const char *, uint16_t, const char *, char *user,
                                 uint16_t userSize, char *password, uint16_t passwordSize) {
    snprintf(user, userSize, "u");
    snprintf(password, passwordSize, "p");
    return static_cast<int16_t>(0);
  };
  ASSERT_EQ(KHCGet(client_, Url(first, "/private").c_str(), kAgent, auth, nullptr), 0);
  Outcome out = Pump(client_);
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "there");
  EXPECT_NE(first.Received(1).find("Authorization: Basic"), std::string::npos);
  EXPECT_EQ(other.Received(0).find("Authorization"), std::string::npos) << other.Received(0);
}

// --- chunked bodies ------------------------------------------------------------------------

TEST_F(KhcScripted, ChunkedBodiesAreDecoded) {
  // The framing used to be handed out as the document, and a kept-alive connection then
  // held the transfer until the time-out.
  const std::string big(9000, 'B');
  struct {
    const char *name;
    std::string head;   // after the status line
    std::string body;   // framed
    size_t piece;       // 0: with the head at once
    bool keepAlive;     // stall after sending instead of closing
    int rc;
    std::string decoded;
  } cases[] = {
      {"kept alive", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       0, true, KHC_DONE, "hello world"},
      {"closed", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 0, false,
       KHC_DONE, "hello"},
      {"Content-Length beside it is ignored",
       "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 0, true,
       KHC_DONE, "hello"},
      {"extensions and trailers in 3-byte pieces", "transfer-encoding: Chunked\r\n",
       "4;ext=1\r\nwiki\r\n5 ; a=\"b;c\"\r\npedia\r\n0;end\r\nExpires: never\r\nX-T: 1\r\n\r\n",
       3, true, KHC_DONE, "wikipedia"},
      {"chunks larger than a read", "Transfer-Encoding: chunked\r\n",
       "2328\r\n" + big + "\r\n2328\r\n" + big + "\r\n0\r\n\r\n", 1000, true, KHC_DONE,
       big + big},
      {"empty", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 0, true, KHC_DONE, ""},
      {"truncated in a chunk", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n9\r\nwor", 0,
       false, KHC_ERR_EOF, "hellowor"},
      {"truncated in pieces", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n9\r\nwor", 4,
       false, KHC_ERR_EOF, "hellowor"},
      {"no last chunk", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n", 0, false,
       KHC_ERR_EOF, "hello"},
      {"malformed size", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\nzz\r\nxx\r\n", 0,
       true, KHC_ERR_EOF, ""},
      {"size beyond 32 bits", "Transfer-Encoding: chunked\r\n", "1000000000\r\nxx", 4, true,
       KHC_ERR_EOF, ""},
      {"data longer than its size", "Transfer-Encoding: chunked\r\n", "2\r\nhello\r\n0\r\n\r\n",
       0, true, KHC_ERR_EOF, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.Accept().ExpectHead();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + c.head + "\r\n";
    if (c.piece == 0) {
      script.Send(reply + c.body);
    } else {
      script.Send(reply).Sleep(20ms).SendPieces(c.body, c.piece, 2ms);
    }
    if (c.keepAlive) {
      script.Stall(6000ms);
    } else {
      script.Close();
    }
    ScriptedServer server(std::move(script));
    auto start = std::chrono::steady_clock::now();
    Outcome out = Fetch(Url(server, "/"));
    EXPECT_EQ(out.rc, c.rc);
    if (c.rc == KHC_DONE) {
      EXPECT_TRUE(out.body == c.decoded) << out.body.substr(0, 100);
      EXPECT_EQ(client_->contentLength, c.decoded.size());
      EXPECT_EQ(out.chunks.back().total, c.decoded.size());
    } else if (!c.decoded.empty()) {
      EXPECT_EQ(out.body, c.decoded);  // what was handed out is data, never framing
    }
    // No length is announced while the chunks arrive.
    for (size_t i = 0; i + 1 < out.chunks.size(); ++i) EXPECT_EQ(out.chunks[i].expected, 0u);
    // The end is the last chunk or the failure, never the server's time-out (5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(KhcScripted, ChunkedAnswerPassedOnByAProxy) {
  ScriptedServer proxy(Script().Accept().ExpectHead()
                           .Send("HTTP/1.1 200 OK\r\nVia: 1.1 relay\r\nTransfer-Encoding: "
                                 "chunked\r\nConnection: keep-alive\r\n\r\n"
                                 "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n")
                           .Stall(6000ms));
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
  auto start = std::chrono::steady_clock::now();
  Outcome out = Fetch("http://origin.test/doc");
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(client_->proxied, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// --- credentials ---------------------------------------------------------------------------

struct AuthRecord {
  int calls = 0;
  std::string host, realm;
  uint16_t port = 0;
  uint16_t userSize = 0, passwordSize = 0;
  int16_t answer = 0;
  std::string user = "alice", password = "s3cret";
};

int16_t RecordingAuth(void *arg, const char *host, uint16_t port, const char *realm,
                      char *user, uint16_t userSize, char *password, uint16_t passwordSize) {
  auto *r = static_cast<AuthRecord *>(arg);
  ++r->calls;
  r->host = host;
  r->port = port;
  r->realm = realm;
  r->userSize = userSize;
  r->passwordSize = passwordSize;
  if (r->answer != 0) return r->answer;
  snprintf(user, userSize, "%s", r->user.c_str());
  snprintf(password, passwordSize, "%s", r->password.c_str());
  return 0;
}

// Writes a full buffer without a terminating zero, as a careless callback might.
int16_t UnterminatedAuth(void *, const char *, uint16_t, const char *, char *user,
                         uint16_t userSize, char *password, uint16_t passwordSize) {
  memset(user, 'u', userSize);
  memset(password, 'p', passwordSize);
  return 0;
}

const char *k401 =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Test Realm\"\r\n\r\n";

TEST_F(KhcScripted, Unauthorized401AsksTheCallbackAndRetriesWithCredentials) {
  ScriptedServer server(Script()
                            .Accept().ExpectHead().Send(k401).Close()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nsecret page")
                            .Close());
  AuthRecord record;
  ASSERT_EQ(KHCGet(client_, Url(server, "/private").c_str(), kAgent, RecordingAuth, &record), 0);
  Outcome out = Pump(client_);
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "secret page");
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.realm, "Test Realm");
  EXPECT_EQ(record.host, "127.0.0.1");
  EXPECT_EQ(record.port, server.port());
  EXPECT_EQ(record.userSize, 128);
  EXPECT_EQ(record.passwordSize, 128);
  ASSERT_EQ(server.Connections(), 2u);
  EXPECT_EQ(server.Received(0).find("Authorization:"), std::string::npos);
  // base64 of "alice:s3cret"
  EXPECT_NE(server.Received(1).find("\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\n"),
            std::string::npos)
      << server.Received(1);
}

TEST_F(KhcScripted, RealmQuotingAsSent) {
  struct {
    const char *header;
    const char *realm;
  } cases[] = {
      {"Basic realm=\"Quoted\"", "Quoted"},
      {"Basic realm=Bare", "Bare"},
      // The realm used to run to the end of the value, less its last character.
      {"Basic realm=\"Interop Zone\", charset=\"UTF-8\"", "Interop Zone"},
      {"Basic charset=\"UTF-8\", realm=\"Second\"", "Second"},
      {"Basic realm=\"a \\\"q\\\" b\"", "a \"q\" b"},
      {"Digest realm=\"dig\", nonce=\"x\", Basic realm=\"bas\"", "bas"},
      {"Digest realm=\"dig\"\r\nWWW-Authenticate: Basic realm=\"second line\"", "second line"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.header);
    ScriptedServer server(Script()
                              .Accept().ExpectHead()
                              .Send(std::string("HTTP/1.0 401 No\r\nWWW-Authenticate: ") +
                                    c.header + "\r\n\r\n")
                              .Close());
    AuthRecord record;
    record.answer = -2;
    ASSERT_EQ(KHCGet(client_, Url(server, "/").c_str(), kAgent, RecordingAuth, &record), 0);
    EXPECT_EQ(Pump(client_).rc, KHC_ERR_UNAUTHORIZED);
    EXPECT_EQ(record.realm, c.realm);
  }
}

TEST_F(KhcScripted, UnauthorizedOutcomes) {
  struct {
    const char *name;
    const char *authenticate;
    int16_t answer;
    bool secondAlso401;
    int calls;
    size_t connections;
  } cases[] = {
      {"callback refuses", "Basic realm=\"R\"", -2, false, 1, 1},
      {"second 401 after credentials", "Basic realm=\"R\"", 0, true, 1, 2},
      {"value without '='", "Basic", 0, false, 0, 1},
      // Basic credentials are not sent in the clear to a server that asked for another
      // scheme only (one the client does not know: Digest is answered by Digest).
      {"no Basic challenge", "Bearer realm=\"R\", scope=\"n\"", 0, false, 0, 1},
      {"Basic without a realm", "Basic charset=\"UTF-8\"", 0, false, 0, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply =
        std::string("HTTP/1.0 401 No\r\nWWW-Authenticate: ") + c.authenticate + "\r\n\r\n";
    Script script;
    script.Accept().ExpectHead().Send(reply).Close();
    if (c.secondAlso401) script.Accept().ExpectHead().Send(reply).Close();
    ScriptedServer server(std::move(script));
    AuthRecord record;
    record.answer = c.answer;
    ASSERT_EQ(KHCGet(client_, Url(server, "/").c_str(), kAgent, RecordingAuth, &record), 0);
    EXPECT_EQ(Pump(client_).rc, KHC_ERR_UNAUTHORIZED);
    EXPECT_EQ(record.calls, c.calls);
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

TEST_F(KhcScripted, CallbackBuffersAreReadOnlyUpToTheirLastByte) {
  ScriptedServer server(Script()
                            .Accept().ExpectHead().Send(k401).Close()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nok").Close());
  ASSERT_EQ(KHCGet(client_, Url(server, "/").c_str(), kAgent, UnterminatedAuth, nullptr), 0);
  EXPECT_EQ(Pump(client_).rc, KHC_DONE);
  ASSERT_EQ(server.Connections(), 2u);
  // 127 'u', ':', 127 'p' -> 340 base64 characters.
  const std::string second = server.Received(1);
  size_t at = second.find("Authorization: Basic ");
  ASSERT_NE(at, std::string::npos);
  size_t end = second.find("\r\n", at);
  EXPECT_EQ(end - at - strlen("Authorization: Basic "), 340u);
}

// --- request bytes -------------------------------------------------------------------------

TEST_F(KhcScripted, DirectRequestBytes) {
  struct {
    std::string path;
    const char *agent;
    bool head;
    std::string requestLine;
  } cases[] = {
      {"/a/b?c#d", kAgent, false, "GET /a/b?c HTTP/1.0\r\n"},
      {"", nullptr, false, "GET / HTTP/1.0\r\n"},
      {"/x#", kAgent, true, "HEAD /x HTTP/1.0\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
                              .Close());
    const std::string url = Url(server, c.path);
    int rc = c.head ? KHCHead(client_, url.c_str(), c.agent, nullptr, nullptr)
                    : KHCGet(client_, url.c_str(), c.agent, nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Pump(client_).rc, KHC_DONE);
    ASSERT_TRUE(server.WaitDone(3s)) << server.Error();
    std::string expected = c.requestLine;
    if (c.agent != nullptr) expected += std::string("User-agent: ") + c.agent + "\r\n";
    expected += "Accept: */*\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    EXPECT_EQ(server.Received(0), expected);
  }
}

TEST_F(KhcScripted, ProxiedPlainRequestBytes) {
  struct {
    const char *proxyUser;
    const char *url;
    std::string expected;
  } cases[] = {
      // The fragment stays with the reader, as on a direct request: proxies and servers
      // refuse a target that carries one.
      {"", "http://origin.test/p?q#frag",
       "GET http://origin.test/p?q HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
       "Accept: */*\r\nHost: origin.test:80\r\n\r\n"},
      // The target always begins with the scheme and two slashes, as proxies need it,
      // whatever form of the URL SplitUrl accepted; host, port and path stay as written.
      {"", "http:/origin.test:81/p",
       "GET http://origin.test:81/p HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
       "Accept: */*\r\nHost: origin.test:81\r\n\r\n"},
      {"", "  Http:///origin.test//p",
       "GET Http://origin.test//p HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
       "Accept: */*\r\nHost: origin.test:80\r\n\r\n"},
      {"", "origin.test:8080/p",
       "GET http://origin.test:8080/p HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
       "Accept: */*\r\nHost: origin.test:8080\r\n\r\n"},
      {"", "http://origin.test/a#b/c#d",
       "GET http://origin.test/a#b/c HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
       "Accept: */*\r\nHost: origin.test:80\r\n\r\n"},
      {":puser:ppass", "HTTP://origin.test:8080",
       "GET HTTP://origin.test:8080 HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
       "Accept: */*\r\nProxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n"
       "Host: origin.test:8080\r\n\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.url);
    ScriptedServer proxy(Script().Accept().ExpectHead()
                             .Send("HTTP/1.0 200 OK\r\n\r\nvia proxy")
                             .Close());
    const std::string setting = "127.0.0.1:" + std::to_string(proxy.port()) + c.proxyUser;
    KHCSetProxy(setting.c_str(), nullptr);
    Outcome out = Fetch(c.url);
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_EQ(out.body, "via proxy");
    EXPECT_EQ(client_->proxied, 1);
    EXPECT_STREQ(client_->host, "origin.test");
    EXPECT_EQ(proxy.Received(0), c.expected);
  }
}

TEST_F(KhcScripted, ProxyAnsweringWithoutStatusNumberIsAskedAgainUpToTheBound) {
  Script script;
  for (int i = 0; i <= KHC_MAX_FOLLOWUPS + 2; ++i)
    script.Accept().ExpectHead().Send("HTTP/1.0 busy\r\n\r\n").Close();
  ScriptedServer proxy(std::move(script));
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
  EXPECT_EQ(Fetch("http://origin.test/").rc, KHC_ERR_FAILED);
  EXPECT_EQ(proxy.Connections(), 11u);
}

TEST_F(KhcScripted, ConnectRequestBytes) {
  struct {
    const char *proxyUser;
    std::string expected;
  } cases[] = {
      {"", "CONNECT origin.test:443 HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n\r\n"},
      {":puser:ppass",
       "CONNECT origin.test:443 HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
       "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n\r\n"},
  };
  // A refusal, and an answer that would be a redirect or a credentials request from an
  // origin server: the tunnel is refused either way and nothing is followed.
  const char *answers[] = {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
                           "HTTP/1.0 302 Found\r\nLocation: https://elsewhere.test/\r\n\r\n",
                           "HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"p\"\r\n\r\n"};
  for (auto &c : cases) for (const char *answer : answers) {
    SCOPED_TRACE(std::string(c.proxyUser) + " / " + answer);
    ScriptedServer proxy(Script().Accept().ExpectHead().Send(answer).Close()
                             .Accept().ExpectHead().Send(answer).Close());
    KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port()) + c.proxyUser).c_str(), nullptr);
    AuthRecord record;
    ASSERT_EQ(KHCGet(client_, "https://origin.test/x", kAgent, RecordingAuth, &record), 0);
    EXPECT_EQ(client_->state, KHC_SSL_CONNECT);
    Outcome out = Pump(client_);
    EXPECT_EQ(out.rc, KHC_ERR_SSLCONNECT);
    EXPECT_EQ(out.states.size(), 1u);
    EXPECT_EQ(record.calls, 0);
    EXPECT_EQ(proxy.Received(0), c.expected);
    EXPECT_EQ(proxy.Connections(), 1u);
  }
}

TEST_F(KhcScripted, ConnectAnswerThatNeverComesEndsAfterTheTimeout) {
  KHCSetOptions(5, 1, 0);
  ScriptedServer proxy(Script().Accept().ExpectHead().Stall(8000ms));
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
  ASSERT_EQ(KHCGet(client_, "https://origin.test:8443/", kAgent, nullptr, nullptr), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KHCService(client_, nullptr, -1), KHC_ERR_SSLCONNECT);  // the caller's wait: none
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(proxy.Received(0).rfind("CONNECT origin.test:8443 HTTP/1.0\r\n", 0), 0u);
}

// --- what a URL may put on the wire ---------------------------------------------------------

TEST_F(KhcScripted, ControlCharactersInTheUrlAreRefusedBeforeAnythingIsSent) {
  // One listener stands for the origin and for the proxy: whatever the URL names, nothing
  // may reach it.
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\n\r\nx").Close());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string proxySetting = "127.0.0.1:" + std::to_string(server.port());
  struct {
    const char *name;
    std::string url;
    bool viaProxy;
  } cases[] = {
      {"CR LF in the path", origin + "/x\r\nX-Injected: yes", false},
      {"LF alone in the query", origin + "/x?a=1\nX-Injected: yes", false},
      {"CR LF in the fragment", origin + "/x#\r\nX-Injected: yes", false},
      {"tab in the path", origin + "/a\tb", false},
      {"DEL in the path", origin + "/a\x7f" "b", false},
      {"byte 0x01 in the host", "http://127.0.0.1\x01:" + std::to_string(server.port()) + "/", false},
      {"CR LF in the host, through the proxy", "http://origin.test\r\nX-Injected: yes/x", true},
      {"CR LF in the path, through the proxy", "http://origin.test/x\r\nX-Injected: yes", true},
      {"CR LF in the CONNECT host", "https://origin.test\r\nX-Injected: yes/x", true},
      {"byte 0x1f in the https port", "https://origin.test:443\x1f/x", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    KHCSetProxy(c.viaProxy ? proxySetting.c_str() : nullptr, nullptr);
    for (bool head : {false, true}) {
      int rc = head ? KHCHead(client_, c.url.c_str(), kAgent, nullptr, nullptr)
                    : KHCGet(client_, c.url.c_str(), kAgent, nullptr, nullptr);
      EXPECT_EQ(rc, KHC_ERR_BADURL);
      EXPECT_EQ(client_->state, KHC_ERR_BADURL);
      EXPECT_EQ(KHCService(client_, nullptr, 100), KHC_ERR_BADURL);
    }
  }
  EXPECT_EQ(server.Connections(), 0u);
}

TEST_F(KhcScripted, LocationWithAControlCharacterIsRefused) {
  // A Location ends at CR or LF, so the bytes that remain to add a line are the other
  // control characters; the tab, the vertical tab and 0x01 stand for them.
  for (const char *location : {"/next\tX-Injected: yes", "/next\x0bX-Injected: yes",
                               "http://127.0.0.1/\x01"}) {
    SCOPED_TRACE(location);
    ScriptedServer server(Script()
                              .Accept().ExpectHead()
                              .Send(std::string("HTTP/1.0 302 Found\r\nLocation: ") + location +
                                    "\r\n\r\n")
                              .Close()
                              .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nx").Close());
    EXPECT_EQ(Fetch(Url(server, "/start")).rc, KHC_ERR_BADURL);
    EXPECT_EQ(server.Connections(), 1u);
  }
}

TEST_F(KhcScripted, SpacesInThePathAreSentEscaped) {
  struct {
    const char *name;
    std::string url;  // "ORIGIN" stands for the scripted server's scheme, host and port
    bool viaProxy;
    std::string requestLine;
  } cases[] = {
      {"direct path and query", "ORIGIN/a b/c d?q r#frag x", false,
       "GET /a%20b/c%20d?q%20r HTTP/1.0\r\n"},
      {"direct, leading blanks skipped", "  ORIGIN/x y", false, "GET /x%20y HTTP/1.0\r\n"},
      {"direct, escapes kept as written", "ORIGIN/a%20b c", false,
       "GET /a%20b%20c HTTP/1.0\r\n"},
      {"direct, a query without a path", "ORIGIN?q r#f", false, "GET /?q%20r HTTP/1.0\r\n"},
      {"direct, a fragment without a path", "ORIGIN#f/g", false, "GET / HTTP/1.0\r\n"},
      {"through the proxy, a query without a path", "http://origin.test?q r#f", true,
       "GET http://origin.test?q%20r HTTP/1.0\r\n"},
      // The fragment starts where it does for a direct request: at a '#' right after the
      // host, else at the last '#'.
      {"through the proxy, a fragment right after the host", "http://origin.test#a#b", true,
       "GET http://origin.test HTTP/1.0\r\n"},
      {"direct, a fragment right after the host", "ORIGIN#a#b", false, "GET / HTTP/1.0\r\n"},
      {"through the proxy, path query and fragment", "http://origin.test/a b?c d#e f", true,
       "GET http://origin.test/a%20b?c%20d HTTP/1.0\r\n"},
      {"through the proxy, no path", "http://origin.test", true,
       "GET http://origin.test HTTP/1.0\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Script().Accept().ExpectHead()
                              .Send("HTTP/1.0 200 OK\r\n\r\nok").Close());
    KHCSetProxy(c.viaProxy ? ("127.0.0.1:" + std::to_string(server.port())).c_str() : nullptr,
                nullptr);
    std::string url = c.url;
    if (size_t at = url.find("ORIGIN"); at != std::string::npos)
      url.replace(at, 6, "http://127.0.0.1:" + std::to_string(server.port()));
    Outcome out = Fetch(url);
    EXPECT_EQ(out.rc, KHC_DONE);
    ASSERT_TRUE(server.WaitDone(3s)) << server.Error();
    const std::string host = c.viaProxy ? "origin.test:80"
                                        : "127.0.0.1:" + std::to_string(server.port());
    // Only the target changes: every other line is as before.
    EXPECT_EQ(server.Received(0), c.requestLine + "User-agent: " + kAgent +
                                      "\r\nAccept: */*\r\nHost: " + host + "\r\n\r\n");
  }
  // A relative Location with a space is resolved and escaped the same way.
  ScriptedServer server(Script()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.0 301 Moved\r\nLocation: new place\r\n\r\n").Close()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nok").Close());
  KHCSetProxy(nullptr, nullptr);
  EXPECT_EQ(Fetch(Url(server, "/dir/old")).rc, KHC_DONE);
  EXPECT_EQ(server.Received(1).rfind("GET /dir/new%20place HTTP/1.0\r\n", 0), 0u)
      << server.Received(1);
}

TEST_F(KhcScripted, StringsTheClientHandedOutCanBeHandedBack) {
  // KHCInfo.url and the stored user agent belong to the client, and the next KHCGet
  // releases them: given back to it, they must be copied first.
  ScriptedServer server(Script()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\none").Close()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\ntwo").Close()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\n").Close());
  const std::string url = Url(server, "/some/longer/path/so/the/url/is/not/tiny?query=1");
  const std::string agent = std::string(kAgent) + " (handed back)";
  ASSERT_EQ(KHCGet(client_, url.c_str(), agent.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(Pump(client_).body, "one");
  KHCInfo info;
  KHCGetInfo(client_, &info);
  ASSERT_STREQ(info.url, url.c_str());
  ASSERT_EQ(KHCGet(client_, info.url, client_->userAgent, nullptr, nullptr), 0);
  EXPECT_STREQ(client_->url, url.c_str());
  EXPECT_STREQ(client_->userAgent, agent.c_str());
  Outcome again = Pump(client_);
  EXPECT_EQ(again.rc, KHC_DONE);
  EXPECT_EQ(again.body, "two");
  KHCGetInfo(client_, &info);
  ASSERT_EQ(KHCHead(client_, info.url, client_->userAgent, nullptr, nullptr), 0);
  EXPECT_EQ(Pump(client_).rc, KHC_DONE);
  ASSERT_TRUE(server.WaitDone(3s)) << server.Error();
  const std::string tail = "User-agent: " + agent + "\r\nAccept: */*\r\nHost: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\n\r\n";
  const std::string target = "/some/longer/path/so/the/url/is/not/tiny?query=1 HTTP/1.0\r\n";
  EXPECT_EQ(server.Received(0), "GET " + target + tail);
  EXPECT_EQ(server.Received(1), "GET " + target + tail);
  EXPECT_EQ(server.Received(2), "HEAD " + target + tail);
}

// --- the tunnel's reply ------------------------------------------------------------------------

TEST_F(KhcScripted, TheProxysConnectAnswerLeavesNothingInTheOriginsReply) {
  kgw::test::TestPki pki({"origin.test"}, {});
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  // The proxy's 200 carries every header the client keeps; the origin's reply inside the
  // tunnel carries none of them but its length.
  ScriptedServer proxy(Script()
                           .AcceptPlain().ExpectHead()
                           .Send("HTTP/1.0 200 Connection established\r\n"
                                 "Content-Type: text/x-from-proxy\r\n"
                                 "Content-Encoding: x-proxy\r\n"
                                 "Content-Language: xx-proxy\r\n"
                                 "Expires: Thu, 01 Jan 2099 00:00:00 GMT\r\n"
                                 "Last-Modified: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
                                 "Location: https://elsewhere.test/\r\n"
                                 "WWW-Authenticate: Basic realm=\"proxy\"\r\n\r\n")
                           .StartTls()
                           .ExpectHead()
                           .Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                           .Close(),
                       pki.ServerOptions());
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
  Outcome out = Fetch("https://origin.test/doc");
  ASSERT_EQ(out.rc, KHC_DONE) << proxy.Error();
  EXPECT_EQ(out.body, "hello");
  EXPECT_EQ(proxy.ServerName(0), "origin.test");
  KHCInfo info;
  KHCGetInfo(client_, &info);
  EXPECT_EQ(info.status, 200);
  EXPECT_STREQ(info.reason, "OK");
  EXPECT_EQ(info.contentLength, 5u);
  EXPECT_EQ(info.contentType, nullptr);
  EXPECT_EQ(info.contentEncoding, nullptr);
  EXPECT_EQ(info.contentLanguage, nullptr);
  EXPECT_EQ(info.expires, nullptr);
  EXPECT_EQ(info.lastModified, nullptr);
  EXPECT_EQ(client_->location, nullptr);
  EXPECT_EQ(client_->wwwAuthenticate, nullptr);
  unsetenv("KSSL_CA_FILE");
}

// --- proxy settings written as a URL -----------------------------------------------------------

TEST_F(KhcScripted, ProxyWrittenAsAUrlIsUsedWithItsCredentials) {
  struct {
    const char *setting;  // PORT stands for the scripted proxy's port
    const char *credentials;  // the base64 of user:password, or null for none
  } cases[] = {
      {"http://puser:ppass@127.0.0.1:PORT/", "cHVzZXI6cHBhc3M="},
      {"HTTP://puser:ppass@127.0.0.1:PORT", "cHVzZXI6cHBhc3M="},
      {"http://puser@127.0.0.1:PORT/", "cHVzZXI6"},                    // "puser:"
      {"http://p%40user:pa%3Ass%2F@127.0.0.1:PORT/", "cEB1c2VyOnBhOnNzLw=="},  // "p@user:pa:ss/"
      {"http://127.0.0.1:PORT/", nullptr},
      {"127.0.0.1:PORT:puser:ppass", "cHVzZXI6cHBhc3M="},              // the client's own form
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.setting);
    ScriptedServer proxy(Script().Accept().ExpectHead()
                             .Send("HTTP/1.0 200 OK\r\n\r\nvia proxy").Close());
    std::string setting = c.setting;
    setting.replace(setting.find("PORT"), 4, std::to_string(proxy.port()));
    KHCSetProxy(setting.c_str(), nullptr);
    Outcome out = Fetch("http://origin.test/p");
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_EQ(out.body, "via proxy");
    EXPECT_EQ(client_->proxied, 1);
    ASSERT_TRUE(proxy.WaitDone(3s)) << proxy.Error();
    std::string expected = std::string("GET http://origin.test/p HTTP/1.0\r\nUser-agent: ") +
                           kAgent + "\r\nAccept: */*\r\n";
    if (c.credentials != nullptr)
      expected += std::string("Proxy-Authorization: Basic ") + c.credentials + "\r\n";
    expected += "Host: origin.test:80\r\n\r\n";
    EXPECT_EQ(proxy.Received(0), expected);
  }
}

// --- https ---------------------------------------------------------------------------------

// One authority for the whole program: the SSL library loads its trust store once per
// process.
const kgw::test::TestPki &Pki() {
  static kgw::test::TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  return pki;
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

long long Ms(std::chrono::nanoseconds d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A TLS 1.3 server that, after the head, asks for key update after key update and never
// reads.  Once the client's answers fill its sending side, the SSL library can read on only
// when the socket takes bytes again; a client that waits for readability instead spins at
// full speed until the inactivity time-out.  The transfer must end at that time-out while
// the client sleeps.
TEST_F(KhcScripted, KeyUpdateFloodEndsAtTheTimeOutWithoutSpinning) {
  KHCSetOptions(5, 4, 0);
  kgw::test::ServerOptions options = Pki().ServerOptions();
  options.receiveBuffer = 4096;  // full after a few hundred answers, not megabytes
  ScriptedServer server(Script().Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nstart")
                            .FloodKeyUpdates(30s).Close(),
                        options);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_EQ(KHCGet(client_, url.c_str(), kAgent, nullptr, nullptr), 0);
  const int sendBuffer = 4096;
  ASSERT_EQ(setsockopt(client_->socket->fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);

  const auto start = std::chrono::steady_clock::now();
  const auto cpuStart = ThreadCpuTime();
  std::chrono::steady_clock::time_point waitStart;
  std::chrono::nanoseconds cpuWaitStart{0};
  std::string body;
  int rc = KHC_SSL_CONNECT;
  for (int i = 0; i < 1000 && rc > 0; ++i) {
    KHCChunk chunk;
    rc = KHCService(client_, &chunk, 500);
    if (chunk.data != nullptr) body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
    // The first call of the body that comes back empty has answered all it could: from
    // here on the client only waits.
    if (rc == KHC_READ_BODY && chunk.data == nullptr && cpuWaitStart.count() == 0) {
      waitStart = std::chrono::steady_clock::now();
      cpuWaitStart = ThreadCpuTime();
    }
  }
  const auto end = std::chrono::steady_clock::now();
  const auto cpuEnd = ThreadCpuTime();
  EXPECT_EQ(rc, KHC_ERR_TIMEOUT);
  EXPECT_EQ(body, "start");
  ASSERT_NE(cpuWaitStart.count(), 0) << "no call came back empty";
  const auto wall = end - start;
  const auto cpu = cpuEnd - cpuStart;
  const auto waitWall = end - waitStart;
  const auto waitCpu = cpuEnd - cpuWaitStart;
  std::printf("key-update flood: transfer %lld ms wall, %lld ms processor; wait %lld ms wall, "
              "%lld ms processor\n", Ms(wall), Ms(cpu), Ms(waitWall), Ms(waitCpu));
  EXPECT_GE(wall, 3900ms);  // the inactivity limit of 4 s, counted in whole seconds
  EXPECT_LT(wall, 12s);
  // Answering the requests before the sending side filled up is real work; the time after
  // it is the wait that must not spin.
  EXPECT_LT(waitCpu, waitWall / 10) << "the client kept the processor busy while it waited";
  EXPECT_EQ(client_->socket, nullptr);
}

// --- IPv6 addresses in URLs ----------------------------------------------------------------

TEST_F(KhcScripted, Ipv6LiteralIsReachedAndWrittenInBrackets) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  kgw::test::ServerOptions v6;
  v6.ipv6 = true;
  // The first reply redirects with a relative Location: both requests reach ::1 and name
  // it in brackets.
  ScriptedServer origin(Script()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.0 302 Found\r\nLocation: /c?d\r\n\r\n")
                            .Close()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\n\r\nover six")
                            .Close(),
                        v6);
  const std::string hostPort = "[::1]:" + std::to_string(origin.port());
  Outcome out = Fetch("http://" + hostPort + "/a?q#frag");
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "over six");
  EXPECT_STREQ(client_->host, "::1");
  ASSERT_TRUE(origin.WaitDone(3s)) << origin.Error();
  EXPECT_EQ(origin.Received(0), "GET /a?q HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
                                "Accept: */*\r\nHost: " + hostPort + "\r\n\r\n");
  EXPECT_EQ(origin.Received(1), "GET /c?d HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
                                "Accept: */*\r\nHost: " + hostPort + "\r\n\r\n");

  // An absolute Location naming a literal (written another way) is reached the same way.
  ScriptedServer absolute(Script()
                              .Accept().ExpectHead()
                              .Send("HTTP/1.0 200 OK\r\n\r\nabsolute")
                              .Close(),
                          v6);
  ScriptedServer first(Script()
                           .Accept().ExpectHead()
                           .Send("HTTP/1.0 301 Moved\r\nLocation: http://[0:0::1]:" +
                                 std::to_string(absolute.port()) + "/e\r\n\r\n")
                           .Close());
  out = Fetch(Url(first, "/"));
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "absolute");
  EXPECT_EQ(absolute.Received(0).rfind("GET /e HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(absolute.Received(0).find("Host: [0:0::1]:" + std::to_string(absolute.port()) + "\r\n"),
            std::string::npos);

  // An unclosed bracket names no host.
  EXPECT_EQ(KHCGet(client_, "http://[::1:8080/x", kAgent, nullptr, nullptr), KHC_ERR_BADURL);
  EXPECT_EQ(client_->state, KHC_ERR_BADURL);
}

TEST_F(KhcScripted, ProxyAtAnIpv6AddressGetsTheOriginInBrackets) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  kgw::test::ServerOptions v6;
  v6.ipv6 = true;
  ScriptedServer proxy(Script()
                           .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nvia proxy").Close()
                           .Accept().ExpectHead().Send("HTTP/1.0 403 No\r\n\r\n").Close(),
                       v6);
  KHCSetProxy(("[::1]:" + std::to_string(proxy.port()) + ":puser:ppass").c_str(), nullptr);
  // The origin is an IPv6 address that is not ::1 (so it goes through the proxy) and that
  // would still be this machine, on a port nobody listens on, should the client go there.
  const std::string origin = "[::ffff:127.0.0.1]:" + std::to_string(kgw::test::ClosedPort());
  Outcome out = Fetch("http://" + origin + "/p?q#f");
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "via proxy");
  EXPECT_EQ(client_->proxied, 1);
  EXPECT_EQ(proxy.Received(0),
            "GET http://" + origin + "/p?q HTTP/1.0\r\nUser-agent: Korvane-Page-Fetch/2.4\r\n"
            "Accept: */*\r\nProxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n"
            "Host: " + origin + "\r\n\r\n");

  ASSERT_EQ(KHCGet(client_, ("https://" + origin + "/x").c_str(), kAgent, nullptr, nullptr), 0);
  EXPECT_EQ(Pump(client_).rc, KHC_ERR_SSLCONNECT);
  ASSERT_TRUE(proxy.WaitDone(3s)) << proxy.Error();
  EXPECT_EQ(proxy.Received(1), "CONNECT " + origin + " HTTP/1.0\r\nUser-agent: "
                               "Korvane-Page-Fetch/2.4\r\nProxy-Authorization: Basic "
                               "cHVzZXI6cHBhc3M=\r\n\r\n");
}

// --- proxy modes -----------------------------------------------------------------------------

class KhcProxyModes : public KhcScripted {
 protected:
  void SetUp() override {
    KhcScripted::SetUp();
    KHCSetOptions(1, 5, 0);
  }
  void TearDown() override {
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KhcScripted::TearDown();
  }
  static Script Answer(const char *body) {
    return Script().Accept().ExpectHead().Send(std::string("HTTP/1.0 200 OK\r\n\r\n") + body)
        .Close();
  }
};

TEST_F(KhcProxyModes, ModeDecidesWhoIsAskedFirst) {
  struct {
    const char *flag;  // null: unset
    bool viaProxy;
  } cases[] = {{nullptr, true}, {"0", true},  {"1", false}, {"2", false},
               {"3", true},     {"-1", true}, {"abc", true}, {" 2", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.flag ? c.flag : "(unset)");
    if (c.flag) setenv("KORVANE_GWY_PROXY_FLAG", c.flag, 1);
    else unsetenv("KORVANE_GWY_PROXY_FLAG");
    ScriptedServer proxy(Answer("proxy"));
    ScriptedServer origin(Answer("origin"));
    KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port()) + ":u:p").c_str(), nullptr);
    // "LOCALHOST" is not covered by the fixed exception (case matters) but resolves here.
    Outcome out = Fetch("http://LOCALHOST:" + std::to_string(origin.port()) + "/doc");
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_EQ(out.body, c.viaProxy ? "proxy" : "origin");
    EXPECT_EQ(client_->proxied, c.viaProxy ? 1 : 0);
  }
}

TEST_F(KhcProxyModes, UnreachableProxyInModeZeroFallsBackToDirect) {
  kgw::test::UnansweringPort deadProxy;
  ScriptedServer origin(Answer("origin"));
  KHCSetProxy(("127.0.0.1:" + std::to_string(deadProxy.port()) + ":u:p").c_str(), nullptr);
  Outcome out = Fetch("http://LOCALHOST:" + std::to_string(origin.port()) + "/doc");
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "origin");
  EXPECT_EQ(client_->proxied, 0);
  // Direct: origin form, and the proxy's credentials are not sent to the origin.
  EXPECT_EQ(origin.Received(0).rfind("GET /doc HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(origin.Received(0).find("Proxy-Authorization"), std::string::npos);
}

TEST_F(KhcProxyModes, UnreachableOriginInModeOneGoesThroughTheProxy) {
  setenv("KORVANE_GWY_PROXY_FLAG", "1", 1);
  kgw::test::UnansweringPort deadOrigin;
  ScriptedServer proxy(Answer("proxy"));
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
  const std::string url = "http://LOCALHOST:" + std::to_string(deadOrigin.port()) + "/doc";
  Outcome out = Fetch(url);
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "proxy");
  EXPECT_EQ(proxy.Received(0).rfind("GET " + url + " HTTP/1.0\r\n", 0), 0u);
}

// A peer that refuses the connection (a closed port) is as unreachable as one that never
// answers: the open fails at once and the other way is taken.
TEST_F(KhcProxyModes, RefusedConnectionTakesTheOtherWay) {
  struct {
    const char *flag;
    bool proxyRefuses;   // else the origin refuses
    int rc;
    const char *body;    // null: nothing fetched
    int proxied;
  } cases[] = {
      {"0", true, KHC_DONE, "origin", 0},
      {"1", false, KHC_DONE, "proxy", 1},
      {"2", false, KHC_ERR_FAILED, nullptr, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.flag);
    setenv("KORVANE_GWY_PROXY_FLAG", c.flag, 1);
    ScriptedServer proxy(Answer("proxy"));
    ScriptedServer origin(Answer("origin"));
    const uint16_t closed = kgw::test::ClosedPort();
    const uint16_t proxyPort = c.proxyRefuses ? closed : proxy.port();
    const uint16_t originPort = c.proxyRefuses ? origin.port() : closed;
    KHCSetProxy(("127.0.0.1:" + std::to_string(proxyPort) + ":u:p").c_str(), nullptr);
    auto start = std::chrono::steady_clock::now();
    Outcome out = Fetch("http://LOCALHOST:" + std::to_string(originPort) + "/doc");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // no connect time-out spent
    EXPECT_EQ(out.rc, c.rc);
    EXPECT_EQ(out.body, c.body ? c.body : "");
    EXPECT_EQ(client_->proxied, c.proxied);
    if (c.proxyRefuses) {
      // Direct, in origin form, and without the proxy's credentials.
      EXPECT_EQ(origin.Received(0).rfind("GET /doc HTTP/1.0\r\n", 0), 0u);
      EXPECT_EQ(origin.Received(0).find("Proxy-Authorization"), std::string::npos);
    }
    if (c.body == nullptr) {
      EXPECT_EQ(proxy.Connections(), 0u);
    }
  }
}

TEST_F(KhcProxyModes, ModeTwoNeverUsesTheProxy) {
  setenv("KORVANE_GWY_PROXY_FLAG", "2", 1);
  kgw::test::UnansweringPort deadOrigin;
  ScriptedServer proxy(Answer("proxy"));
  KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
  const std::string url = "http://LOCALHOST:" + std::to_string(deadOrigin.port()) + "/doc";
  EXPECT_EQ(KHCGet(client_, url.c_str(), kAgent, nullptr, nullptr), KHC_ERR_TIMEOUT);
  EXPECT_EQ(client_->state, KHC_ERR_TIMEOUT);
  EXPECT_EQ(proxy.Connections(), 0u);
}

// --- arguments and lifecycle ---------------------------------------------------------------

TEST(KhcApi, NullArgumentsAndFixedAnswers) {
  EXPECT_EQ(KHCNew(nullptr), KHC_ERR_BADARG);
  KHCFree(nullptr);
  KHCStop(nullptr);
  KHCInfo info;
  memset(&info, 0x5a, sizeof info);
  KHCGetInfo(nullptr, &info);
  EXPECT_EQ(info.port, 0x5a5a);  // untouched
  EXPECT_EQ(KHCService(nullptr, nullptr, 0), KHC_ERR_BADARG);
  EXPECT_EQ(KHCGetRange(nullptr, nullptr, 0, 0), KHC_ERR_FAILED);

  KHCClient *client = nullptr;
  ASSERT_EQ(KHCNew(&client), 0);
  EXPECT_EQ(client->state, KHC_DONE);
  KHCGetInfo(client, nullptr);
  EXPECT_EQ(KHCGet(client, nullptr, kAgent, nullptr, nullptr), KHC_ERR_BADARG);
  EXPECT_EQ(KHCGet(nullptr, "http://h/", kAgent, nullptr, nullptr), KHC_ERR_BADARG);
  EXPECT_EQ(KHCService(client, nullptr, 0), KHC_DONE);
  for (const char *bad : {"", "   ", "http://", "https:///"}) {
    EXPECT_EQ(KHCGet(client, bad, kAgent, nullptr, nullptr), KHC_ERR_BADURL) << bad;
    EXPECT_EQ(client->state, KHC_ERR_BADURL);
    EXPECT_EQ(KHCService(client, nullptr, 0), KHC_ERR_BADURL);
  }
  const std::string longUrl = "http://h/" + std::string(40000, 'a');
  EXPECT_EQ(KHCGet(client, longUrl.c_str(), kAgent, nullptr, nullptr), KHC_ERR_BADURL);
  const std::string longHost = "http://" + std::string(256, 'h') + "/";
  EXPECT_EQ(KHCGet(client, longHost.c_str(), kAgent, nullptr, nullptr), KHC_ERR_BADURL);
  // Wraps to a small 16-bit length: still refused, never copied into a short buffer.
  const std::string wrapUrl = "h/" + std::string(65536 + 10, 'a');
  EXPECT_EQ(KHCGet(client, wrapUrl.c_str(), kAgent, nullptr, nullptr), KHC_ERR_BADURL);
  KHCFree(client);
}

TEST_F(KhcScripted, StopKeepsTheClientStopped) {
  ScriptedServer server(Script().Accept().ExpectHead().Stall(3000ms));
  ASSERT_EQ(KHCGet(client_, Url(server, "/").c_str(), kAgent, nullptr, nullptr), 0);
  ASSERT_EQ(KHCService(client_, nullptr, 1000), KHC_READ_REPLY);
  KHCStop(client_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KHCService(client_, nullptr, 0), KHC_STOPPED);
  EXPECT_EQ(client_->socket, nullptr);
}

TEST_F(KhcScripted, ClientServesSeveralDocumentsInTurn) {
  ScriptedServer server(Script()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\nContent-Type: a/b\r\n\r\none")
                            .Close()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\ntwo").Close());
  Outcome first = Fetch(Url(server, "/1"));
  EXPECT_EQ(first.body, "one");
  Outcome second = Fetch(Url(server, "/2"));
  EXPECT_EQ(second.rc, KHC_DONE);
  EXPECT_EQ(second.body, "two");
  EXPECT_EQ(client_->contentType, nullptr);  // nothing left over from the first reply
}

TEST_F(KhcScripted, ConnectionFailuresAreTranslated) {
  KHCSetOptions(1, 1, 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(kgw::test::ClosedPort()) + "/";
  // A refusal fails the open itself, not the first write: the socket layer's -1201.
  EXPECT_EQ(KHCGet(client_, refused.c_str(), kAgent, nullptr, nullptr), KHC_ERR_FAILED);
  EXPECT_EQ(client_->state, KHC_ERR_FAILED);
  EXPECT_EQ(client_->socket, nullptr);
  EXPECT_EQ(KHCService(client_, nullptr, 1000), KHC_ERR_FAILED);
  kgw::test::UnansweringPort silent;
  const std::string unanswered = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  EXPECT_EQ(KHCGet(client_, unanswered.c_str(), kAgent, nullptr, nullptr), KHC_ERR_TIMEOUT);
}

}  // namespace
