#!/usr/bin/env bash
# kgwhost against the practical limit of this machine, on both ABIs in one run.
#
# The limit is kgw_ref_fetch (ref_fetch.c beside this file): a minimal blocking fetcher in C
# with one connection per document, an HTTP/1.0 GET and large reads into one preallocated
# buffer; "hold" is the same program keeping each document in one fresh block, as the
# driver must.  It is compiled here for both ABIs.  Each row runs, in every round, kgwhost
# and the reference programs of both ABIs and curl (64-bit, forced to HTTP/1.0), the order
# rotating from round to round, and prints the medians of the per-round ratios: kgwhost
# over the limit (over hold for the one large document), over hold and over curl.  A ratio
# is of rates, so more than 1 means kgwhost is faster.  Beside kgwhost each round also runs
# the driver alone (kgw_stream_phases -i, the same documents on the same threads with no
# host program around the driver) and prints it over the limit too, so that the part of a
# gap that is kgwhost's own can be told from the driver's.
#
# The HTTPS rows give the reference programs --resume (a connection per document still, but
# each thread offers the TLS session of its previous connection on the next handshake, so
# that the server can resume it): kgwhost resumes its sessions by default, so a limit of
# full handshakes would compare a resumed handshake with a full one.  curl, as it is run
# here, makes a full handshake for each document (its rate is that of the reference
# without --resume), so its column of these rows compares with that; bench-keepalive.sh
# measures the reference with full handshakes beside the resuming one.
#
# usage: bench/bench-limit.sh [BUILD64 [BUILD32]]
#   BUILD64  a 64-bit Release tree with bin/kgwhost (default build/bench, built if missing)
#   BUILD32  a 32-bit Release tree (default build/target32 when it has bin/kgwhost, else
#            build/bench32, configured and built here with cmake/toolchain-m32.cmake)
# Environment: KGW_BENCH_ROUNDS (default 7), KGW_BENCH_ROWS (a space-separated subset of
# "seq threads https https8 large mib"), KGW_BENCH_ABIS ("64 32", or one of them).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need cc
bench_init "${1:-}"
bench_abis "${2:-}"
compile_ref
declare -A DRV
# The driver alone, where the tree has it (a tree built with tests or benchmarks does).
for abi in $ABIS; do
  phases=$(dirname "${HOST[$abi]}")/kgw_stream_phases
  [[ -x "$phases" ]] && DRV[$abi]=$phases
done

ROWS=${KGW_BENCH_ROWS:-"seq threads https https8 large mib"}
w=$TMP/work

# The programs of one row, each a function that must succeed; set by each row.
run_one() {
  local what=$1 abi=${2:-}
  case $what in
    kgw)
      "${HOST[$abi]}" --threads "$THREADS" "${KGW_OPTS[@]}" -i "$w/urls" >"$w/kgw.$abi" 2>"$w/kgw.err" ||
        { tail -3 "$w/kgw.err" >&2; return 1; }
      ;;
    driver)
      "${DRV[$abi]}" "$(dirname "${HOST[$abi]}")/../lib/kgw_url.so" -i "$w/urls" --threads "$THREADS" \
        >"$w/driver.$abi" 2>"$w/drv.err" || { tail -3 "$w/drv.err" >&2; return 1; }
      ;;
    limit | hold)
      local hold=()
      [[ $what == hold ]] && hold=(--hold)
      "${REF[$abi]}" "${hold[@]}" --threads "$THREADS" "${REF_OPTS[@]}" -i "$w/urls" \
        >"$w/$what.$abi" 2>"$w/ref.err" || { cat "$w/ref.err" >&2; return 1; }
      ;;
    curl)
      local pids=() p t
      for ((t = 0; t < THREADS; t++)); do
        curl --http1.0 -s -S --fail "${CURL_OPTS[@]}" -K "$w/curl.$t" \
          -w '%{http_code} %{size_download}\n' >"$w/curl.out.$t" 2>"$w/curl.err.$t" &
        pids+=($!)
      done
      for p in "${pids[@]}"; do wait "$p" || return 1; done
      ;;
  esac
}

check_one() {
  local what=$1 abi=${2:-}
  case $what in
    kgw) check_listing "$w/kgw.$abi" "kgwhost ($abi-bit)" ;;
    limit | hold | driver) check_fetcher "$w/$what.$abi" "the $what fetcher ($abi-bit)" ;;
    curl) check_curl ;;
  esac
}

# row NAME COUNT SIZE THREADS BASE REFERENCE TARGET: one row of the table.  REFERENCE is the
# program the target is measured against (limit or hold).
row() {
  ROW=$1 COUNT=$2 SIZE=$3 THREADS=$4
  local base=$5 reference=$6 target=$7
  url_list "$COUNT" "$base" >"$w/urls"
  if ((COUNT == 1)); then echo "$base/large.html" >"$w/urls"; fi
  local t
  for ((t = 0; t < THREADS; t++)); do
    awk -v n="$THREADS" -v t="$t" '(NR - 1) % n == t' "$w/urls" | curl_config "$w/curl.$t"
  done
  rm -f "$w"/curl.out.*
  local progs=() abi
  for abi in $ABIS; do
    progs+=("kgw $abi" "limit $abi" "hold $abi")
    # The driver alone reads over HTTP only (no test CA is handed to it).
    [[ -n "${DRV[$abi]:-}" && ${#KGW_OPTS[@]} -eq 0 ]] && progs+=("driver $abi")
  done
  progs+=("curl")
  echo "== $ROW: $COUNT x $SIZE bytes, $THREADS thread(s), $ROUNDS rounds"
  warm_up "${progs[@]}"
  declare -A ns ratios
  local r line
  for ((r = 0; r < ROUNDS; r++)); do
    rotated_round "$r" "${progs[@]}"
    line="   round $((r + 1)):"
    for abi in $ABIS; do
      local k=${ns[kgw_$abi]}
      ratios[limit_$abi]+=" $(ratio "${ns[limit_$abi]}" "$k")"
      ratios[hold_$abi]+=" $(ratio "${ns[hold_$abi]}" "$k")"
      ratios[curl_$abi]+=" $(ratio "${ns[curl]}" "$k")"
      line+=$(printf '  %s-bit: kgwhost %s/s, /limit %s, /hold %s, /curl %s' "$abi" \
        "$(rate_text "$k")" "$(ratio "${ns[limit_$abi]}" "$k")" "$(ratio "${ns[hold_$abi]}" "$k")" \
        "$(ratio "${ns[curl]}" "$k")")
      if [[ -n "${ns[driver_$abi]:-}" ]]; then
        ratios[dl_$abi]+=" $(ratio "${ns[limit_$abi]}" "${ns[driver_$abi]}")"
        ratios[dh_$abi]+=" $(ratio "${ns[hold_$abi]}" "${ns[driver_$abi]}")"
        line+=$(printf ', driver alone /limit %s' "$(ratio "${ns[limit_$abi]}" "${ns[driver_$abi]}")")
      fi
    done
    echo "$line"
  done
  for abi in $ABIS; do
    # shellcheck disable=SC2086
    local ml mh mc mt
    ml=$(median ${ratios[limit_$abi]})
    mh=$(median ${ratios[hold_$abi]})
    mc=$(median ${ratios[curl_$abi]})
    mt=$([[ $reference == hold ]] && echo "$mh" || echo "$ml")
    printf '   median %s-bit: kgwhost / limit %s, / hold %s, / curl %s (target: / %s >= %s: %s)\n' \
      "$abi" "$ml" "$mh" "$mc" "$reference" "$target" "$(verdict "$mt" "$target")"
    if [[ -n "${ratios[dl_$abi]:-}" ]]; then
      # shellcheck disable=SC2086
      printf '   median %s-bit: driver alone / limit %s, / hold %s\n' "$abi" \
        "$(median ${ratios[dl_$abi]})" "$(median ${ratios[dh_$abi]})"
    fi
    result "$ROW ($abi-bit)" "$mt" ">= $target vs $reference" "$(verdict "$mt" "$target")" \
      "kgwhost / limit $ml, / hold $mh, / curl $mc"
  done
}

# The rate that a run of COUNT documents of SIZE in NS nanoseconds stands for.
rate_text() {
  if ((COUNT == 1)); then
    awk -v b="$SIZE" -v t="$1" 'BEGIN { printf "%.0f MiB", b / 1048576 / (t / 1e9) }'
  else
    awk -v n="$COUNT" -v t="$1" 'BEGIN { printf "%.0f docs", n / (t / 1e9) }'
  fi
}

# peaks COUNT SIZE [--content]: kgwhost's peak resident set per ABI over the current list.
peak_line() {
  local label=$1 abi out=""
  shift
  for abi in $ABIS; do
    /usr/bin/time -v -o "$w/peak.time" "${HOST[$abi]}" "$@" -i "$w/urls" >/dev/null 2>&1 ||
      die "kgwhost failed while its memory was measured"
    out+=" ${abi}-bit $(($(peak_kib "$w/peak.time") / 1024)) MiB"
  done
  echo "   kgwhost peak resident set, $label:$out"
}

start_nginx tls
KGW_OPTS=() REF_OPTS=() CURL_OPTS=()
for r in $ROWS; do
  case $r in
    seq | threads)
      [[ -e "$TMP/www/d/0000.html" && $(stat -c %s "$TMP/www/d/0000.html") == 16384 ]] ||
        gen_small_docs 2000 16384
      KGW_OPTS=() REF_OPTS=() CURL_OPTS=()
      if [[ $r == seq ]]; then
        row "2000 x 16 KiB, 1 thread" 2000 16384 1 "$HTTP_BASE" limit 0.9
        # Memory flat in the number of documents: 200 against 2000.
        COUNT=200 url_list 200 "$HTTP_BASE" >"$w/urls"
        peak_line "200 documents"
        url_list 2000 "$HTTP_BASE" >"$w/urls"
        peak_line "2000 documents"
        peak_line "2000 documents, 8 threads" --threads 8
      else
        row "2000 x 16 KiB, 8 threads" 2000 16384 8 "$HTTP_BASE" limit 0.9
      fi
      ;;
    https | https8)
      [[ -e "$TMP/www/d/0000.html" && $(stat -c %s "$TMP/www/d/0000.html") == 16384 ]] ||
        gen_small_docs 2000 16384
      # kgwhost offers each server's last TLS session on its next handshake: the limit and
      # hold resume theirs too.
      KGW_OPTS=(--cacert "$CA_FILE") REF_OPTS=(--cacert "$CA_FILE" --resume) CURL_OPTS=(--cacert "$CA_FILE")
      if [[ $r == https ]]; then
        row "HTTPS 500 x 16 KiB, 1 thread" 500 16384 1 "$HTTPS_BASE" limit 0.9
      else
        row "HTTPS 2000 x 16 KiB, 8 threads" 2000 16384 8 "$HTTPS_BASE" limit 0.8
      fi
      ;;
    large)
      gen_html $((64 * 1024 * 1024)) large >"$TMP/www/large.html"
      KGW_OPTS=() REF_OPTS=() CURL_OPTS=()
      row "one 64 MiB document" 1 $((64 * 1024 * 1024)) 1 "$HTTP_BASE" hold 0.95
      peak_line "64 MiB document (limit: 72 MiB)"
      rm -f "$TMP/www/large.html"
      ;;
    mib)
      rm -rf "$TMP/www/d"
      gen_small_docs 256 $((1024 * 1024))
      KGW_OPTS=() REF_OPTS=() CURL_OPTS=()
      row "256 x 1 MiB, 1 thread" 256 $((1024 * 1024)) 1 "$HTTP_BASE" limit 0.9
      rm -rf "$TMP/www/d"
      ;;
    *) die "unknown row $r (seq threads https https8 large mib)" ;;
  esac
done
