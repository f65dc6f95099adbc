// Loading and unloading the driver as a host that opens it for a while and closes it again
// does: each cycle loads kgw_url.so, fetches an https document through it, frees the driver
// and unloads it.  The library must really go (its mappings gone after dlclose, so that its
// releases at unload run) and must leave nothing behind in the host's heap, cycle after
// cycle.  This driver loads the file itself: the host stand-in keeps its libraries mapped.

#include <dlfcn.h>
#include <malloc.h>

#include <fstream>

#include "driver_fixture.h"
#include "integration/peers.h"

namespace kgw::drvtest {
namespace {

int16_t Quiet(void *, uint16_t, const char *) { return 0; }

bool DriverMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/kgw_url.so") != std::string::npos) return true;
  return false;
}

// The bytes the process's heap has handed out and not had back.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One cycle: load, one https document to its end marker, free, unload.  The result of the
// stream's opening, or a negative number for a step that failed before it.
int Cycle(const std::string &url) {
  void *handle = dlopen(DriverPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return -1000;
  auto getMethods =
      reinterpret_cast<const KgwMethodsRecord *(*)()>(dlsym(handle, "KgwUrlGetMethods"));
  using DriverNewFn = int (*)(KgwHttpDriver **, void *, void *, const KgwAttribute *);
  using DriverFreeFn = int (*)(KgwHttpDriver *);
  using SessionNewFn = int (*)(KgwHttpDriver *, void *, const KgwSessionParams *);
  using StreamNewFn = int (*)(KgwHttpDriver *, void *, KgwHttpStream **, KgwStreamParams *);
  using StreamReadFn = int (*)(void *, KgwHttpStream *, KgwReadDesc **);
  using StreamFreeFn = int (*)(KgwHttpDriver *, KgwHttpStream *);
  DriverNewFn driverNew = nullptr;
  DriverFreeFn driverFree = nullptr;
  SessionNewFn sessionNew = nullptr;
  DriverFreeFn sessionFree = nullptr;
  StreamNewFn streamNew = nullptr;
  StreamReadFn streamRead = nullptr;
  StreamFreeFn streamFree = nullptr;
  int rc = -1001;
  if (getMethods != nullptr) {
    for (const KgwAttribute *a = getMethods()->attributes->attributes; a->name != nullptr; ++a) {
      const std::string name = a->name;
      const void *v = a->value;
      if (name == "DriverNew") driverNew = reinterpret_cast<DriverNewFn>(const_cast<void *>(v));
      if (name == "DriverFree") driverFree = reinterpret_cast<DriverFreeFn>(const_cast<void *>(v));
      if (name == "SessionNew") sessionNew = reinterpret_cast<SessionNewFn>(const_cast<void *>(v));
      if (name == "SessionFree") sessionFree = reinterpret_cast<DriverFreeFn>(const_cast<void *>(v));
      if (name == "StreamNew") streamNew = reinterpret_cast<StreamNewFn>(const_cast<void *>(v));
      if (name == "StreamRead") streamRead = reinterpret_cast<StreamReadFn>(const_cast<void *>(v));
      if (name == "StreamFree") streamFree = reinterpret_cast<StreamFreeFn>(const_cast<void *>(v));
    }
  }
  const KgwAttribute callbacks[] = {{"ERRFUNC", reinterpret_cast<const void *>(&Quiet)},
                                    {nullptr, nullptr}};
  KgwHttpDriver *driver = nullptr;
  if (driverNew != nullptr && streamRead != nullptr && streamFree != nullptr &&
      driverNew(&driver, nullptr, nullptr, callbacks) == 0) {
    KgwSessionParams session = {};
    sessionNew(driver, nullptr, &session);
    KgwStreamParams params = {};
    params.key = url.c_str();
    KgwHttpStream *stream = nullptr;
    rc = streamNew(driver, nullptr, &stream, &params);
    if (stream != nullptr) {
      KgwReadDesc *desc = nullptr;
      for (int i = 0; i < 100; ++i)
        if (streamRead(nullptr, stream, &desc) != 0 || desc->records[0].type == KGW_FIELD_END)
          break;
      streamFree(driver, stream);
    }
    sessionFree(driver);
    driverFree(driver);
  }
  dlclose(handle);
  return rc;
}

// The sanitizer builds link the C++ runtime shared, and their allocators keep their own
// books: the heap is measured in the plain builds (the 32-bit Release target among them).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureHeap = false;
#else
constexpr bool kMeasureHeap = true;
#endif

TEST(DriverUnload, TwoHundredLoadsAndUnloadsWithHttpsLeaveTheHeapFlat) {
  KGW_REQUIRE_PEERS("nginx", "openssl");
  test::TempDir docs;
  docs.Write("page.html", "<html><body>unload</body></html>");
  test::TestPki ca({"localhost"}, {"127.0.0.1"});
  test::NginxConfig config;
  config.docRoot = docs.path();
  config.tls = &ca;
  test::Nginx nginx(config);
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "HTTP_MAXTIME",
                           "AUTHFILE", "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
    unsetenv(name);
  setenv("KSSL_CA_FILE", ca.caFile().c_str(), 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.tlsPort()) + "/page.html";
  ASSERT_FALSE(DriverMapped());

  // The first cycles load the SSL library, which stays, and fill the C library's own
  // tables: the count starts after them.
  constexpr int kWarmUp = 20;
  constexpr int kCycles = 200;
  size_t start = 0;
  int failed = 0;
  bool stayed = false;
  for (int c = 0; c < kCycles; ++c) {
    if (c == kWarmUp) start = HeapInUse();
    if (Cycle(url) != 0 && failed++ < 3) ADD_FAILURE() << "cycle " << c << " failed";
    if (DriverMapped() && !stayed) {
      stayed = true;
      ADD_FAILURE() << "kgw_url.so is still mapped after dlclose, cycle " << c;
    }
  }
  EXPECT_EQ(failed, 0);
  if (kMeasureHeap) {
    // A cycle that leaves anything behind shows as its size times the cycles (the C++
    // runtime's emergency pool was 18 KiB a cycle on the 32-bit target); a few hundred
    // bytes in all are the C library's own bookkeeping.
    const size_t end = HeapInUse();
    const size_t grown = end > start ? end - start : 0;
    EXPECT_LT(grown, static_cast<size_t>(kCycles - kWarmUp) * 64)
        << "the heap grew by " << grown << " bytes over " << kCycles - kWarmUp << " cycles";
  }
  unsetenv("KSSL_CA_FILE");
}

}  // namespace
}  // namespace kgw::drvtest
