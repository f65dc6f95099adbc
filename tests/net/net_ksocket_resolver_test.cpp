// How KSOpen finds the addresses it connects to.  This program answers the look-ups of the
// library itself (fake_resolver.h: its own getaddrinfo, which the library's calls reach
// through the dynamic linker), so test names stand for chosen loopback addresses in a
// chosen order, and every look-up is counted.
#include "kgw/ksocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kgw/kgw_diag.h"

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

// A listener on an IPv4 loopback address (127.0.0.X) that never accepts: the system
// completes connections to it by itself, so an address with one answers.
class Listening {
 public:
  Listening(const char *address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error(std::string("cannot listen on ") + address);
  }
  ~Listening() { ::close(fd_); }
  Listening(const Listening &) = delete;
  Listening &operator=(const Listening &) = delete;

 private:
  int fd_ = -1;
};

// 127.0.0.X and, as an IPv6 address of its own, ::ffff:127.0.0.X: loopback addresses of
// both families in any number, so that a name can have many IPv6 addresses that refuse,
// never answer or answer, each a distinct address, on a machine whose only IPv6 loopback
// address is ::1.
std::string V4(int x) { return "127.0.0." + std::to_string(x); }
std::string V6(int x) { return "::ffff:" + V4(x); }

// The notes of the socket layer while it lives.
class Notes {
 public:
  Notes() { KgwSetDiagHook(&Notes::Hook, this); }
  ~Notes() { KgwSetDiagHook(nullptr, nullptr); }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }
  // Every note that matches the pattern (whole), in order.
  std::vector<std::smatch> Matching(const std::string &pattern) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::smatch> found;
    const std::regex re(pattern);
    for (const std::string &n : notes_) {
      std::smatch m;
      if (std::regex_match(n, m, re)) found.push_back(m);
    }
    return found;
  }
  std::string Dump() {
    std::string all;
    for (const std::string &n : All()) all += n + "\n";
    return all;
  }

 private:
  static void Hook(void *arg, uint16_t, const char *text) {
    auto *self = static_cast<Notes *>(arg);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->notes_.emplace_back(text);
  }
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// Silent addresses 127.0.0.first... on one port, and the port itself (that of a server on
// 127.0.0.1 that accepts once).
struct SilentSet {
  std::unique_ptr<ScriptedServer> live;
  std::vector<std::unique_ptr<UnansweringPort>> silent;
  SilentSet(int first, int count) {
    // A port free on 127.0.0.1 may be taken on another address; a few tries find one
    // that is free on all of them.
    for (int attempt = 0; attempt < 20; ++attempt) {
      live = std::make_unique<ScriptedServer>(Script().Accept().Close());
      silent.clear();
      try {
        for (int i = 0; i < count; ++i)
          silent.push_back(
              std::make_unique<UnansweringPort>(false, live->port(), V4(first + i).c_str()));
        return;
      } catch (const std::exception &) {
      }
    }
    live.reset();
  }
  uint16_t port() const { return live->port(); }
};

// Eight IPv6 addresses that never answer come first in the answer, four IPv4 addresses
// that do come after them: the families are taken in turn, so the first IPv4 address is
// tried one attempt delay after the first IPv6 one and wins.
TEST_F(KSocketResolver, ANameWhoseIpv6AddressesNeverAnswerIsReachedOverIpv4) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  SilentSet set(20, 8);
  ASSERT_TRUE(set.live) << "no port free on 127.0.0.1 and 127.0.0.20-27";
  std::vector<std::unique_ptr<Listening>> others;
  for (int x = 2; x <= 4; ++x) others.push_back(std::make_unique<Listening>(V4(x).c_str(), set.port()));
  std::vector<std::string> addresses;
  for (int x = 20; x < 28; ++x) addresses.push_back(V6(x));
  for (int x = 1; x <= 4; ++x) addresses.push_back(V4(x));
  FakeHosts::Set("eight-silent.test", addresses);
  Socket s = MakeSocket();
  const size_t before = OpenDescriptors();
  ASSERT_EQ(KSOpen(s.get(), "eight-silent.test", set.port(), 10000), KS_OK);
  EXPECT_EQ(Peer(s.get()), "4 127.0.0.1");
  EXPECT_LE(OpenDescriptors(), before + 2);  // the winner, and maybe the server's side
  ASSERT_TRUE(set.live->WaitDone(5s)) << set.live->Error();
}

// Addresses that refuse give their place back at once: a long answer is tried past
// them, to the first address that answers, however many refused before it.
TEST_F(KSocketResolver, AddressesThatRefuseDoNotUseUpTheAnswer) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  const struct {
    int refusing;  // IPv6 addresses that refuse, before the one that answers
    int after;     // IPv6 addresses after it
  } cases[] = {{8, 3}, {24, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.refusing) + " refusing first");
    ScriptedServer live(Script().Accept().Close());
    // Nobody listens on 127.0.0.40... at the server's port: those refuse.
    std::vector<std::string> addresses;
    for (int i = 0; i < c.refusing; ++i) addresses.push_back(V6(40 + i));
    addresses.push_back(V6(1));
    for (int i = 0; i < c.after; ++i) addresses.push_back(V6(100 + i));
    FakeHosts::Set("refusing.test", addresses);
    Socket s = MakeSocket();
    ASSERT_EQ(KSOpen(s.get(), "refusing.test", live.port(), 10000), KS_OK);
    EXPECT_EQ(Peer(s.get()), "6 ::ffff:127.0.0.1");
    ASSERT_TRUE(live.WaitDone(5s)) << live.Error();
  }
}

// A name of sixteen addresses that never answer but the last is tried whole; past that many
// attempts waiting at once, the rest of the answer is left untried, and the note says so.
TEST_F(KSocketResolver, SixteenAddressesAreTriedWholeAndNoMoreWaitAtOnce) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  SilentSet set(60, 16);
  ASSERT_TRUE(set.live) << "no port free on 127.0.0.1 and 127.0.0.60-75";
  {
    std::vector<std::string> addresses;
    for (int i = 0; i < 15; ++i) addresses.push_back(V6(60 + i));
    addresses.push_back(V6(1));
    FakeHosts::Set("sixteen.test", addresses);
    Socket s = MakeSocket();
    ASSERT_EQ(KSOpen(s.get(), "sixteen.test", set.port(), 20000), KS_OK);
    EXPECT_EQ(Peer(s.get()), "6 ::ffff:127.0.0.1");
    ASSERT_TRUE(set.live->WaitDone(5s)) << set.live->Error();
  }
  {
    std::vector<std::string> addresses;
    for (int i = 0; i < 16; ++i) addresses.push_back(V6(60 + i));
    addresses.push_back(V6(1));
    FakeHosts::Set("seventeen.test", addresses);
    Notes notes;
    Socket s = MakeSocket();
    const size_t before = OpenDescriptors();
    EXPECT_EQ(KSOpen(s.get(), "seventeen.test", set.port(), 6000), KS_ERR_TIMEOUT);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(notes.Matching("connect: 1 more address not tried: .*").size(), 1u) << notes.Dump();
    EXPECT_EQ(notes.Matching("connect: \\[::ffff:127\\.0\\.0\\.\\d+\\]:\\d+ \\(IPv6\\) timed out after .*").size(),
              16u)
        << notes.Dump();
    EXPECT_TRUE(notes.Matching(".*::ffff:127\\.0\\.0\\.1\\].*").empty()) << notes.Dump();
  }
}

// Every attempt is listed with its own time: the one that lost to a faster address as
// abandoned, and attempts that never answered each with the time it waited (the later
// ones waited less, since they began later).
TEST_F(KSocketResolver, EveryAttemptIsNotedWithItsOwnTime) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  SilentSet set(80, 3);
  ASSERT_TRUE(set.live) << "no port free on 127.0.0.1 and 127.0.0.80-82";
  const std::string port = std::to_string(set.port());
  {
    FakeHosts::Set("lost.test", {V6(80), V4(1)});
    Notes notes;
    Socket s = MakeSocket();
    ASSERT_EQ(KSOpen(s.get(), "lost.test", set.port(), 10000), KS_OK);
    const auto won = notes.Matching("connect: 127\\.0\\.0\\.1:" + port +
                                    " \\(IPv4\\) connected \\((\\d+) ms, begun (\\d+) ms after the first\\)");
    const auto lost = notes.Matching("connect: \\[::ffff:127\\.0\\.0\\.80\\]:" + port +
                                     " \\(IPv6\\) abandoned after (\\d+) ms without an answer: "
                                     "127\\.0\\.0\\.1:" + port + " \\(IPv4\\) connected first");
    ASSERT_EQ(won.size(), 1u) << notes.Dump();
    ASSERT_EQ(lost.size(), 1u) << notes.Dump();
    // The lost attempt waited at least as long as the winner began after it.
    EXPECT_GE(std::stoll(lost[0][1]), std::stoll(won[0][2])) << notes.Dump();
    ASSERT_TRUE(set.live->WaitDone(5s)) << set.live->Error();
  }
  {
    FakeHosts::Set("silent3.test", {V6(80), V6(81), V4(82)});
    Notes notes;
    Socket s = MakeSocket();
    EXPECT_EQ(KSOpen(s.get(), "silent3.test", set.port(), 1500), KS_ERR_TIMEOUT);
    const auto first = notes.Matching(".*\\[::ffff:127\\.0\\.0\\.80\\]:\\d+ \\(IPv6\\) timed out after (\\d+) ms");
    const auto second = notes.Matching(
        ".*127\\.0\\.0\\.82:\\d+ \\(IPv4\\) timed out after (\\d+) ms \\(begun (\\d+) ms after the first\\)");
    const auto third = notes.Matching(
        ".*\\[::ffff:127\\.0\\.0\\.81\\]:\\d+ \\(IPv6\\) timed out after (\\d+) ms \\(begun (\\d+) ms after the first\\)");
    ASSERT_EQ(first.size(), 1u) << notes.Dump();
    ASSERT_EQ(second.size(), 1u) << notes.Dump();
    ASSERT_EQ(third.size(), 1u) << notes.Dump();
    EXPECT_GT(std::stoll(first[0][1]), std::stoll(second[0][1])) << notes.Dump();
    EXPECT_GT(std::stoll(second[0][1]), std::stoll(third[0][1])) << notes.Dump();
    EXPECT_LT(std::stoll(second[0][2]), std::stoll(third[0][2])) << notes.Dump();
    // The resolve note lists the addresses in the order they are tried: the families in turn.
    EXPECT_EQ(notes.Matching("resolve: silent3\\.test is ::ffff:127\\.0\\.0\\.80, 127\\.0\\.0\\.82, "
                             "::ffff:127\\.0\\.0\\.81 \\(\\d+ ms\\)").size(),
              1u)
        << notes.Dump();
  }
}

// An answer longer than the addresses kept is cut, and the resolve note says how much was
// left out.
TEST_F(KSocketResolver, TheResolveNoteSaysHowManyAddressesWereLeftOut) {
  std::vector<std::string> addresses;
  for (int i = 0; i < 40; ++i) addresses.push_back("127.0.1." + std::to_string(i + 1));
  FakeHosts::Set("forty.test", addresses);
  ScriptedServer unused(Script().Accept().Close());
  Notes notes;
  Socket s = MakeSocket();
  // Nobody listens on 127.0.1.X at that port: every kept address refuses.
  EXPECT_EQ(KSOpen(s.get(), "forty.test", unused.port(), 5000), KS_ERR_FAILED);
  EXPECT_EQ(notes.Matching("resolve: forty\\.test is 127\\.0\\.1\\.1, .*127\\.0\\.1\\.32 \\(\\d+ ms\\); "
                           "8 more left out, at most 32 are tried").size(),
            1u)
      << notes.Dump();
  EXPECT_EQ(notes.Matching("connect: .* failed: Connection refused .*").size(), 32u) << notes.Dump();
  unused.Stop();
}

// A link-local address is reached through the interface its zone names; a zone that names
// no interface is a host that cannot be resolved, and the note says why.
TEST_F(KSocketResolver, AZoneSelectsTheInterfaceOfAnIpv6Address) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  ScriptedServer server(Script().Accept().Close().Accept().Close(), On(true));
  Socket s = MakeSocket();
  for (const char *host : {"::1%lo", "[::1%1]"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(KSOpen(s.get(), host, server.port(), 2000), KS_OK);
    EXPECT_EQ(Peer(s.get()), "6 ::1");
    EXPECT_EQ(FakeHosts::Lookups(host), 0);
  }
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  Notes notes;
  EXPECT_EQ(KSOpen(s.get(), "[fe80::1%no-such-if0]", 80, 1000), KS_ERR_NOHOST);
  EXPECT_EQ(notes.Matching("resolve: \\[fe80::1%no-such-if0\\]: the zone after '%' names no "
                           "network interface here").size(),
            1u)
      << notes.Dump();
}

// A link-local address of this machine (fe80::/10) with its interface, and a listener on it.
struct LinkLocal {
  std::string address, interface;
  uint16_t port = 0;
  int fd = -1;
  std::string why;  // what is missing, when fd is -1
  LinkLocal() {
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0) {
      why = "getifaddrs failed";
      return;
    }
    for (ifaddrs *i = all; i != nullptr && fd < 0; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
      sockaddr_in6 a = *reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
      if (!IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr)) continue;
      a.sin6_port = 0;
      const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t length = sizeof a;
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
          ::listen(s, 4) != 0 || ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (s >= 0) ::close(s);
        continue;
      }
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
      address = text;
      interface = i->ifa_name;
      port = ntohs(a.sin6_port);
      fd = s;
    }
    ::freeifaddrs(all);
    if (fd < 0 && why.empty()) why = "no interface here has a link-local IPv6 address that can be bound";
  }
  ~LinkLocal() {
    if (fd >= 0) ::close(fd);
  }
};

// A link-local address means nothing without its interface: with the zone that names it
// the connection is made, without one it cannot even begin.
TEST_F(KSocketResolver, ALinkLocalAddressIsReachedThroughTheInterfaceItsZoneNames) {
  LinkLocal local;
  if (local.fd < 0) GTEST_SKIP() << "skipped: " << local.why;
  Socket s = MakeSocket();
  const std::string zoned = local.address + "%" + local.interface;
  const std::string bracketed = "[" + zoned + "]";
  for (const std::string &host : {zoned, bracketed}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(KSOpen(s.get(), host.c_str(), local.port, 2000), KS_OK);
    EXPECT_EQ(Peer(s.get()), "6 " + local.address);
  }
  EXPECT_EQ(KSOpen(s.get(), local.address.c_str(), local.port, 2000), KS_ERR_FAILED);
}

}  // namespace
