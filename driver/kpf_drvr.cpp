// kpf_drvr: the driver's entry points, the driver object, the host services it uses and
// the collection handle.

#include <atomic>
#include <cstring>

#include "driver/driver_internal.h"
#include "kgw/internal/khttpc_pool.h"

namespace kgw::drv {

namespace {

// The host's callback list has no stated length; a list this long is a broken one.
constexpr int kMaxCallbackPairs = 1024;

// The driver objects alive: the last one freed gives the idle content blocks back and
// closes the kept connections.
std::atomic<int> gDrivers{0};

// Method n of a host object: entry n of the table its first word points to.
const void *HostMethod(const void *object, int n) noexcept {
  if (object == nullptr) return nullptr;
  const void *const *table = *static_cast<const void *const *const *>(object);
  return table != nullptr ? table[n] : nullptr;
}

// The pointer-sized word at index `word` of a host object.
const void *HostWord(const void *object, int word) noexcept {
  return static_cast<const void *const *>(object)[word];
}

template <typename Fn>
Fn AsFunction(const void *word) noexcept {
  return reinterpret_cast<Fn>(const_cast<void *>(word));
}

}  // namespace

bool CopyIfFits(char *dst, size_t size, const char *src) noexcept {
  const size_t n = strnlen(src, size);
  if (n >= size) {
    dst[0] = '\0';
    return false;
  }
  std::memcpy(dst, src, n + 1);
  return true;
}

bool IsWebLocation(const char *location) noexcept {
  // "http:" or "https:" in any case, read byte by byte: a terminating zero stops the
  // comparison at the first byte that differs.
  if (location == nullptr || (location[0] | 0x20) != 'h' || (location[1] | 0x20) != 't' ||
      (location[2] | 0x20) != 't' || (location[3] | 0x20) != 'p')
    return false;
  return location[4] == ':' || ((location[4] | 0x20) == 's' && location[5] == ':');
}

void SendMessage(KgwHttpDriver *driver, uint16_t level, const char *text) noexcept {
  if (driver != nullptr && driver->errFunc != nullptr)
    driver->errFunc(driver->errArg, level, text);
}

int16_t kgwDocRead(KgwHttpDriver *driver, void *document, const char *name, char *buffer,
                   int32_t size) noexcept {
  if (driver == nullptr || name == nullptr || buffer == nullptr || size < 1)
    return KGW_ERR_INVALID_ARGS;
  buffer[0] = '\0';
  int16_t rc;
  if (driver->docRead != nullptr) {
    // The host's own callback decides what a null document means.
    rc = driver->docRead(document, name, buffer, size);
  } else if (document == nullptr) {
    // No callback and no document object whose methods could be asked: the host has no
    // value for any field.
    return KGW_ERR_GENERAL;
  } else if (HostWord(document, KGW_DOC_WORD_HAS_READER) != nullptr) {
    const void *reader = HostWord(document, KGW_DOC_WORD_READER);
    auto read = AsFunction<KgwDocReadFunc>(HostMethod(reader, KGW_DOC_METHOD_READ));
    if (read == nullptr) return KGW_ERR_GENERAL;
    rc = read(document, name, buffer, size);
  } else {
    return KGW_ERR_GENERAL;
  }
  // The host's text is outside input: whatever it wrote, the driver reads a terminated
  // string that lies inside the buffer.
  buffer[size - 1] = '\0';
  return rc;
}

bool ReadPresent(KgwHttpDriver *driver, void *document, const char *name, char *buffer,
                 int32_t size) noexcept {
  return kgwDocRead(driver, document, name, buffer, size) == 0 && buffer[0] != '\0';
}

int TCollectionGetInfo(KgwHttpDriver *driver, TCollection *handle) noexcept {
  if (handle == nullptr) return KGW_ERR_INVALID_ARGS;
  if (handle->ref == nullptr || handle->info != nullptr) return 0;
  if (handle->valid == 0) return KGW_ERR_GENERAL;
  KgwCollInfoRequest request;
  std::memset(&request, 0, sizeof request);
  request.size = sizeof request;
  request.version = KGW_INTERFACE_VERSION;
  KgwCollGetInfoFunc get = driver != nullptr ? driver->collGetInfo : nullptr;
  if (get == nullptr)
    get = AsFunction<KgwCollGetInfoFunc>(HostMethod(handle->ref, KGW_COLLREF_METHOD_INFO));
  if (get == nullptr) return KGW_ERR_GENERAL;
  return static_cast<int16_t>(get(handle->ref, &request, &handle->info));
}

void FreeAuthList(KgwHttpDriver *driver) noexcept {
  AuthEntry *entry = driver->authList;
  while (entry != nullptr) {
    AuthEntry *next = entry->next;
    std::free(entry->host);
    std::free(entry->realm);
    std::free(entry->user);
    if (entry->password != nullptr) {
      // The password leaves no copy in freed memory.
      explicit_bzero(entry->password, std::strlen(entry->password));
      std::free(entry->password);
    }
    std::free(entry);
    entry = next;
  }
  driver->authList = nullptr;
}

}  // namespace kgw::drv

using namespace kgw::drv;

extern "C" {

const KgwMethodsRecord *KgwUrlGetMethods(void) noexcept { return &gDrvrMethods; }

const KgwAttribute *DLL_Entry(void) noexcept { return kgwExportTable; }

int kgw_url(const KgwAttributeTable **out) noexcept {
  if (out != nullptr) *out = &KgwHttpAttributes;
  return 0;
}

int KgwHttpDriverNew(KgwHttpDriver **out, void * /*unused1*/, void * /*unused2*/,
                     const KgwAttribute *callbacks) noexcept {
  Owned<KgwHttpDriver> driver(
      static_cast<KgwHttpDriver *>(kgw::mem::Calloc(1, sizeof(KgwHttpDriver))));
  if (!driver) return KGW_ERR_GENERAL;
  for (int i = 0; callbacks != nullptr && i < kMaxCallbackPairs; ++i) {
    const char *name = callbacks[i].name;
    if (name == nullptr) break;
    const void *value = callbacks[i].value;
    if (std::strcmp(name, KGW_CB_ERRFUNC) == 0)
      driver->errFunc = AsFunction<KgwErrFunc>(value);
    else if (std::strcmp(name, KGW_CB_ERRARG) == 0)
      driver->errArg = const_cast<void *>(value);
    else if (std::strcmp(name, KGW_CB_COLL_GET_INFO) == 0)
      driver->collGetInfo = AsFunction<KgwCollGetInfoFunc>(value);
    else if (std::strcmp(name, KGW_CB_COLL_GET_INFO_FREE) == 0)
      driver->collGetInfoFree = AsFunction<KgwCollGetInfoFreeFunc>(value);
    else if (std::strcmp(name, KGW_CB_DOC_READ) == 0)
      driver->docRead = AsFunction<KgwDocReadFunc>(value);
  }
  if (driver->errFunc == nullptr || out == nullptr) return KGW_ERR_GENERAL;
  driver->userAgent = DupText(KGW_USER_AGENT);
  if (driver->userAgent == nullptr) return KGW_ERR_GENERAL;
  *out = driver.release();
  gDrivers.fetch_add(1, std::memory_order_acq_rel);
  return KGW_OK;
}

int KgwHttpDriverFree(KgwHttpDriver *driver) noexcept {
  if (driver == nullptr) return KGW_OK;
  // A host that frees the driver without ending its session would otherwise lose the
  // credentials list together with the object that holds it.
  FreeAuthList(driver);
  driver->userAgent = ReleaseText(driver->userAgent);
  std::free(driver);
  // Without a driver object no document comes that an idle block, a kept connection or a
  // thread's kept client could serve.
  if (gDrivers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    (void)kgw::mem::DropKeptBlocks();
    kgw::http::ClosePool();
    kgw::http::DropThreadClients();
  }
  return KGW_OK;
}

int KgwHttpSessionNew(KgwHttpDriver *driver, void * /*unused*/,
                      const KgwSessionParams *params) noexcept {
  if (driver == nullptr) return KGW_OK;
  GetConfiguration(driver, params != nullptr ? params->collectionRef : nullptr);
  return KGW_OK;
}

int KgwHttpSessionFree(KgwHttpDriver *driver) noexcept {
  if (driver != nullptr) FreeAuthList(driver);
  return KGW_OK;
}

int kgwHttpMessage(KgwHttpDriver *driver, uint16_t level, const char *text) noexcept {
  if (driver == nullptr || driver->errFunc == nullptr || text == nullptr)
    return KGW_ERR_INVALID_ARGS;
  return static_cast<int16_t>(driver->errFunc(driver->errArg, level, text));
}

int TCollectionNew(KgwHttpDriver * /*driver*/, TCollection **out, void *ref) noexcept {
  if (out == nullptr) return KGW_ERR_INVALID_ARGS;
  auto *handle = static_cast<TCollection *>(kgw::mem::Calloc(1, sizeof(TCollection)));
  if (handle == nullptr) return KGW_ERR_NO_MEMORY;
  handle->valid = 1;
  handle->ref = ref;
  handle->info = nullptr;
  *out = handle;
  return KGW_OK;
}

void TCollectionFree(KgwHttpDriver *driver, TCollection **place) noexcept {
  if (place == nullptr || *place == nullptr) return;
  TCollection *handle = *place;
  TCollectionRelease(driver, handle);
  std::free(handle);
  *place = nullptr;
}

}  // extern "C"

namespace kgw::drv {

void TCollectionRelease(KgwHttpDriver *driver, TCollection *handle) noexcept {
  if (handle->info != nullptr) {
    KgwCollGetInfoFreeFunc release = driver != nullptr ? driver->collGetInfoFree : nullptr;
    if (release == nullptr)
      release = AsFunction<KgwCollGetInfoFreeFunc>(
          HostMethod(handle->info->owner, KGW_COLLINFO_METHOD_FREE));
    if (release != nullptr) release(handle->info);
    handle->info = nullptr;
  }
}

}  // namespace kgw::drv

extern "C" {

int TCollectionGetPath(KgwHttpDriver *driver, TCollection *handle, char *buffer) noexcept {
  if (handle == nullptr || buffer == nullptr) return KGW_ERR_INVALID_ARGS;
  buffer[0] = '\0';
  const int rc = TCollectionGetInfo(driver, handle);
  if (rc < 0) return rc;
  if (handle->info != nullptr && handle->info->path != nullptr &&
      !CopyIfFits(buffer, KGW_PATH_BUFFER, handle->info->path))
    return KGW_ERR_NOT_FOUND;  // no file can lie under a collection path this long
  return rc;
}

int TCollectionGetAppData(KgwHttpDriver *driver, TCollection *handle,
                          const char **out) noexcept {
  if (out == nullptr) return KGW_ERR_INVALID_ARGS;
  if (handle == nullptr || handle->valid == 0) {
    *out = nullptr;
    return KGW_OK;
  }
  const int rc = TCollectionGetInfo(driver, handle);
  if (rc < 0) return rc;
  *out = handle->info != nullptr ? handle->info->appData : nullptr;
  return rc;
}

}  // extern "C"
