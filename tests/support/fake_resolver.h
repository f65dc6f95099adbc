// fake_resolver.h: host names that only the test program knows, answered by its own
// getaddrinfo.
//
// A program that uses this file defines getaddrinfo and freeaddrinfo itself.  The dynamic
// linker binds the library's calls to the program's definitions, which answer the names
// registered here with their numeric addresses, in the order given, and pass every other
// name to the system's resolver.  So a test can have "dual.test" stand for ::1 and then
// 127.0.0.1 without touching /etc/hosts or any name server, and can count how often a name
// was looked up.
//
//   kgw::test::FakeHosts::Set("dual.test", {"::1", "127.0.0.1"});
//   ... KSOpen(sock, "dual.test", port, 2000) ...
//   EXPECT_EQ(kgw::test::FakeHosts::Lookups("dual.test"), 1);
//
// A name registered with no address gives EAI_NONAME.  The family in the caller's hints
// (AF_INET, AF_INET6 or AF_UNSPEC) filters the registered addresses as the system would,
// and AI_CANONNAME gives the name itself as the canonical name.
//
// Reverse records are set apart (getnameinfo answers them; other addresses go to the
// system's), so that a test chooses which name an address claims:
//
//   kgw::test::FakeHosts::SetReverse("::1", "dual.test");
#ifndef KGW_TESTS_SUPPORT_FAKE_RESOLVER_H
#define KGW_TESTS_SUPPORT_FAKE_RESOLVER_H

#include <string>
#include <vector>

namespace kgw::test {

class FakeHosts {
 public:
  // Registers (or replaces) a name and its addresses.
  static void Set(const std::string& name, std::vector<std::string> addresses);
  // Registers (or replaces) the name that getnameinfo gives for a numeric address.
  static void SetReverse(const std::string& address, const std::string& name);
  // Forgets every registered name, reverse record and count.
  static void Clear();
  // How many times getaddrinfo was called for `name` (registered or not) since Clear().
  static int Lookups(const std::string& name);
};

}  // namespace kgw::test

#endif  // KGW_TESTS_SUPPORT_FAKE_RESOLVER_H
