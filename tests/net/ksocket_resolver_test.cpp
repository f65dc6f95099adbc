// Whether KSOpen asks the resolver: this program puts its own kos_gethostbyname in front of
// the library's (the library calls its exported wrapper through the dynamic linker, so the
// program's definition wins) and counts the calls.
#include "kgw/kos_r.h"
#include "kgw/ksocket.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>

#include "support/scripted_server.h"

namespace {
std::atomic<int> gLookups{0};
}

extern "C" struct hostent *kos_gethostbyname(const char *name, int32_t *err) noexcept {
  ++gLookups;
  using Fn = struct hostent *(*)(const char *, int32_t *);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "kos_gethostbyname"));
  return real ? real(name, err) : nullptr;
}

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;

TEST(KSocketResolver, DottedAddressSkipsTheResolverAndANameUsesIt) {
  ScriptedServer server(Script().Accept().Close().Accept().Close());
  KSSocket *s = nullptr;
  ASSERT_EQ(KSNew(&s), KS_OK);
  ASSERT_EQ(KSOpen(s, "127.0.0.1", server.port(), 2000), KS_OK);
  EXPECT_EQ(gLookups.load(), 0);
  ASSERT_EQ(KSOpen(s, "localhost", server.port(), 2000), KS_OK);
  EXPECT_EQ(gLookups.load(), 1);
  KSFree(s);
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
}

}  // namespace
