#!/usr/bin/env bash
# HTTPS: kgwhost over 500 documents of 16 KiB from nginx with TLS on loopback (the server's
# certificate is signed by a test CA made here; kgwhost trusts it through KSSL_CA_FILE),
# against one curl process (HTTP/1.0, --cacert) over the same list.
# Usage: bench/bench-https.sh [BUILD_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "${1:-}"
COUNT=${KGW_BENCH_TLS_DOCS:-500}
gen_small_docs "$COUNT" 16384
start_nginx tls
export KSSL_CA_FILE=$CA_FILE
compare_docs "HTTPS 500 x 16 KiB (docs/s vs curl)" "$HTTPS_BASE" "$COUNT" 16384 1 0.8 \
  --cacert "$CA_FILE"
if [[ -n "${KGW_BENCH_DIAG:-}" ]]; then
  # curl resumes TLS sessions between its connections; the driver makes a full handshake
  # for every document.  This line shows how much of the gap that accounts for.
  compare_docs "HTTPS diagnostic: vs curl --no-sessionid" "$HTTPS_BASE" \
    "$COUNT" 16384 1 0.8 --cacert "$CA_FILE" --no-sessionid
fi
