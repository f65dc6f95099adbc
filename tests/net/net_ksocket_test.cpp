// Socket connections with time-outs, through the exported functions of kgw_url.so, against
// scripted peers on 127.0.0.1.
#include "kgw/ksocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "net/socket_fixture.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using Clock = std::chrono::steady_clock;
using kgw::test::MakeSocket;
using kgw::test::OpenDescriptors;
using kgw::test::Socket;

// Reads until the peer closes; returns what arrived and the code that ended the reads.
std::string ReadToEnd(KSSocket *s, int *endCode) {
  std::string got;
  char buf[64];
  for (int i = 0; i < 1000; ++i) {
    uint16_t n = 0;
    int rc = KSRead(s, buf, sizeof buf, &n, 2000);
    if (rc != KS_OK) {
      *endCode = rc;
      EXPECT_EQ(n, 0);
      return got;
    }
    EXPECT_GE(n, 1);
    got.append(buf, n);
  }
  *endCode = 0;
  return got;
}

TEST(KSocket, ExchangesBytesWithADottedAddressAndSeesTheClose) {
  ScriptedServer server(Script().Accept().Expect("ping\n").SendPieces("pong and more", 4, 10ms).Close());
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  EXPECT_GE(KSGetFD(s.get()), 0);
  EXPECT_EQ(fcntl(KSGetFD(s.get()), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  ASSERT_EQ(KSWrite(s.get(), "ping\n", 5, 2000), KS_OK);
  int end = 0;
  EXPECT_EQ(ReadToEnd(s.get(), &end), "pong and more");
  EXPECT_EQ(end, KS_ERR_CLOSED);
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(server.Received(0), "ping\n");
}

TEST(KSocket, ResolvesAHostNameAndReportsAnUnknownOne) {
  ScriptedServer server(Script().Accept().Send("x").Close());
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "localhost", server.port(), 2000), KS_OK);
  uint16_t n = 0;
  char c;
  EXPECT_EQ(KSRead(s.get(), &c, 1, &n, 2000), KS_OK);
  EXPECT_EQ(n, 1);

  EXPECT_EQ(KSOpen(s.get(), "no-such-host.invalid", 80, 1000), KS_ERR_NOHOST);
  EXPECT_EQ(KSGetFD(s.get()), -1);
}

TEST(KSocket, NegativeTimeOutWaitsWithoutLimitAndReopeningClosesTheOldConnection) {
  ScriptedServer server(Script().Accept().ReadUntilClose().Accept().Send("second").Close());
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), -1), KS_OK);
  ASSERT_EQ(KSWrite(s.get(), "first", 5, -1), KS_OK);
  // The second open must close the first connection, or the script never reaches its
  // second Accept.
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), -1), KS_OK);
  int end = 0;
  EXPECT_EQ(ReadToEnd(s.get(), &end), "second");
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(server.Received(0), "first");
}

TEST(KSocket, ConnectThatIsNeverAnsweredTimesOut) {
  kgw::test::UnansweringPort silent;
  Socket s = MakeSocket();
  EXPECT_EQ(KSOpen(s.get(), "127.0.0.1", silent.port(), 0), KS_ERR_TIMEOUT);
  EXPECT_EQ(KSGetFD(s.get()), -1);
  auto start = Clock::now();
  EXPECT_EQ(KSOpen(s.get(), "127.0.0.1", silent.port(), 300), KS_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 250ms);  // the time-out was waited, not skipped
  EXPECT_EQ(KSGetFD(s.get()), -1);
}

TEST(KSocket, RefusedConnectionFailsTheOpenAndLeavesNoDescriptor) {
  // The refusal arrives after the attempt began, when the socket already reports ready; the
  // open must still see it, whatever the time-out, and give nothing to write or read on.
  ScriptedServer server(Script().Accept().ReadUntilClose().Close());
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);  // held, then replaced
  size_t idle = 0;
  bool first = true;
  for (int32_t timeout : {1000, -1, 1000}) {
    SCOPED_TRACE(timeout);
    auto start = Clock::now();
    EXPECT_EQ(KSOpen(s.get(), "127.0.0.1", kgw::test::ClosedPort(), timeout), KS_ERR_FAILED);
    EXPECT_LT(Clock::now() - start, 900ms);  // the refusal, not the time-out, ended it
    EXPECT_EQ(KSGetFD(s.get()), -1);
    if (first) {
      // The old connection was closed: the server sees its end and finishes its script.
      // The descriptors are counted only then, when neither side has any in flux.
      ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
      idle = OpenDescriptors();
      first = false;
    } else {
      EXPECT_EQ(OpenDescriptors(), idle);  // no descriptor kept by a failed attempt
    }
    char c = 0;
    uint16_t n = 0;
    EXPECT_EQ(KSWrite(s.get(), "x", 1, 100), KS_ERR_INVALID);
    EXPECT_EQ(KSRead(s.get(), &c, 1, &n, 100), KS_ERR_INVALID);
  }
}

TEST(KSocket, ReadFromASilentPeerTimesOut) {
  ScriptedServer server(Script().Accept().Stall(10s));
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  char buf[16];
  uint16_t n = 5;
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, &n, 0), KS_ERR_TIMEOUT);
  EXPECT_EQ(n, 0);
  auto start = Clock::now();
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, &n, 200), KS_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 150ms);
}

// Reads and writes try the socket before they wait: bytes already there come back even with
// a time-out of 0, and a write that finds no room waits for it the whole time-out and then
// reports the time-out.
TEST(KSocket, BytesThereAreReadAtOnceAndAFullSocketTimesOut) {
  ScriptedServer server(Script().Accept().Send("ready").Sleep(10s));
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  char buf[16];
  uint16_t n = 0;
  ASSERT_EQ(KSRead(s.get(), buf, 1, &n, 2000), KS_OK);  // the first byte has come
  EXPECT_EQ(n, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, &n, 0), KS_OK);
  EXPECT_EQ(std::string(buf, n), "eady");
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, &n, 0), KS_ERR_TIMEOUT);
  EXPECT_EQ(n, 0);

  // The peer reads nothing: the socket's buffers fill up (a few MiB on loopback).
  const std::string block(65535, 'w');
  int rc = KS_OK;
  Clock::duration last{};
  for (int i = 0; i < 4096 && rc == KS_OK; ++i) {
    const auto start = Clock::now();
    rc = KSWrite(s.get(), block.data(), static_cast<uint16_t>(block.size()), 100);
    last = Clock::now() - start;
  }
  EXPECT_EQ(rc, KS_ERR_TIMEOUT);
  EXPECT_GE(last, 80ms);
}

TEST(KSocket, WriteToAClosedPeerFailsAndTheProcessLives) {
  ScriptedServer server(Script().Accept().Close());
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  ASSERT_TRUE(server.WaitDone(5s));
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  // The first writes may still be accepted by the system; once the peer's reset has come
  // back, a write fails.
  std::string block(1000, 'x');
  int rc = KS_OK;
  for (int i = 0; i < 100 && rc == KS_OK; ++i) {
    rc = KSWrite(s.get(), block.data(), static_cast<uint16_t>(block.size()), 1000);
    if (rc == KS_OK) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rc, KS_ERR_IO);
}

// The first connection of every socket object sets the broken-pipe signal to be ignored
// again, so a disposition that the host put back in between cannot let a write to a closed
// peer (the SSL library's own writes among them) end the host's process.
TEST(KSocket, EachSocketObjectIgnoresTheBrokenPipeSignalAgain) {
  ScriptedServer server(Script().Accept().Close().Accept().Close());
  {
    Socket first = MakeSocket();
    ASSERT_EQ(KSOpen(first.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  }
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  struct sigaction hosts;
  std::memset(&hosts, 0, sizeof hosts);
  hosts.sa_handler = [](int) {};
  sigemptyset(&hosts.sa_mask);
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGPIPE, &hosts, &saved), 0);
  Socket second = MakeSocket();
  EXPECT_EQ(KSOpen(second.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  ASSERT_EQ(sigaction(SIGPIPE, &saved, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(KSocket, ArgumentsAndStateAreChecked) {
  EXPECT_EQ(KSNew(nullptr), KS_ERR_INVALID);
  KSFree(nullptr);
  KSClose(nullptr);
  EXPECT_EQ(KSGetFD(nullptr), -1);

  Socket s = MakeSocket();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(KSGetFD(s.get()), -1);
  char buf[4];
  uint16_t n = 9;
  // Not connected yet.
  EXPECT_EQ(KSWrite(s.get(), "a", 1, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, &n, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSOpen(nullptr, "127.0.0.1", 80, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSOpen(s.get(), nullptr, 80, 0), KS_ERR_INVALID);

  ScriptedServer server(Script().Accept().Stall(10s));
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  EXPECT_EQ(KSWrite(s.get(), "", 0, 0), KS_OK);
  EXPECT_EQ(KSWrite(s.get(), nullptr, 0, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSWrite(nullptr, "a", 1, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSRead(s.get(), nullptr, 4, &n, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, nullptr, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSRead(nullptr, buf, sizeof buf, &n, 0), KS_ERR_INVALID);

  int fd = KSGetFD(s.get());
  KSClose(s.get());
  EXPECT_EQ(KSGetFD(s.get()), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor was really closed
  KSClose(s.get());
  EXPECT_EQ(KSWrite(s.get(), "a", 1, 0), KS_ERR_INVALID);
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, &n, 0), KS_ERR_INVALID);
}

TEST(KSocket, DescriptorsAbove1024Work) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200) GTEST_SKIP() << "hard limit too low";
  lim.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  ScriptedServer server(Script().Accept().Expect("hi").Sleep(300ms).Send("there").Close());
  // Occupy the low descriptors so that the connection gets a number above 1024.
  std::vector<int> filler;
  int fd;
  while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < 1030) filler.push_back(fd);
  ASSERT_GE(fd, 1030);
  close(fd);
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  EXPECT_GT(KSGetFD(s.get()), 1024);
  ASSERT_EQ(KSWrite(s.get(), "hi", 2, 2000), KS_OK);
  char buf[16];
  uint16_t n = 0;
  // The first wait expires before the server answers; the second one gets the data.
  EXPECT_EQ(KSRead(s.get(), buf, sizeof buf, &n, 50), KS_ERR_TIMEOUT);
  int end = 0;
  EXPECT_EQ(ReadToEnd(s.get(), &end), "there");
  EXPECT_EQ(end, KS_ERR_CLOSED);
  for (int f : filler) close(f);
}

}  // namespace
