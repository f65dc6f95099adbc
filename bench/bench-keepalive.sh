#!/usr/bin/env bash
# Keep-alive: kgwhost with and without --keepalive against the peers that keep their
# connections, on both ABIs in one run.
#
# Each row runs, in every round and in an order that rotates from round to round:
#   kgwhost (64- and 32-bit), without and with --keepalive;
#   kgw_ref_fetch --keepalive (ref_fetch.c, both ABIs): the least a fetcher that keeps one
#     connection per thread can do, the limit of keep-alive;
#   for https also kgw_ref_fetch (a full handshake per document, the limit of today's
#     client) and kgw_ref_fetch --resume (a connection per document, the previous TLS
#     session offered on each handshake);
#   curl given all the URLs of a thread in one process (it reuses its connections, HTTP/1.1);
#   wget -i over the same share (it keeps its connections too).
# THREADS copies of curl and wget run at once, each over its share of the list, as
# kgwhost --threads and the reference fetcher's threads do.  The medians of the per-round
# ratios are printed; a ratio is of rates, so more than 1 means kgwhost is faster.
#
# Rows: plain and HTTPS, 1 and 8 threads, on one server (2000 x 16 KiB; HTTPS on 1 thread
# 500), and a crawl of 2000 documents spread over 50 servers (50 ports of one nginx, each a
# server of its own to every client), 8 threads, where keeping connections helps least.
#
# usage: bench/bench-keepalive.sh [BUILD64 [BUILD32]]   (as bench-limit.sh)
# Environment: KGW_BENCH_ROUNDS (default 5 here), KGW_BENCH_ROWS (a subset of
# "plain plain8 https https8 hosts50"), KGW_BENCH_ABIS ("64 32", or one of them),
# KGW_BENCH_REPEAT (each row's list of URLs taken N times over, default 1: a kept
# connection fetches 2000 documents in some tens of milliseconds, too short a run for a
# machine that other work shares).
KGW_BENCH_ROUNDS=${KGW_BENCH_ROUNDS:-5}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need cc wget
bench_init "${1:-}"
bench_abis "${2:-}"
compile_ref

w=$TMP/work

run_one() {
  local what=$1 abi=${2:-}
  case $what in
    kgw | kgwka)
      local ka=()
      [[ $what == kgwka ]] && ka=(--keepalive)
      "${HOST[$abi]}" "${ka[@]}" --threads "$THREADS" "${KGW_OPTS[@]}" -i "$w/urls" \
        >"$w/$what.$abi" 2>"$w/kgw.err" || { tail -3 "$w/kgw.err" >&2; return 1; }
      ;;
    refka | ref | refres)
      local mode=()
      [[ $what == refka ]] && mode=(--keepalive)
      [[ $what == refres ]] && mode=(--resume)
      "${REF[$abi]}" "${mode[@]}" --threads "$THREADS" "${REF_OPTS[@]}" -i "$w/urls" \
        >"$w/$what.$abi" 2>"$w/ref.err" || { cat "$w/ref.err" >&2; return 1; }
      ;;
    curl)
      local pids=() p t
      for ((t = 0; t < THREADS; t++)); do
        curl -s -S --fail "${CURL_OPTS[@]}" -K "$w/curl.$t" \
          -w '%{http_code} %{size_download}\n' >"$w/curl.out.$t" 2>"$w/curl.err.$t" &
        pids+=($!)
      done
      for p in "${pids[@]}"; do wait "$p" || return 1; done
      ;;
    wget)
      local pids=() p t
      for ((t = 0; t < THREADS; t++)); do
        wget -nv -O /dev/null "${WGET_OPTS[@]}" -i "$w/urls.$t" 2>"$w/wget.out.$t" &
        pids+=($!)
      done
      for p in "${pids[@]}"; do wait "$p" || return 1; done
      ;;
  esac
}

check_one() {
  local what=$1 abi=${2:-} got
  case $what in
    kgw | kgwka) check_listing "$w/$what.$abi" "kgwhost $what ($abi-bit)" ;;
    refka | ref | refres) check_fetcher "$w/$what.$abi" "the $what fetcher ($abi-bit)" ;;
    curl) check_curl ;;
    wget)
      got=$(cat "$w"/wget.out.* | grep -c "\[$SIZE/$SIZE\] -> " || true)
      [[ "$got" == "$COUNT" ]] || die "$ROW: wget fetched $got of $COUNT documents of $SIZE bytes"
      ;;
  esac
}

# row NAME COUNT SIZE THREADS URLFILE: one row of the table, over the URLs in URLFILE.
row() {
  ROW=$1 COUNT=$2 SIZE=$3 THREADS=$4
  local list=$5 single=$6 k
  : >"$w/urls"
  for ((k = 0; k < REPEAT; k++)); do cat "$list" >>"$w/urls"; done
  COUNT=$((COUNT * REPEAT))
  local t
  rm -f "$w"/curl.out.* "$w"/wget.out.* "$w"/urls.*
  for ((t = 0; t < THREADS; t++)); do
    awk -v n="$THREADS" -v t="$t" '(NR - 1) % n == t' "$w/urls" >"$w/urls.$t"
    curl_config "$w/curl.$t" <"$w/urls.$t"
  done
  local progs=() abi
  for abi in $ABIS; do
    progs+=("kgw $abi" "kgwka $abi")
    # The reference fetcher serves one server a run.
    if [[ $single == 1 ]]; then
      progs+=("refka $abi")
      [[ $TLS == 1 ]] && progs+=("ref $abi" "refres $abi")
    fi
  done
  progs+=("curl" "wget")
  echo "== $ROW: $COUNT x $SIZE bytes, $THREADS thread(s), $ROUNDS rounds"
  warm_up "${progs[@]}"
  declare -A ns ratios
  local r line
  for ((r = 0; r < ROUNDS; r++)); do
    rotated_round "$r" "${progs[@]}"
    line="   round $((r + 1)):"
    for abi in $ABIS; do
      local k=${ns[kgwka_$abi]} k0=${ns[kgw_$abi]}
      ratios[curl_$abi]+=" $(ratio "${ns[curl]}" "$k")"
      ratios[wget_$abi]+=" $(ratio "${ns[wget]}" "$k")"
      ratios[off_$abi]+=" $(ratio "$k0" "$k")"
      ratios[offcurl_$abi]+=" $(ratio "${ns[curl]}" "$k0")"
      line+=$(printf '  %s-bit: --keepalive %s/s, without %s/s, /curl %s, /wget %s' "$abi" \
        "$(rate_text "$k")" "$(rate_text "$k0")" "$(ratio "${ns[curl]}" "$k")" "$(ratio "${ns[wget]}" "$k")")
      if [[ $single == 1 ]]; then
        ratios[refka_$abi]+=" $(ratio "${ns[refka_$abi]}" "$k")"
        line+=$(printf ', /ref-keepalive %s' "$(ratio "${ns[refka_$abi]}" "$k")")
        if [[ $TLS == 1 ]]; then
          ratios[ref_$abi]+=" $(ratio "${ns[ref_$abi]}" "$k0")"
          ratios[refres_$abi]+=" $(ratio "${ns[refres_$abi]}" "$k0")"
          ratios[resgain_$abi]+=" $(ratio "${ns[ref_$abi]}" "${ns[refres_$abi]}")"
        fi
      fi
    done
    echo "$line"
  done
  for abi in $ABIS; do
    # shellcheck disable=SC2086
    local mc mw mo moc mr=""
    mc=$(median ${ratios[curl_$abi]})
    mw=$(median ${ratios[wget_$abi]})
    mo=$(median ${ratios[off_$abi]})
    moc=$(median ${ratios[offcurl_$abi]})
    local details="--keepalive / curl $mc, / wget $mw, / without $mo; without / curl $moc"
    if [[ $single == 1 ]]; then
      mr=$(median ${ratios[refka_$abi]})
      details+="; --keepalive / ref-keepalive $mr"
    fi
    printf '   median %s-bit: %s\n' "$abi" "$details"
    if [[ $single == 1 ]]; then
      result "$ROW, vs curl ($abi-bit)" "$mc" ">= 1.0" "$(verdict "$mc" 1.0)" "$details"
      result "$ROW, vs ref keep-alive ($abi-bit)" "$mr" ">= 0.8" "$(verdict "$mr" 0.8)" "$details"
      if [[ $TLS == 1 ]]; then
        local mf ms mg
        mf=$(median ${ratios[ref_$abi]})
        ms=$(median ${ratios[refres_$abi]})
        mg=$(median ${ratios[resgain_$abi]})
        printf '   median %s-bit, a connection per document: kgwhost / ref full handshakes %s, / ref resuming %s; resuming / full in the ref %s\n' \
          "$abi" "$mf" "$ms" "$mg"
        result "$ROW, without keep-alive vs ref resuming ($abi-bit)" "$ms" "-" "-" \
          "kgwhost without keep-alive / ref full handshakes $mf; ref resuming / ref full $mg"
      fi
    else
      result "$ROW, vs without ($abi-bit)" "$mo" ">= 1.0" "$(verdict "$mo" 1.0)" "$details"
    fi
  done
}

rate_text() { awk -v n="$COUNT" -v t="$1" 'BEGIN { printf "%.0f docs", n / (t / 1e9) }'; }

REPEAT=${KGW_BENCH_REPEAT:-1}
gen_small_docs 2000 16384
# nginx with TLS and 50 more plain ports for the crawl over many servers.
start_nginx tls --extra-ports 50
IFS=, read -r -a EXTRA_PORTS <<<"$(peer_value extra_ports)"
((${#EXTRA_PORTS[@]} == 50)) || die "nginx did not report its 50 extra ports"
ROWS=${KGW_BENCH_ROWS:-"plain plain8 https https8 hosts50"}
for r in $ROWS; do
  KGW_OPTS=() REF_OPTS=() CURL_OPTS=() WGET_OPTS=() TLS=0
  case $r in
    plain | plain8)
      url_list 2000 "$HTTP_BASE" >"$TMP/list"
      if [[ $r == plain ]]; then row "plain, 2000 x 16 KiB, 1 thread" 2000 16384 1 "$TMP/list" 1
      else row "plain, 2000 x 16 KiB, 8 threads" 2000 16384 8 "$TMP/list" 1; fi
      ;;
    https | https8)
      TLS=1
      KGW_OPTS=(--cacert "$CA_FILE") REF_OPTS=(--cacert "$CA_FILE") CURL_OPTS=(--cacert "$CA_FILE")
      WGET_OPTS=(--ca-certificate="$CA_FILE")
      if [[ $r == https ]]; then
        url_list 500 "$HTTPS_BASE" >"$TMP/list"
        row "HTTPS, 500 x 16 KiB, 1 thread" 500 16384 1 "$TMP/list" 1
      else
        url_list 2000 "$HTTPS_BASE" >"$TMP/list"
        row "HTTPS, 2000 x 16 KiB, 8 threads" 2000 16384 8 "$TMP/list" 1
      fi
      ;;
    hosts50)
      : >"$TMP/list"
      for ((i = 0; i < 2000; i++)); do
        printf 'http://127.0.0.1:%s/d/%04d.html\n' "${EXTRA_PORTS[$((i % 50))]}" "$i" >>"$TMP/list"
      done
      row "50 servers, 2000 x 16 KiB, 8 threads" 2000 16384 8 "$TMP/list" 0
      ;;
    *) die "unknown row $r (plain plain8 https https8 hosts50)" ;;
  esac
done
