// The pool of kept connections under many threads at once: the cap per host holds across
// threads (a third connection is never opened with HTTP_MAXPERHOST=2), and a long crawl of
// many threads through the pool keeps descriptors and memory flat.  The server is a small
// one of the test's own that serves any number of kept connections at once and counts
// what it accepted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kgw/internal/khttpc_pool.h"
#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "support/descriptors.h"

namespace {

// Answers every request head on every connection with one reply of a fixed length, and
// counts the connections it accepted and those open at once.
class CountingServer {
 public:
  explicit CountingServer(size_t bodySize) {
    reply_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" +
             std::string(bodySize, 'b');
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 256);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~CountingServer() {
    stop_ = true;
    acceptor_.join();
    close(listener_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &w : served_) w->thread.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int mostOpen() const { return mostOpen_; }
  long requests() const { return requests_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      const int open = ++open_;
      for (int most = mostOpen_; open > most && !mostOpen_.compare_exchange_weak(most, open);) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // The threads of connections that ended are joined as new ones come, so that a run
      // of many connections never holds more threads than connections open at once.
      for (auto it = served_.begin(); it != served_.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = served_.erase(it);
        } else {
          ++it;
        }
      }
      auto worker = std::make_unique<Worker>();
      Worker *w = worker.get();
      w->thread = std::thread([this, fd, w] {
        Serve(fd);
        w->done = true;
      });
      served_.push_back(std::move(worker));
    }
  }
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) break;
      in.append(buf, static_cast<size_t>(got));
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        in.erase(0, end + 4);
        ++requests_;
        if (send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply_.size()))
          break;
      }
    }
    --open_;
    close(fd);
  }

  std::string reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, open_{0}, mostOpen_{0};
  std::atomic<long> requests_{0};
  std::thread acceptor_;
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> served_;
};

std::mutex gNotesLock;
std::vector<std::string> gNotes;
void CollectNote(void *, uint16_t, const char *text) {
  std::lock_guard<std::mutex> lock(gNotesLock);
  gNotes.push_back(text);
}
bool HasNote(const std::string &text) {
  std::lock_guard<std::mutex> lock(gNotesLock);
  for (const std::string &n : gNotes)
    if (n == text) return true;
  return false;
}

// Fetches url with its own client; the body's length, or -1 on failure.
long FetchOnce(const std::string &url) {
  KHCClient *client = nullptr;
  if (KHCNew(&client) != 0) return -1;
  long length = 0;
  int rc = KHCGet(client, url.c_str(), "Agent/1.0", nullptr, nullptr);
  for (int calls = 0; rc == 0 && calls < 100000; ++calls) {
    KHCChunk chunk;
    const int state = KHCService(client, &chunk, 5000);
    length += chunk.length;
    if (state <= 0) {
      rc = state;
      break;
    }
  }
  KHCFree(client);
  return rc == 0 ? length : -1;
}

class PoolThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    kgw::http::ClosePool();
    KHCSetOptions(10, 10, 0);
    KHCSetKeepAlive(1);
  }
  void TearDown() override {
    KHCSetKeepAlive(0);
    KHCSetMaxPerHost(0);
    KHCSetOptions(0, 0, 0);
    kgw::http::ClosePool();
  }
};

TEST_F(PoolThreads, TheCapPerHostHoldsAcrossThreads) {
  constexpr int kThreads = 16;
  constexpr int kEach = 50;
  CountingServer server(2000);
  KHCSetMaxPerHost(2);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (FetchOnce(url) != 2000) ++failed;
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(server.requests(), kThreads * kEach);
  // A connection is opened only by a transfer that holds one of the two places and finds
  // no kept one, so two connections served everything.
  EXPECT_LE(server.accepted(), 2);
  EXPECT_LE(server.mostOpen(), 2);
}

TEST_F(PoolThreads, OverTheCapATransferWaitsWithinItsConnectTimeOutThenFails) {
  CountingServer server(10);
  KHCSetMaxPerHost(1);
  KHCSetOptions(1, 5, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  KHCClient *holder = nullptr;
  ASSERT_EQ(KHCNew(&holder), 0);
  ASSERT_EQ(KHCGet(holder, url.c_str(), nullptr, nullptr, nullptr), 0);  // holds the place
  KHCClient *waiter = nullptr;
  ASSERT_EQ(KHCNew(&waiter), 0);
  KgwSetDiagHook(CollectNote, nullptr);
  EXPECT_EQ(KHCGet(waiter, url.c_str(), nullptr, nullptr, nullptr), KHC_ERR_TIMEOUT);
  EXPECT_EQ(waiter->socket, nullptr);
  EXPECT_TRUE(HasNote("connect: no free connection to 127.0.0.1:" + std::to_string(server.port()) +
                      " within the connect time-out (HTTP_MAXPERHOST=1)"));
  // A place that comes free while a transfer waits is taken, and the transfer says that it
  // waited.
  KHCSetOptions(10, 5, 0);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int state = KHC_SEND_REQUEST;
    for (int calls = 0; state > 0 && calls < 100; ++calls) state = KHCService(holder, nullptr, 3000);
  });
  EXPECT_EQ(KHCGet(waiter, url.c_str(), nullptr, nullptr, nullptr), 0);
  release.join();
  KgwSetDiagHook(nullptr, nullptr);
  EXPECT_TRUE(HasNote("connect: waited for a free connection to 127.0.0.1:" +
                      std::to_string(server.port()) + " (HTTP_MAXPERHOST=1)"));
  int rc = KHC_SEND_REQUEST;
  for (int calls = 0; rc > 0 && calls < 100; ++calls) rc = KHCService(waiter, nullptr, 3000);
  EXPECT_EQ(rc, KHC_DONE);
  // Both transfers went on the one connection, handed over through the pool.
  KHCFree(waiter);
  KHCFree(holder);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(PoolThreads, AfterTheWaitThePlaceIsFreeAgain) {
  CountingServer server(10);
  KHCSetMaxPerHost(1);
  KHCSetOptions(1, 5, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  KHCClient *holder = nullptr;
  ASSERT_EQ(KHCNew(&holder), 0);
  ASSERT_EQ(KHCGet(holder, url.c_str(), nullptr, nullptr, nullptr), 0);
  KHCClient *waiter = nullptr;
  ASSERT_EQ(KHCNew(&waiter), 0);
  EXPECT_EQ(KHCGet(waiter, url.c_str(), nullptr, nullptr, nullptr), KHC_ERR_TIMEOUT);
  // Once the holder's transfer is over, its place is free again.
  int rc = KHC_SEND_REQUEST;
  for (int calls = 0; rc > 0 && calls < 100; ++calls) rc = KHCService(holder, nullptr, 3000);
  EXPECT_EQ(rc, KHC_DONE);
  EXPECT_EQ(KHCGet(waiter, url.c_str(), nullptr, nullptr, nullptr), 0);
  KHCFree(waiter);
  KHCFree(holder);
  EXPECT_EQ(server.accepted(), 1);
}

size_t LiveHeapBytes() { return mallinfo2().uordblks; }

TEST_F(PoolThreads, ALongCrawlOfManyThreadsKeepsDescriptorsAndMemoryFlat) {
  constexpr int kThreads = 16;
  constexpr int kEach = 2000;
  CountingServer server(512);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::atomic<int> failed{0};
  auto crawl = [&](int each) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i)
          if (FetchOnce(url) != 512) ++failed;
      });
    for (std::thread &t : threads) t.join();
  };
  crawl(kEach / 10);
  // The server's own connections count among this process's descriptors: only the client's
  // kept ones are compared, against the pool's bound.
  const size_t descriptorsWarm = kgw::test::OpenDescriptors();
  const size_t heapWarm = LiveHeapBytes();
  crawl(kEach - kEach / 10);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(server.requests(), static_cast<long>(kThreads) * kEach);
  EXPECT_LE(kgw::http::PoolSize(), 4u);  // one server: one key
  kgw::http::ClosePool();
  const size_t descriptorsEnd = kgw::test::OpenDescriptors();
  // Every client descriptor is closed now; the server's side of each may still be open
  // until its thread notices, so the count can only be lower than while warm.
  EXPECT_LE(descriptorsEnd, descriptorsWarm + 2 * kgw::http::PoolSize());
  // Without a sanitizer's allocator the heap's live bytes are known: nine times as many
  // documents leave it where it was (within what the server's buffers and the threads'
  // stacks may vary).
  if (heapWarm != 0) {
    EXPECT_LT(LiveHeapBytes(), heapWarm + 4 * 1024 * 1024);
  }
}

}  // namespace
