#!/usr/bin/env bash
# Local file: kgwhost reading one 256 MiB file (named by its path) that is in the page
# cache, against cat to /dev/null.  Ratio: throughput of kgwhost over cat's.
# Usage: bench/bench-file.sh [BUILD_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "${1:-}"
SIZE=$((256 * 1024 * 1024))
SOURCE_FILE=$TMP/www/local.html
gen_html "$SIZE" local >"$SOURCE_FILE"
cat "$SOURCE_FILE" >/dev/null # into the page cache
compare_bytes "local file 256 MiB (throughput vs cat)" "$SIZE" 0.5 cat 0 \
  "$SOURCE_FILE" cat "$SOURCE_FILE"
