// The socket layer's read of any length (the body path of the library's own client): the
// bytes and codes of KSRead, without its 16-bit cut.
#include "kgw/internal/ksocket_read.h"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/socket_fixture.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using kgw::net::ReadInto;
using kgw::test::MakeSocket;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using kgw::test::Socket;

// The bytes waiting in the socket once `want` have come or two seconds have passed.
int WaitPending(KSSocket *s, int want) {
  int pending = 0;
  for (int i = 0; i < 200; ++i) {
    if (ioctl(KSGetFD(s), FIONREAD, &pending) != 0) return -1;
    if (pending >= want) break;
    std::this_thread::sleep_for(10ms);
  }
  return pending;
}

TEST(KSocketReadInto, TakesAllThatWaitsInOneReadThenEndsLikeKSRead) {
  std::string sent(300000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  ScriptedServer server(Script().Accept().Send(sent).Close());
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  const int pending = WaitPending(s.get(), 100000);
  ASSERT_GT(pending, 65535) << "the receive buffer held too little for this test";

  std::string got(400000, '\0');
  size_t n = 0;
  ASSERT_EQ(ReadInto(s.get(), got.data(), got.size(), &n, 2000), KS_OK);
  EXPECT_GE(n, static_cast<size_t>(pending));  // more may have come meanwhile
  size_t have = n;
  while (have < sent.size()) {
    ASSERT_EQ(ReadInto(s.get(), got.data() + have, got.size() - have, &n, 2000), KS_OK);
    ASSERT_GT(n, 0u);
    have += n;
  }
  EXPECT_EQ(got.substr(0, have), sent);
  n = 7;
  EXPECT_EQ(ReadInto(s.get(), got.data(), got.size(), &n, 2000), KS_ERR_CLOSED);
  EXPECT_EQ(n, 0u);
}

TEST(KSocketReadInto, TimesOutAndChecksItsArgumentsAsKSReadDoes) {
  ScriptedServer server(Script().Accept().Stall(10s));
  Socket s = MakeSocket();
  char buf[8];
  size_t n = 3;
  EXPECT_EQ(ReadInto(s.get(), buf, sizeof buf, &n, 0), KS_ERR_INVALID);  // not connected
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  EXPECT_EQ(ReadInto(nullptr, buf, sizeof buf, &n, 0), KS_ERR_INVALID);
  EXPECT_EQ(ReadInto(s.get(), nullptr, sizeof buf, &n, 0), KS_ERR_INVALID);
  EXPECT_EQ(ReadInto(s.get(), buf, sizeof buf, nullptr, 0), KS_ERR_INVALID);
  EXPECT_EQ(ReadInto(s.get(), buf, sizeof buf, &n, 0), KS_ERR_TIMEOUT);
  EXPECT_EQ(n, 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadInto(s.get(), buf, sizeof buf, &n, 200), KS_ERR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  uint16_t small = 9;
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, nullptr, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSRead(nullptr, buf, sizeof buf, &small, 0), KS_ERR_INVALID);
  EXPECT_EQ(small, 9);  // a refused call leaves the caller's length alone
}

}  // namespace
