// The web body buffer: a reply that announces its length has its body gathered in one block
// of that size, a reply that lies about it ends as it would with any buffer, and a reply
// without a length grows the buffer as it goes.  Each case ends with the same content or
// the same code whatever size the buffer took on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <string>

#include "driver/driver_fixture.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace kgw::drvtest {
namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;

// Bytes that differ along the body, so that a piece lost or moved on a growth shows.
std::string Body(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 4096) % 26);
  return s;
}

struct Served {
  DocumentResult result;
  bool serverDone = false;
};

Served Serve(Host *host, const std::string &reply) {
  ScriptedServer server(Script().Accept().ExpectHead().Send(reply).Close());
  Document doc;
  Served out;
  out.result = host->Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/doc.txt",
                           nullptr, &doc);
  out.serverDone = server.WaitDone(10s);
  return out;
}

TEST(DriverBody, ContentIsTheSameWhateverTheBufferBecame) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  // Sizes around the first capacity (8191) and its doublings, with and without a length,
  // and past the 64 MiB that an announced length may reserve at once; and none or a few
  // bytes, whose block is made only after the head (or, for no body, at the end).
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{3 * 16384 + 5},
                      size_t{200000}, (size_t{64} << 20) + 5}) {
    const std::string body = Body(size);
    for (bool announced : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (announced ? " announced" : " until close"));
      const std::string head = std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n") +
                               (announced ? "Content-Length: " + std::to_string(size) + "\r\n"
                                          : "") +
                               "\r\n";
      Served s = Serve(host.get(), head + body);
      EXPECT_TRUE(s.serverDone);
      ASSERT_TRUE(s.result.opened) << s.result.rc;
      EXPECT_TRUE(s.result.problems.empty()) << s.result.problems.front();
      EXPECT_EQ(s.result.size, static_cast<int32_t>(size));
      EXPECT_TRUE(s.result.content == body);
    }
  }
}

// Documents one after another on one thread reuse the large block of the one before: each
// content is exactly its own document, whatever the earlier one left in the block, for a
// smaller document after a larger one, without a length, chunked and announced.
TEST(DriverBody, DocumentsAfterALargerOneHoldOnlyTheirOwnBytes) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  struct Case {
    size_t size;
    const char *framing;  // "length", "close" or "chunked"
    char fill;
  } cases[] = {{size_t{3} << 20, "length", 'x'}, {size_t{1} << 20, "close", 'y'},
               {700001, "chunked", 'z'},         {300000, "length", 'w'},
               {size_t{2} << 20, "close", 'v'},   {size_t{1} << 20, "length", 'u'}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.framing);
    std::string body = Body(c.size);
    body[0] = c.fill;
    body[c.size - 1] = c.fill;
    std::string reply = "HTTP/1.1 200 OK\r\n";
    if (std::string(c.framing) == "length") {
      reply += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    } else if (std::string(c.framing) == "close") {
      reply += "\r\n" + body;
    } else {
      reply += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < c.size; at += 100000) {
        const size_t n = std::min<size_t>(100000, c.size - at);
        char line[32];
        snprintf(line, sizeof line, "%zx\r\n", n);
        reply += line + body.substr(at, n) + "\r\n";
      }
      reply += "0\r\n\r\n";
    }
    Served s = Serve(host.get(), reply);
    EXPECT_TRUE(s.serverDone);
    ASSERT_TRUE(s.result.opened) << s.result.rc;
    EXPECT_EQ(s.result.size, static_cast<int32_t>(c.size));
    EXPECT_TRUE(s.result.content == body);
  }
}

// A length far beyond what is sent (up to the largest a stream can hold, a block that may
// not be had at all) ends exactly as a smaller lie does: the body is short either way.
TEST(DriverBody, LyingLengthEndsAsAnyShortBody) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  const std::string body = Body(20000);
  auto reply = [&](const char *length) {
    return std::string("HTTP/1.0 200 OK\r\nContent-Length: ") + length + "\r\n\r\n" + body;
  };
  Served small = Serve(host.get(), reply("30000"));
  EXPECT_TRUE(small.serverDone);
  EXPECT_FALSE(small.result.opened);
  EXPECT_NE(small.result.rc, 0);
  for (const char *length : {"2000000000", "2147483647"}) {
    SCOPED_TRACE(length);
    Served big = Serve(host.get(), reply(length));
    EXPECT_TRUE(big.serverDone);
    EXPECT_FALSE(big.result.opened);
    EXPECT_EQ(big.result.rc, small.result.rc);
  }
}

// The process's address space now and at its largest so far, in KiB (/proc/self/status).
struct AddressSpace {
  long size = -1;
  long peak = -1;
};

AddressSpace ReadAddressSpace() {
  AddressSpace a;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) a.size = std::stol(line.substr(7));
    if (line.rfind("VmPeak:", 0) == 0) a.peak = std::stol(line.substr(7));
  }
  return a;
}

// A server that announces 1.5 GB and sends 16 KiB may cost at most the 64 MiB that an
// announced length can reserve before the body arrives, not the address space it names
// (which on a 32-bit host is most of it).  The peak of the address space tells: a block
// reserved and released again inside the fetch still shows in it.
TEST(DriverBody, LyingLengthReservesNoMoreThanTheCap) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  const std::string body = Body(16384);
  ScriptedServer server(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\nContent-Length: 1500000000\r\n\r\n" + body)
                            .Close());
  const AddressSpace before = ReadAddressSpace();
  ASSERT_GT(before.size, 0);
  Document doc;
  DocumentResult r = host->Fetch(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/doc.txt", nullptr, &doc);
  const AddressSpace after = ReadAddressSpace();
  EXPECT_FALSE(r.opened);
  EXPECT_EQ(r.rc, -1205);  // the body is short, as with any buffer
  EXPECT_TRUE(server.WaitDone(10s));
  // 64 MiB of reserve, plus what a fetch maps anyway, stays well inside 256 MiB; the whole
  // announcement would have been about 1430 MiB.  (Run after larger documents in the same
  // process, the peak may already stand higher; it must then not rise.)
  const long bound = std::max(before.peak, before.size + 256L * 1024);
  EXPECT_LE(after.peak, bound) << "KiB; the size before the fetch was " << before.size;
}

// The proxy's answer to CONNECT describes the proxy: its Last-Modified, Content-Language
// and Content-Encoding must not become the fields of the document that the TLS-verified
// origin sends through the tunnel.
TEST(DriverBody, TunnelFieldsComeFromTheOriginOnly) {
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE",
                           "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
    unsetenv(name);
  kgw::test::TestPki pki({"origin.test"}, {});
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  ScriptedServer proxy(Script()
                           .AcceptPlain().ExpectHead()
                           .Send("HTTP/1.0 200 Connection established\r\n"
                                 "Content-Type: application/x-proxy\r\n"
                                 "Content-Encoding: x-proxy-encoding\r\n"
                                 "Content-Language: x-proxy-language\r\n"
                                 "Expires: Thu, 01 Jan 2099 00:00:00 GMT\r\n"
                                 "Last-Modified: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
                                 "Location: https://elsewhere.test/\r\n\r\n")
                           .StartTls()
                           .ExpectHead()
                           .Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                           .Close(),
                       pki.ServerOptions());
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  Collection session("HTTP_PROXY=127.0.0.1:" + std::to_string(proxy.port()), "");
  ASSERT_EQ(host->SessionNew(&session), 0);
  Document doc;
  DocumentResult r = host->Fetch("https://origin.test/doc.txt", nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc << " " << proxy.Error();
  EXPECT_EQ(r.content, "hello");
  for (const char *name : {"Modified", "_Modified", "Encoding", "Language"})
    EXPECT_EQ(r.Find(name), nullptr) << name << ": " << r.Find(name)->value;
  for (const auto &f : r.fields) EXPECT_EQ(f.value.find("proxy"), std::string::npos) << f.name;
  EXPECT_EQ(host->SessionFree(), 0);
  unsetenv("KSSL_CA_FILE");
}

// A chunked reply gives the driver the decoded body, whether the server closes or keeps
// the connection open after the last chunk; a cut one fails with -1205.
TEST(DriverBody, ChunkedBodyIsKeptDecoded) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  const std::string body = Body(40000);
  std::string framed;
  for (size_t at = 0; at < body.size(); at += 7000) {
    const std::string piece = body.substr(at, 7000);
    char size[16];
    snprintf(size, sizeof size, "%zx", piece.size());
    framed += std::string(size) + ";n=" + std::to_string(at) + "\r\n" + piece + "\r\n";
  }
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "kept alive" : "closed");
    Script script;
    script.Accept().ExpectHead().Send(head + framed + "0\r\nX-Checksum: 1\r\n\r\n");
    if (keepAlive) {
      script.Stall(8000ms);
    } else {
      script.Close();
    }
    ScriptedServer server(std::move(script));
    Document doc;
    auto start = std::chrono::steady_clock::now();
    DocumentResult r =
        host->Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/c.txt", nullptr, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    EXPECT_EQ(r.size, static_cast<int32_t>(body.size()));
    EXPECT_TRUE(r.content == body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the time-out is 30 s
  }
  Served cut = Serve(host.get(), head + framed.substr(0, 9000));
  EXPECT_FALSE(cut.result.opened);
  EXPECT_EQ(cut.result.rc, -1205);
}

// 303, 307 and 308 reach the driver as failures unless the session asks for them with
// HTTP_REDIRECTS=all; a status of five digits is never a document.
TEST(DriverBody, RedirectSettingAndStatusNumbers) {
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  for (const char *status : {"303 See Other", "307 Temporary Redirect", "308 Permanent"}) {
    for (bool all : {false, true}) {
      SCOPED_TRACE(std::string(status) + (all ? " with HTTP_REDIRECTS=all" : ""));
      Collection coll(all ? "HTTP_REDIRECTS=all" : "HTTP_REDIRECTS=default", "");
      ASSERT_EQ(host->SessionNew(&coll), 0);
      ScriptedServer server(Script()
                                .Accept().ExpectHead()
                                .Send(std::string("HTTP/1.0 ") + status +
                                      "\r\nLocation: /moved.txt\r\n\r\n")
                                .Close()
                                .Accept().ExpectHead()
                                .Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nmoved")
                                .Close());
      Document doc;
      DocumentResult r = host->Fetch(
          "http://127.0.0.1:" + std::to_string(server.port()) + "/doc.txt", nullptr, &doc);
      if (all) {
        ASSERT_TRUE(r.opened) << r.rc;
        EXPECT_EQ(r.content, "moved");
        EXPECT_EQ(server.Connections(), 2u);
      } else {
        EXPECT_FALSE(r.opened);
        EXPECT_EQ(r.rc, -2);
        EXPECT_EQ(server.Connections(), 1u);
      }
      EXPECT_EQ(host->SessionFree(), 0);
    }
  }
  Served wrapped = Serve(host.get(), "HTTP/1.0 65736 Not Found\r\n\r\nnot a document");
  EXPECT_FALSE(wrapped.result.opened);
  EXPECT_EQ(wrapped.result.rc, -2);
}

}  // namespace
}  // namespace kgw::drvtest
