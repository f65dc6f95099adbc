// What an operator is told by kgwhost against scripted peers: a hint that names the real
// cause of each failure with its exit class, control bytes of a server kept off the
// terminal, the summary by cause, and a run stopped by SIGINT or SIGTERM that writes out
// every document that finished (listing and content checked record by record), with the
// listing read through a pipe meanwhile and the progress line on a terminal during a stall.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/peers.h"
#include "support/scripted_server.h"
#include "tools/kgwhost_fixture.h"

namespace kgw::test {
namespace {

using namespace std::chrono_literals;

std::string Url(const ScriptedServer &s, const std::string &path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

class KgwhostOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"KSSL_CA_FILE", "KSSL_VERIFY", "HTTP_PROXY", "HTTP_NOPROXY",
                             "HTTP_TIMEOUT", "HTTP_MAXTIME", "AUTHFILE", "HTTP_AUTHFILE",
                             "KORVANE_GWY_PROXY_FLAG"})
      unsetenv(name);
  }
  Ran Start(const std::vector<std::string> &args, const std::string &env = "") {
    return RunKgwhost(dir_.path(), args, env);
  }
  // Starts kgwhost with standard output on outFd and standard error into a file.
  pid_t Spawn(const std::vector<std::string> &args, int outFd) {
    return SpawnKgwhost(args, outFd, dir_.path() + "/spawn.err");
  }
  TempDir dir_;
};

// Each failure an operator meets: its exit class, the failure line and a hint that names
// the cause and a fix that works.
TEST_F(KgwhostOperator, EachFailureNamesItsCause) {
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  mkdir((dir_.path() + "/folder").c_str(), 0700);
  {
    SCOPED_TRACE("the maximum time ends a slow body");
    ScriptedServer slow(Script().Accept().ExpectHead()
                            .Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n")
                            .SendPieces(std::string(100, 'x'), 1, 200ms).Close());
    Ran r = Start({"-m", "1", "-T", "5", Url(slow, "/slow")});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "failed: -1207 ")) << r.out;
    EXPECT_TRUE(Has(r.out, "hint: the maximum time (1 s) ended the transfer")) << r.out;
    EXPECT_TRUE(Has(r.out, "raise -m (--max-time)")) << r.out;
    EXPECT_FALSE(Has(r.out, "-T")) << r.out;
    EXPECT_TRUE(Has(r.err, "KHC_ERR_TIMEOUT (maximum time): 1")) << r.err;
  }
  {
    SCOPED_TRACE("a 407 answering CONNECT");
    ScriptedServer proxy(Script().Accept().ExpectHead().Send(
        "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
        "realm=\"p\"\r\nContent-Length: 0\r\n\r\n").Close());
    Ran r = Start({"-x", "127.0.0.1:" + std::to_string(proxy.port()), "https://example.invalid/x"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "hint: the proxy asks for credentials before it opens the tunnel "
                           "(HTTP/1.0 407 Proxy Authentication Required): give them with -x "
                           "host:port:user:password")) << r.out;
  }
  {
    SCOPED_TRACE("a proxy that cannot be reached, with fall-back to direct");
    ScriptedServer origin(Script()
                              .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\none").Close()
                              .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\ntwo").Close());
    const std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
    const std::string host = "LOCALHOST:" + std::to_string(origin.port());
    Ran r = Start({"-x", dead, "http://" + host + "/1", "http://" + host + "/2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string warning = "kgwhost: proxy " + dead + " could not be reached: fetching directly\n";
    EXPECT_TRUE(Has(r.err, warning)) << r.err;
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;  // once per proxy and run
    // A failure after the fall-back names the dead proxy first.
    r = Start({"-x", dead, "http://nosuch.invalid/x"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "hint: the proxy " + dead + " could not be reached")) << r.out;
    EXPECT_FALSE(Has(r.out, "through a proxy with -x")) << r.out;
  }
  {
    SCOPED_TRACE("a redirect loop");
    Script loop;
    for (int i = 0; i < 11; ++i)
      loop.Accept().ExpectHead().Send(std::string("HTTP/1.0 302 Found\r\nLocation: /") +
                                      (i % 2 ? "a" : "b") + "\r\n\r\n").Close();
    ScriptedServer server(loop);
    Ran r = Start({"--json", Url(server, "/a")});
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "\"cause\":\"KHC_ERR_FAILED (redirect loop)\"")) << r.out;
    EXPECT_TRUE(Has(r.err, "1 failed (KHC_ERR_FAILED (redirect loop): 1)")) << r.err;
  }
  {
    SCOPED_TRACE("a reply without a status line");
    ScriptedServer banner(Script().Accept().ExpectHead().Send("SSH-2.0-OpenBanner\r\n").Close());
    Ran r = Start({"-v", Url(banner, "/")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "reply: no status line")) << r.err;
    EXPECT_TRUE(Has(r.err, "1 document, 0 failed, 1 taken without a status line")) << r.err;
  }
  const struct {
    const char *what;
    std::string location;
    const char *hint;
  } local[] = {
      {"a directory", dir_.path() + "/folder", "hint: the location names a directory: only regular files are read"},
      {"a named pipe", fifo, "hint: the location names a named pipe: only regular files are read"},
      {"a device", "/dev/null", "hint: the location names a character device: only regular files are read"},
  };
  for (const auto &c : local) {
    SCOPED_TRACE(c.what);
    Ran r = Start({c.location});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.hint)) << r.out;
    EXPECT_FALSE(Has(r.out, "permissions")) << r.out;
  }
}

// A body that ends wrongly: the hint says what the client's failed: note says (framing that
// is wrong, a connection cut short, a reset, and after how many bytes).
TEST_F(KgwhostOperator, ABodyThatEndsWronglyIsToldApart) {
  const std::string head100 = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(30, 'x');
  const struct {
    const char *what;
    Script script;
    const char *phrase;
  } cases[] = {
      {"a malformed chunked body",
       Script().Accept().ExpectHead()
           .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n")
           .Sleep(200ms).Close(),
       "malformed chunked body"},
      {"a connection cut short", Script().Accept().ExpectHead().Send(head100).Close(),
       "the connection ended after 30 of 100 body bytes"},
      {"a reset mid-body", Script().Accept().ExpectHead().Send(head100).Sleep(200ms).Reset(),
       "the peer reset the connection after 30 body bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    Ran r = Start({"-v", Url(server, "/body")});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    const size_t failed = r.err.find("*   failed: ");
    ASSERT_NE(failed, std::string::npos) << r.err;
    const std::string note = r.err.substr(failed, r.err.find('\n', failed) - failed);
    EXPECT_TRUE(Has(note, c.phrase)) << note;
    EXPECT_TRUE(Has(r.out, std::string("hint: ") + (c.phrase[0] == 'm' ? "the server sent a " : "") +
                               c.phrase)) << r.out;
  }
}

// A server's realm is shown with its control bytes escaped, in the hint and in -v, in a
// line and in JSON; the hint for a -80 names the authentication file wherever it was set.
TEST_F(KgwhostOperator, RealmsAreEscapedAndTheAuthFileIsNamed) {
  const std::string realm = "r\x1b[2J\x1b]0;owned\x07\x85\xc2\x9b";
  const std::string reply = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" +
                            realm + "\"\r\nContent-Length: 0\r\n\r\n";
  const auto once = [&] { return Script().Accept().ExpectHead().Send(reply).Close(); };
  {
    ScriptedServer server(once());
    Ran r = Start({"-v", Url(server, "/")});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "(realm \"r\\x1B[2J\\x1B]0;owned\\x07\\x85\\u009B\")")) << r.out;
    for (const std::string &text : {r.out, r.err})
      for (const char *raw : {"\x1b", "\x07", "\x85", "\xc2\x9b"})
        EXPECT_FALSE(Has(text, raw)) << text;
  }
  {
    ScriptedServer server(once());
    Ran r = Start({"--json", Url(server, "/")});
    EXPECT_TRUE(Has(r.out, "owned\\u0007\\u0085\\u009B")) << r.out;
    const std::string json = dir_.Write("out.json", r.out);
    EXPECT_EQ(std::system(("python3 -m json.tool --json-lines " + json + " >/dev/null").c_str()), 0);
  }
  const std::string auth = dir_.Write("auth.txt", "otherhost:80 realm user password\n");
  const struct {
    const char *what;
    std::vector<std::string> args;
    std::string env;
  } sources[] = {
      {"--authfile", {"--authfile", auth}, ""},
      {"--appdata AUTHFILE=", {"--appdata", "AUTHFILE=" + auth}, ""},
      {"the environment", {}, "AUTHFILE=" + Quote(auth)},
  };
  for (const auto &c : sources) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(once());
    std::vector<std::string> args = c.args;
    args.push_back(Url(server, "/"));
    Ran r = Start(args, c.env);
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "hint: no line of " + auth + " matches this host")) << r.out;
  }
}

// The bodies of the crawl: all of one length, so that a cut one shows.
std::string Body(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "document %03d\n", i);
  return text;
}

// 200 documents whose 101st never comes.  One reader takes them in order.
Script Crawl() {
  Script s;
  for (int i = 1; i <= 200; ++i) {
    s.Accept().ExpectHead();
    if (i == 101) s.Stall(60s);
    s.Send("HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\n" + Body(i)).Close();
  }
  return s;
}

std::vector<std::string> Locations(const ScriptedServer &s) {
  std::vector<std::string> all;
  for (int i = 1; i <= 200; ++i) all.push_back(Url(s, "/" + std::to_string(i)));
  return all;
}

// The listing's records: the location of each "== " line, and that each ends whole.
std::vector<std::string> Records(const std::string &listing) {
  std::vector<std::string> keys;
  size_t at = 0;
  while (at < listing.size()) {
    EXPECT_EQ(listing.compare(at, 3, "== "), 0) << listing.substr(at, 80);
    const size_t eol = listing.find('\n', at);
    if (eol == std::string::npos) break;
    keys.push_back(listing.substr(at + 3, eol - at - 3));
    const size_t next = listing.find("\n== ", eol);
    const std::string record = listing.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    EXPECT_TRUE(Has(record, "\nContent: 13 bytes in 1 chunk\n")) << record;
    EXPECT_EQ(record.back(), '\n');
    at = next == std::string::npos ? listing.size() : next + 1;
  }
  return keys;
}

// Ctrl-C while document 101 waits: the 100 documents read before are written out whole,
// in the listing file and the content file, the summary says the run was interrupted and
// names the location in flight, and the exit status is 130 (143 for SIGTERM).
TEST_F(KgwhostOperator, AnInterruptedCrawlWritesOutWhatFinished) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    ScriptedServer server(Crawl());
    const std::string listing = dir_.path() + "/listing.txt",
                      content = dir_.path() + "/content.bin";
    std::string lines;
    for (const std::string &l : Locations(server)) lines += l + "\n";
    const std::string list = dir_.Write("list.txt", lines);
    const int out = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    const pid_t pid = Spawn({"-i", list, "-o", content}, out);
    close(out);
    for (int i = 0; i < 1000 && server.Connections() < 101; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server.Connections(), 101u);
    kill(pid, signal);
    const int status = WaitFor(pid, 20s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), signal == SIGINT ? 130 : 143);
    const std::vector<std::string> keys = Records(ReadFile(listing));
    ASSERT_EQ(keys.size(), 100u);
    std::string bodies;
    for (int i = 1; i <= 100; ++i) {
      EXPECT_EQ(keys[static_cast<size_t>(i - 1)], Url(server, "/" + std::to_string(i)));
      bodies += Body(i);
    }
    EXPECT_EQ(ReadFile(content), bodies);
    const std::string err = ReadFile(dir_.path() + "/spawn.err");
    EXPECT_TRUE(Has(err, std::string("kgwhost: interrupted by ") +
                             (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": 100 documents, 0 failed"))
        << err;
    EXPECT_TRUE(Has(err, "still in flight, not written: " + Url(server, "/101"))) << err;
  }
}

// Several readers: the documents that finished after the one that waits are written too,
// each whole and in the order given, and every location in flight is named.
TEST_F(KgwhostOperator, AnInterruptedRunOnSeveralReadersKeepsOrder) {
  ScriptedServer server(Crawl());
  const std::string listing = dir_.path() + "/listing.txt", content = dir_.path() + "/content.bin";
  std::vector<std::string> args = {"--threads", "4", "-o", content};
  for (const std::string &l : Locations(server)) args.push_back(l);
  const int out = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = Spawn(args, out);
  close(out);
  for (int i = 0; i < 1000 && server.Connections() < 101; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // the other readers wait behind the stalled one
  kill(pid, SIGINT);
  const int status = WaitFor(pid, 20s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::vector<std::string> keys = Records(ReadFile(listing));
  ASSERT_GE(keys.size(), 97u);
  // In the order given, none twice.
  std::vector<int> numbers;
  for (const std::string &k : keys) numbers.push_back(std::atoi(k.substr(k.rfind('/') + 1).c_str()));
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
  // The content holds one whole body per document listed, in order.
  const std::string bytes = ReadFile(content);
  ASSERT_EQ(bytes.size(), keys.size() * 13);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(bytes.compare(i * 13, 9, "document "), 0) << bytes.substr(i * 13, 13);
  const std::string err = ReadFile(dir_.path() + "/spawn.err");
  EXPECT_TRUE(Has(err, "kgwhost: interrupted by SIGINT: ")) << err;
  // The readers connect in any order, so the stalled connection is one of the documents
  // about the 101st.  Those still in flight are named, none of them is written, and every
  // document before the first of them is.
  const std::string prefix = "still in flight, not written: ";
  std::vector<int> named;
  for (size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
    const size_t eol = err.find('\n', at);
    const std::string location = err.substr(at + prefix.size(), eol - at - prefix.size());
    named.push_back(std::atoi(location.substr(location.rfind('/') + 1).c_str()));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), location), 0) << location;
  }
  ASSERT_FALSE(named.empty()) << err;
  const int first = *std::min_element(named.begin(), named.end());
  ASSERT_GE(numbers.size(), static_cast<size_t>(first - 1));
  for (int i = 1; i < first; ++i) EXPECT_EQ(numbers[static_cast<size_t>(i - 1)], i);
}

// The listing read through a pipe while the run goes on: the first 100 records arrive while
// document 101 waits, and after SIGINT the pipe ends with whole records.
TEST_F(KgwhostOperator, TheListingFlowsThroughAPipeDuringTheRun) {
  ScriptedServer server(Crawl());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = Spawn(Locations(server), fds[1]);
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    if (Records(got).size() == 100 && got.size() > 0 && got.back() == '\n' &&
        Has(got, "/100\n") && got.rfind("Content: ") > got.rfind("/100\n"))
      break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(Records(got).size(), 100u);
  EXPECT_TRUE(waitpid(pid, nullptr, WNOHANG) == 0) << "the run ended before the signal";
  kill(pid, SIGINT);
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  const int status = WaitFor(pid, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_EQ(Records(got).size(), 100u);
}

// On a terminal the progress line moves while a document waits: the time waited grows,
// and it names the location waited on.
TEST_F(KgwhostOperator, TheProgressLineMovesDuringAStall) {
  ScriptedServer server(Script()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\none").Close()
                            .Accept().ExpectHead().Sleep(3500ms)
                            .Send("HTTP/1.0 200 OK\r\n\r\ntwo").Close()
                            .Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\n\r\nthree").Close());
  const std::string slow = Url(server, "/slow");
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The listing goes elsewhere; standard error is the terminal.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const std::string program = Program(), a = Url(server, "/one"), c = Url(server, "/three");
    execl(program.c_str(), program.c_str(), a.c_str(), slow.c_str(), c.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    screen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  const int status = WaitFor(pid, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << screen;
  std::set<std::string> waited;
  for (size_t at = screen.find("; waiting "); at != std::string::npos;
       at = screen.find("; waiting ", at + 1)) {
    const size_t s = screen.find(" s for ", at);
    ASSERT_NE(s, std::string::npos) << screen;
    EXPECT_EQ(screen.compare(s + 7, slow.size(), slow), 0) << screen.substr(at, 120);
    waited.insert(screen.substr(at + 10, s - at - 10));
  }
  EXPECT_GE(waited.size(), 2u) << screen;  // drawn again while the document waited
  EXPECT_TRUE(Has(screen, "1/3 done, 0 failed, 1 in flight")) << screen;
  EXPECT_TRUE(Has(screen, "kgwhost: 3 documents, 0 failed")) << screen;
}

}  // namespace
}  // namespace kgw::test
