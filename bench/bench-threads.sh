#!/usr/bin/env bash
# Eight threads: kgwhost --threads 8 over 2000 documents of 16 KiB from nginx on loopback,
# against eight curl processes (HTTP/1.0) sharing the same list.  Ratio: documents per
# second of kgwhost over the eight curls'.  Usage: bench/bench-threads.sh [BUILD_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "${1:-}"
COUNT=${KGW_BENCH_DOCS:-2000}
gen_small_docs "$COUNT" 16384
start_nginx
compare_docs "8 threads 2000 x 16 KiB (docs/s vs 8 curls)" "$HTTP_BASE" "$COUNT" 16384 8 1.5
