// The SSL layer's loader and its process-wide state, with fake SSL libraries.
//
// The state is one-shot per process, and each case runs in its own process.  A case copies
// kgw_url.so into a private folder together with the library files it wants the loader to
// find there (the library's $ORIGIN run path makes the folder the place searched), loads
// that copy and calls its exported functions.  This program does not link kgw_url.so, so
// the build folder's own kssl_us.so is never in reach.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kgw/kssl.h"
#include "net/kssl_loader_fixture.h"
#include "net/kssl_provider.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Loader;
using Clock = std::chrono::steady_clock;

// A connected pair of sockets standing in for the connection: the session gets one end,
// the test may make it readable by writing to the other.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  int mine() const { return fds[0]; }
  void MakeReadable() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

TEST_F(Loader, NeitherFilePresentGivesNoLibraryAndNoSecondAttempt) {
  Load();
  KSSLSession *s = reinterpret_cast<KSSLSession *>(0x1);
  EXPECT_EQ(api_.New(&s), KSSL_ERR_NOLIB);
  EXPECT_EQ(s, reinterpret_cast<KSSLSession *>(0x1));  // untouched
  const char *message = api_.GetMessage();
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("kssl_exp.so"), std::string::npos) << message;
  // A library that turns up later is not looked for again: the failure holds for good.
  Provide(FAKE_KSSL_FULL, "kssl_us.so");
  EXPECT_EQ(api_.New(&s), KSSL_ERR_NOLIB);
  EXPECT_EQ(Loaded("kssl_us.so"), nullptr);
  api_.Finish();  // not loaded: nothing happens
  EXPECT_EQ(api_.New(&s), KSSL_ERR_NOLIB);
  EXPECT_EQ(api_.New(nullptr), KSSL_ERR_NOLIB);  // checked before the out pointer
}

// A failed load keeps the reason of every file tried, not only the last one's: a file that
// is there but cannot be loaded (here not a shared object at all, as a copy of the other
// ABI's library is not one of this process's) is the cause to report, and the fall-back's
// "cannot open" would hide it.
TEST_F(Loader, AFailedLoadKeepsTheReasonOfEveryFileTried) {
  {
    std::FILE *f = std::fopen((dir_ / "kssl_us.so").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a library\n", f);
    std::fclose(f);
  }
  Load();
  auto getAll = reinterpret_cast<decltype(&KSSLGetLoadMessages)>(dlsym(lib_, "KSSLGetLoadMessages"));
  ASSERT_NE(getAll, nullptr);
  char buf[KSSL_MAX_LOAD_MESSAGES];
  EXPECT_EQ(getAll(buf, sizeof buf), 0);  // nothing has failed yet
  EXPECT_STREQ(buf, "");
  KSSLSession *s = nullptr;
  EXPECT_EQ(api_.New(&s), KSSL_ERR_NOLIB);
  const int length = getAll(buf, sizeof buf);
  ASSERT_GT(length, 0);
  const std::string all(buf, static_cast<size_t>(length));
  const size_t us = all.find("kssl_us.so: ");
  const size_t exp = all.find("kssl_exp.so: ");
  ASSERT_NE(us, std::string::npos) << all;
  ASSERT_NE(exp, std::string::npos) << all;
  EXPECT_LT(us, exp) << all;
  EXPECT_EQ(all.find("cannot open shared object file", us), exp + std::strlen("kssl_exp.so: "))
      << "the first file's reason is its own: " << all;
  EXPECT_NE(all.find("; "), std::string::npos) << all;
  // The last reason is still the one of KSSLGetMessage, on any thread.
  std::string last;
  std::thread([&] {
    const char *m = api_.GetMessage();
    if (m != nullptr) last = m;
  }).join();
  EXPECT_NE(last.find("kssl_exp.so"), std::string::npos) << last;
  // Bounded by the caller's room, always terminated.
  char small[8];
  EXPECT_EQ(getAll(small, sizeof small), 7);
  EXPECT_EQ(std::strlen(small), 7u);
  EXPECT_EQ(getAll(nullptr, 8), KS_ERR_INVALID);
}

// A library with the optional offers is asked for post-handshake authentication on every
// session and told the server's port (none named through this interface: 0, so nothing is
// resumed) before each handshake; one without them is not asked (the other cases).
TEST_F(Loader, TheOptionalOffersReachALibraryThatHasThem) {
  Provide(FAKE_KSSL_OFFERS, "kssl_us.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  EXPECT_EQ(Calls("post_handshake_auth"), 1);
  EXPECT_EQ(s->port, 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Script("connect", {1});
  EXPECT_EQ(api_.Connect(s, fds[0], 1000), KS_OK);
  EXPECT_EQ(Calls("set_port"), 1);
  EXPECT_EQ(Calls("last_port"), 0);
  api_.Free(s);
  close(fds[0]);
  close(fds[1]);
}

// A context that a library says failed for its trust store is that failure (not "no
// library"), held without another attempt while the trust settings stay, and tried again
// once they change.
TEST_F(Loader, ATrustStoreThatFailsHoldsUntilTheTrustSettingsChange) {
  Provide(FAKE_KSSL_OFFERS, "kssl_us.so");
  setenv("FAKE_KSSL_FAIL_CONTEXT", "store", 1);
  setenv("KSSL_CA_FILE", "/first/ca.pem", 1);
  Load();
  KSSLSession *s = nullptr;
  EXPECT_EQ(api_.New(&s), KSSL_ERR_CAFILE);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(api_.New(&s), KSSL_ERR_CAFILE);
  EXPECT_EQ(FakeCounts().ctxMade, 1) << "no second attempt for the same settings";
  unsetenv("FAKE_KSSL_FAIL_CONTEXT");
  EXPECT_EQ(api_.New(&s), KSSL_ERR_CAFILE) << "the library was not asked again";
  setenv("KSSL_CA_FILE", "/second/ca.pem", 1);
  ASSERT_EQ(api_.New(&s), KS_OK);
  EXPECT_EQ(FakeCounts().ctxMade, 2);
  api_.Free(s);
  unsetenv("KSSL_CA_FILE");
}

TEST_F(Loader, OnlyTheFallbackFileIsUsed) {
  Provide(FAKE_KSSL_FULL, "kssl_exp.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->fd, -1);
  Counts c = FakeCounts("kssl_exp.so");
  EXPECT_EQ(c.ctxMade, 1);
  EXPECT_EQ(c.sessionsMade, 1);
  api_.Free(s);
  EXPECT_EQ(FakeCounts("kssl_exp.so").sessionsFreed, 1);
}

TEST_F(Loader, ALibraryWithoutKsslReadIsRejected) {
  Provide(FAKE_KSSL_NOREAD, "kssl_us.so");
  Provide(FAKE_KSSL_FULL, "kssl_exp.so");
  Load();
  KSSLSession *s = nullptr;
  EXPECT_EQ(api_.New(&s), KSSL_ERR_NOLIB);
  EXPECT_EQ(s, nullptr);
  const char *message = api_.GetMessage();
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("KSSL_read"), std::string::npos) << message;
  // The file that loaded decides; the fallback is for a file that does not load.
  EXPECT_EQ(Loaded("kssl_exp.so"), nullptr);
  EXPECT_EQ(api_.New(&s), KSSL_ERR_NOLIB);
}

TEST_F(Loader, AContextThatCannotBeMadeLeavesSslUnavailable) {
  Provide(FAKE_KSSL_FULL, "kssl_us.so");
  setenv("FAKE_KSSL_FAIL_CONTEXT", "1", 1);
  Load();
  KSSLSession *s = nullptr;
  EXPECT_EQ(api_.New(&s), KSSL_ERR_NOLIB);
  unsetenv("FAKE_KSSL_FAIL_CONTEXT");
  EXPECT_EQ(api_.New(&s), KSSL_ERR_NOLIB);
  EXPECT_EQ(FakeCounts().ctxMade, 1);
}

TEST_F(Loader, FinishKeepsTheContextForLiveSessionsAndTheNextSessionGetsANewOne) {
  Provide(FAKE_KSSL_FULL, "kssl_us.so");
  Load();
  api_.Finish();  // before any session: nothing to do
  KSSLSession *first = nullptr;
  ASSERT_EQ(api_.New(&first), KS_OK);
  EXPECT_EQ(FakeCounts().ctxMade, 1);
  auto contextOf = FakeFn<int (*)(void *)>("kssl_us.so", "fake_session_context");
  EXPECT_EQ(contextOf(first->handle), 1);

  api_.Finish();
  EXPECT_EQ(FakeCounts().ctxFreed, 0);  // the live session still uses it
  api_.Finish();                        // already finished: nothing happens
  KSSLSession *second = nullptr;
  ASSERT_EQ(api_.New(&second), KS_OK);
  EXPECT_EQ(FakeCounts().ctxMade, 2);
  EXPECT_EQ(contextOf(second->handle), 2);

  api_.Free(first);  // the last session of the retired context releases it
  EXPECT_EQ(FakeCounts().ctxFreed, 1);
  api_.Free(second);
  EXPECT_EQ(FakeCounts().ctxFreed, 1);  // the current context stays until KSSLFinish
  api_.Finish();
  Counts c = FakeCounts();
  EXPECT_EQ(c.ctxFreed, 2);
  EXPECT_EQ(c.sessionsMade, 2);
  EXPECT_EQ(c.sessionsFreed, 2);
}

TEST_F(Loader, HandshakeStepsWaitForTheSocketNotTheClock) {
  Provide(FAKE_KSSL_FULL, "kssl_us.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  Pair quiet, busy;

  // Nothing arrives: each of the two unfinished steps waits its full second.
  Script("connect", {-1, -1, 1});
  auto start = Clock::now();
  EXPECT_EQ(api_.Connect(s, quiet.mine(), 30000), KS_OK);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Calls("connect"), 3);
  EXPECT_EQ(Calls("set_fd"), 3);  // bound again before every attempt
  EXPECT_EQ(s->fd, quiet.mine());

  // The peer has answered: the steps go on at once.
  busy.MakeReadable();
  Script("connect", {-1, -2, 1}, {0, EAGAIN, 0});
  start = Clock::now();
  EXPECT_EQ(api_.Connect(s, busy.mine(), 30000), KS_OK);
  EXPECT_LT(Clock::now() - start, 900ms);

  // Never finished: the time-out is used up, then -1206.
  Script("connect", {-1});
  start = Clock::now();
  EXPECT_EQ(api_.Connect(s, quiet.mine(), 2500), KS_ERR_TIMEOUT);
  took = Clock::now() - start;
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 6s);

  // No time at all, or no descriptor: the library is not called.
  int before = Calls("connect");
  EXPECT_EQ(api_.Connect(s, quiet.mine(), 0), KS_ERR_TIMEOUT);
  EXPECT_EQ(api_.Connect(s, quiet.mine(), -5), KS_ERR_TIMEOUT);
  EXPECT_EQ(api_.Connect(s, -1, 1000), KS_ERR_INVALID);
  EXPECT_EQ(api_.Connect(nullptr, quiet.mine(), 1000), KS_ERR_INVALID);
  EXPECT_EQ(Calls("connect"), before);
  api_.Free(s);
}

TEST_F(Loader, LibraryResultsMapToTheLayersCodes) {
  Provide(FAKE_KSSL_FULL, "kssl_us.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  Pair pair;
  char buf[16];
  uint16_t n = 0;
  // Before any handshake there is no descriptor.
  EXPECT_EQ(api_.Write(s, "x", 1, 0), KS_ERR_INVALID);
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 0), KS_ERR_INVALID);

  struct Row {
    const char *op;
    std::vector<int> results, errnos;
    int expected;
  };
  const std::vector<Row> connectRows = {
      {"connect", {1}, {0}, KS_OK},
      {"connect", {0}, {0}, KS_ERR_CLOSED},
      {"connect", {-2}, {ECONNRESET}, KS_ERR_FAILED},
      {"connect", {-3}, {0}, KS_ERR_FAILED},
      {"connect", {-9}, {0}, KS_ERR_FAILED},
      {"connect", {-2, 1}, {EINPROGRESS, 0}, KS_OK},
  };
  pair.MakeReadable();  // unfinished steps go on at once
  for (const Row &row : connectRows) {
    Script(row.op, row.results, row.errnos);
    EXPECT_EQ(api_.Connect(s, pair.mine(), 5000), row.expected) << row.results[0];
  }

  const std::vector<Row> writeRows = {
      {"write", {0}, {0}, KS_ERR_CLOSED},
      {"write", {-1}, {0}, KS_ERR_TIMEOUT},
      {"write", {-2}, {EAGAIN}, KS_ERR_TIMEOUT},
      {"write", {-2}, {EPIPE}, KS_ERR_FAILED},
      {"write", {-3}, {0}, KS_ERR_FAILED},
      {"write", {6}, {0}, KS_ERR_FAILED},  // more than it was given
  };
  for (const Row &row : writeRows) {
    Script(row.op, row.results, row.errnos);
    EXPECT_EQ(api_.Write(s, "hello", 5, 1000), row.expected) << row.results[0];
  }
  // Partial acceptance: the rest is written from where the library stopped.
  Script("write", {2, 2, 1});
  size_t before = 0;
  FakeFn<const char *(*)(size_t *)>("kssl_us.so", "fake_written")(&before);
  EXPECT_EQ(api_.Write(s, "hello", 5, 1000), KS_OK);
  size_t length = 0;
  const char *written = FakeFn<const char *(*)(size_t *)>("kssl_us.so", "fake_written")(&length);
  EXPECT_EQ(std::string(written + before, length - before), "hello");

  const std::vector<Row> readRows = {
      {"read", {5}, {0}, KS_OK},
      {"read", {0}, {0}, KS_ERR_CLOSED},
      {"read", {-2}, {EIO}, KS_ERR_FAILED},
      {"read", {-3}, {0}, KS_ERR_FAILED},
      {"read", {-1, 7}, {0, 0}, KS_OK},    // nothing held: one wait, then the data
      {"read", {-1, -1}, {0, 0}, KS_ERR_TIMEOUT},
      {"read", {-2, -2}, {EAGAIN, EAGAIN}, KS_ERR_TIMEOUT},
      {"read", {17}, {0}, KS_ERR_FAILED},  // more than the capacity
  };
  for (const Row &row : readRows) {
    Script(row.op, row.results, row.errnos);
    n = 99;
    int rc = api_.Read(s, buf, sizeof buf, &n, 200);
    EXPECT_EQ(rc, row.expected) << row.results[0];
    EXPECT_EQ(n, rc == KS_OK ? row.results.back() : 0);
  }

  // A session that is not readable and holds nothing waits once, for the time-out.
  Pair quiet;
  Script("connect", {1});
  ASSERT_EQ(api_.Connect(s, quiet.mine(), 1000), KS_OK);
  Script("read", {-1, 3});
  auto start = Clock::now();
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 300), KS_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 250ms);
  api_.Free(s);
}

TEST_F(Loader, UnfinishedStepsWaitForTheReadinessTheLibraryNames) {
  Provide(FAKE_KSSL_STATE, "kssl_us.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  char buf[16];
  uint16_t n = 0;

  // A quiet socket with room to send: a step that must send goes on at once, where a wait
  // for bytes would last the whole time-out (for the handshake, its one-second step).
  Pair quiet;
  Script("state", {KSSL_STATE_WANT_WRITE});
  Script("connect", {-1, 1});
  auto start = Clock::now();
  EXPECT_EQ(api_.Connect(s, quiet.mine(), 5000), KS_OK);
  EXPECT_LT(Clock::now() - start, 500ms);
  Script("read", {-1, 7});
  start = Clock::now();
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 2000), KS_OK);
  EXPECT_EQ(n, 7);
  EXPECT_LT(Clock::now() - start, 500ms);

  // Bytes waiting but no room to send, as with a peer that floods and never reads: the
  // read sleeps through its time-out instead of asking the library again and again.
  Pair full;
  full.MakeReadable();
  ASSERT_EQ(fcntl(full.mine(), F_SETFL, O_NONBLOCK), 0);
  char block[4096] = {0};
  for (int i = 0; i < 100000 && write(full.mine(), block, sizeof block) > 0; ++i) {
  }
  Script("connect", {1});
  ASSERT_EQ(api_.Connect(s, full.mine(), 1000), KS_OK);
  Script("read", {-1});
  const int before = Calls("read");
  start = Clock::now();
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 300), KS_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LE(Calls("read") - before, 3);
  EXPECT_GE(Calls("state"), 3);
  // Without the bit the same step waits for bytes, which are there.
  Script("state", {0});
  Script("read", {-1, 5});
  start = Clock::now();
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 2000), KS_OK);
  EXPECT_EQ(n, 5);
  EXPECT_LT(Clock::now() - start, 500ms);

  // The end of the data, announced by the peer or not.
  Script("read", {0});
  Script("state", {KSSL_STATE_CLOSE_NOTIFY});
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 300), KS_ERR_CLOSED);
  EXPECT_EQ(api_.ClosedCleanly(s), 1);
  Script("state", {0});
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 300), KS_ERR_CLOSED);
  EXPECT_EQ(api_.ClosedCleanly(s), 0);
  EXPECT_EQ(api_.ClosedCleanly(nullptr), 0);
  api_.Free(s);
}

TEST_F(Loader, ALibraryThatCannotTellWaitsForBytesAndTrustsEveryEnd) {
  Provide(FAKE_KSSL_FULL, "kssl_us.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  EXPECT_EQ(api_.ClosedCleanly(s), 0);  // never connected
  Pair quiet;
  Script("connect", {1});
  ASSERT_EQ(api_.Connect(s, quiet.mine(), 1000), KS_OK);
  char buf[16];
  uint16_t n = 0;
  // Room to send does not end the wait: only bytes would.
  Script("read", {-1, 7});
  auto start = Clock::now();
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 300), KS_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 250ms);
  Script("read", {0});
  EXPECT_EQ(api_.Read(s, buf, sizeof buf, &n, 300), KS_ERR_CLOSED);
  EXPECT_EQ(api_.ClosedCleanly(s), 1);
  api_.Free(s);
}

TEST_F(Loader, SetHostReachesTheOptionalEntryPoint) {
  Provide(FAKE_KSSL_SETHOST, "kssl_us.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  EXPECT_EQ(api_.SetHost(s, "www.example.test"), KS_OK);
  EXPECT_STREQ(FakeFn<const char *(*)()>("kssl_us.so", "fake_host")(), "www.example.test");
  EXPECT_EQ(api_.SetHost(s, "refused.example"), KS_ERR_FAILED);
  EXPECT_EQ(api_.SetHost(s, ""), KS_ERR_INVALID);
  EXPECT_EQ(api_.SetHost(s, nullptr), KS_ERR_INVALID);
  EXPECT_EQ(api_.SetHost(nullptr, "a"), KS_ERR_INVALID);
  EXPECT_EQ(api_.SetHost(s, std::string(KSSL_MAX_HOST + 1, 'a').c_str()), KS_ERR_INVALID);
  EXPECT_EQ(api_.SetHost(s, std::string(KSSL_MAX_HOST, 'a').c_str()), KS_OK);
  api_.Free(s);
}

TEST_F(Loader, ALibraryWithoutSetHostStillLoads) {
  Provide(FAKE_KSSL_FULL, "kssl_us.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  EXPECT_EQ(api_.GetMessage(), nullptr);  // the optional look-up left no failure text
  EXPECT_EQ(api_.SetHost(s, "www.example.test"), KS_OK);
  api_.Free(s);
  api_.Free(nullptr);
}

TEST_F(Loader, TheRealLibraryIsFoundBesideTheDriver) {
  Provide(KSSL_US_LIBRARY, "kssl_us.so");
  Load();
  KSSLSession *s = nullptr;
  ASSERT_EQ(api_.New(&s), KS_OK);
  EXPECT_NE(Loaded("kssl_us.so"), nullptr);
  api_.Free(s);
  api_.Finish();
}

}  // namespace
