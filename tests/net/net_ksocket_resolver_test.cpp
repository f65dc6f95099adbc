// How KSOpen finds the addresses it connects to.  This program answers the look-ups of the
// library itself (fake_resolver.h: its own getaddrinfo, which the library's calls reach
// through the dynamic linker), so test names stand for chosen loopback addresses in a
// chosen order, and every look-up is counted.
#include "kgw/ksocket.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_resolver.h"
#include "support/descriptors.h"
#include "net/socket_fixture.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::FakeHosts;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using kgw::test::ServerOptions;
using kgw::test::UnansweringPort;
using Clock = std::chrono::steady_clock;
using kgw::test::MakeSocket;
using kgw::test::OpenDescriptors;
using kgw::test::Socket;

// The family and address text the socket's connection reached ("" when none).
std::string Peer(const KSSocket *s) {
  int family = -1;
  char text[KS_ADDRESS_TEXT];
  if (KSGetPeerAddress(s, &family, text, sizeof text) != KS_OK) return "";
  return std::to_string(family) + " " + text;
}

ServerOptions On(bool ipv6, uint16_t port = 0) {
  ServerOptions o;
  o.ipv6 = ipv6;
  o.port = port;
  return o;
}

// A server on 127.0.0.1 and one on ::1, both on the same port number, each accepting once.
struct TwinServers {
  std::unique_ptr<ScriptedServer> v4, v6;
  TwinServers() {
    // A free IPv4 port may be taken on ::1; a few tries find one that is free on both.
    for (int i = 0; i < 20 && !v6; ++i) {
      v4 = std::make_unique<ScriptedServer>(Script().Accept().Close(), On(false));
      try {
        v6 = std::make_unique<ScriptedServer>(Script().Accept().Close(), On(true, v4->port()));
      } catch (const std::exception &) {
      }
    }
  }
};

class KSocketResolver : public ::testing::Test {
 protected:
  void SetUp() override { FakeHosts::Clear(); }
  void TearDown() override { FakeHosts::Clear(); }
};

TEST_F(KSocketResolver, DottedAddressSkipsTheResolverAndANameUsesIt) {
  ScriptedServer server(Script().Accept().Close().Accept().Close());
  Socket s = MakeSocket();
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  EXPECT_EQ(FakeHosts::Lookups("127.0.0.1"), 0);
  ASSERT_EQ(KSOpen(s.get(), "localhost", server.port(), 2000), KS_OK);
  EXPECT_EQ(FakeHosts::Lookups("localhost"), 1);
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
}

TEST_F(KSocketResolver, Ipv6AddressesAreUsedAsSuchWithOrWithoutBrackets) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  ScriptedServer server(Script().Accept().Close().Accept().Close().Accept().Close(), On(true));
  Socket s = MakeSocket();
  for (const char *host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(KSOpen(s.get(), host, server.port(), 2000), KS_OK);
    EXPECT_EQ(Peer(s.get()), "6 ::1");
    EXPECT_EQ(FakeHosts::Lookups(host), 0);
  }
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
}

TEST_F(KSocketResolver, ANameIsReachedThroughItsAddressesInTheResolversOrder) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  // Both addresses answer: the first one given wins, whichever family it is.
  struct Case {
    std::vector<std::string> addresses;
    const char *reached;
  } cases[] = {
      {{"::1", "127.0.0.1"}, "6 ::1"},
      {{"127.0.0.1", "::1"}, "4 127.0.0.1"},
      {{"::1"}, "6 ::1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reached);
    TwinServers servers;
    ASSERT_TRUE(servers.v6) << "no port free on both 127.0.0.1 and ::1";
    FakeHosts::Set("both.test", c.addresses);
    Socket s = MakeSocket();
    ASSERT_EQ(KSOpen(s.get(), "both.test", servers.v4->port(), 2000), KS_OK);
    EXPECT_EQ(Peer(s.get()), c.reached);
    EXPECT_EQ(FakeHosts::Lookups("both.test"), 1);
    servers.v4->Stop();
    servers.v6->Stop();
    FakeHosts::Clear();
  }
}

TEST_F(KSocketResolver, AnAddressThatRefusesOrNeverAnswersGivesWayToTheNext) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  {
    // ::1 refuses at once: 127.0.0.1 is tried straight after, well within the time-out.
    ScriptedServer v4(Script().Accept().Close());
    FakeHosts::Set("dual.test", {"::1", "127.0.0.1"});
    Socket s = MakeSocket();
    auto start = Clock::now();
    ASSERT_EQ(KSOpen(s.get(), "dual.test", v4.port(), 5000), KS_OK);
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_EQ(Peer(s.get()), "4 127.0.0.1");
    ASSERT_TRUE(v4.WaitDone(5s)) << v4.Error();
  }
  {
    // ::1 never answers: after the attempt delay 127.0.0.1 is tried beside it and wins
    // long before the time-out; the pending attempt is dropped.
    std::unique_ptr<ScriptedServer> v4;
    std::optional<UnansweringPort> silent;
    for (int i = 0; i < 20 && !silent; ++i) {
      v4 = std::make_unique<ScriptedServer>(Script().Accept().Close());
      try {
        silent.emplace(true, v4->port());
      } catch (const std::exception &) {
      }
    }
    ASSERT_TRUE(silent) << "no port free on both 127.0.0.1 and ::1";
    FakeHosts::Set("stall.test", {"::1", "127.0.0.1"});
    Socket s = MakeSocket();
    const size_t before = OpenDescriptors();
    auto start = Clock::now();
    ASSERT_EQ(KSOpen(s.get(), "stall.test", v4->port(), 5000), KS_OK);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(Peer(s.get()), "4 127.0.0.1");
    // The server's side of the connection may or may not be open yet; the client keeps
    // exactly one descriptor, the winner.
    EXPECT_LE(OpenDescriptors(), before + 2);
    ASSERT_TRUE(v4->WaitDone(5s)) << v4->Error();
  }
}

TEST_F(KSocketResolver, WhenEveryAddressFailsTheCodeSaysHowAndNothingStaysOpen) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  Socket s = MakeSocket();
  {
    // Both refuse: a failure, at once.
    FakeHosts::Set("refused.test", {"::1", "127.0.0.1"});
    const uint16_t closed = kgw::test::ClosedPort();
    const size_t before = OpenDescriptors();
    auto start = Clock::now();
    EXPECT_EQ(KSOpen(s.get(), "refused.test", closed, 5000), KS_ERR_FAILED);
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_EQ(KSGetFD(s.get()), -1);
    EXPECT_EQ(OpenDescriptors(), before);
  }
  {
    // Neither answers: a time-out, once the whole time-out is spent.
    std::optional<UnansweringPort> v4, v6;
    for (int i = 0; i < 20 && !v6; ++i) {
      v4.emplace(false, 0);
      try {
        v6.emplace(true, v4->port());
      } catch (const std::exception &) {
      }
    }
    ASSERT_TRUE(v6) << "no port free on both 127.0.0.1 and ::1";
    FakeHosts::Set("silent.test", {"::1", "127.0.0.1"});
    const size_t before = OpenDescriptors();
    auto start = Clock::now();
    EXPECT_EQ(KSOpen(s.get(), "silent.test", v4->port(), 1000), KS_ERR_TIMEOUT);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(KSGetFD(s.get()), -1);
    EXPECT_EQ(OpenDescriptors(), before);
  }
  {
    // A name without any address is a name that cannot be resolved.
    FakeHosts::Set("nothing.test", {});
    EXPECT_EQ(KSOpen(s.get(), "nothing.test", 80, 1000), KS_ERR_NOHOST);
    EXPECT_EQ(KSGetFD(s.get()), -1);
  }
}

TEST_F(KSocketResolver, PeerAddressIsReportedOnlyForAConnection) {
  ScriptedServer server(Script().Accept().Close());
  Socket s = MakeSocket();
  int family = 9;
  char text[KS_ADDRESS_TEXT] = "x";
  EXPECT_EQ(KSGetPeerAddress(nullptr, &family, text, sizeof text), KS_ERR_INVALID);
  EXPECT_EQ(KSGetPeerAddress(s.get(), &family, text, sizeof text), KS_ERR_INVALID);
  EXPECT_EQ(family, 0);
  EXPECT_STREQ(text, "");
  ASSERT_EQ(KSOpen(s.get(), "127.0.0.1", server.port(), 2000), KS_OK);
  EXPECT_EQ(KSGetPeerAddress(s.get(), nullptr, text, 0), KS_ERR_INVALID);
  char small[9] = "xxxxxxxx";  // "127.0.0.1" needs 10 bytes
  EXPECT_EQ(KSGetPeerAddress(s.get(), &family, small, sizeof small), KS_ERR_FAILED);
  EXPECT_EQ(family, 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(KSGetPeerAddress(s.get(), nullptr, text, sizeof text), KS_OK);
  EXPECT_STREQ(text, "127.0.0.1");
  KSClose(s.get());
  EXPECT_EQ(KSGetPeerAddress(s.get(), &family, text, sizeof text), KS_ERR_INVALID);
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
}

}  // namespace
