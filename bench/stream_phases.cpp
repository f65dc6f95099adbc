// kgw_stream_phases: a diagnostic for the benchmark scripts.  It loads the driver through the
// host stand-in as kgwhost does, but keeps nothing of what it reads, and prints for each
// location how long the driver took to open the stream (for a web or local document the
// whole content is fetched then), how long the reads to the end marker took, and the peak
// resident set after each phase.  Comparing its figures with kgwhost's shows which part of
// a benchmark's time and memory is the driver's and which is the host program's.
//
// usage: kgw_stream_phases DRIVER LOCATION [REPEAT]
//        kgw_stream_phases DRIVER -i FILE [--threads N]
//
// The second form is the driver alone over a list of locations (one a line), as kgwhost
// reads them but with nothing of the host program's own work: each thread has its own
// document object and takes the next location, opens its stream, reads it to the end
// marker looking only at the records' kinds and lengths, and frees it.  It prints
// "N documents, B bytes" as the limit fetcher does, and exits 1 when a document failed.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kgw_host.h"

namespace {

long PeakKiB() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
      .count();
}

// One document read by the driver alone; its content bytes are added to *bytes.  False
// when the stream could not be opened or ended without its end marker.
bool ReadOne(kgw::host::Host &host, const std::string &location, kgw::host::Document *document,
             uint64_t *bytes) {
  int rc = 0;
  std::unique_ptr<kgw::host::Stream> stream =
      host.Open(location.c_str(), nullptr, document, &rc, nullptr);
  if (!stream) return false;
  const auto read = host.library().methods().streamRead;
  for (int reads = 0; reads < 100000000; ++reads) {
    KgwReadDesc *desc = nullptr;
    if (read(nullptr, stream->Raw(), &desc) != 0 || desc == nullptr) return false;
    for (int32_t i = 0; i < desc->count; ++i) {
      const KgwField &f = desc->records[i];
      if (f.type == KGW_FIELD_CHUNK) *bytes += f.u24.length;
      if (f.type == KGW_FIELD_END) return true;
    }
  }
  return false;
}

int ListMode(kgw::host::Host &host, const char *file, int threads) {
  std::vector<std::string> locations;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) locations.push_back(line);
  std::atomic<size_t> next{0}, done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  auto work = [&]() {
    // Set up as kgwhost sets up each reader's document: no log of reads, and frozen, so
    // that the driver's field reads take no lock.
    kgw::host::Document document;
    document.SetLogReads(false);
    document.Freeze();
    uint64_t bytes = 0;
    for (size_t i; (i = next.fetch_add(1)) < locations.size();) {
      if (ReadOne(host, locations[i], &document, &bytes)) {
        done.fetch_add(1);
      } else {
        std::fprintf(stderr, "kgw_stream_phases: %s failed\n", locations[i].c_str());
        failed = true;
      }
    }
    total.fetch_add(bytes);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto &t : pool) t.join();
  std::printf("%zu documents, %llu bytes\n", done.load(),
              static_cast<unsigned long long>(total.load()));
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kgw_stream_phases DRIVER LOCATION [REPEAT]\n"
                         "       kgw_stream_phases DRIVER -i FILE [--threads N]\n");
    return 2;
  }
  const bool list = std::string(argv[2]) == "-i";
  int threads = 1;
  if (list) {
    if (argc < 4) return 2;
    if (argc > 5 && std::string(argv[4]) == "--threads") threads = std::max(1, std::atoi(argv[5]));
  }
  const int repeat = !list && argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  std::string error;
  std::unique_ptr<kgw::host::Host> host =
      kgw::host::Host::Load(argv[1], kgw::host::HostOptions{}, &error);
  if (!host) {
    std::fprintf(stderr, "kgw_stream_phases: %s\n", error.c_str());
    return 2;
  }
  host->SessionNew(nullptr);
  if (list) {
    const int status = ListMode(*host, argv[3], threads);
    host->SessionFree();
    return status;
  }
  kgw::host::Document document;
  int status = 0;
  for (int i = 0; i < repeat; ++i) {
    std::vector<kgw::host::Message> messages;
    int rc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<kgw::host::Stream> stream =
        host->Open(argv[2], nullptr, &document, &rc, &messages);
    const double openMs = Since(t0);
    const long openPeak = PeakKiB();
    if (!stream) {
      std::fprintf(stderr, "kgw_stream_phases: StreamNew gave %d\n", rc);
      status = 1;
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    size_t bytes = 0, reads = 0;
    bool ended = false;
    while (!ended && reads < 100000000) {
      kgw::host::ReadBatch batch = stream->Read(nullptr);
      ++reads;
      if (batch.rc != 0) break;
      for (const auto &r : batch.records) {
        if (r.type == KGW_FIELD_CHUNK) bytes += r.chunkLength;
        if (r.type == KGW_FIELD_END) ended = true;
      }
    }
    const double readMs = Since(t1);
    const auto t2 = std::chrono::steady_clock::now();
    stream.reset();
    const double freeMs = Since(t2);
    std::printf("open %.2f ms (peak %ld MiB)  reads %.2f ms (%zu reads, %zu bytes, peak %ld MiB)"
                "  free %.2f ms%s\n",
                openMs, openPeak / 1024, readMs, reads, bytes, PeakKiB() / 1024, freeMs,
                ended ? "" : "  NO END MARKER");
    if (!ended) status = 1;
  }
  host->SessionFree();
  return status;
}
