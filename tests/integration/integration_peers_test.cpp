// The peer launchers on a busy machine: a port found free can be taken by another program
// before the peer binds it.  The launcher must then neither take the other program's
// listener for its peer nor give up: it starts the peer again on other ports, and the test
// reaches the peer itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "integration/peers.h"

namespace kgw::test {
namespace {

// A listening socket of this process on a free port of 127.0.0.1: another program, for
// the peer.  It accepts connections (the kernel completes them), as a stranger's server
// would.
class Squatter {
 public:
  Squatter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
  }
  ~Squatter() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends a GET for `path` to 127.0.0.1:port and returns all that comes back.
std::string Get(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string reply;
  timeval wait = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

TEST(Peers, APortTakenBeforeThePeerBindsItIsLeftForAnother) {
  KGW_REQUIRE_PEERS("nginx", "lighttpd", "tinyproxy", "squid");
  TempDir docs;
  docs.Write("page.html", "the peer's own page");
  const std::string get = "GET /page.html HTTP/1.0\r\n\r\n";
  const struct {
    const char* name;
    // Starts the peer and returns its port and what a request to it gets.
    std::function<std::pair<uint16_t, std::string>()> start;
    const char* answer;  // a piece of that answer that only the peer gives
  } cases[] = {
      {"nginx",
       [&] {
         NginxConfig config;
         config.docRoot = docs.path();
         Nginx nginx(config);
         return std::make_pair(nginx.port(), Get(nginx.port(), get));
       },
       "the peer's own page"},
      {"lighttpd",
       [&] {
         LighttpdConfig config;
         config.docRoot = docs.path();
         Lighttpd lighttpd(config);
         return std::make_pair(lighttpd.port(), Get(lighttpd.port(), get));
       },
       "the peer's own page"},
      {"tinyproxy",
       [&] {
         Tinyproxy proxy(TinyproxyConfig{});
         // A request that is not a proxy request: tinyproxy answers it with its own 400.
         return std::make_pair(proxy.port(), Get(proxy.port(), get));
       },
       "tinyproxy"},
      {"squid",
       [&] {
         Squid proxy(SquidConfig{});
         // Not a proxy request either: squid's own 400, which names it.
         return std::make_pair(proxy.port(), Get(proxy.port(), get));
       },
       "Server: squid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Squatter taken;
    ChoosePortsForTesting({taken.port()});
    std::pair<uint16_t, std::string> got;
    try {
      got = c.start();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ChoosePortsForTesting({});
    EXPECT_NE(got.first, 0);
    EXPECT_NE(got.first, taken.port());
    EXPECT_NE(got.second.find(c.answer), std::string::npos) << got.second;
  }
}

}  // namespace
}  // namespace kgw::test
