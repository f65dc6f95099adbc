// khttpc_pool.cpp: the connections kept between transfers, and the cap on the connections
// in use at once to one server.
//
// One pool serves the whole process: every thread, every client and every session of the
// driver take kept connections from it and give them back.  It holds at most kMaxIdle
// connections, at most kMaxIdlePerKey of them for one key, each for its idle time; a full
// pool lets go of its oldest.  The lock guards the table only: a connection is taken out
// or put in under it, and every check of a socket and every close happens after it was
// released.
//
// The cap (HTTP_MAXPERHOST) counts the connections that transfers hold to one host and
// port, kept ones not counted; a transfer over it waits for one to be given back.
#include <errno.h>
#include <stdlib.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kgw/khttpc.h"
#include "kgw/kos_str.h"
#include "kgw/ksocket.h"
#include "khttpc_internal.h"
#include "kgw/internal/khttpc_pool.h"

extern "C" int __cxa_atexit(void (*handler)(void *), void *arg, void *dso) noexcept;
extern "C" void *__dso_handle;

namespace kgw::http {
namespace {

std::mutex gPoolLock;
KHCConnection *gIdle[kMaxIdle];  // guarded by gPoolLock; null where a place is free

// Whether a kept connection has received anything (bytes or its end) while it waited:
// nothing may come on an idle connection, so either is a stray or smuggled reply, or the
// server's close.  Looked at once, without waiting.
bool HeardWhileIdle(const KHCConnection *conn) {
  const int fd = KSGetFD(conn->socket);
  if (fd < 0) return true;
  pollfd p = {fd, POLLIN, 0};
  int n = 0;
  do n = poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n != 0;
}

// Servers with a cap of their own (HTTP_MAXPERHOST): how many connections transfers hold
// to each.  A place is free when its count is 0.
constexpr size_t kMaxCappedHosts = 256;
struct HostUse {
  char host[KHC_HOST_SIZE];
  uint16_t port;
  uint32_t inUse;
};
std::mutex gHostLock;
std::condition_variable gHostFreed;
HostUse gHosts[kMaxCappedHosts];  // guarded by gHostLock

// At the end of the process, and when the library is unloaded (a handler registered for
// this library's own handle runs at its unloading), the kept connections are closed, so that a host that loads and unloads the library keeps no descriptors of it.
// The handler must run before the SSL library's own end-of-process clean-up, after which
// a session can no longer be freed: handlers run in the reverse order of their
// registration, so it is registered again when the first TLS connection is kept, which is
// after that library registered its clean-up.
void ClosePoolAtEnd(void *) { ClosePool(); }
std::atomic<bool> gEndRegistered{false};
std::atomic<bool> gEndRegisteredForTls{false};

void RegisterEnd(const KHCConnection *conn) {
  const bool tls = conn->ssl != nullptr;
  std::atomic<bool> &flag = tls ? gEndRegisteredForTls : gEndRegistered;
  if (flag.load() || flag.exchange(true)) return;
  // The C++ run time's registration, with the handle of this library: a sanitizer's atexit
  // would tie the handler to the end of the process only.
  (void)__cxa_atexit(ClosePoolAtEnd, nullptr, &__dso_handle);
}

HostUse *FindHost(const char *host, uint16_t port) {
  for (HostUse &h : gHosts)
    if (h.inUse != 0 && h.port == port && KosStrCaseCmp(h.host, host) == 0) return &h;
  return nullptr;
}

}  // namespace

KHCConnection *PoolTake(const ConnKey &key) noexcept {
  const int64_t now = NowMs();
  // Every round takes one connection out of the table for good, so the loop ends.
  for (;;) {
    KHCConnection *found = nullptr;
    {
      std::lock_guard<std::mutex> lock(gPoolLock);
      // The most recently kept one first: it is the least likely to have been closed.
      for (KHCConnection *&slot : gIdle) {
        if (slot != nullptr && SameKey(slot->key, key) &&
            (found == nullptr || slot->idleSinceMs > found->idleSinceMs))
          found = slot;
      }
      for (KHCConnection *&slot : gIdle)
        if (slot == found) slot = nullptr;
    }
    if (found == nullptr) return nullptr;
    if (found->idleUntilMs > now && !HeardWhileIdle(found)) return found;
    FreeConnection(found);
  }
}

void PoolPut(KHCConnection *conn, uint32_t idleMs) noexcept {
  // The place under the cap is given up only once the connection is in the table: a
  // transfer waiting for the place then finds the connection, instead of opening one more
  // while this one is on its way to the pool.
  const bool heldSlot = conn->holdsSlot != 0;
  char slotHost[KHC_HOST_SIZE];
  memcpy(slotHost, conn->key.host, sizeof slotHost);
  const uint16_t slotPort = conn->key.port;
  conn->holdsSlot = 0;
  RegisterEnd(conn);
  const int64_t now = NowMs();
  conn->idleSinceMs = now;
  conn->idleUntilMs = now + (idleMs < kMaxIdleMs ? idleMs : kMaxIdleMs);
  KHCConnection *evicted[kMaxIdle + 1];
  size_t nEvicted = 0;
  {
    std::lock_guard<std::mutex> lock(gPoolLock);
    size_t sameKey = 0;
    KHCConnection **oldestSame = nullptr;
    KHCConnection **oldest = nullptr;
    KHCConnection **free = nullptr;
    for (KHCConnection *&slot : gIdle) {
      if (slot == nullptr) {
        if (free == nullptr) free = &slot;
        continue;
      }
      if (slot->idleUntilMs <= now) {
        evicted[nEvicted++] = slot;
        slot = nullptr;
        if (free == nullptr) free = &slot;
        continue;
      }
      if (SameKey(slot->key, conn->key)) {
        ++sameKey;
        if (oldestSame == nullptr || slot->idleSinceMs < (*oldestSame)->idleSinceMs)
          oldestSame = &slot;
      }
      if (oldest == nullptr || slot->idleSinceMs < (*oldest)->idleSinceMs) oldest = &slot;
    }
    KHCConnection **place = free;
    if (sameKey >= kMaxIdlePerKey) {
      place = oldestSame;
    } else if (place == nullptr) {
      place = oldest;
    }
    if (*place != nullptr) evicted[nEvicted++] = *place;
    *place = conn;
  }
  if (heldSlot) ReleaseHostSlot(slotHost, slotPort);
  for (size_t i = 0; i < nEvicted; ++i) FreeConnection(evicted[i]);
}

bool TakeHostSlot(const char *host, uint16_t port, uint32_t cap, int32_t waitMs,
                  bool *waited) noexcept {
  *waited = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock<std::mutex> lock(gHostLock);
  // Every round either takes a place or waits; the waits end at `until`.
  for (;;) {
    HostUse *use = FindHost(host, port);
    if (use == nullptr) {
      for (HostUse &h : gHosts) {
        if (h.inUse == 0) {
          use = &h;
          break;
        }
      }
      // More servers in use at once than the table holds: this one goes uncapped rather
      // than waiting for a place that the others may hold for long.
      if (use == nullptr) return true;
      memcpy(use->host, host, strnlen(host, KHC_HOST_SIZE - 1));
      use->host[strnlen(host, KHC_HOST_SIZE - 1)] = '\0';
      use->port = port;
    }
    if (use->inUse < cap) {
      ++use->inUse;
      return true;
    }
    *waited = true;
    if (gHostFreed.wait_until(lock, until) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      HostUse *again = FindHost(host, port);
      if (again != nullptr && again->inUse < cap) {
        ++again->inUse;
        return true;
      }
      return false;
    }
  }
}

void ReleaseHostSlot(const char *host, uint16_t port) noexcept {
  {
    std::lock_guard<std::mutex> lock(gHostLock);
    HostUse *use = FindHost(host, port);
    if (use != nullptr) --use->inUse;
  }
  gHostFreed.notify_all();
}

void ClosePool() noexcept {
  KHCConnection *all[kMaxIdle];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(gPoolLock);
    for (KHCConnection *&slot : gIdle) {
      if (slot != nullptr) all[n++] = slot;
      slot = nullptr;
    }
  }
  for (size_t i = 0; i < n; ++i) FreeConnection(all[i]);
}

size_t PoolSize() noexcept {
  std::lock_guard<std::mutex> lock(gPoolLock);
  size_t n = 0;
  for (KHCConnection *slot : gIdle)
    if (slot != nullptr) ++n;
  return n;
}

}  // namespace kgw::http
