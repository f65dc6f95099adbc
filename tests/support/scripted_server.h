// scripted_server.h: a small TCP server on 127.0.0.1 that follows a script, for the tests of
// the transport and the HTTP client.
//
// A test writes down what the peer does, step by step, starts the server on an ephemeral
// port, points the code under test at it and afterwards asserts what the server received,
// byte for byte and per connection.  The server runs the script on its own thread; every
// wait inside it is bounded (by the step time-out or by the step's own duration) and wakes
// at once when the server is stopped, so a test never hangs on it.
//
//   using namespace std::chrono_literals;
//   kgw::test::ScriptedServer server(kgw::test::Script()
//       .Accept()
//       .ExpectHead()                                  // read the request head
//       .Send("HTTP/1.0 200 OK\r\n\r\n")
//       .SendPieces("hello world", 4, 20ms)            // "hell", "o wo", "rld", 20 ms apart
//       .Close());
//   ... KSOpen(sock, "127.0.0.1", server.port(), 1000) ...
//   ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
//   EXPECT_EQ(server.Received(0), "GET / HTTP/1.0\r\n...\r\n\r\n");
//
// Several connections are served one after the other: each Accept() ends the previous
// connection (if the script left it open) and waits for the next one, so a redirect or a
// retry is scripted as Accept ... Close, Accept ... Close.
//
// TLS: give ServerOptions::tls a certificate and key (see test_pki.h) and every accepted
// connection is wrapped in a TLS session before the next step runs; all steps then speak
// through the session.  A failed TLS handshake ends the script with an error.
//
// A script that cannot go on (a peer that closes during an Expect, a step that times out, a
// failed handshake) ends with Error() describing the step; the connection is then closed.
#ifndef KGW_TESTS_SUPPORT_SCRIPTED_SERVER_H
#define KGW_TESTS_SUPPORT_SCRIPTED_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kgw::test {

using Millis = std::chrono::milliseconds;

// What the server does, in order.  Every method appends one step and returns the script,
// so a script is written as one expression.
class Script {
 public:
  enum class Op {
    kAccept, kExpect, kExpectHead, kCapture, kSend, kSleep, kStall, kShutdownWrite,
    kCloseNotify, kClose, kReset, kReadUntilClose, kEcho, kAcceptPlain, kStartTls,
    kFloodKeyUpdates, kRequestCertificate
  };
  struct Step {
    Op op;
    std::string bytes;      // kExpect: the bytes awaited; kSend: the bytes to send
    std::size_t count = 0;  // kCapture/kEcho: the bytes to read; kSend: piece size (0: whole)
    Millis delay{0};        // kSend: pause before each piece; kSleep/kStall: duration
  };

  // Waits for the next connection (closing the previous one if still open).  With TLS the
  // handshake is part of this step.
  Script& Accept();
  // As Accept, but the connection stays plain even when the server serves TLS, until a
  // StartTls step: a proxy that answers CONNECT before the tunnel carries TLS.
  Script& AcceptPlain();
  // Runs the TLS handshake (server side, ServerOptions::tls) on the open plain connection;
  // every later step speaks through the session.  Fails the script without tls.
  Script& StartTls();
  // Reads until the bytes received since the end of the previous Expect/Capture on this
  // connection contain `bytes`; what was consumed up to and including the match becomes one
  // entry of Captures().  Fails if the peer closes first or the step time-out passes.
  Script& Expect(std::string bytes);
  // Expect("\r\n\r\n"): reads one request or reply head.
  Script& ExpectHead();
  // Reads exactly `count` further bytes (one entry of Captures()).
  Script& Capture(std::size_t count);
  // Sends the bytes at once, or in pieces of `piece` bytes with `delay` before each piece.
  Script& Send(std::string bytes);
  Script& SendPieces(std::string bytes, std::size_t piece, Millis delay);
  // Waits without reading or writing (what the peer sends meanwhile stays unread).
  Script& Sleep(Millis duration);
  // Keeps the connection open without speaking for `duration`, recording whatever the peer
  // sends; ends early (without error) when the peer closes or the server is stopped.
  Script& Stall(Millis duration = Millis(60000));
  // Ends the server's sending direction (with TLS: sends close_notify first); reading goes on.
  Script& ShutdownWrite();
  // TLS only: sends close_notify, then closes.  Plain connections: same as Close().
  Script& CloseNotify();
  // Closes the connection (with TLS: without close_notify, as a peer that just drops it).
  Script& Close();
  // Closes with a reset (SO_LINGER 0): the peer's next operation fails.
  Script& Reset();
  // Records everything the peer sends until it closes (bounded by the step time-out).
  Script& ReadUntilClose();
  // Reads exactly `count` bytes and sends them back.
  Script& Echo(std::size_t count);
  // TLS 1.3 only: for `duration`, asks again and again for a key update that the peer must
  // answer, as fast as the connection takes the requests, and never reads (so the peer's
  // answers pile up until its sending side is full).  Ends early, without error, when the
  // connection fails or the server is stopped.
  Script& FloodKeyUpdates(Millis duration);
  // TLS 1.3 only: asks the peer for a certificate after the handshake (post-handshake
  // authentication) and reads until its answer is processed.  Optional (`required` false):
  // an answer without a certificate is accepted and the script goes on; the step fails when
  // the peer did not offer post-handshake authentication.  Required: an answer without a
  // certificate makes the server send the certificate_required alert; the connection is
  // then dead, which is what the step is for, so that ends it without error.
  Script& RequestCertificate(bool required);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// TLS settings of the server: PEM files of the certificate (may hold the chain) and its key.
struct TlsServerConfig {
  std::string certFile;
  std::string keyFile;
};

struct ServerOptions {
  // Bound on each Accept, Expect, Capture, Echo and ReadUntilClose step.
  Millis stepTimeout{5000};
  // Set to serve every connection over TLS.
  std::shared_ptr<TlsServerConfig> tls;
  // Above 0: the receive buffer (SO_RCVBUF) of every connection, so that a peer that sends
  // while the script does not read fills it after a few KiB instead of many.
  int receiveBuffer = 0;
  // Listen on ::1 (IPv6 only) instead of 127.0.0.1.
  bool ipv6 = false;
  // The port to listen on; 0 takes an ephemeral one.
  uint16_t port = 0;
};

class ScriptedServer {
 public:
  // Binds 127.0.0.1 (or ::1, see ServerOptions) on an ephemeral port, listens and starts running the script.  Throws
  // std::runtime_error if the socket cannot be made (a test set-up failure).
  explicit ScriptedServer(Script script, ServerOptions options = {});
  // Stops the script (as Stop()) and releases everything.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  static const char* host() { return "127.0.0.1"; }

  // Waits until the script has run to its end (or failed); false if it is still running
  // after `timeout`.
  bool WaitDone(Millis timeout);
  // Ends the script at once: every wait wakes, the open connection and the listener close.
  // Returns within a bounded time; calling it again does nothing.
  void Stop();

  // Empty while the script runs fine; otherwise what went wrong, naming the step.
  std::string Error() const;
  // Number of connections accepted so far.
  std::size_t Connections() const;
  // Every byte received on connection `index` (0 = first accepted), decrypted for TLS;
  // empty for a connection that does not exist (yet).
  std::string Received(std::size_t index) const;
  // The bytes consumed by each Expect/ExpectHead/Capture/Echo step that completed, in order.
  std::vector<std::string> Captures() const;
  // TLS: the server name (SNI) the client sent on connection `index`; empty when it sent
  // none or the connection is not TLS.
  std::string ServerName(std::size_t index) const;
  // Whether connection `index` resumed an earlier TLS session (false when it made a full
  // handshake, is plain or does not exist).
  bool Resumed(std::size_t index) const;

 private:
  struct Impl;
  void Run();

  Script script_;
  ServerOptions options_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// A port on 127.0.0.1 (or another IPv4 loopback address given as ipv4Address, or ::1 when
// ipv6 is set; `port` 0 takes an ephemeral one) whose connection attempts are never
// answered: a listener with a queue of one that is filled by its own first connection and
// never accepts, so the system drops every further connection request.  Connects to it
// stay pending until the object is destroyed.
class UnansweringPort {
 public:
  explicit UnansweringPort(bool ipv6 = false, uint16_t port = 0,
                           const char* ipv4Address = nullptr);
  ~UnansweringPort();
  UnansweringPort(const UnansweringPort&) = delete;
  UnansweringPort& operator=(const UnansweringPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on (bound once to learn a free number, then
// released), so that a connection attempt to it is refused.
uint16_t ClosedPort();

// Whether ::1 can be bound here (IPv6 sockets exist and the loopback has its IPv6
// address).  When not, *why (if given) says what is missing, for a test's skip message.
bool Ipv6LoopbackUsable(std::string* why = nullptr);

// At the top of a test that needs ::1: skips the test with the reason when it is missing.
#define KGW_REQUIRE_IPV6_LOOPBACK()                                        \
  do {                                                                     \
    std::string kgwIpv6Why;                                                \
    if (!::kgw::test::Ipv6LoopbackUsable(&kgwIpv6Why))                     \
      GTEST_SKIP() << "skipped: IPv6 loopback not usable: " << kgwIpv6Why; \
  } while (0)

}  // namespace kgw::test

#endif  // KGW_TESTS_SUPPORT_SCRIPTED_SERVER_H
