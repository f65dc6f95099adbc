// The SSL library's entry points called directly (loaded by path), for the results that the
// SSL layer relies on: how OpenSSL's outcomes map to 1+/0/-1/-2/-3, and how the trust store
// is made and shared.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "net/kssl_provider.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using kgw::test::TestPki;

struct Provider {
  void *lib = nullptr;
  KsslCtxNewFn ctxNew;
  KsslCtxFreeFn ctxFree;
  KsslNewFn sslNew;
  KsslSetFdFn setFd;
  KsslConnectFn connect;
  KsslReadFn read;
  KsslWriteFn write;
  KsslFreeFn sslFree;
  KsslSetHostFn setHost;
  KsslGetStateFn getState;
  KsslSetPortFn setPort;
  KsslDescribeFn describe;
  Provider() {
    lib = dlopen(KSSL_US_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    ctxNew = reinterpret_cast<KsslCtxNewFn>(dlsym(lib, "KSSL_CTX_new"));
    ctxFree = reinterpret_cast<KsslCtxFreeFn>(dlsym(lib, "KSSL_CTX_free"));
    sslNew = reinterpret_cast<KsslNewFn>(dlsym(lib, "KSSL_new"));
    setFd = reinterpret_cast<KsslSetFdFn>(dlsym(lib, "KSSL_set_fd"));
    connect = reinterpret_cast<KsslConnectFn>(dlsym(lib, "KSSL_connect"));
    read = reinterpret_cast<KsslReadFn>(dlsym(lib, "KSSL_read"));
    write = reinterpret_cast<KsslWriteFn>(dlsym(lib, "KSSL_write"));
    sslFree = reinterpret_cast<KsslFreeFn>(dlsym(lib, "KSSL_free"));
    setHost = reinterpret_cast<KsslSetHostFn>(dlsym(lib, "KSSL_set_host"));
    getState = reinterpret_cast<KsslGetStateFn>(dlsym(lib, "KSSL_get_state"));
    setPort = reinterpret_cast<KsslSetPortFn>(dlsym(lib, "KSSL_set_port"));
    describe = reinterpret_cast<KsslDescribeFn>(dlsym(lib, "KSSL_describe"));
    EXPECT_TRUE(ctxNew && ctxFree && sslNew && setFd && connect && read && write && sslFree &&
                setHost && getState && setPort && describe);
  }
};

int ConnectNonBlocking(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Drives the handshake to its end the way the SSL layer does: bind, connect, wait.
int Handshake(const Provider &p, void *ssl, int fd) {
  for (int i = 0; i < 100; ++i) {
    p.setFd(ssl, fd);
    int r = p.connect(ssl);
    if (r != KSSL_RESULT_AGAIN) return r;
    pollfd pf{fd, POLLIN, 0};
    poll(&pf, 1, 100);
  }
  return KSSL_RESULT_AGAIN;
}

// Calls a read until it gives something other than "again" (bounded).
int ReadSettled(const Provider &p, void *ssl, int fd, char *buf, uint16_t cap) {
  int r = KSSL_RESULT_AGAIN;
  for (int i = 0; i < 50 && r == KSSL_RESULT_AGAIN; ++i) {
    r = p.read(ssl, buf, cap);
    if (r == KSSL_RESULT_AGAIN) {
      pollfd pf{fd, POLLIN, 0};
      poll(&pf, 1, 100);
    }
  }
  return r;
}

class KsslUs : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KSSL_CA_FILE", pki_.caFile().c_str(), 1); }
  TestPki pki_;
  Provider p_;
};

TEST_F(KsslUs, ResultsOfAConnectionThatEndsWithAReset) {
  ScriptedServer server(Script().Accept().Send("data").Sleep(300ms).Reset(), pki_.ServerOptions());
  void *ctx = p_.ctxNew();
  ASSERT_NE(ctx, nullptr);
  void *ssl = p_.sslNew(ctx);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(p_.connect(ssl), KSSL_RESULT_FAILED);  // no descriptor bound yet
  ASSERT_EQ(p_.setHost(ssl, "localhost"), 1);
  int fd = ConnectNonBlocking(server.port());
  ASSERT_EQ(Handshake(p_, ssl, fd), 1);
  char buf[64];
  EXPECT_EQ(ReadSettled(p_, ssl, fd, buf, sizeof buf), 4);
  // Nothing more yet: the socket would block.
  EXPECT_EQ(p_.read(ssl, buf, sizeof buf), KSSL_RESULT_AGAIN);
  EXPECT_EQ(p_.read(ssl, buf, 0), KSSL_RESULT_FAILED);
  // The reset is a failure at system level, with the system's error number.
  errno = 0;
  int r = ReadSettled(p_, ssl, fd, buf, sizeof buf);
  int err = errno;
  EXPECT_EQ(r, KSSL_RESULT_SYSCALL);
  EXPECT_EQ(err, ECONNRESET);
  p_.sslFree(ssl);
  p_.ctxFree(ctx);
  close(fd);
}

TEST_F(KsslUs, CloseWithAndWithoutCloseNotifyReadsAsTheEndAndTheStateTellsThemApart) {
  ScriptedServer server(Script().Accept().Send("a").CloseNotify().Accept().Send("b").Close(),
                        pki_.ServerOptions());
  void *ctx = p_.ctxNew();
  ASSERT_NE(ctx, nullptr);
  for (const char *expected : {"a", "b"}) {
    void *ssl = p_.sslNew(ctx);
    p_.setHost(ssl, "localhost");
    int fd = ConnectNonBlocking(server.port());
    ASSERT_EQ(Handshake(p_, ssl, fd), 1);
    char buf[8];
    ASSERT_EQ(ReadSettled(p_, ssl, fd, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], expected[0]);
    EXPECT_EQ(p_.getState(ssl) & KSSL_STATE_CLOSE_NOTIFY, 0);  // nothing has ended yet
    EXPECT_EQ(ReadSettled(p_, ssl, fd, buf, sizeof buf), KSSL_RESULT_CLOSED) << expected;
    const bool announced = expected[0] == 'a';
    EXPECT_EQ((p_.getState(ssl) & KSSL_STATE_CLOSE_NOTIFY) != 0, announced) << expected;
    p_.sslFree(ssl);
    close(fd);
  }
  EXPECT_EQ(p_.getState(nullptr), 0);
  p_.ctxFree(ctx);
}

TEST_F(KsslUs, AReadThatMustAnswerAKeyUpdateFirstSaysItWaitsToWrite) {
  kgw::test::ServerOptions options = pki_.ServerOptions();
  options.receiveBuffer = 4096;
  ScriptedServer server(Script().Accept().FloodKeyUpdates(20s).Close(), options);
  void *ctx = p_.ctxNew();
  void *ssl = p_.sslNew(ctx);
  p_.setHost(ssl, "localhost");
  int fd = ConnectNonBlocking(server.port());
  const int sendBuffer = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  ASSERT_EQ(Handshake(p_, ssl, fd), 1);
  // Answers go out until the sending side is full; then the read can go on only once the
  // socket takes bytes, and says so, while bytes keep arriving.
  char buf[8];
  int r = KSSL_RESULT_AGAIN;
  bool wantsWrite = false;
  for (int i = 0; i < 200 && r == KSSL_RESULT_AGAIN && !wantsWrite; ++i) {
    r = p_.read(ssl, buf, sizeof buf);
    wantsWrite = r == KSSL_RESULT_AGAIN && (p_.getState(ssl) & KSSL_STATE_WANT_WRITE) != 0;
    if (r == KSSL_RESULT_AGAIN && !wantsWrite) {
      pollfd pf{fd, POLLIN, 0};
      poll(&pf, 1, 100);
    }
  }
  EXPECT_TRUE(wantsWrite) << "last result " << r;
  pollfd pf{fd, POLLIN | POLLOUT, 0};
  ASSERT_EQ(poll(&pf, 1, 200), 1);
  EXPECT_EQ(pf.revents & POLLOUT, 0);  // no room to send
  EXPECT_NE(pf.revents & POLLIN, 0);   // and more requests waiting
  server.Stop();
  p_.sslFree(ssl);
  p_.ctxFree(ctx);
  close(fd);
}

TEST_F(KsslUs, APeerThatIsNotTlsFails) {
  ScriptedServer server(Script().Accept().Capture(5).Send("SSH-2.0-nope\r\n\r\n\r\n").Stall(5s));
  void *ctx = p_.ctxNew();
  void *ssl = p_.sslNew(ctx);
  int fd = ConnectNonBlocking(server.port());
  EXPECT_EQ(Handshake(p_, ssl, fd), KSSL_RESULT_FAILED);
  p_.sslFree(ssl);
  p_.ctxFree(ctx);
  close(fd);
}

TEST_F(KsslUs, TheTrustStoreIsLoadedOnceAndShared) {
  void *a = p_.ctxNew();
  void *b = p_.ctxNew();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(a));
  EXPECT_EQ(store, SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(b)));
  EXPECT_EQ(SSL_CTX_get_verify_mode(static_cast<SSL_CTX *>(a)), SSL_VERIFY_PEER);
  EXPECT_GE(SSL_CTX_get_min_proto_version(static_cast<SSL_CTX *>(a)), TLS1_2_VERSION);
  p_.ctxFree(a);
  // Releasing a context leaves the shared store to the others.
  void *c = p_.ctxNew();
  EXPECT_EQ(SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(c)), store);
  p_.ctxFree(b);
  p_.ctxFree(c);
}

// Every request is served by the one context (nothing is rebuilt when its users have let
// go), until the settings change: then a new context with its own store serves the new
// requests while the old one keeps working for whoever still holds it.
TEST_F(KsslUs, OneContextServesEveryRequestUntilTheTrustSettingsChange) {
  void *a = p_.ctxNew();
  void *b = p_.ctxNew();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  p_.ctxFree(a);
  p_.ctxFree(b);
  void *kept = p_.ctxNew();  // what the SSL layer asks for after its KSSLFinish
  EXPECT_EQ(kept, a);

  TestPki other;
  setenv("KSSL_CA_FILE", other.caFile().c_str(), 1);
  void *changed = p_.ctxNew();
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, kept);
  EXPECT_NE(SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(changed)),
            SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(kept)));
  EXPECT_EQ(p_.ctxNew(), changed);
  p_.ctxFree(changed);

  // The old context still verifies against the first authority; the new one does not (and
  // its alert may meet a socket the server has closed: as in the SSL layer, that is no
  // signal).
  signal(SIGPIPE, SIG_IGN);
  for (void *ctx : {kept, changed}) {
    ScriptedServer server(Script().Accept().Close(), pki_.ServerOptions());
    void *ssl = p_.sslNew(ctx);
    ASSERT_NE(ssl, nullptr);
    ASSERT_EQ(p_.setHost(ssl, "localhost"), 1);
    int fd = ConnectNonBlocking(server.port());
    EXPECT_EQ(Handshake(p_, ssl, fd), ctx == kept ? 1 : KSSL_RESULT_FAILED);
    p_.sslFree(ssl);
    close(fd);
    server.Stop();
  }
  p_.ctxFree(kept);
  p_.ctxFree(changed);

  setenv("KSSL_VERIFY", "0", 1);
  void *off = p_.ctxNew();
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(static_cast<SSL_CTX *>(off)), SSL_VERIFY_NONE);
  p_.ctxFree(off);
  unsetenv("KSSL_VERIFY");
}

// One connection to the server for host and port: handshake, one byte read (which also
// takes the TLS 1.3 tickets that come before it); true when the session was resumed.
bool ResumedConnection(const Provider &p, void *ctx, uint16_t serverPort, const char *host,
                       uint16_t port) {
  void *ssl = p.sslNew(ctx);
  EXPECT_NE(ssl, nullptr);
  EXPECT_EQ(p.setHost(ssl, host), 1);
  EXPECT_EQ(p.setPort(ssl, port), 1);
  int fd = ConnectNonBlocking(serverPort);
  EXPECT_EQ(Handshake(p, ssl, fd), 1);
  char buf[8];
  EXPECT_EQ(ReadSettled(p, ssl, fd, buf, sizeof buf), 1);
  char kind[32] = "";
  EXPECT_GT(p.describe(ssl, KSSL_DESCRIBE_RESUMED, kind, sizeof kind), 0);
  p.sslFree(ssl);
  close(fd);
  return std::string(kind) == "resumed";
}

// The sessions are kept by name and port, and the cache is bounded: the 256 most recent
// sessions are kept, the oldest gives way for a new one.  TLS 1.2 here, where a server
// gives one session; the library takes the port it is told, so one server stands for many.
TEST_F(KsslUs, SessionsAreKeptPerNameAndPortWithinTheBound) {
  constexpr int kCacheSize = 256;  // the library's bound
  Script script;
  for (int i = 0; i < kCacheSize + 6; ++i) script.Accept().Send("x").Close();
  ScriptedServer server(script, pki_.ServerOptions());
  void *ctx = p_.ctxNew();
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_max_proto_version(static_cast<SSL_CTX *>(ctx), TLS1_2_VERSION);
  EXPECT_FALSE(ResumedConnection(p_, ctx, server.port(), "localhost", 1));
  EXPECT_TRUE(ResumedConnection(p_, ctx, server.port(), "localhost", 1));
  EXPECT_TRUE(ResumedConnection(p_, ctx, server.port(), "localhost", 1)) << "kept after use";
  EXPECT_FALSE(ResumedConnection(p_, ctx, server.port(), "127.0.0.1", 1)) << "another name";
  for (int port = 2; port < kCacheSize; ++port)  // 256 keys with the two of port 1
    ASSERT_FALSE(ResumedConnection(p_, ctx, server.port(), "localhost", static_cast<uint16_t>(port)));
  EXPECT_FALSE(ResumedConnection(p_, ctx, server.port(), "localhost", kCacheSize));  // one more
  // "localhost":1 was the oldest and gave way; the newest are all kept.
  EXPECT_TRUE(ResumedConnection(p_, ctx, server.port(), "127.0.0.1", 1));
  EXPECT_TRUE(ResumedConnection(p_, ctx, server.port(), "localhost", kCacheSize));
  EXPECT_FALSE(ResumedConnection(p_, ctx, server.port(), "localhost", 1));
  p_.ctxFree(ctx);
}

TEST(KsslUsStore, AnUnreadableAuthorityFileMakesNoContext) {
  Provider p;
  setenv("KSSL_CA_FILE", "/nonexistent/ca.pem", 1);
  EXPECT_EQ(p.ctxNew(), nullptr);
  // The reason is the trust store's, for the SSL layer to name.
  char why[256] = "";
  EXPECT_GT(p.describe(nullptr, KSSL_DESCRIBE_TRUST_STORE, why, sizeof why), 0);
  EXPECT_STREQ(why, "No such file or directory");
  TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);  // a failed load is tried again
  void *ctx = p.ctxNew();
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(p.describe(nullptr, KSSL_DESCRIBE_TRUST_STORE, why, sizeof why), -1);
  p.ctxFree(ctx);
}

TEST(KsslUsStore, HostNamesLongerThanAllowedAreRefused) {
  Provider p;
  setenv("KSSL_VERIFY", "0", 1);
  void *ctx = p.ctxNew();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(static_cast<SSL_CTX *>(ctx)), SSL_VERIFY_NONE);
  void *ssl = p.sslNew(ctx);
  EXPECT_EQ(p.setHost(ssl, std::string(256, 'a').c_str()), 0);
  EXPECT_EQ(p.setHost(ssl, nullptr), 0);
  EXPECT_EQ(p.setHost(ssl, std::string(255, 'a').c_str()), 1);
  p.sslFree(ssl);
  p.ctxFree(ctx);
}

}  // namespace
