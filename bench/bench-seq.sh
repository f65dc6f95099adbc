#!/usr/bin/env bash
# Sequential small documents: kgwhost over 2000 documents of 16 KiB from nginx on loopback,
# against one curl process forced to HTTP/1.0 over the same list.  Ratio: documents per
# second of kgwhost over curl's.  Usage: bench/bench-seq.sh [BUILD_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "${1:-}"
COUNT=${KGW_BENCH_DOCS:-2000}
gen_small_docs "$COUNT" 16384
start_nginx
compare_docs "sequential 2000 x 16 KiB (docs/s vs curl)" "$HTTP_BASE" "$COUNT" 16384 1 1.4
