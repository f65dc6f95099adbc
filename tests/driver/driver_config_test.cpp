// Session configuration as the host sees it: the notes sent at level 16, which source is
// used, and the credentials that the HTTP client gets from the authentication file.

#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "driver_fixture.h"

namespace kgw::drvtest {
namespace {

using Notes = std::vector<std::string>;

void ClearEnvironment() {
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "HTTP_MAXTIME",
                           "AUTHFILE", "HTTP_AUTHFILE", "HTTP_REDIRECTS", "HTTP_NEGOTIATE",
                           "HTTP_KEEPALIVE", "HTTP_MAXPERHOST", "http_proxy"})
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
      {"HTTP_TIMEOUT=+60", {"Using timeout: 60 seconds (from \"+60\")"}},
      {"HTTP_TIMEOUT=0", {"Using timeout: 0 seconds"}},
      // Not applied, and said so; the source counts all the same.
      {"HTTP_TIMEOUT=-5", {"HTTP_TIMEOUT=-5: negative, not applied"}},
      {"HTTP_TIMEOUT=abc", {"HTTP_TIMEOUT=abc: not a number, not applied"}},
      {"HTTP_TIMEOUT=-", {"HTTP_TIMEOUT=-: not a number, not applied"}},
      // A text that begins with a number is read as atoi reads it, and the note says so.
      {"HTTP_TIMEOUT=1.5", {"Using timeout: 1 seconds (from \"1.5\")"}},
      {"HTTP_TIMEOUT=60s", {"Using timeout: 60 seconds (from \"60s\")"}},
      // The maximum time follows the time-out's rules, and alone it is the collection's
      // configuration too: the environment stays unread.
      {"HTTP_MAXTIME=6", {"Using maximum time: 6 seconds"}},
      {"HTTP_MAXTIME=0", {"Using maximum time: 0 seconds"}},
      {"HTTP_MAXTIME=-1", {"HTTP_MAXTIME=-1: negative, not applied"}},
      {"HTTP_MAXTIME=soon", {"HTTP_MAXTIME=soon: not a number, not applied"}},
      {"http_maxtime = 90 &HTTP_TIMEOUT=9",
       {"Using timeout: 9 seconds", "Using maximum time: 90 seconds"}},
      // The Negotiate hosts are the collection's configuration on their own as well.
      {"HTTP_NEGOTIATE= intranet.example,.corp.example ",
       {"Using negotiate hosts: intranet.example,.corp.example"}},
      {"HTTP_NOPROXY=a,b",
       {"HTTP_NOPROXY=a,b: no HTTP_PROXY, not applied", "Using proxy: envproxy:1"}},
      {" http_Proxy \t= p.example:8080 &x=1", {"Using proxy: p.example:8080"}},
      {"HTTP_PROXY=h:81:u:secret&HTTP_NOPROXY=a, b",
       {"Using proxy: h:81:u", "Using proxy exclude: a, b"}},
      {"HTTP_PROXY=h:81:u:se:cret", {"Using proxy: h:81:u"}},
      {"HTTP_PROXY=http://user:password@proxy.example:3128/",
       {"Using proxy: http://user@proxy.example:3128/"}},
      {"HTTP_PROXY=http://:password@proxy.example", {"Using proxy: http://proxy.example"}},
      {"AUTHFILE=/no/such/file&HTTP_TIMEOUT=9",
       {"Using timeout: 9 seconds", "Using auth. file: /no/such/file",
        "The auth. file /no/such/file could not be read (No such file or directory); no "
        "credentials are used."}},
      {"HTTP_PROXY=first&HTTP_PROXY=second", {"Using proxy: first"}},
      {"junk&HTTP_TIMEOUT=5", fromEnv},  // the name runs from "junk" to the '='
      {"HTTP_PROXY=" + v256, fromEnv},   // 256 characters: not set
      {"HTTP_PROXY=" + v256.substr(1), {"Using proxy: " + v256.substr(1)}},
      {"HTTP_AUTHFILE=/x", fromEnv},     // not a key of the collection
      // The redirect setting counts as configuration, so the environment stays unread.
      {"HTTP_REDIRECTS=all", {"Using redirects: all"}},
      {"HTTP_REDIRECTS=ALL&HTTP_TIMEOUT=9&AUTHFILE=/f",
       {"Using timeout: 9 seconds", "Using auth. file: /f",
        "The auth. file /f could not be read (No such file or directory); no credentials "
        "are used.",
        "Using redirects: ALL"}},
      {"HTTP_REDIRECTS=", fromEnv},
      // Keep-alive and the cap per host are configuration too; the note gives the text
      // as written.
      {"HTTP_KEEPALIVE=1", {"Using keep-alive: 1"}},
      {"HTTP_KEEPALIVE=0&HTTP_MAXPERHOST=4",
       {"Using keep-alive: 0", "Using connections per host: 4"}},
      {"HTTP_MAXPERHOST=-2", {"HTTP_MAXPERHOST=-2: negative, not applied"}},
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
      {{{"HTTP_TIMEOUT", "45"}}, {"Using timeout: 45 seconds"}},
      {{{"HTTP_TIMEOUT", " 45 "}}, {"Using timeout: 45 seconds (from \" 45 \")"}},
      {{{"HTTP_TIMEOUT", "0"}}, {"HTTP_TIMEOUT=0: not above 0, not applied"}},
      {{{"HTTP_TIMEOUT", "-3"}}, {"HTTP_TIMEOUT=-3: not above 0, not applied"}},
      {{{"HTTP_TIMEOUT", "abc"}}, {"HTTP_TIMEOUT=abc: not a number, not applied"}},
      {{{"HTTP_NOPROXY", "a"}}, {"HTTP_NOPROXY=a: no HTTP_PROXY, not applied"}},
      // The lower-case proxy variable of other programs is never read, and the note says so
      // without showing its value, which may hold a password.
      {{{"http_proxy", "http://u:secret@p:3128/"}},
       {"http_proxy is set but not read: the proxy comes from HTTP_PROXY"}},
      {{{"http_proxy", "http://p:3128/"}, {"HTTP_TIMEOUT", "9"}},
       {"Using timeout: 9 seconds",
        "http_proxy is set but not read: the proxy comes from HTTP_PROXY"}},
      {{{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:2"}}, {"Using proxy: upper:2"}},
      {{{"http_proxy", ""}}, {}},
      {{{"HTTP_MAXTIME", "0"}}, {"HTTP_MAXTIME=0: not above 0, not applied"}},
      {{{"HTTP_MAXTIME", "12"}, {"HTTP_TIMEOUT", "4"}},
       {"Using timeout: 4 seconds", "Using maximum time: 12 seconds"}},
      {{{"HTTP_REDIRECTS", "all"}, {"HTTP_TIMEOUT", "8"}},
       {"Using timeout: 8 seconds", "Using redirects: all"}},
      {{{"HTTP_NEGOTIATE", ".corp.example"}}, {"Using negotiate hosts: .corp.example"}},
      {{{"HTTP_KEEPALIVE", "1"}, {"HTTP_MAXPERHOST", "2"}},
       {"Using keep-alive: 1", "Using connections per host: 2"}},
      {{{"HTTP_MAXPERHOST", "0"}}, {"HTTP_MAXPERHOST=0: not above 0, not applied"}},
      {{{"HTTP_PROXY", "p:3128:user:pw"}, {"HTTP_NOPROXY", "a,b"}},
       {"Using proxy: p:3128:user", "Using proxy exclude: a,b"}},
      {{{"AUTHFILE", "/a/file"}, {"HTTP_AUTHFILE", "/b/file"}},
       {"Using auth. file: /a/file",
        "The auth. file /a/file could not be read (No such file or directory); no "
        "credentials are used."}},
      {{{"HTTP_AUTHFILE", "/b/file"}},
       {"Using auth. file: /b/file",
        "The auth. file /b/file could not be read (No such file or directory); no "
        "credentials are used."}},
      {{{"HTTP_PROXY", v256}}, {}},  // longer than a value holds: not set
      {{{"HTTP_PROXY", "http://user:pass:word@proxy.example:3128/"}, {"HTTP_NOPROXY", "a"}},
       {"Using proxy: http://user@proxy.example:3128/", "Using proxy exclude: a"}},
      // AUTHFILE set at all is the choice: HTTP_AUTHFILE stands in only when it is unset,
      // not when it is empty or too long to hold.
      {{{"AUTHFILE", "/" + v256}, {"HTTP_AUTHFILE", "/b/file"}}, {}},
      {{{"AUTHFILE", ""}, {"HTTP_AUTHFILE", "/b/file"}}, {}},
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
  // A collection that supplies configuration hides the whole environment, http_proxy too.
  ClearEnvironment();
  setenv("http_proxy", "http://p:3128/", 1);
  Collection coll("HTTP_TIMEOUT=5", "");
  EXPECT_EQ(SessionNotes(&coll), (Notes{"Using timeout: 5 seconds"}));
  unsetenv("http_proxy");
}

// An authentication file that names nothing readable is said at once, among the session's
// notes, with the system's reason: otherwise the host learns of it only from the -80 of the
// first server that asks for credentials.  A file that can be read says nothing more.
TEST(DriverConfig, AnAuthenticationFileThatCannotBeReadIsNoted) {
  ClearEnvironment();
  TempTree tree;
  const std::string readable = tree.Write("auth.txt", "localhost realm user pw\n");
  const std::string plain = tree.Write("plain", "not a folder\n");
  const auto unreadable = [](const std::string &path, const char *reason) {
    return "The auth. file " + path + " could not be read (" + reason +
           "); no credentials are used.";
  };
  const struct {
    const char *source;  // "AUTHFILE" or "HTTP_AUTHFILE" in the environment, else the collection
    std::string path;
    Notes notes;
  } cases[] = {
      {nullptr, tree.path() + "/missing",
       {"Using auth. file: " + tree.path() + "/missing",
        unreadable(tree.path() + "/missing", "No such file or directory")}},
      {nullptr, plain + "/below",
       {"Using auth. file: " + plain + "/below", unreadable(plain + "/below", "Not a directory")}},
      {"AUTHFILE", tree.path() + "/missing",
       {"Using auth. file: " + tree.path() + "/missing",
        unreadable(tree.path() + "/missing", "No such file or directory")}},
      {"HTTP_AUTHFILE", plain + "/below",
       {"Using auth. file: " + plain + "/below", unreadable(plain + "/below", "Not a directory")}},
      {nullptr, readable, {"Using auth. file: " + readable}},
      {"AUTHFILE", readable, {"Using auth. file: " + readable}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.source != nullptr ? c.source : "collection") + " " + c.path);
    ClearEnvironment();
    if (c.source != nullptr) {
      setenv(c.source, c.path.c_str(), 1);
      EXPECT_EQ(SessionNotes(nullptr), c.notes);
    } else {
      Collection coll("AUTHFILE=" + c.path, "");
      EXPECT_EQ(SessionNotes(&coll), c.notes);
    }
  }
  ClearEnvironment();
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

// Lines of exactly `length` bytes (line feed included), each a valid entry for its own host.
std::string EntryLines(int count, size_t length) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "h" + std::to_string(i) + " realm user ";
    line += std::string(length - 1 - line.size(), 'p') + "\n";
    out += line;
  }
  return out;
}

size_t ListLength(const KgwHttpDriver *d) {
  size_t n = 0;
  for (const AuthEntry *e = d->authList; e != nullptr; e = e->next) ++n;
  return n;
}

// The authentication file is read within bounds: what is not a regular file is not read
// at all (a device that never ends, a pipe without a writer), and a regular file gives at
// most its first 1 MiB and 10000 entries.  Each cut is reported once at level 2; the
// session goes on with what was read.
TEST(DriverConfig, AuthenticationFileIsReadWithinBounds) {
  ClearEnvironment();
  TempTree tree;
  const std::string fifo = tree.path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string notRegular = " is not a regular file and was not read.";
  const std::string tooMany =
      " has more entries than are read; only the first 10000 were taken.";
  const std::string tooLarge = " is larger than is read; only its first 1048576 bytes were taken.";
  const struct {
    const char *what;
    std::string path;
    size_t entries;
    std::string report;  // the level-2 message's tail, or empty for none
    std::string newest;  // the host of the list's first entry
  } cases[] = {
      {"endless device", "/dev/zero", 0, notRegular, ""},
      {"random device", "/dev/urandom", 0, notRegular, ""},
      {"pipe", fifo, 0, notRegular, ""},
      {"directory", tree.path(), 0, notRegular, ""},
      {"more entries", tree.Write("many", EntryLines(10005, 20)), 10000, tooMany, "h9999"},
      // 200-byte lines: the limit falls inside line 5243, which is dropped.
      {"more bytes", tree.Write("large", EntryLines(6000, 200)), 5242, tooLarge, "h5241"},
      {"exactly the limit", tree.Write("limit", EntryLines(8192, 128)), 8192, "", "h8191"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Collection coll("AUTHFILE=" + c.path, "");
    auto host = LoadHost();
    ASSERT_TRUE(host);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(host->SessionNew(&coll), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(Texts(host->Messages(16)), Notes{"Using auth. file: " + c.path});
    const Notes expected =
        c.report.empty() ? Notes{} : Notes{"The auth. file " + c.path + c.report};
    EXPECT_EQ(Texts(host->Messages(2)), expected);
    EXPECT_EQ(ListLength(host->driver()), c.entries);
    if (!c.newest.empty()) {
      ASSERT_NE(host->driver()->authList, nullptr);
      EXPECT_STREQ(host->driver()->authList->host, c.newest.c_str());
    }
    EXPECT_EQ(host->SessionFree(), 0);
  }
}

}  // namespace
}  // namespace kgw::drvtest
