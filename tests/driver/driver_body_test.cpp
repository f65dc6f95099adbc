// The web body buffer: a reply that announces its length has its body gathered in one block
// of that size, a reply that lies about it ends as it would with any buffer, and a reply
// without a length grows the buffer as it goes.  Each case ends with the same content or
// the same code whatever size the buffer took on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "driver/driver_fixture.h"
#include "support/scripted_server.h"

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
  // Sizes around the first capacity (8191) and its doublings, with and without a length.
  for (size_t size : {size_t{8191}, size_t{8192}, size_t{3 * 16384 + 5}, size_t{200000}}) {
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

}  // namespace
}  // namespace kgw::drvtest
