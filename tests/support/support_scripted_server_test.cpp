// The scripted server's own checks, with plain system sockets and OpenSSL as the peer, so
// that the transport and client tests can trust what it records.
#include "support/scripted_server.h"
#include "support/test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;

// Plays the peer of a ScriptedServer over plain or TLS sockets and checks what the server sends,
// records and reports. A test typically hands the server a script, connects through the loopback
// address, exchanges bytes, then waits with WaitDone before it reads Error, Received or Captures.
// Connect returns a descriptor that the test must close, or -1, and gives it a five-second receive
// timeout, so ReadAll ends even when the server never closes.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Stops at the first recv that returns 0 or -1, so a close, a timeout and an error look alike: the
// caller gets whatever came before.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ScriptedServer, RecordsRequestsAndSendsPiecesAcrossConnections) {
  ScriptedServer server(Script()
                            .Accept().ExpectHead().SendPieces("abcdefg", 3, 10ms).Close()
                            .Accept().Expect("ping").Capture(2).Send("pong").Close());
  int a = Connect(server.port());
  ASSERT_GE(a, 0);
  // 23 is the 18 bytes of the request head, blank line included, plus the 5 of "extra".
  ASSERT_EQ(::send(a, "GET / HTTP/1.0\r\n\r\nextra", 23, 0), 23);
  EXPECT_EQ(ReadAll(a), "abcdefg");
  ::close(a);
  int b = Connect(server.port());
  ASSERT_GE(b, 0);
  ASSERT_EQ(::send(b, "xxping12", 8, 0), 8);
  EXPECT_EQ(ReadAll(b), "pong");
  ::close(b);
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_EQ(server.Received(0), "GET / HTTP/1.0\r\n\r\nextra");
  EXPECT_EQ(server.Received(1), "xxping12");
  // The entries follow script order across both connections. The head ends at its blank line, so
  // "extra" shows only in Received; Expect keeps the "xx" before its match, and Capture takes the
  // next two bytes.
  std::vector<std::string> expected = {"GET / HTTP/1.0\r\n\r\n", "xxping", "12"};
  EXPECT_EQ(server.Captures(), expected);
}

TEST(ScriptedServer, ReportsAPeerThatClosesDuringExpect) {
  ScriptedServer server(Script().Accept().Expect("never"));
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  ::send(fd, "nope", 4, 0);
  ::close(fd);
  // WaitDone is true for a failed script too, so the failure has to be read from Error.
  ASSERT_TRUE(server.WaitDone(5s));
  EXPECT_NE(server.Error().find("peer closed"), std::string::npos) << server.Error();
}

TEST(ScriptedServer, ShutdownWriteEndsTheServersDataAndKeepsReading) {
  ScriptedServer server(Script().Accept().Send("x").ShutdownWrite().Expect("after").Close());
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), "x");  // ends at the server's half-close
  ASSERT_EQ(::send(fd, "after", 5, 0), 5);
  ASSERT_TRUE(server.WaitDone(5s));
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(server.Received(0), "after");
  ::close(fd);
}

TEST(ScriptedServer, StopEndsAStallPromptly) {
  auto server = std::make_unique<ScriptedServer>(Script().Accept().Stall(60s));
  int fd = Connect(server->port());
  ASSERT_GE(fd, 0);
  ::send(fd, "hi", 2, 0);
  // Gives the server time to receive "hi" and reach the stall before Stop interrupts it.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(server->Received(0), "hi");
  EXPECT_EQ(ReadAll(fd), "");  // the stop closed the connection
  ::close(fd);
}

TEST(ScriptedServer, UnansweringPortLeavesConnectsPending) {
  kgw::test::UnansweringPort silent;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(silent.port());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ASSERT_EQ(rc, -1);
  EXPECT_EQ(errno, EINPROGRESS);
  pollfd p{fd, POLLOUT, 0};
  // A result of 0 means that nothing happened in 300 ms. A refused or completed connect would have
  // made the socket ready.
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(fd);
}

TEST(ScriptedServer, ServesTlsWithATestAuthority) {
  kgw::test::TestPki pki;
  ScriptedServer server(Script().Accept().Echo(5).Send("bye").CloseNotify(), pki.ServerOptions());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, pki.caFile().c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // The name must be set before the handshake, so that verification also compares it with the
  // certificate.
  SSL_set1_host(ssl, "localhost");
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  ASSERT_EQ(SSL_write(ssl, "hello", 5), 5);
  std::string got;
  char buf[64];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "hellobye");
  // Only a close_notify alert gives this code; a bare TCP close would be reported as an error.
  EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_ZERO_RETURN);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  ASSERT_TRUE(server.WaitDone(5s));
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(server.Received(0), "hello");
}

}  // namespace
