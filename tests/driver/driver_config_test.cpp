// Session configuration as the host sees it: the notes sent at level 16, which source is
// used, and the credentials that the HTTP client gets from the authentication file.

#include <cstring>

#include "driver_fixture.h"

namespace kgw::drvtest {
namespace {

using Notes = std::vector<std::string>;

void ClearEnvironment() {
  for (const char *name :
       {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE", "HTTP_AUTHFILE",
        "HTTP_REDIRECTS"})
    unsetenv(name);
}

Notes SessionNotes(Collection *coll) {
  auto host = LoadHost();
  if (!host) return {"(no host)"};
  EXPECT_EQ(host->SessionNew(coll), 0);
  Notes notes = Texts(host->Messages(16));
  EXPECT_TRUE(host->Messages(2).empty());
  EXPECT_EQ(host->SessionFree(), 0);
  return notes;
}

TEST(DriverConfig, CollectionApplicationData) {
  ClearEnvironment();
  // The environment's setting shows whenever the collection supplied nothing.
  setenv("HTTP_PROXY", "envproxy:1", 1);
  const Notes fromEnv = {"Using proxy: envproxy:1"};
  const std::string v256(256, 'v');
  const struct {
    std::string appData;
    Notes notes;
  } cases[] = {
      {"HTTP_TIMEOUT=60", {"Using timeout: 60 seconds"}},
      {"HTTP_TIMEOUT=0", {"Using timeout: 0 seconds"}},
      {"HTTP_TIMEOUT=-5", {}},  // neither applied nor reported, yet the source counts
      {"HTTP_TIMEOUT=abc", {"Using timeout: abc seconds"}},  // no digits: 0
      {"HTTP_NOPROXY=a,b", fromEnv},
      {" http_Proxy \t= p.example:8080 &x=1", {"Using proxy: p.example:8080"}},
      {"HTTP_PROXY=h:81:u:secret&HTTP_NOPROXY=a, b",
       {"Using proxy: h:81:u", "Using proxy exclude: a, b"}},
      {"HTTP_PROXY=h:81:u:se:cret", {"Using proxy: h:81:u"}},
      {"AUTHFILE=/no/such/file&HTTP_TIMEOUT=9",
       {"Using timeout: 9 seconds", "Using auth. file: /no/such/file"}},
      {"HTTP_PROXY=first&HTTP_PROXY=second", {"Using proxy: first"}},
      {"junk&HTTP_TIMEOUT=5", fromEnv},  // the name runs from "junk" to the '='
      {"HTTP_PROXY=" + v256, fromEnv},   // 256 characters: not set
      {"HTTP_PROXY=" + v256.substr(1), {"Using proxy: " + v256.substr(1)}},
      {"HTTP_AUTHFILE=/x", fromEnv},     // not a key of the collection
      // The redirect setting counts as configuration, so the environment stays unread.
      {"HTTP_REDIRECTS=all", {"Using redirects: all"}},
      {"HTTP_REDIRECTS=ALL&HTTP_TIMEOUT=9&AUTHFILE=/f",
       {"Using timeout: 9 seconds", "Using auth. file: /f", "Using redirects: ALL"}},
      {"HTTP_REDIRECTS=", fromEnv},
      {"", fromEnv},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.appData);
    Collection coll(c.appData, "/c/coll.cfg");
    EXPECT_EQ(SessionNotes(&coll), c.notes);
    EXPECT_EQ(coll.LiveBlocks(), 0);
  }
  // Only the first 511 characters of the application data are searched.
  const std::string pad = "x=" + std::string(500, 'p') + "&";
  Collection cut(pad + "HTTP_TIMEOUT=7", "");
  EXPECT_EQ(SessionNotes(&cut), fromEnv);
  Collection noData("", "");
  noData.SetNullAppData(true);
  EXPECT_EQ(SessionNotes(&noData), fromEnv);
  Collection failing("HTTP_TIMEOUT=60", "");
  failing.SetInfoResult(-40);
  EXPECT_EQ(SessionNotes(&failing), fromEnv);
}

TEST(DriverConfig, Environment) {
  const std::string v256(256, 'v');
  const struct {
    std::vector<std::pair<const char *, std::string>> env;
    Notes notes;
  } cases[] = {
      {{{"HTTP_TIMEOUT", "0"}}, {"Using timeout: 0 seconds"}},  // reported, not applied
      {{{"HTTP_TIMEOUT", "-3"}}, {"Using timeout: -3 seconds"}},
      {{{"HTTP_NOPROXY", "a"}}, {}},
      {{{"HTTP_REDIRECTS", "all"}, {"HTTP_TIMEOUT", "8"}},
       {"Using timeout: 8 seconds", "Using redirects: all"}},
      {{{"HTTP_PROXY", "p:3128:user:pw"}, {"HTTP_NOPROXY", "a,b"}},
       {"Using proxy: p:3128:user", "Using proxy exclude: a,b"}},
      {{{"AUTHFILE", "/a/file"}, {"HTTP_AUTHFILE", "/b/file"}}, {"Using auth. file: /a/file"}},
      {{{"HTTP_AUTHFILE", "/b/file"}}, {"Using auth. file: /b/file"}},
      {{{"HTTP_PROXY", v256}}, {}},  // longer than a value holds: not set
      {{{"AUTHFILE", "/" + v256}, {"HTTP_AUTHFILE", "/b/file"}}, {"Using auth. file: /b/file"}},
  };
  for (const auto &c : cases) {
    ClearEnvironment();
    std::string trace;
    for (const auto &e : c.env) {
      setenv(e.first, e.second.c_str(), 1);
      trace += std::string(e.first) + "=" + e.second.substr(0, 20) + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(SessionNotes(nullptr), c.notes);
  }
}

using AuthFn = int16_t (*)(void *, const char *, uint16_t, const char *, char *, uint16_t,
                           char *, uint16_t);

struct Answer {
  int16_t rc;
  std::string user, password;
};

Answer Ask(AuthFn fn, KgwHttpDriver *driver, const char *host, uint16_t port,
           const char *realm) {
  char user[128], password[128];
  std::memset(user, 'u', sizeof user);
  std::memset(password, 'p', sizeof password);
  const int16_t rc = fn(driver, host, port, realm, user, sizeof user, password, sizeof password);
  if (rc != 0) {
    // Nothing is written when there is no match.
    EXPECT_EQ(user[0], 'u');
    EXPECT_EQ(password[0], 'p');
    return {rc, "", ""};
  }
  return {rc, std::string(user, strnlen(user, sizeof user)),
          std::string(password, strnlen(password, sizeof password))};
}

TEST(DriverConfig, AuthenticationFile) {
  ClearEnvironment();
  TempTree tree;
  const std::string longUser(200, 'L');
  const std::string file = tree.Write(
      "auth.txt",
      "127.0.0.1 realmA first pw1\n"
      "localhost \"Big Realm\" bob\n"                   // three fields: empty password
      "onlytwo fields\n"                                // skipped
      "localhost:81 realmA carol pw3 ignored fifth\n"  // a port; fields after the fourth
      "localhost REALMA dave pw4\n"                     // later line for the same entry
      "#localhost realmC hash pw5\n"                    // no comment syntax
      "localhost long " + longUser + " \"quoted pw\"\n"
      "localhost:0 realmZ zero pz\n");                  // port 0 is port 80
  Collection coll("AUTHFILE=" + file, "");
  auto host = LoadHost();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SessionNew(&coll), 0);
  EXPECT_EQ(Texts(host->Messages(16)), Notes{"Using auth. file: " + file});
  auto fn = reinterpret_cast<AuthFn>(host->library().Symbol("KpfAuthFunc"));
  ASSERT_NE(fn, nullptr);
  KgwHttpDriver *d = host->driver();

  const struct {
    const char *host;
    uint16_t port;
    const char *realm;
    int16_t rc;
    std::string user, password;
  } cases[] = {
      {"localhost", 80, "realma", 0, "dave", "pw4"},    // realm case ignored; later line wins
      {"127.0.0.1", 80, "realmA", 0, "dave", "pw4"},    // an address matches its name
      {"localhost", 81, "realmA", 0, "carol", "pw3"},
      {"localhost", 80, "big realm", 0, "bob", ""},
      {"localhost", 80, "Big", -2, "", ""},             // the quoted realm keeps its blank
      {"localhost", 443, "realmA", -2, "", ""},         // no port: 80 only, also for https
      {"localhost", 80, "onlytwo", -2, "", ""},
      {"localhost", 80, "fields", -2, "", ""},
      {"localhost", 80, "realmC", -2, "", ""},          // "#localhost" does not resolve
      {"localhost", 80, "long", 0, longUser.substr(0, 127), "quoted pw"},
      {"localhost", 80, "realmZ", 0, "zero", "pz"},
      {"no-such-host.invalid", 80, "realmA", -2, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " " + c.realm);
    Answer a = Ask(fn, d, c.host, c.port, c.realm);
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
  }
  for (const auto &m : host->Messages())
    for (const char *secret : {"pw1", "pw3", "pw4", "quoted pw"})
      EXPECT_EQ(m.text.find(secret), std::string::npos) << m.text;

  // A second session adds its entries in front; SessionFree empties the list.
  const std::string second = tree.Write("auth2.txt", "localhost realmA erin pw6\n");
  Collection coll2("AUTHFILE=" + second, "");
  ASSERT_EQ(host->SessionNew(&coll2), 0);
  EXPECT_EQ(Ask(fn, d, "localhost", 80, "realmA").user, "erin");
  EXPECT_EQ(Ask(fn, d, "localhost", 81, "realmA").user, "carol");
  EXPECT_EQ(host->SessionFree(), 0);
  EXPECT_EQ(Ask(fn, d, "localhost", 80, "realmA").rc, -2);
}

TEST(DriverConfig, GetValueFromSearchStringAndGetNextArg) {
  auto host = LoadHost();
  ASSERT_TRUE(host);
  auto get = reinterpret_cast<int (*)(const char *, const char *, char *)>(
      host->library().Symbol("GetValueFromSearchString"));
  auto next = reinterpret_cast<char *(*)(char **)>(host->library().Symbol("GetNextArg"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(next, nullptr);
  const std::string name32(32, 'n');
  const struct {
    std::string text, name;
    int found;
    std::string value;
  } cases[] = {
      {"a=1&b=2", "B", 1, "2"},
      {"a=1&b=", "b", 1, ""},
      {"a=1", "c", 0, ""},
      {"x&a=1", "a", 0, ""},
      {" A\r = v w \t&", "a", 1, "v w"},
      {"a=x%20y+z", "a", 1, "x%20y+z"},  // no decoding
      {name32 + "=1", name32, 0, ""},     // a name of 32 characters counts as empty
      {name32.substr(1) + "=1", name32.substr(1), 1, "1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char value[KGW_VALUE_BUFFER];
    std::memset(value, 'z', sizeof value);
    EXPECT_EQ(get(c.text.c_str(), c.name.c_str(), value), c.found);
    EXPECT_EQ(std::string(value), c.value);
  }

  char line[] = "  one \"two three\" \"\" four\tfive \"open end";
  char *cursor = line;
  std::vector<std::string> fields;
  for (char *f = next(&cursor); f != nullptr && fields.size() < 10; f = next(&cursor))
    fields.emplace_back(f);
  EXPECT_EQ(fields, (std::vector<std::string>{"one", "two three", "", "four", "five",
                                              "open end"}));
  EXPECT_EQ(next(&cursor), nullptr);
}

}  // namespace
}  // namespace kgw::drvtest
