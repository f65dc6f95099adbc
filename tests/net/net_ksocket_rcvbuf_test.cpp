// The receive buffer of a connection: at least 64 KiB, and never smaller than what the
// system gives a socket by itself.  The system's default is learnt once per process, so
// each default is tried in a child process of its own, in a network namespace of its own
// whose default is set for the case (which needs the right to make one: root, as CI runs;
// without it the cases are skipped with the reason).  Nothing in this program opens a
// connection before the children are made.
#include "kgw/ksocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The receive buffer the system gives a new TCP socket here.
int FreshDefault() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int size = -1;
  socklen_t length = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
  ::close(fd);
  return size;
}

// A listener on 127.0.0.1 and the receive buffer of a connection KSOpen makes to it;
// -1 with *why set when any step fails.
int ConnectedReceiveBuffer(std::string *why) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
    *why = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return -1;
  }
  KSSocket *s = nullptr;
  int size = -1;
  if (KSNew(&s) == KS_OK && KSOpen(s, "127.0.0.1", ntohs(a.sin_port), 5000) == KS_OK) {
    length = sizeof size;
    ::getsockopt(KSGetFD(s), SOL_SOCKET, SO_RCVBUF, &size, &length);
  } else {
    *why = "KSOpen to 127.0.0.1 failed";
  }
  KSFree(s);
  ::close(listener);
  return size;
}

[[noreturn]] void Report(int out, const std::string &text) {
  (void)!::write(out, text.data(), text.size());
  ::_exit(0);
}

// Runs in the child: a network namespace whose TCP receive buffer default is `size`, its
// loopback interface up, and the buffer of a connection made there.  The result goes to
// the pipe as "ok DEFAULT BUFFER", "skip WHY" or "error WHY".
[[noreturn]] void Child(int size, int out) {
  const auto finish = [out](const std::string &text) { Report(out, text); };
  if (::unshare(CLONE_NEWNET) != 0)
    finish(std::string("skip no network namespace of the test's own (unshare: ") +
           std::strerror(errno) + "; run as root)");
  const std::string rmem = "4096 " + std::to_string(size) + " 6291456\n";
  const int sysctl = ::open("/proc/sys/net/ipv4/tcp_rmem", O_WRONLY | O_CLOEXEC);
  if (sysctl < 0 || ::write(sysctl, rmem.data(), rmem.size()) != static_cast<ssize_t>(rmem.size()))
    finish(std::string("skip cannot set net.ipv4.tcp_rmem in the namespace: ") +
           std::strerror(errno));
  ::close(sysctl);
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(control, SIOCGIFFLAGS, &ifr) != 0) finish("error no lo in the namespace");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(control, SIOCSIFFLAGS, &ifr) != 0)
    finish(std::string("skip cannot bring lo up: ") + std::strerror(errno));
  ::close(control);
  const int fresh = FreshDefault();
  std::string why;
  const int buffer = ConnectedReceiveBuffer(&why);
  if (buffer < 0) finish("error " + why);
  Report(out, "ok " + std::to_string(fresh) + " " + std::to_string(buffer));
}

// The child's report for a namespace of default `size`.
std::string InNamespace(int size) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "error pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Child(size, fds[1]);
  }
  ::close(fds[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report.empty() ? "error the child reported nothing" : report;
}

TEST(KSocketReceiveBuffer, IsAtLeast64KiBAndNeverBelowTheSystemsDefault) {
  // Defaults above and below 64 KiB: a larger one is left to the system (the buffer then
  // also grows by itself); a smaller one is raised to 64 KiB (which Linux reports doubled).
  const struct {
    int systemDefault;
    int atLeast;
  } cases[] = {{262144, 262144}, {16384, KS_RECEIVE_BUFFER}};
  for (const auto &c : cases) {
    SCOPED_TRACE("tcp_rmem default " + std::to_string(c.systemDefault));
    const std::string report = InNamespace(c.systemDefault);
    if (report.rfind("skip ", 0) == 0) GTEST_SKIP() << "skipped: " << report.substr(5);
    ASSERT_EQ(report.rfind("ok ", 0), 0u) << report;
    int fresh = 0, buffer = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "ok %d %d", &fresh, &buffer), 2) << report;
    ASSERT_EQ(fresh, c.systemDefault) << "the namespace's default did not take";
    EXPECT_GE(buffer, c.atLeast) << report;
    EXPECT_GE(buffer, fresh) << report;
  }
  // And in this process's own network, whatever its default is.
  const int fresh = FreshDefault();
  std::string why;
  const int buffer = ConnectedReceiveBuffer(&why);
  ASSERT_GE(buffer, 0) << why;
  EXPECT_GE(buffer, KS_RECEIVE_BUFFER);
  EXPECT_GE(buffer, fresh);
}

}  // namespace
