// The body read straight into the caller's block (kgw/internal/khttpc_body.h), against the
// scripted server over plain TCP and over TLS: for every framing and size the bytes and
// the outcome are those of the exported step (KHCService), whatever room the caller's
// block offers, and a body that differs from its announced length fails the same way.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "kgw/internal/khttpc_body.h"
#include "kgw/internal/khttpc_pool.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;

std::string Body(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 65536) % 53);
  return s;
}

std::string Chunked(const std::string &body, size_t piece) {
  std::string out;
  char line[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct Outcome {
  int rc = 0;
  std::string body;
};

// The head (and the bytes that came with it) through KHCService, then the body through
// ReadBodyInto into a block that grows by `step` bytes whenever it is full; the byte after
// the room is a canary that must never count as body.
Outcome PumpDirect(KHCClient *client, size_t step) {
  Outcome out;
  std::vector<uint8_t> block(step + 1, 0xEE);
  size_t length = 0;
  int rc = KHC_SEND_REQUEST;
  for (int calls = 0; calls < 1000000 && rc > 0 && rc != KHC_STOPPED; ++calls) {
    if (rc == KHC_READ_BODY) {
      if (block.size() - 1 == length) block.resize(block.size() + step, 0xEE);
      uint32_t got = 0;
      rc = kgw::http::ReadBodyInto(client, block.data() + length, block.size() - 1 - length, 3000,
                                &got);
      EXPECT_LE(length + got, block.size() - 1);
      length += got;
      continue;
    }
    KHCChunk chunk;
    rc = KHCService(client, &chunk, 3000);
    if (chunk.data == nullptr) continue;
    if (block.size() - 1 - length < chunk.length) block.resize(length + chunk.length + 1, 0xEE);
    std::copy(chunk.data, chunk.data + chunk.length, block.begin() + length);
    length += chunk.length;
  }
  out.rc = rc;
  out.body.assign(reinterpret_cast<const char *>(block.data()), length);
  return out;
}

Outcome PumpService(KHCClient *client) {
  Outcome out;
  int rc = KHC_SEND_REQUEST;
  for (int calls = 0; calls < 1000000 && rc > 0 && rc != KHC_STOPPED; ++calls) {
    KHCChunk chunk;
    rc = KHCService(client, &chunk, 3000);
    if (chunk.data != nullptr) out.body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
  }
  out.rc = rc;
  return out;
}

class KhcBody : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 5, 0);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override {
    KHCFree(client_);
    unsetenv("KSSL_CA_FILE");
  }

  // Serves reply once (over TLS when pki is given, ending with the closing alert when
  // closeNotify is set) and fetches it with the direct read (step > 0) or with KHCService.
  Outcome Fetch(const std::string &reply, size_t step, const kgw::test::TestPki *pki = nullptr,
                bool closeNotify = true) {
    Script script = Script().Accept().ExpectHead().Send(reply);
    if (pki != nullptr && closeNotify) script.CloseNotify();
    script.Close();
    ScriptedServer server(std::move(script),
                          pki != nullptr ? pki->ServerOptions() : kgw::test::ServerOptions());
    const std::string url = std::string(pki != nullptr ? "https" : "http") + "://127.0.0.1:" +
                            std::to_string(server.port()) + "/doc";
    Outcome out;
    out.rc = KHCGet(client_, url.c_str(), "agent", nullptr, nullptr);
    if (out.rc != 0) return out;
    out = step > 0 ? PumpDirect(client_, step) : PumpService(client_);
    EXPECT_TRUE(server.WaitDone(10s)) << server.Error();
    return out;
  }

  KHCClient *client_ = nullptr;
};

enum class Framing { kLength, kClose, kChunked };

std::string Reply(Framing framing, const std::string &body) {
  switch (framing) {
    case Framing::kLength:
      return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body;
    case Framing::kClose:
      return "HTTP/1.0 200 OK\r\n\r\n" + body;
    case Framing::kChunked:
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunked(body, 1 + body.size() / 3);
  }
  return {};
}

// Every framing and size, through rooms smaller than one read, of one read, and larger
// than any read: the same bytes and the same end as through KHCService.
TEST_F(KhcBody, BytesAreExactForEveryFramingSizeAndRoom) {
  for (Framing framing : {Framing::kLength, Framing::kClose, Framing::kChunked}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{65535}, size_t{65536},
                        size_t{65537}, size_t{300001}}) {
      const std::string body = Body(size);
      const std::string reply = Reply(framing, body);
      for (size_t step : {size_t{1000}, size_t{65535}, size_t{1} << 20}) {
        SCOPED_TRACE("framing " + std::to_string(static_cast<int>(framing)) + ", size " +
                     std::to_string(size) + ", room step " + std::to_string(step));
        Outcome direct = Fetch(reply, step);
        EXPECT_EQ(direct.rc, KHC_DONE);
        EXPECT_TRUE(direct.body == body) << direct.body.size();
        KHCInfo info;
        KHCGetInfo(client_, &info);
        EXPECT_EQ(info.contentLength, size);
      }
    }
  }
}

// Bodies shorter or longer than announced, and chunked framing that breaks off or lies,
// end as they do through KHCService: -1205.
TEST_F(KhcBody, LyingLengthsAndBrokenFramingFailAsThroughTheExportedStep) {
  const std::string body = Body(100000);
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: ";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string replies[] = {
      head + "100001\r\n\r\n" + body,        // one byte short
      head + "99999\r\n\r\n" + body,         // one byte long
      head + "50000\r\n\r\n" + body,         // far too long
      head + "4000000000\r\n\r\n" + body,    // far too short
      chunkedHead + Chunked(body, 30000).substr(0, 70000),  // cut inside a chunk
      chunkedHead + "10\r\n" + body.substr(0, 20) + "\r\n0\r\n\r\n",  // data longer than its size
  };
  for (size_t i = 0; i < std::size(replies); ++i) {
    for (size_t step : {size_t{0}, size_t{1000}, size_t{65535}, size_t{1} << 20}) {
      SCOPED_TRACE("reply " + std::to_string(i) + ", room step " + std::to_string(step));
      EXPECT_EQ(Fetch(replies[i], step).rc, KHC_ERR_EOF);
    }
  }
}

// A room exactly as large as what is left of the announced length: the spare byte after it
// shows a longer body at once, and is never counted.
TEST_F(KhcBody, LongerBodyFailsAtOnceWhenTheRoomIsExactlyTheLength) {
  const std::string body = Body(10000);
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\nContent-Length: 9000\r\n\r\n")
                            .Sleep(100ms).Send(body).Stall(3000ms).Close());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/doc";
  ASSERT_EQ(KHCGet(client_, url.c_str(), "agent", nullptr, nullptr), 0);
  int rc = KHC_SEND_REQUEST;
  while (rc > 0 && rc != KHC_READ_BODY) rc = KHCService(client_, nullptr, 3000);
  ASSERT_EQ(rc, KHC_READ_BODY);
  std::vector<uint8_t> block(9000 + 1, 0);
  size_t length = 0;
  const auto start = std::chrono::steady_clock::now();
  while (rc == KHC_READ_BODY) {
    uint32_t got = 0;
    rc = kgw::http::ReadBodyInto(client_, block.data() + length, 9000 - length, 3000, &got);
    length += got;
  }
  EXPECT_EQ(rc, KHC_ERR_EOF);
  EXPECT_LE(length, 9000u);
  // Not after the server's stall (which would give -1207 once the 5 s time-out passed).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Over TLS: the same bytes for every framing; a body of unknown length that ends without
// the peer's closing alert is not taken whole.
TEST_F(KhcBody, TlsBodiesAndTheClosingAlert) {
  kgw::test::TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  const std::string body = Body(200003);
  for (Framing framing : {Framing::kLength, Framing::kClose, Framing::kChunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    Outcome out = Fetch(Reply(framing, body), 65535, &pki);
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_TRUE(out.body == body) << out.body.size();
  }
  EXPECT_EQ(Fetch(Reply(Framing::kClose, body), 65535, &pki, false).rc, KHC_ERR_EOF);
  EXPECT_EQ(Fetch(Reply(Framing::kLength, body), 65535, &pki, false).rc, KHC_DONE);
}

// While much of an announced body is still to come, the socket reports it readable only
// once a good part of it has come.  A server that sends it slowly is still read as its
// bytes come: pieces far apart, though never as far as the time-out, end in the whole body.
TEST_F(KhcBody, ASlowLargeBodyIsReadAsItComes) {
  KHCSetOptions(5, 2, 0);
  const std::string body = Body(220000);
  const size_t slow = 12 * 1024;
  ScriptedServer server(Script()
                            .Accept()
                            .ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n")
                            .SendPieces(body.substr(0, slow), 512, 150ms)
                            .Send(body.substr(slow))
                            .Close());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/doc";
  ASSERT_EQ(KHCGet(client_, url.c_str(), "agent", nullptr, nullptr), 0);
  const Outcome out = PumpDirect(client_, size_t{1} << 20);
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_TRUE(out.body == body) << out.body.size();
  EXPECT_TRUE(server.WaitDone(10s)) << server.Error();
}

// A large body read on a kept connection leaves it as it found it: the next reply on it,
// a few bytes that the server follows with nothing for longer than the time-out, is
// reported as soon as it comes.  The server pauses when one byte more than the low-water
// mark is left, and then sends the rest at once: in rooms of one MiB the read that ends
// the body is made with the mark still set; in rooms of 64 KiB the mark is never set.
TEST_F(KhcBody, AKeptConnectionAfterALargeBodyReportsTheNextReplyAtOnce) {
  KHCSetKeepAlive(1);
  kgw::http::ClosePool();
  const std::string body = Body(200000);
  const size_t tail = kgw::http::kBodyLowWater + 1;
  for (size_t step : {size_t{1} << 20, size_t{65536}}) {
    SCOPED_TRACE("room step " + std::to_string(step));
    ScriptedServer server(Script()
                              .Accept()
                              .ExpectHead()
                              .Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" +
                                    body.substr(0, body.size() - tail))
                              .Sleep(300ms)
                              .Send(body.substr(body.size() - tail))
                              .ExpectHead()
                              .Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")
                              .Stall(8000ms));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(KHCGet(client_, (url + "/a").c_str(), "agent", nullptr, nullptr), 0);
    const Outcome first = PumpDirect(client_, step);
    EXPECT_EQ(first.rc, KHC_DONE);
    EXPECT_TRUE(first.body == body) << first.body.size();
    EXPECT_EQ(kgw::http::PoolSize(), 1u);
    ASSERT_EQ(KHCGet(client_, (url + "/b").c_str(), "agent", nullptr, nullptr), 0);
    const Outcome second = PumpDirect(client_, step);
    EXPECT_EQ(second.rc, KHC_DONE);
    EXPECT_EQ(second.body, "second");
    server.Stop();
    EXPECT_EQ(server.Connections(), 1u);
    kgw::http::ClosePool();
  }
  KHCSetKeepAlive(0);
}

TEST_F(KhcBody, OtherStatesAndBadArgumentsReadNothing) {
  uint8_t block[16];
  uint32_t got = 7;
  EXPECT_EQ(kgw::http::ReadBodyInto(nullptr, block, sizeof block, 0, &got), KHC_ERR_BADARG);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(kgw::http::ReadBodyInto(client_, block, 0, 0, &got), KHC_ERR_BADARG);
  EXPECT_EQ(kgw::http::ReadBodyInto(client_, nullptr, 4, 0, &got), KHC_ERR_BADARG);
  // A fresh client is in state 0: nothing to read, the state is returned.
  EXPECT_EQ(kgw::http::ReadBodyInto(client_, block, sizeof block, 0, &got), KHC_DONE);
  EXPECT_EQ(got, 0u);
}

}  // namespace
