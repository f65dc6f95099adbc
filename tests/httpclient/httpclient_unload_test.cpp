// The kept connections end with the library: a host that loads the driver, fetches with
// keep-alive and unloads it again is left with no descriptor of it.  The library is loaded
// here by hand, without RTLD_NODELETE, so that unloading it really runs its end.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <string>

#include "kgw/khttpc.h"
#include "support/descriptors.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;

TEST(KhcUnload, UnloadingTheLibraryClosesItsKeptConnections) {
  kgw::test::ScriptedServer server(kgw::test::Script()
                                       .Accept()
                                       .ExpectHead()
                                       .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                                       .ReadUntilClose()
                                       .Close());
  const size_t before = kgw::test::OpenDescriptors();
  void *lib = dlopen(KGW_LIB_DIR "/kgw_url.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto keepAlive = reinterpret_cast<decltype(&KHCSetKeepAlive)>(dlsym(lib, "KHCSetKeepAlive"));
  auto make = reinterpret_cast<decltype(&KHCNew)>(dlsym(lib, "KHCNew"));
  auto get = reinterpret_cast<decltype(&KHCGet)>(dlsym(lib, "KHCGet"));
  auto service = reinterpret_cast<decltype(&KHCService)>(dlsym(lib, "KHCService"));
  auto release = reinterpret_cast<decltype(&KHCFree)>(dlsym(lib, "KHCFree"));
  ASSERT_TRUE(keepAlive && make && get && service && release);
  keepAlive(1);
  KHCClient *client = nullptr;
  ASSERT_EQ(make(&client), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_EQ(get(client, url.c_str(), nullptr, nullptr, nullptr), 0);
  int rc = KHC_SEND_REQUEST;
  for (int calls = 0; rc > 0 && calls < 100; ++calls) rc = service(client, nullptr, 3000);
  EXPECT_EQ(rc, KHC_DONE);
  release(client);
  // The kept connection (and the server's end of it) stay open while the library is loaded.
  EXPECT_EQ(kgw::test::OpenDescriptors(), before + 2);
  EXPECT_FALSE(server.WaitDone(200ms)) << server.Error();
  ASSERT_EQ(dlclose(lib), 0);
  // The server sees the close: nothing but the unloading library closed the client's end.
  EXPECT_TRUE(server.WaitDone(5000ms)) << server.Error();
}

}  // namespace
