// Sixteen threads open, read and free streams over a mix of local files, nginx documents on
// http and https, and documents through real proxies (plain requests and CONNECT tunnels),
// while another thread reconfigures sessions: time-outs, proxy, proxy exclusions and
// authentication files.  Every document must arrive intact (compared by size and hash with
// its file), no stream may fail, and the ThreadSanitizer build must report nothing.
//
// Reconfiguration goes through a second driver object.  The HTTP client's settings are
// process-wide and guarded by their own lock, so a session of the second driver changes the
// time-out and the proxy under the streams of the first.  The credentials list, however,
// belongs to a driver object and is read by its streams without a lock: ending or
// re-opening the session of the driver whose streams are running would free entries that a
// stream may be reading.  A host that reconfigures while streams run therefore does so on
// another driver object, as here, and the streams' driver keeps the session it opened with.
//
// The run is 16 threads of 500 streams in every build: on two cores it takes well under a
// minute even under ThreadSanitizer.  KGW_STRESS_STREAMS=n runs n streams per thread
// instead, for a soak run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "stress/stress_fixture.h"

namespace kgw::stress {
namespace {

using drvtest::LoadHost;
using host::Collection;
using host::Document;
using host::DocumentResult;

constexpr int kStreamsPerThread = 500;

// Which reconfiguration is in place, and which proxied documents began and ended under
// it.  The reconfiguring thread moves to the next one only after one proxied document of
// each kind has run entirely under the current one, so every proxy setting carries traffic
// whatever the speed of the machine.
class Epochs {
 public:
  int Current() {
    std::lock_guard<std::mutex> lock(mu_);
    return epoch_;
  }
  void Done(int epoch, Route route) {
    std::lock_guard<std::mutex> lock(mu_);
    if (epoch != epoch_) return;
    if (route == Route::kProxiedHttp) ++http_;
    if (route == Route::kProxiedHttps) ++https_;
    cv_.notify_all();
  }
  void Begin(int epoch) {
    std::lock_guard<std::mutex> lock(mu_);
    epoch_ = epoch;
    http_ = https_ = 0;
  }
  // True when the current epoch carried both kinds; false when the workers ended first.
  bool Wait(const std::atomic<bool> &finished) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!finished.load()) {
      if (http_ > 0 && https_ > 0) return true;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int epoch_ = -1;
  int http_ = 0, https_ = 0;
};

// What is wrong with one delivered document; empty when it is intact.
std::string Fault(const Doc &doc, const DocumentResult &r) {
  if (!r.opened) return "StreamNew failed with " + std::to_string(r.rc);
  if (!r.problems.empty()) return "layout: " + r.problems.front();
  if (!r.ended) return "no end marker";
  if (!r.messages.empty()) return "message: " + r.messages.front().text;
  if (r.content.size() != doc.size || Hash(r.content) != doc.hash)
    return "content of " + std::to_string(r.content.size()) + " bytes differs from the " +
           std::to_string(doc.size) + " bytes of " + doc.source;
  if (!r.hasSize || r.size != static_cast<int32_t>(doc.size))
    return "\"Size\" is " + std::to_string(r.size);
  if (!doc.meta.empty() && (r.meta.size() != 1 || r.meta[0].value != doc.meta))
    return "META pairs lost";
  return "";
}

bool LogShows(const test::Tinyproxy &proxy, const std::string &text) {
  // A proxy may write a tunnel's line only after the tunnel closed.
  for (int i = 0; i < 250; ++i) {
    if (proxy.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(StressThreads, MixedStreamsOnSixteenThreadsWhileSessionsChange) {
  KGW_REQUIRE_PEERS("nginx", "tinyproxy", "openssl");
  const RunSize size = ChooseSize(kStreamsPerThread);
  WebRig rig;
  const std::vector<Doc> &mix = rig.mix();

  auto streams = LoadHost();
  auto reconfig = LoadHost();
  ASSERT_TRUE(streams && reconfig);
  Collection coll("HTTP_TIMEOUT=20&HTTP_PROXY=" + rig.OpenProxySetting() +
                      "&AUTHFILE=" + rig.authFile(),
                  rig.CollectionFile());
  ASSERT_EQ(streams->SessionNew(&coll), 0);

  // The second driver's sessions, in turn.  The last one changes only the time-out and
  // so leaves the credentials-asking proxy of the one before in place.
  struct Config {
    std::string appData;
    size_t notes;  // level-16 messages its session sends
    bool gated = false;
  };
  Config configs[] = {
      {"HTTP_TIMEOUT=20&HTTP_PROXY=" + rig.OpenProxySetting() +
           "&AUTHFILE=" + rig.otherAuthFile(), 3},
      {"HTTP_TIMEOUT=30&HTTP_PROXY=" + rig.OpenProxySetting() + "&HTTP_NOPROXY=LOCALHOST", 3},
      {"HTTP_TIMEOUT=25&HTTP_PROXY=" + rig.AuthProxySetting() +
           "&HTTP_NOPROXY=nothing.invalid,other.invalid&AUTHFILE=" + rig.otherAuthFile(), 4},
      {"HTTP_TIMEOUT=0", 1},
  };
  constexpr int kConfigs = sizeof configs / sizeof configs[0];

  Epochs epochs;
  std::atomic<bool> finished{false};
  std::atomic<int> reconfigFaults{0};
  int rounds = 0;
  std::thread changer([&] {
    for (int epoch = 0; !finished.load(); ++epoch) {
      Config &c = configs[epoch % kConfigs];
      Collection session(c.appData, "");
      reconfig->ClearMessages();
      reconfig->SessionNew(&session);
      const auto notes = reconfig->Messages(16);
      bool ok = notes.size() == c.notes && reconfig->Messages(2).empty();
      for (const auto &m : notes)
        ok = ok && m.text.find(WebRig::kProxyPassword) == std::string::npos;
      if (!ok && reconfigFaults++ < 3)
        ADD_FAILURE() << "session " << epoch % kConfigs << " sent " << notes.size()
                      << " notes";
      epochs.Begin(epoch);
      if (epochs.Wait(finished)) c.gated = true;
      reconfig->SessionFree();
      ++rounds;
    }
  });

  std::atomic<int> failures{0};
  std::atomic<int> fetched{0};
  auto worker = [&](int t) {
    Document plain;
    plain.Set("Author", "");
    Document named;
    named.Set("Author", "");
    for (int i = 0; i < size.streams; ++i) {
      // A stride prime to the mix's length sends each thread through every kind, with
      // the threads at different kinds at any moment.
      const Doc &doc = mix[static_cast<size_t>(i * 3 + t) % mix.size()];
      Document *object = &plain;
      if (!doc.hostFile.empty()) {
        named.Set("DOC_FN", doc.hostFile);
        object = &named;
      }
      const int epoch = epochs.Current();
      const DocumentResult r = streams->Fetch(doc.key, &coll, object);
      const std::string fault = Fault(doc, r);
      if (!fault.empty()) {
        if (failures++ < 5) ADD_FAILURE() << doc.key << ": " << fault;
        continue;
      }
      ++fetched;
      epochs.Done(epoch, doc.route);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < size.threads; ++t) threads.emplace_back(worker, t);
  for (auto &th : threads) th.join();
  finished = true;
  changer.join();
  RecordProperty("sessions", rounds);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fetched.load(), size.threads * size.streams);
  EXPECT_EQ(reconfigFaults.load(), 0);
  EXPECT_TRUE(streams->Messages(2).empty());
  EXPECT_EQ(coll.LiveBlocks(), 0);
  // Every session of the second driver was in place while proxied documents ran, and the
  // proxies saw them: the route changed under the running streams.
  for (int k = 0; k < kConfigs; ++k) EXPECT_TRUE(configs[k].gated) << "session " << k;
  EXPECT_GE(rounds, kConfigs);
  const std::string plainTarget =
      "LOCALHOST:" + std::to_string(rig.nginx().port()) + "/chunk.bin";
  const std::string tunnel = "CONNECT LOCALHOST:" + std::to_string(rig.nginx().tlsPort());
  for (const test::Tinyproxy *proxy : {&rig.openProxy(), &rig.authProxy()}) {
    EXPECT_TRUE(LogShows(*proxy, plainTarget)) << proxy->Log();
    EXPECT_TRUE(LogShows(*proxy, tunnel)) << proxy->Log();
  }
  EXPECT_EQ(streams->SessionFree(), 0);
  EXPECT_EQ(reconfig->SessionFree(), 0);
}

}  // namespace
}  // namespace kgw::stress
