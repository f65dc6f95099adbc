// kgw_stream_phases: a diagnostic for the benchmark scripts.  It loads the driver through the
// host stand-in as kgwhost does, but keeps nothing of what it reads, and prints for each
// location how long the driver took to open the stream (for a web or local document the
// whole content is fetched then), how long the reads to the end marker took, and the peak
// resident set after each phase.  Comparing its figures with kgwhost's shows which part of
// a benchmark's time and memory is the driver's and which is the host program's.
//
// usage: kgw_stream_phases DRIVER LOCATION [REPEAT]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kgw_stream_phases DRIVER LOCATION [REPEAT]\n");
    return 2;
  }
  const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  std::string error;
  std::unique_ptr<kgw::host::Host> host =
      kgw::host::Host::Load(argv[1], kgw::host::HostOptions{}, &error);
  if (!host) {
    std::fprintf(stderr, "kgw_stream_phases: %s\n", error.c_str());
    return 2;
  }
  host->SessionNew(nullptr);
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
