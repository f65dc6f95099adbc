#!/usr/bin/env bash
# Large document: kgwhost fetching one 64 MiB HTML document from nginx on loopback with the
# default read size, against curl (HTTP/1.0) to /dev/null.  Ratio: throughput of kgwhost
# over curl's; also kgwhost's peak resident set against the document's size plus 16 MiB.
# Usage: bench/bench-large.sh [BUILD_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "${1:-}"
SIZE=$((64 * 1024 * 1024))
SOURCE_FILE=$TMP/www/large.html
gen_html "$SIZE" large >"$SOURCE_FILE"
start_nginx
compare_bytes "large 64 MiB (throughput vs curl)" "$SIZE" 0.8 curl $(((SIZE / 1024) + 16 * 1024)) \
  "$HTTP_BASE/large.html" curl --http1.0 -s -S --fail -o /dev/null "$HTTP_BASE/large.html"
