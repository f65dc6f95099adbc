// The scripted server's engine: one thread walks the script over one connection at a time.
// All blocking goes through Wait(), which polls the connection together with a wake pipe,
// so Stop() interrupts any step at once.
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kgw::test {

// Plays a prepared list of steps to a client on a loopback port, over plain TCP or TLS, and keeps
// what the client sent for the test to inspect. Script's methods append Step records; the
// ScriptedServer constructor binds the port and starts the thread, and Run carries the steps out
// in order until one fails. Results read from other threads sit in Impl behind mu, while the
// connection and its TLS session belong to the thread alone. Stop sets a flag, writes to the wake
// pipe and joins the thread. UnansweringPort and ClosedPort supply ports where no server answers.
Script& Script::Accept() { steps_.push_back({Op::kAccept, {}, 0, Millis(0)}); return *this; }
Script& Script::AcceptPlain() { steps_.push_back({Op::kAcceptPlain, {}, 0, Millis(0)}); return *this; }
Script& Script::StartTls() { steps_.push_back({Op::kStartTls, {}, 0, Millis(0)}); return *this; }
Script& Script::Expect(std::string bytes) {
  steps_.push_back({Op::kExpect, std::move(bytes), 0, Millis(0)});
  return *this;
}
// Stores the blank line that ends an HTTP head as the bytes to find, so Run can handle this step
// exactly like Expect.
Script& Script::ExpectHead() { steps_.push_back({Op::kExpectHead, "\r\n\r\n", 0, Millis(0)}); return *this; }
Script& Script::Capture(std::size_t count) {
  steps_.push_back({Op::kCapture, {}, count, Millis(0)});
  return *this;
}
Script& Script::Send(std::string bytes) {
  // A count of 0 tells Run to send all the bytes as one piece.
  steps_.push_back({Op::kSend, std::move(bytes), 0, Millis(0)});
  return *this;
}
// The delay comes before each piece, the first included: 10 bytes in pieces of 4 go out as 4, 4
// and 2, after three delays.
Script& Script::SendPieces(std::string bytes, std::size_t piece, Millis delay) {
  steps_.push_back({Op::kSend, std::move(bytes), piece, delay});
  return *this;
}
Script& Script::Sleep(Millis duration) { steps_.push_back({Op::kSleep, {}, 0, duration}); return *this; }
Script& Script::Stall(Millis duration) { steps_.push_back({Op::kStall, {}, 0, duration}); return *this; }
Script& Script::ShutdownWrite() { steps_.push_back({Op::kShutdownWrite, {}, 0, Millis(0)}); return *this; }
Script& Script::CloseNotify() { steps_.push_back({Op::kCloseNotify, {}, 0, Millis(0)}); return *this; }
Script& Script::Close() { steps_.push_back({Op::kClose, {}, 0, Millis(0)}); return *this; }
Script& Script::Reset() { steps_.push_back({Op::kReset, {}, 0, Millis(0)}); return *this; }
Script& Script::ReadUntilClose() { steps_.push_back({Op::kReadUntilClose, {}, 0, Millis(0)}); return *this; }
Script& Script::Echo(std::size_t count) { steps_.push_back({Op::kEcho, {}, count, Millis(0)}); return *this; }
Script& Script::RequestCertificate(bool required) {
  // The required flag travels in the count field, where Run reads any nonzero value as true.
  steps_.push_back({Op::kRequestCertificate, {}, required ? 1u : 0u, Millis(0)});
  return *this;
}

Script& Script::FloodKeyUpdates(Millis duration) {
  steps_.push_back({Op::kFloodKeyUpdates, {}, 0, duration});
  return *this;
}

namespace {

using Clock = std::chrono::steady_clock;

// Binds a loopback address (127.0.0.1 or the IPv4 address `v4`, or ::1 for IPv6 only) on
// *port (0: an ephemeral one, whose number is stored back) and listens.
int ListenLoopback(int backlog, uint16_t* port, bool ipv6 = false, int receiveBuffer = 0,
                   const char* v4 = nullptr) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("scripted server: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, so that accepted connections inherit it and the window they offer
  // is sized from it.
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_storage storage{};
  socklen_t size = 0;
  // IPV6_V6ONLY has to be set before bind; it keeps the socket from taking IPv4 connections as
  // well.
  if (ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_loopback;
    addr->sin6_port = htons(*port);
    size = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (v4 != nullptr && ::inet_pton(AF_INET, v4, &addr->sin_addr) != 1) {
      ::close(fd);
      throw std::runtime_error("scripted server: not an IPv4 address");
    }
    addr->sin_port = htons(*port);
    size = sizeof *addr;
  }
  // getsockname runs after bind because only then has the kernel chosen a number for port 0. It
  // overwrites storage with the bound address, from which *port is filled.
  socklen_t len = sizeof storage;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("scripted server: bind/listen failed");
  }
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// The state behind ScriptedServer. The fields from done to consumed are read and written under mu,
// as is stopping; the descriptors and the TLS session are not, since the thread is their only user
// between its start and its join.
struct ScriptedServer::Impl {
  int listener = -1;
  // Stop writes one byte and nothing reads it, so the pipe stays readable and every later Wait
  // reports the stop too.
  int wake[2] = {-1, -1};
  int conn = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  mutable std::mutex mu;
  std::condition_variable doneCv;
  // Set when Run ends, after a failed step as well; Error tells the two apart.
  bool done = false;
  bool stopping = false;
  std::string error;
  std::vector<std::string> received;  // one entry per accepted connection
  std::vector<std::string> serverNames;  // SNI per accepted connection
  std::vector<bool> resumed;             // per accepted connection: a resumed TLS session
  std::vector<std::string> captures;
  // An offset into received.back(), set back to 0 by each accept. Bytes beyond it have arrived but
  // no step has claimed them yet.
  std::size_t consumed = 0;           // bytes of the current connection taken by Expect/Capture

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    // The first failure is kept, since later ones tend to follow from it.
    if (error.empty()) error = what;
  }
  // Needs an accepted connection: the entry it appends to is pushed by the accept step.
  void Record(const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    received.back().append(data, n);
  }
  // Returns a copy, so predicates can search it without holding mu.
  std::string Current() {
    std::lock_guard<std::mutex> lock(mu);
    return received.empty() ? std::string() : received.back();
  }

  // Waits for `events` on fd, for the wake pipe, or until the deadline.  1: ready,
  // 0: deadline passed, -1: stopped.
  int Wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      if (Stopping()) return -1;
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      // A remainder of 0 ms still polls once, so an event that is already there is seen even when
      // the deadline is now.
      if (left < 0) return 0;
      pollfd fds[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      // Polls for at most 100 ms at a time and then looks at the stop flag and the deadline again.
      int n = ::poll(fds, 2, static_cast<int>(left > 100 ? 100 : left));
      if (n < 0 && errno != EINTR) return -1;
      // Tested before the connection, so a stop wins when both are ready. It also lets callers
      // pass wake[0] as fd for a plain delay: 0 then means the time ran out and -1 a stop.
      if (n > 0 && (fds[1].revents & POLLIN)) return -1;
      // Takes any event, not just the requested one, so a hang-up or error also wakes the caller,
      // whose next read or write then reports it.
      if (n > 0 && fds[0].revents) return 1;
    }
  }

  // Does nothing when no connection is open. SSL_free neither sends close_notify nor closes a
  // descriptor given through SSL_set_fd, so the socket is closed separately, once.
  void CloseConn(bool reset) {
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (conn >= 0) {
      if (reset) {
        // Lingering switched on with a time of zero makes close drop unsent data and send a reset
        // instead of an orderly end.
        linger lg{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      ::close(conn);
      conn = -1;
    }
  }

  // Reads what is available into the record.  >0: bytes, 0: peer closed, -1: nothing yet,
  // -2: failure.
  long ReadSome() {
    char buf[16384];
    if (ssl) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // could make this result look like a failure.
      ERR_clear_error();
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        Record(buf, static_cast<std::size_t>(n));
        return n;
      }
      int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return -1;
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) return 0;
      return -2;
    }
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n > 0) {
      Record(buf, static_cast<std::size_t>(n));
      return n;
    }
    if (n == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    // A reset counts as the peer closing, so it is reported the same way as an orderly end.
    if (errno == ECONNRESET) return 0;
    return -2;
  }

  // Reads until `pred(current connection bytes)` holds.  Returns false (with Error set) on
  // close, failure, time-out or stop.
  template <typename Pred>
  bool ReadUntil(Pred pred, Millis timeout, const char* what) {
    // Fixed once for the step, so its waits share one time-out instead of starting a new one
    // whenever a piece arrives.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // Tested before any read, because an earlier read may have brought in more than its step
      // took; those bytes can satisfy this step with the socket silent.
      if (pred(Current())) return true;
      long r = ReadSome();
      if (r > 0) continue;
      if (r == 0) { Fail(std::string(what) + ": peer closed the connection"); return false; }
      if (r == -2) { Fail(std::string(what) + ": read failed"); return false; }
      // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling now
      // could wait for data that is in hand.
      if (ssl && SSL_pending(ssl) > 0) continue;
      int w = Wait(conn, POLLIN, deadline);
      if (w == 0) { Fail(std::string(what) + ": timed out"); return false; }
      if (w < 0) { Fail(std::string(what) + ": server stopped"); return false; }
    }
  }

  // Returns false without calling Fail; the caller adds the message with the step's name. Zero
  // bytes succeed at once.
  bool WriteAll(const char* data, std::size_t n, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (n > 0) {
      long w;
      if (ssl) {
        ERR_clear_error();
        // When OpenSSL asks for a retry, data and n have not moved, so the next call repeats the
        // same arguments, as SSL_write requires by default.
        int r = SSL_write(ssl, data, static_cast<int>(n));
        if (r > 0) {
          w = r;
        } else {
          int err = SSL_get_error(ssl, r);
          if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
          w = 0;
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it, SIGPIPE
        // could end the test process.
        ssize_t r = ::send(conn, data, n, MSG_NOSIGNAL);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        w = r < 0 ? 0 : r;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      // Waits only when nothing was taken; after a partial write it tries the rest at once.
      if (n > 0 && w == 0 && Wait(conn, POLLOUT, deadline) != 1) return false;
    }
    return true;
  }

  bool Handshake(Millis timeout) {
    // On failure the session stays in ssl, where Run can still query it, until CloseConn frees it.
    ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, conn) != 1) return false;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(ssl);
      if (r == 1) return true;
      int err = SSL_get_error(ssl, r);
      short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (ev == 0 || Wait(conn, ev, deadline) != 1) return false;
    }
  }
};

ScriptedServer::ScriptedServer(Script script, ServerOptions options)
    : script_(std::move(script)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  port_ = options_.port;
  // Listening starts before the constructor returns, so port_ is final and a client may connect at
  // once; its connection waits in the queue until the script reaches an accept step.
  impl_->listener = ListenLoopback(16, &port_, options_.ipv6, options_.receiveBuffer);
  // A pending connection can vanish between poll and accept; a blocking listener would then hang
  // the thread where Stop could not reach it.
  SetNonBlocking(impl_->listener);
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("scripted server: pipe failed");
  if (options_.tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx ||
        SSL_CTX_use_certificate_chain_file(impl_->ctx, options_.tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, options_.tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("scripted server: cannot load the TLS certificate or key");
    }
    SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  }
  // Started last, because Run uses the listener, the wake pipe and the TLS context set up above.
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  // Must come first: it joins the thread, which may still be using the TLS context and the pipe.
  Stop();
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

void ScriptedServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Repeated calls write no second byte, so Stop may be called by a test and again by the
    // destructor.
    if (!impl_->stopping) {
      impl_->stopping = true;
      char c = 1;
      (void)!::write(impl_->wake[1], &c, 1);
    }
  }
  // Joined after mu is released, since the thread needs mu to notice the stop and to finish.
  if (thread_.joinable()) thread_.join();
}

// True means the script is over, not that it succeeded. A script that ends with its connection
// open is held back by Run, so it is normally not done until Stop is called.
bool ScriptedServer::WaitDone(Millis timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->doneCv.wait_for(lock, timeout, [this] { return impl_->done; });
}

std::string ScriptedServer::Error() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->error;
}
std::size_t ScriptedServer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received.size();
}
std::string ScriptedServer::Received(std::size_t index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // An index with no connection gives an empty string, the same as a connection that sent nothing.
  return index < impl_->received.size() ? impl_->received[index] : std::string();
}
bool ScriptedServer::Resumed(std::size_t index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return index < impl_->resumed.size() && impl_->resumed[index];
}

std::string ScriptedServer::ServerName(std::size_t index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return index < impl_->serverNames.size() ? impl_->serverNames[index] : std::string();
}
std::vector<std::string> ScriptedServer::Captures() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->captures;
}

void ScriptedServer::Run() {
  Impl& s = *impl_;
  const Millis timeout = options_.stepTimeout;
  std::size_t index = 0;
  // Captures index by reference, so a message names the step being run, counted from 0: the third
  // step, if it expects bytes, gives "step 2 (expect)".
  auto stepName = [&](const char* name) { return "step " + std::to_string(index) + " (" + name + ")"; };
  // Stores the unclaimed bytes up to end as one capture and moves consumed there. If "GET /
  // HTTP/1.1", a blank line and "abc" arrive together, ExpectHead captures the first 18 bytes,
  // consumed becomes 18 and "abc" is left for the next step. Current is called before the lock is
  // taken because it locks mu itself.
  auto take = [&](std::size_t end) {
    std::string all = s.Current();
    std::lock_guard<std::mutex> lock(s.mu);
    s.captures.push_back(all.substr(s.consumed, end - s.consumed));
    s.consumed = end;
  };
  bool ok = true;
  for (; ok && index < script_.steps().size(); ++index) {
    const Script::Step& step = script_.steps()[index];
    // Only the accept steps and Sleep can run without a connection; every other step would use a
    // descriptor of -1.
    if (step.op != Script::Op::kAccept && step.op != Script::Op::kAcceptPlain &&
        step.op != Script::Op::kSleep && s.conn < 0) {
      s.Fail(stepName("any") + ": no open connection");
      break;
    }
    switch (step.op) {
      case Script::Op::kAccept:
      case Script::Op::kAcceptPlain: {
        // Ends the previous connection first, so the script never holds two.
        s.CloseConn(false);
        if (s.Wait(s.listener, POLLIN, Clock::now() + timeout) != 1) {
          s.Fail(stepName("accept") + ": no connection arrived");
          ok = false;
          break;
        }
        s.conn = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s.conn < 0) {
          s.Fail(stepName("accept") + ": accept failed");
          ok = false;
          break;
        }
        {
          std::lock_guard<std::mutex> lock(s.mu);
          // The three lists grow together, so one index names the same connection in each. This
          // happens before the TLS handshake, so a client whose handshake fails still counts as a
          // connection.
          s.received.emplace_back();
          s.serverNames.emplace_back();
          s.resumed.push_back(false);
          s.consumed = 0;
        }
        if (step.op == Script::Op::kAcceptPlain) break;
        [[fallthrough]];
      }
      case Script::Op::kStartTls: {
        // Concerns only an explicit StartTls. A plain Accept falls through to here as well, and
        // without a TLS context it simply leaves the connection unencrypted.
        if (step.op == Script::Op::kStartTls && (!s.ctx || s.ssl)) {
          s.Fail(stepName("start tls") + ": no TLS configured, or TLS already running");
          ok = false;
          break;
        }
        if (s.ctx && !s.Handshake(timeout)) {
          s.Fail(stepName(step.op == Script::Op::kStartTls ? "start tls" : "accept") +
                 ": TLS handshake failed");
          ok = false;
        }
        // Also runs after a failed handshake, when the client's hello may already have supplied a
        // name.
        if (s.ssl) {
          const char* name = SSL_get_servername(s.ssl, TLSEXT_NAMETYPE_host_name);
          std::lock_guard<std::mutex> lock(s.mu);
          if (name) s.serverNames.back() = name;
          s.resumed.back() = SSL_session_reused(s.ssl) == 1;
        }
        break;
      }
      case Script::Op::kRequestCertificate: {
        const bool required = step.count != 0;
        if (!s.ssl || SSL_version(s.ssl) != TLS1_3_VERSION) {
          s.Fail(stepName("request certificate") + ": not a TLS 1.3 connection");
          ok = false;
          break;
        }
        // The callback accepts any certificate presented, so the test's client needs no particular
        // issuer. With required set, an answer that carries no certificate still fails.
        SSL_set_verify(s.ssl, SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       [](int, X509_STORE_CTX*) { return 1; });
        ERR_clear_error();
        if (SSL_verify_client_post_handshake(s.ssl) != 1) {
          s.Fail(stepName("request certificate") +
                 ": the peer did not offer post-handshake authentication");
          ok = false;
          break;
        }
        // The request goes out with the next handshake call; the peer's answer (its
        // Certificate and Finished messages) is read and processed by reads, until the
        // session's state is back to the one of a finished handshake.
        // A message callback tells when the peer's Finished has arrived.
        auto deadline = Clock::now() + timeout;
        // Switches the loop from SSL_do_handshake, which sends the request, to reads, which take
        // in the answer.
        bool sent = false;
        bool finished = false;
        SSL_set_msg_callback_arg(s.ssl, &finished);
        SSL_set_msg_callback(s.ssl, [](int writeP, int, int contentType, const void* buf, size_t len,
                                       SSL*, void* arg) {
          if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
              static_cast<const unsigned char*>(buf)[0] == SSL3_MT_FINISHED)
            *static_cast<bool*>(arg) = true;
        });
        for (;;) {
          ERR_clear_error();
          char byte;
          // SSL_peek processes handshake messages as a read does but leaves application data in
          // place, so a later step still receives and records it.
          int r = sent ? SSL_peek(s.ssl, &byte, 1) : SSL_do_handshake(s.ssl);
          if (r == 1 && !sent) {
            sent = true;
            continue;
          }
          // The callback sees the Finished message before its processing is known to have
          // succeeded, so a protocol error at this point still counts as a failed answer.
          if (finished && SSL_get_error(s.ssl, r) != SSL_ERROR_SSL) break;
          int err = SSL_get_error(s.ssl, r);
          short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
          if (ev == 0) {
            // With required set, a refused answer is an outcome the script allows: ok stays true
            // and the connection is closed after the loop. Without it, the same error fails the
            // step.
            if (!required) {
              s.Fail(stepName("request certificate") + ": the peer's answer failed");
              ok = false;
            }
            break;
          }
          if (s.Wait(s.conn, ev, deadline) != 1) {
            s.Fail(stepName("request certificate") + ": no answer");
            ok = false;
            break;
          }
        }
        // The callback writes to a local variable of this block, so it must be removed before the
        // block ends.
        SSL_set_msg_callback(s.ssl, nullptr);
        if (required && ok) s.CloseConn(false);
        break;
      }
      case Script::Op::kExpect:
      case Script::Op::kExpectHead: {
        // The search starts at the first unclaimed byte, so text matched by an earlier step cannot
        // match again.
        std::size_t from = 0;
        {
          std::lock_guard<std::mutex> lock(s.mu);
          from = s.consumed;
        }
        std::size_t end = 0;
        ok = s.ReadUntil(
            [&](const std::string& all) {
              // Searches from the same place on every try, so a match split over two reads is
              // found. Bytes in front of the match are captured with it: expecting "OK" in "xxOK"
              // captures all four.
              std::size_t at = all.find(step.bytes, from);
              if (at == std::string::npos) return false;
              end = at + step.bytes.size();
              return true;
            },
            timeout, stepName("expect").c_str());
        if (ok) take(end);
        break;
      }
      case Script::Op::kCapture:
      case Script::Op::kEcho: {
        std::size_t from = 0;
        {
          std::lock_guard<std::mutex> lock(s.mu);
          from = s.consumed;
        }
        // Waits for the count beyond what was already claimed: with 18 bytes consumed and a count
        // of 3, the connection must have delivered 21. Any surplus stays unclaimed.
        ok = s.ReadUntil([&](const std::string& all) { return all.size() >= from + step.count; },
                         timeout, stepName("capture").c_str());
        if (!ok) break;
        take(from + step.count);
        if (step.op == Script::Op::kEcho) {
          std::string back = s.Current().substr(from, step.count);
          ok = s.WriteAll(back.data(), back.size(), timeout);
          if (!ok) s.Fail(stepName("echo") + ": send failed");
        }
        break;
      }
      case Script::Op::kSend: {
        // Empty bytes make the piece 0 as well, but then the loop body never runs, so at cannot
        // stand still.
        std::size_t piece = step.count == 0 ? step.bytes.size() : step.count;
        for (std::size_t at = 0; ok && at < step.bytes.size(); at += piece) {
          // Waiting on the wake pipe serves as a sleep that Stop can cut short; 0 means the whole
          // delay passed.
          if (step.delay.count() > 0 && s.Wait(s.wake[0], POLLIN, Clock::now() + step.delay) != 0) {
            s.Fail(stepName("send") + ": server stopped");
            ok = false;
            break;
          }
          // The last piece may be shorter: 10 bytes in pieces of 4 leave 2 at offset 8.
          std::size_t n = std::min(piece, step.bytes.size() - at);
          if (!s.WriteAll(step.bytes.data() + at, n, timeout)) {
            s.Fail(stepName("send") + ": send failed");
            ok = false;
          }
        }
        break;
      }
      case Script::Op::kSleep:
        if (s.Wait(s.wake[0], POLLIN, Clock::now() + step.delay) != 0) {
          s.Fail(stepName("sleep") + ": server stopped");
          ok = false;
        }
        break;
      // Goes on reading and recording but sends no reply. The end of the time, a close by the peer
      // or a read failure all finish the step without an error.
      case Script::Op::kStall: {
        auto deadline = Clock::now() + step.delay;
        for (;;) {
          long r = s.ReadSome();
          if (r == 0 || r == -2) break;
          if (r > 0) continue;
          if (s.Wait(s.conn, POLLIN, deadline) != 1) break;
        }
        break;
      }
      // Unlike Stall, this step requires the connection to end: running out of time is a failure,
      // while a close, a reset or a read failure completes it.
      case Script::Op::kReadUntilClose: {
        auto deadline = Clock::now() + timeout;
        for (;;) {
          long r = s.ReadSome();
          if (r == 0 || r == -2) break;
          if (r > 0) continue;
          int w = s.Wait(s.conn, POLLIN, deadline);
          if (w != 1) {
            s.Fail(stepName("read until close") + (w == 0 ? ": timed out" : ": server stopped"));
            ok = false;
            break;
          }
        }
        break;
      }
      // Sends key updates that each ask the peer for one in return, until the time is up, a stop
      // is requested or the session fails. None of these is reported as an error.
      case Script::Op::kFloodKeyUpdates: {
        if (!s.ssl || SSL_version(s.ssl) != TLS1_3_VERSION) {
          s.Fail(stepName("flood key updates") + ": not a TLS 1.3 connection");
          ok = false;
          break;
        }
        auto deadline = Clock::now() + step.delay;
        while (Clock::now() < deadline && !s.Stopping()) {
          ERR_clear_error();
          // A request still being sent keeps the session "in init"; only then is the next
          // one asked for.  SSL_do_handshake sends it (or goes on sending it).
          if (!SSL_in_init(s.ssl) && SSL_key_update(s.ssl, SSL_KEY_UPDATE_REQUESTED) != 1) break;
          int r = SSL_do_handshake(s.ssl);
          if (r == 1) continue;
          // WANT_WRITE means the socket's send buffer is full, so the loop waits for room and then
          // carries on with the same update.
          if (SSL_get_error(s.ssl, r) != SSL_ERROR_WANT_WRITE) break;
          if (s.Wait(s.conn, POLLOUT, deadline) < 0) break;
        }
        break;
      }
      case Script::Op::kShutdownWrite:
        // close_notify has to go out before the write side is shut, since nothing can be sent
        // afterwards. The read side stays open for later steps.
        if (s.ssl) SSL_shutdown(s.ssl);
        ::shutdown(s.conn, SHUT_WR);
        break;
      case Script::Op::kCloseNotify:
        // Announces the end to a TLS peer before closing; on a plain connection this step equals
        // Close.
        if (s.ssl) SSL_shutdown(s.ssl);
        s.CloseConn(false);
        break;
      case Script::Op::kClose:
        // Quiet shutdown suppresses close_notify, so a TLS peer sees the stream end without
        // notice.
        if (s.ssl) SSL_set_quiet_shutdown(s.ssl, 1);
        s.CloseConn(false);
        break;
      case Script::Op::kReset:
        s.CloseConn(true);
        break;
    }
  }
  // A script that ends with its connection open keeps it until the server stops, so that
  // the peer does not see a close the script did not ask for.
  if (ok && s.conn >= 0) s.Wait(s.wake[0], POLLIN, Clock::now() + std::chrono::hours(1));
  s.CloseConn(false);
  ::close(s.listener);
  s.listener = -1;
  {
    // Set after the connection and the listener are closed, so a test that returns from WaitDone
    // finds the port no longer listening.
    std::lock_guard<std::mutex> lock(s.mu);
    s.done = true;
  }
  s.doneCv.notify_all();
}

UnansweringPort::UnansweringPort(bool ipv6, uint16_t port, const char* ipv4Address)
    : port_(port) {
  // With a backlog of 0 Linux queues a single connection, which the first filler below takes up.
  // port_ receives the number chosen when port was 0.
  listener_ = ListenLoopback(0, &port_, ipv6, 0, ipv4Address);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (ipv6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_loopback;
    addr->sin6_port = htons(port_);
    size = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ipv4Address != nullptr) ::inet_pton(AF_INET, ipv4Address, &addr->sin_addr);
    addr->sin_port = htons(port_);
    size = sizeof *addr;
  }
  // The first connection fills the queue; the second one makes sure the queue reports
  // full before the test's own attempt (both stay pending, never accepted).
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because the second connect is not expected to complete and would otherwise
    // hold up the constructor.
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("unanswering port: socket failed");
    (void)!::connect(fd, reinterpret_cast<sockaddr*>(&storage), size);
    fillers_.push_back(fd);
    // Gives the first connection up to a second to be established, so that it holds the place in
    // the queue before the second one tries.
    if (i == 0) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
  }
}

UnansweringPort::~UnansweringPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

// Lets the kernel pick a free port and closes it again, so a connection there is normally refused.
// Nothing reserves the number afterwards, so it should be used soon.
uint16_t ClosedPort() {
  uint16_t port = 0;
  int fd = ListenLoopback(1, &port);
  ::close(fd);
  return port;
}

// Creating an IPv6 socket can work even where ::1 is not configured, so the address is bound as
// well. why may be null and is written only on failure.
bool Ipv6LoopbackUsable(std::string* why) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why) *why = std::string("no IPv6 sockets on this machine: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The port is left at 0 so that the kernel chooses one, and a port already in use cannot be
  // mistaken for missing IPv6.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The message is built before close, which could change errno.
  if (!ok && why) {
    *why = std::string("::1 cannot be bound (is IPv6 configured on lo? see ip -6 addr show lo): ") +
           std::strerror(errno);
  }
  ::close(fd);
  return ok;
}

}  // namespace kgw::test
