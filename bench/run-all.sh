#!/usr/bin/env bash
# Runs every benchmark of this folder and prints a table of the measured figures.
#
# usage: bench/run-all.sh [BUILD_DIR]
#   BUILD_DIR  a build folder holding bin/kgwhost, lib/kgw_url.so and, for the scanner
#              figures, bin/kgw_bench_scanners; without it a 64-bit Release tree is
#              configured and built in build/bench.
# Environment: KGW_BENCH_ROUNDS (rounds per comparison, default 7), KGW_BENCH_DIAG=1 (adds
# the diagnostic HTTPS line against curl without TLS session reuse), KGW_JOBS (caps the
# build's parallelism; default every core).
#
# Each comparison runs in its own script with its own nginx and temporary folder, under a
# time limit of KGW_BENCH_LIMIT seconds (default 240), so that one hung peer cannot keep the
# whole run going.  The run takes about two minutes on an idle machine.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$BENCH_DIR/.." && pwd)
BUILD=${1:-}
if [[ -z "$BUILD" ]]; then
  BUILD=$SOURCE_DIR/build/bench
  echo "run-all: building a Release tree in $BUILD" >&2
  gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  cmake -S "$SOURCE_DIR" -B "$BUILD" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DKGW_BENCH=ON \
    -DKGW_BUILD_TESTS=OFF >"$BUILD.cfg.log" 2>&1 || { echo "configuring failed: $BUILD.cfg.log" >&2; exit 1; }
  # KGW_BENCH_JOBS, else KGW_JOBS, else every core; never more than KGW_JOBS.
  jobs=${KGW_BENCH_JOBS:-${KGW_JOBS:-$(nproc)}}
  if [[ -n "${KGW_JOBS:-}" ]] && (( jobs > KGW_JOBS )); then jobs=$KGW_JOBS; fi
  cmake --build "$BUILD" -j "$jobs" >"$BUILD.build.log" 2>&1 ||
    { echo "building failed: $BUILD.build.log" >&2; exit 1; }
fi
BUILD=$(cd "$BUILD" && pwd)
LIMIT=${KGW_BENCH_LIMIT:-240}

results=$(mktemp "${TMPDIR:-/tmp}/kgw-bench-results.XXXXXX")
trap 'rm -f "$results"' EXIT

echo "kgw benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "kgwhost: $BUILD/bin/kgwhost; peers: $(curl --version | head -1 | cut -d' ' -f1-2), $(nginx -v 2>&1 | sed 's/.*: //')"
echo

status=0
for script in bench-seq.sh bench-threads.sh bench-large.sh bench-lying.sh bench-file.sh bench-https.sh; do
  if ! timeout --foreground -k 10 "$LIMIT" "$BENCH_DIR/$script" "$BUILD" | tee -a "$results" | grep -v '^RESULT|'; then
    echo "run-all: $script failed or ran out of time" >&2
    echo "RESULT|$script|failed|-|FAILED|see the output above" >>"$results"
    status=1
  fi
  echo
done

scanners=""
if [[ -x "$BUILD/bin/kgw_bench_scanners" ]]; then
  echo "== scanners (Google Benchmark, bytes/s over the document's size)"
  # One run per scanner: the CSV report needs the same counters in every line.
  for family in BM_memchr BM_lookForMETAs BM_getSnippet; do
    scanners+=$("$BUILD/bin/kgw_bench_scanners" --benchmark_filter="^$family/" \
      --benchmark_min_time="${KGW_BENCH_MIN_TIME:-0.3}" --benchmark_format=csv 2>/dev/null |
      grep '^"BM_' || true)$'\n'
  done
  scanners=$(printf '%s' "$scanners" | grep '^"BM_' || true)
  [[ -n "$scanners" ]] || echo "run-all: the scanner benchmark gave no figures" >&2
  echo
fi

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '| %-48s | %-12s | %-11s | %-6s | %s\n' "benchmark" "measured" "target" "" "details"
printf '|%s|%s|%s|%s|%s\n' "--------------------------------------------------" "--------------" "-------------" "--------" "--------"
grep '^RESULT|' "$results" | while IFS='|' read -r _ name value target verdict details; do
  printf '| %-48s | %-12s | %-11s | %-6s | %s\n' "$name" "$value" "$target" "$verdict" "$details"
done
if [[ -n "$scanners" ]]; then
  # CSV columns: name, iterations, real_time, cpu_time, time_unit, bytes_per_second, ...
  echo "$scanners" | awk -F, '
    function span(v, unit) {
      if (unit == "ns") v /= 1000
      return v < 1000 ? sprintf("%.1f us", v) : sprintf("%.2f ms", v / 1000)
    }
    { gsub(/"/, "", $1); n[NR] = $1; b[NR] = $6; t[NR] = span($3, $5)
      split($1, p, "/"); if (p[1] == "BM_memchr") ref[p[2]] = $6 }
    END {
      for (i = 1; i <= NR; i++) {
        split(n[i], p, "/")
        shape = p[1] == "BM_memchr" ? "(reference)" : (p[3] == 0 ? "page (stops early)" : "whole document")
        label = sprintf("%s %d MiB %s", substr(p[1], 4), p[2] / 1048576, shape)
        printf "| %-48s | %-12s | %-11s | %-6s | %s per call, %.3g x memchr\n", label,
          sprintf("%.2f GB/s", b[i] / 1e9), "-", "-", t[i], b[i] / ref[p[2]]
      }
    }'
fi
exit $status
