// A socket object of the transport owned by the test, released however the test ends.
#ifndef KGW_TESTS_NET_SOCKET_FIXTURE_H
#define KGW_TESTS_NET_SOCKET_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "kgw/ksocket.h"

namespace kgw::test {

struct SocketDeleter {
  void operator()(KSSocket *s) const { KSFree(s); }
};
using Socket = std::unique_ptr<KSSocket, SocketDeleter>;

inline Socket MakeSocket() {
  KSSocket *raw = nullptr;
  EXPECT_EQ(KSNew(&raw), KS_OK);
  return Socket(raw);
}

}  // namespace kgw::test

#endif  // KGW_TESTS_NET_SOCKET_FIXTURE_H
