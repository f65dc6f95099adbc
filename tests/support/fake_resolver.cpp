// fake_resolver.cpp: the program's own getaddrinfo and freeaddrinfo (see fake_resolver.h).
#include "support/fake_resolver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace kgw::test {
namespace {

// Serves name lookups from tables in one mutex-guarded State and passes whatever they do not hold
// to the next definition the dynamic linker knows. FakeHosts fills the tables. getaddrinfo copies
// a name's addresses out under the lock, builds a chain of Nodes from them and records its head;
// freeaddrinfo looks for that head to tell a chain made here from one of the system's, because the
// two are released differently. getnameinfo uses the separate reverse table. Names and addresses
// are compared as exact text, so a lookup has to use the spelling that was registered.
struct State {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, int> lookups;
  std::map<std::string, std::string> reverse;  // numeric address text -> name
  std::set<const addrinfo*> ours;  // heads of the answers made here
};

State& Shared() {
  static State* state = new State;  // never destroyed: the library may resolve at exit
  return *state;
}

// One node of an answer made here: the record, the address it points to and the
// canonical name, one block.
struct Node {
  addrinfo info;
  sockaddr_storage addr;
  char canonical[256];
};

// Tries the text as IPv4, then as IPv6. Text that is neither gives nullptr, as does a failed
// allocation, and getaddrinfo then leaves that address out.
addrinfo* MakeNode(const std::string& text, const char* service, const addrinfo* hints) {
  // The zeroed block leaves ai_next and ai_canonname null, so a fresh node is already a complete
  // list of one.
  Node* n = static_cast<Node*>(std::calloc(1, sizeof(Node)));
  if (n == nullptr) return nullptr;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&n->addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&n->addr);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    n->info.ai_addrlen = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    n->info.ai_addrlen = sizeof(sockaddr_in6);
  } else {
    std::free(n);
    return nullptr;
  }
  // The service is read as a decimal number: "8080" gives port 8080, and a null service gives 0.
  const uint16_t port = htons(static_cast<uint16_t>(service != nullptr ? std::atoi(service) : 0));
  if (n->addr.ss_family == AF_INET) v4->sin_port = port; else v6->sin6_port = port;
  n->info.ai_family = n->addr.ss_family;
  // With no type in the hints a node is a stream one, so an address yields one node, not one for
  // each socket type.
  n->info.ai_socktype = hints != nullptr && hints->ai_socktype != 0 ? hints->ai_socktype : SOCK_STREAM;
  n->info.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
  n->info.ai_addr = reinterpret_cast<sockaddr*>(&n->addr);
  return &n->info;
}

void FreeOurs(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    std::free(reinterpret_cast<Node*>(list));  // info is the first member of its node
    list = next;
  }
}

using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using FreeAddrInfoFn = void (*)(addrinfo*);

}  // namespace

void FakeHosts::Set(const std::string& name, std::vector<std::string> addresses) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.hosts[name] = std::move(addresses);
}

void FakeHosts::SetReverse(const std::string& address, const std::string& name) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.reverse[address] = name;
}

// The set of chains handed out stays as it is, so an answer obtained before Clear is still
// recognised by freeaddrinfo.
void FakeHosts::Clear() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.hosts.clear();
  s.reverse.clear();
  s.lookups.clear();
}

int FakeHosts::Lookups(const std::string& name) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.lookups.find(name);
  // find, unlike operator[], adds no entry for a name that was never looked up.
  return it == s.lookups.end() ? 0 : it->second;
}

}  // namespace kgw::test

using kgw::test::FreeAddrInfoFn;
using kgw::test::GetAddrInfoFn;

// The definitions must be visible to the dynamic linker (the build hides symbols by
// default), or the library's calls would still reach the system's.
#define KGW_INTERPOSE extern "C" __attribute__((visibility("default")))

KGW_INTERPOSE int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  auto& s = kgw::test::Shared();
  // A copy, so that the lock is not held while nodes are built or the system's resolver runs.
  std::vector<std::string> addresses;
  bool known = false;
  if (node != nullptr) {
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.lookups[node];
    auto it = s.hosts.find(node);
    if (it != s.hosts.end()) {
      known = true;
      addresses = it->second;
    }
  }
  // Tests known and not whether addresses is empty: a name registered without addresses must end
  // in EAI_NONAME below, not reach the system.
  if (!known) {
    // RTLD_NEXT finds the definition after this one; calling getaddrinfo by name would come
    // straight back here.
    static GetAddrInfoFn real = reinterpret_cast<GetAddrInfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real != nullptr ? real(node, service, hints, res) : EAI_FAIL;
  }
  const int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
  addrinfo* head = nullptr;
  // tail points at the link to fill next, so nodes are appended and the registered order is kept.
  addrinfo** tail = &head;
  for (const std::string& text : addresses) {
    addrinfo* n = kgw::test::MakeNode(text, service, hints);
    if (n == nullptr) continue;
    if (family != AF_UNSPEC && n->ai_family != family) {
      kgw::test::FreeOurs(n);
      continue;
    }
    *tail = n;
    tail = &n->ai_next;
  }
  if (head == nullptr) return EAI_NONAME;
  if (hints != nullptr && (hints->ai_flags & AI_CANONNAME) != 0) {
    // The system gives the canonical name in the first node only.
    char* canonical = reinterpret_cast<kgw::test::Node*>(head)->canonical;
    std::snprintf(canonical, sizeof(kgw::test::Node::canonical), "%s", node);
    head->ai_canonname = canonical;
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.ours.insert(head);
  }
  *res = head;
  return 0;
}

KGW_INTERPOSE void freeaddrinfo(addrinfo* list) noexcept {
  auto& s = kgw::test::Shared();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.ours.find(list);
    if (it != s.ours.end()) {
      // Erased before the memory is freed: the allocator may reuse the address for a system
      // answer, which a stale entry would claim as one made here.
      s.ours.erase(it);
      kgw::test::FreeOurs(list);
      return;
    }
  }
  static FreeAddrInfoFn real = reinterpret_cast<FreeAddrInfoFn>(dlsym(RTLD_NEXT, "freeaddrinfo"));
  if (real != nullptr) real(list);
}

using GetNameInfoFn = int (*)(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);

KGW_INTERPOSE int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen,
                              char* serv, socklen_t servlen, int flags) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa != nullptr && sa->sa_family == AF_INET6 && salen >= sizeof(sockaddr_in6))
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  else if (sa != nullptr && sa->sa_family == AF_INET && salen >= sizeof(sockaddr_in))
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  // A caller that sets NI_NUMERICHOST wants digits, not a name, so the reverse table is passed
  // over.
  if (text[0] != '\0' && host != nullptr && (flags & NI_NUMERICHOST) == 0) {
    auto& s = kgw::test::Shared();
    std::string name;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      auto it = s.reverse.find(text);
      if (it != s.reverse.end()) name = it->second;
    }
    if (!name.empty()) {
      // The terminator needs room too: "dual.test" has 9 characters and takes a hostlen of at
      // least 10.
      if (name.size() + 1 > hostlen) return EAI_OVERFLOW;
      std::memcpy(host, name.c_str(), name.size() + 1);
      if (serv != nullptr && servlen > 0) serv[0] = '\0';
      return 0;
    }
  }
  static GetNameInfoFn real = reinterpret_cast<GetNameInfoFn>(dlsym(RTLD_NEXT, "getnameinfo"));
  return real != nullptr ? real(sa, salen, host, hostlen, serv, servlen, flags) : EAI_FAIL;
}
