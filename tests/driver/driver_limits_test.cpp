// What one document may cost the driver, as a host sees it: time (a configured time-out
// bounds the reply head as a whole and every wait of a read, the maximum time bounds the
// whole document).

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace kgw::drvtest
