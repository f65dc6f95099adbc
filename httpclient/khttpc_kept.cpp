// khttpc_kept.cpp: the client each thread keeps between the documents it fetches.
//
// The driver fetches every web document with a client of its own.  Made and released per
// document, a client costs its object, its read buffer, the blocks of its request and
// reply texts and its connection and socket objects, each allocated and freed again for
// every page.  Instead each thread keeps its last client, returned to what KHCNew makes
// (but for those blocks), for its next document: KeepThreadClient does everything KHCFree
// does but release the memory, so nothing of one document reaches the next.
//
// A thread's client waits in a slot of its own, reached without a lock; the slots of all
// threads are listed (under gSlotsLock) so that the last DriverFree and the library's
// unload can release every idle client, and a thread's end releases its own.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "kgw/khttpc.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/khttpc_pool.h"

namespace kgw::http {
namespace {

struct ThreadSlot {
  std::atomic<KHCClient *> idle;  // the thread's idle client, or null
  ThreadSlot *prev;               // in gSlots, under gSlotsLock
  ThreadSlot *next;
};

std::mutex gSlotsLock;
ThreadSlot *gSlots = nullptr;  // guarded by gSlotsLock

void Unlink(ThreadSlot *slot) {
  if (slot->prev != nullptr) slot->prev->next = slot->next;
  else gSlots = slot->next;
  if (slot->next != nullptr) slot->next->prev = slot->prev;
}

// The end of a thread releases its slot and its idle client.
void EndOfThread(void *value) {
  auto *slot = static_cast<ThreadSlot *>(value);
  {
    std::lock_guard<std::mutex> lock(gSlotsLock);
    Unlink(slot);
  }
  KHCFree(slot->idle.exchange(nullptr));
  free(slot);
}

pthread_key_t gSlotKey;

// The key of the threads' slots, made at the first use.
bool SlotKey() {
  static const bool made = pthread_key_create(&gSlotKey, EndOfThread) == 0;
  return made;
}

// Releases every idle client; with `slotsToo` also every slot (the library's unload).
void Drop(bool slotsToo) {
  std::lock_guard<std::mutex> lock(gSlotsLock);
  ThreadSlot *slot = gSlots;
  while (slot != nullptr) {
    ThreadSlot *next = slot->next;
    // An idle client holds memory only: KeepThreadClient has closed its connection and
    // ended its use of the SSL layer.
    KHCFree(slot->idle.exchange(nullptr));
    if (slotsToo) free(slot);
    slot = next;
  }
  if (slotsToo) gSlots = nullptr;
}

// At the library's unload (and the end of a program that links it) every idle client is
// released, and the key with the slots, so that no thread's end calls into the library
// afterwards.
struct SlotsAtUnload {
  ~SlotsAtUnload() {
    Drop(true);
    if (SlotKey()) pthread_key_delete(gSlotKey);
  }
};
SlotsAtUnload gAtUnload;

// Everything that KHCFree does but release the memory, then the client as KHCNew makes
// it, with the blocks it keeps.
void Recycle(KHCClient *client) {
  EndUse(client);
  const KHCClient kept = *client;
  memset(client, 0, sizeof *client);
  client->readBuffer = kept.readBuffer;
  client->readBufferSize = kept.readBufferSize;
  client->replyText = kept.replyText;
  client->replyTextSize = kept.replyTextSize;
  // Nothing stands in the request block after the reset: the larger of the two becomes the
  // spare, which the next request is laid out in, so that a document without follow-up
  // requests needs only the one block.
  const bool swap = kept.requestTextSize > kept.spareTextSize;
  client->requestText = swap ? kept.spareText : kept.requestText;
  client->requestTextSize = swap ? kept.spareTextSize : kept.requestTextSize;
  client->spareText = swap ? kept.requestText : kept.spareText;
  client->spareTextSize = swap ? kept.requestTextSize : kept.spareTextSize;
  client->spareConnection = kept.spareConnection;
}

}  // namespace

int TakeThreadClient(KHCClient **out) noexcept {
  *out = nullptr;
  auto *slot = SlotKey() ? static_cast<ThreadSlot *>(pthread_getspecific(gSlotKey)) : nullptr;
  KHCClient *client = slot != nullptr ? slot->idle.exchange(nullptr) : nullptr;
  if (client != nullptr) {
    *out = client;
    return 0;
  }
  return KHCNew(out);
}

void KeepThreadClient(KHCClient *client) noexcept {
  if (client == nullptr) return;
  Recycle(client);
  auto *slot = SlotKey() ? static_cast<ThreadSlot *>(pthread_getspecific(gSlotKey)) : nullptr;
  if (slot == nullptr && SlotKey()) {
    void *block = kgw::mem::Malloc(sizeof(ThreadSlot));
    slot = block != nullptr ? new (block) ThreadSlot{{nullptr}, nullptr, nullptr} : nullptr;
    if (slot != nullptr && pthread_setspecific(gSlotKey, slot) != 0) {
      free(slot);
      slot = nullptr;
    }
    if (slot != nullptr) {
      std::lock_guard<std::mutex> lock(gSlotsLock);
      slot->next = gSlots;
      if (gSlots != nullptr) gSlots->prev = slot;
      gSlots = slot;
    }
  }
  if (slot == nullptr) {
    KHCFree(client);
    return;
  }
  KHCFree(slot->idle.exchange(client));
}

void DropThreadClients() noexcept { Drop(false); }

size_t IdleThreadClients() noexcept {
  std::lock_guard<std::mutex> lock(gSlotsLock);
  size_t idle = 0;
  for (const ThreadSlot *slot = gSlots; slot != nullptr; slot = slot->next)
    if (slot->idle.load() != nullptr) ++idle;
  return idle;
}

}  // namespace kgw::http
