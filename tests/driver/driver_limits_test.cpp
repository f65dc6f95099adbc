// What one document may cost the driver, as a host sees it: time (a configured time-out
// bounds the reply head as a whole and every wait of a read, the maximum time bounds the
// whole document) and memory (a page of countless META tags keeps only the first pairs).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <ostream>
#include <string>

#include "driver/driver_fixture.h"
#include "support/scripted_server.h"

namespace kgw::drvtest {
namespace {

using namespace std::chrono_literals;
using kgw::test::Millis;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using Clock = std::chrono::steady_clock;

constexpr Millis kLongStall{150000};  // longer than any wait; ends when the client closes
constexpr const char kTimedOut[] =
    "Timed-out while trying to connect to or read from the network host.";

void ClearEnvironment() {
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "HTTP_MAXTIME",
                           "AUTHFILE", "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
    unsetenv(name);
}

// --- time ---------------------------------------------------------------------------------

struct TimeCase {
  const char *name;
  const char *appData;      // the session's settings; null: from the environment
  const char *environment;  // NAME=VALUE set when appData is null
  Script (*script)();
  Millis atLeast, below;    // when the failure must come
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TimeCase &c, std::ostream *os) { *os << c.name; }

Script SilentAfterAccept() { return Script().Accept().ExpectHead().Stall(kLongStall); }
Script SilentAfterTheHead() {
  return Script().Accept().ExpectHead()
      .Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsome of the body")
      .Stall(kLongStall);
}
// One byte a second: every byte comes within the time-out of the one before.
Script DrippingHead() {
  return Script().Accept().ExpectHead()
      .SendPieces("HTTP/1.0 200 OK\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\nbody", 1,
                  1000ms)
      .Close();
}
// A body without length, one byte every half second for 30 s.
Script DrippingBody() {
  return Script().Accept().ExpectHead().Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
      .SendPieces(std::string(60, 'b'), 1, 500ms).Close();
}

const TimeCase kTimeCases[] = {
    {"SilentServerCollectionTimeout", "HTTP_TIMEOUT=2", nullptr, SilentAfterAccept, 1500ms,
     6000ms},
    {"SilentBodyCollectionTimeout", "HTTP_TIMEOUT=2", nullptr, SilentAfterTheHead, 1500ms,
     6000ms},
    {"SilentBodyEnvironmentTimeout", nullptr, "HTTP_TIMEOUT=2", SilentAfterTheHead, 1500ms,
     6000ms},
    {"DrippingHeadCollectionTimeout", "HTTP_TIMEOUT=2", nullptr, DrippingHead, 1500ms,
     6000ms},
    {"DrippingBodyMaximumTime", "HTTP_MAXTIME=6", nullptr, DrippingBody, 5000ms, 10000ms},
    {"DrippingBodyMaximumTimeFromEnvironment", nullptr, "HTTP_MAXTIME=6", DrippingBody,
     5000ms, 10000ms},
};

class DriverTimeLimits : public ::testing::TestWithParam<TimeCase> {
 protected:
  void SetUp() override { ClearEnvironment(); }
  void TearDown() override {
    ClearEnvironment();
    // The client's settings are process-wide: leave none of this case's behind.
    if (host_) {
      if (auto setMax = reinterpret_cast<void (*)(int32_t)>(
              host_->library().Symbol("KHCSetMaxTime")))
        setMax(0);
      if (auto setOptions = reinterpret_cast<void (*)(int32_t, int32_t, uint16_t)>(
              host_->library().Symbol("KHCSetOptions")))
        setOptions(0, 0, 0);
    }
  }
  std::unique_ptr<Host> host_;
};

TEST_P(DriverTimeLimits, FailsWithTheTimeOutInTime) {
  const TimeCase &c = GetParam();
  host_ = LoadHost();
  ASSERT_TRUE(host_);
  std::unique_ptr<Collection> session;
  if (c.appData != nullptr) {
    session = std::make_unique<Collection>(c.appData, "");
  } else {
    const std::string setting = c.environment;
    const size_t eq = setting.find('=');
    setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
  }
  ASSERT_EQ(host_->SessionNew(session.get()), 0);
  host_->ClearMessages();

  ScriptedServer server(c.script());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/doc.txt";
  Document doc;
  DocumentResult r;
  const auto start = Clock::now();
  auto run = std::async(std::launch::async, [&] { r = host_->Fetch(url, nullptr, &doc); });
  // A run that outlasts any sensible bound is reported, and stopping the server ends the
  // read that holds it, so that a regression fails the case instead of blocking it.
  if (run.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "still running after 30 s";
    server.Stop();
  }
  run.get();
  const auto elapsed = Clock::now() - start;

  EXPECT_EQ(r.rc, -1207);
  EXPECT_FALSE(r.opened);
  EXPECT_TRUE(r.content.empty());  // nothing of the partial body is handed out
  EXPECT_TRUE(r.fields.empty());
  std::vector<std::string> errors;
  for (const Message &m : r.messages)
    if (m.level == 2) errors.push_back(m.text);
  EXPECT_EQ(errors, std::vector<std::string>{kTimedOut});
  EXPECT_GE(elapsed, c.atLeast);
  EXPECT_LT(elapsed, c.below);
  EXPECT_EQ(host_->SessionFree(), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, DriverTimeLimits, ::testing::ValuesIn(kTimeCases),
                         [](const ::testing::TestParamInfo<TimeCase> &p) {
                           return std::string(p.param.name);
                         });

// The maximum time is reported as the session takes it, and a document that comes within
// it is not touched by it.
TEST(DriverMaximumTime, NotedAndHarmlessToADocumentInTime) {
  ClearEnvironment();
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  Collection session("HTTP_MAXTIME=6&HTTP_TIMEOUT=2", "");
  ASSERT_EQ(host->SessionNew(&session), 0);
  EXPECT_EQ(Texts(host->Messages(16)),
            (std::vector<std::string>{"Using timeout: 2 seconds",
                                      "Using maximum time: 6 seconds"}));
  // Half a second for the head, then 3 s of body pieces: longer than the time-out, but
  // never silent for that long, and within the maximum time.
  ScriptedServer server(Script().Accept().ExpectHead().Sleep(500ms)
                            .Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
                            .SendPieces(std::string(6, 'b'), 1, 500ms).Close());
  Document doc;
  DocumentResult r =
      host->Fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/doc.txt", nullptr,
                  &doc);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.content, std::string(6, 'b'));
  Collection reset("HTTP_MAXTIME=0&HTTP_TIMEOUT=0", "");
  EXPECT_EQ(host->SessionNew(&reset), 0);
  EXPECT_EQ(host->SessionFree(), 0);
}

// --- memory -------------------------------------------------------------------------------

constexpr size_t kPageSize = size_t{64} << 20;
constexpr char kTinyMeta[] = "<meta name=k content=v>";  // 23 bytes, one pair each
constexpr char kCutNote[] =
    "Only the first 1000 META pairs of the document, and at most 1 MiB of their names and "
    "values, are kept";

// Writes a page of kPageSize bytes: a head that never closes, filled with tiny META tags.
bool WriteTinyMetaPage(const std::string &path) {
  std::ofstream out(path, std::ios::binary);
  const std::string head = "<html><head>\n";
  out << head;
  std::string block;
  for (int i = 0; i < 45590; ++i) block += kTinyMeta;  // just under 1 MiB
  size_t written = head.size();
  while (written + block.size() <= kPageSize) {
    out << block;
    written += block.size();
  }
  out << std::string(kPageSize - written, '\n');
  return out.good();
}

// A figure of this process's memory status, in KiB; -1 when it cannot be read.
long StatusKiB(const char *name) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
      value = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

struct ChildReport {
  int rc = 1;
  int cleared = 0;        // the peak could be reset to the current size first
  long peakGrowthKiB = -1;
  long metaPairs = -1;
  long cutNotes = -1;
  long long contentBytes = -1;
};

// Measured in a child process of its own, whose peak resident size then says what this one
// document cost: the driver's content block, its META list and its records, with the host
// holding only the pairs and counting the content without keeping it.
TEST(DriverMetaBounds, PageOfTinyMetaTagsCostsAboutItsSize) {
  ClearEnvironment();
  TempTree tree;
  const std::string page = tree.path() + "/tiny-metas.html";
  ASSERT_TRUE(WriteTinyMetaPage(page));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    ChildReport report;
    std::string error;
    std::unique_ptr<Host> host = Host::Load(DriverPath(), HostOptions(), &error);
    if (host && host->SessionNew(nullptr) == 0) {
      Document doc;
      doc.Set("k", "");  // a field the host knows and left empty: the pairs are admitted
      host->ClearMessages();
      // Resetting the peak makes it start from what the process holds now.
      FILE *clear = std::fopen("/proc/self/clear_refs", "w");
      if (clear != nullptr) {
        report.cleared = std::fputs("5", clear) >= 0 && std::fclose(clear) == 0;
      }
      const long before = StatusKiB("VmRSS");
      DocumentResult r = host->Fetch(page, nullptr, &doc, [](const char *, size_t) {});
      const long peak = StatusKiB("VmHWM");
      report.rc = r.rc;
      report.peakGrowthKiB = before >= 0 && peak >= 0 ? peak - before : -1;
      report.metaPairs = static_cast<long>(r.meta.size());
      report.cutNotes = 0;
      for (const Message &m : r.messages)
        if (m.level == 16 && m.text == kCutNote) ++report.cutNotes;
      report.contentBytes = static_cast<long long>(r.contentBytes);
      host->SessionFree();
    }
    const ssize_t sent = write(fds[1], &report, sizeof report);
    _exit(sent == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  close(fds[1]);
  ChildReport report;
  const ssize_t got = read(fds[0], &report, sizeof report);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report)) << "the child reported nothing";
  ASSERT_TRUE(report.cleared) << "the peak resident size cannot be reset here";

  EXPECT_EQ(report.rc, 0);
  EXPECT_EQ(report.contentBytes, static_cast<long long>(kPageSize));
  EXPECT_EQ(report.metaPairs, 1000);  // the first thousand, not 2.9 million
  EXPECT_EQ(report.cutNotes, 1);
  ASSERT_GE(report.peakGrowthKiB, 0);
  std::printf("peak growth while the page was read: %ld KiB for a %zu KiB page\n",
              report.peakGrowthKiB, kPageSize >> 10);
  EXPECT_LT(static_cast<size_t>(report.peakGrowthKiB), 2 * (kPageSize >> 10));
}

// A real page keeps every pair, and gets no note.
TEST(DriverMetaBounds, OrdinaryPageKeepsEveryPair) {
  ClearEnvironment();
  TempTree tree;
  std::string html = "<html><head>";
  for (int i = 0; i < 40; ++i)
    html += "<meta name=\"n" + std::to_string(i) + "\" content=\"value " + std::to_string(i) +
            "\">\n";
  html += "</head><body>text</body></html>";
  const std::string page = tree.Write("real.html", html);
  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SessionNew(nullptr), 0);
  host->ClearMessages();
  Document doc;
  for (int i = 0; i < 40; ++i) doc.Set("n" + std::to_string(i), "");
  DocumentResult r = host->Fetch(page, nullptr, &doc);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.meta.size(), 40u);
  EXPECT_TRUE(host->Messages(16).empty());
  EXPECT_EQ(host->SessionFree(), 0);
}

}  // namespace
}  // namespace kgw::drvtest
