# bench/lib.sh: what the benchmark scripts share, sourced by each of them.
#
# Every script compares kgwhost with a peer (curl, or cat) on the same documents: both run
# alternately, the first of each round swapping, for a number of rounds, and the script prints
# each round's ratio and their median.  A ratio is always "kgwhost over the peer" for a rate
# (documents or bytes per second), so more than 1 means kgwhost is faster.
#
# The scripts take one optional argument, a build folder that holds bin/kgwhost and
# lib/kgw_url.so; without it they configure and build a 64-bit Release tree in build/bench.
# Environment: KGW_BENCH_ROUNDS (rounds per comparison, default 7).
#
# Each script starts its own nginx on free loopback ports through kgw_test_peer (built in the
# same tree, tests/support/kgw_test_peer.cpp): the tests' nginx launcher and test CA, with
# the benchmarks' tuning.  The documents, the test CA and nginx's files live in one temporary
# folder; on exit nginx is stopped and the folder removed.

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$BENCH_DIR/.." && pwd)
ROUNDS=${KGW_BENCH_ROUNDS:-7}

TMP=""
PEER_PID=""
PEER_FD=""

bench_cleanup() {
  # kgw_test_peer stops nginx (SIGTERM, SIGKILL after two seconds) and removes its files
  # when it is told to end; closing its input tells it as well.
  if [[ -n "$PEER_PID" ]]; then
    kill -TERM "$PEER_PID" 2>/dev/null || true
    [[ -n "$PEER_FD" ]] && exec {PEER_FD}>&-
    wait "$PEER_PID" 2>/dev/null || true
  fi
  PEER_PID=""
  PEER_FD=""
  if [[ -n "$TMP" && -d "$TMP" ]]; then rm -rf -- "$TMP"; fi
  TMP=""
}

die() {
  echo "bench: $*" >&2
  exit 1
}

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || die "'$tool' is needed (Debian package: $tool)"
  done
}

# Finds kgwhost: in the folder given as $1, else in build/bench, built here if needed.
bench_init() {
  need curl nginx seq sort awk
  [[ -x /usr/bin/time ]] || die "/usr/bin/time is needed (Debian package: time)"
  local build=${1:-}
  if [[ -z "$build" ]]; then
    build="$SOURCE_DIR/build/bench"
    if [[ -z "${KGW_BENCH_NO_BUILD:-}" ]]; then
      need cmake
      echo "bench: building a Release tree in $build" >&2
      local gen=()
      command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
      cmake -S "$SOURCE_DIR" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DKGW_BENCH=ON -DKGW_BUILD_TESTS=OFF >"$build.cfg.log" 2>&1 ||
        die "configuring failed, see $build.cfg.log"
      # KGW_BENCH_JOBS, else KGW_JOBS, else every core; never more than KGW_JOBS.
      local jobs=${KGW_BENCH_JOBS:-${KGW_JOBS:-$(nproc)}}
      if [[ -n "${KGW_JOBS:-}" ]] && (( jobs > KGW_JOBS )); then jobs=$KGW_JOBS; fi
      cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 ||
        die "building failed, see $build.build.log"
    fi
  fi
  KGWHOST=""
  for candidate in "$build/bin/kgwhost" "$build/lib/kgwhost" "$build/kgwhost"; do
    if [[ -x "$candidate" ]]; then KGWHOST=$candidate; break; fi
  done
  [[ -n "$KGWHOST" ]] || die "no kgwhost in $build (bin/ or lib/)"
  BUILD=$build
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  if [[ "$type" != "Release" ]] || grep -q '^KGW_SANITIZE:[A-Z]*=.\+' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "bench: warning: $build is not a plain Release build; its figures mean little" >&2
  fi
  TMP=$(mktemp -d "${TMPDIR:-/tmp}/kgw-bench.XXXXXX")
  # nginx's workers run as an unprivileged user when it is started as root: they must be
  # able to read the documents.
  chmod 755 "$TMP"
  mkdir -p "$TMP/www" "$TMP/work"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# bench_abis [BUILD32]: the ABIs of this run in ABIS (KGW_BENCH_ABIS, default "64 32") and
# the kgwhost of each in HOST[abi]: bench_init's for 64, and for 32 the one in BUILD32, else
# in build/target32, else in build/bench32, which is configured and built here with
# cmake/toolchain-m32.cmake when it has none.
bench_abis() {
  declare -gA HOST=()
  HOST[64]=$KGWHOST
  ABIS=${KGW_BENCH_ABIS:-"64 32"}
  [[ " $ABIS " == *" 32 "* ]] || return 0
  local b32=${1:-}
  if [[ -z "$b32" ]]; then
    if [[ -x "$SOURCE_DIR/build/target32/bin/kgwhost" ]]; then
      b32=$SOURCE_DIR/build/target32
    else
      b32=$SOURCE_DIR/build/bench32
      if [[ ! -x "$b32/bin/kgwhost" ]]; then
        echo "bench: building a 32-bit Release tree in $b32" >&2
        local gen=()
        command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
        cmake -S "$SOURCE_DIR" -B "$b32" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/cmake/toolchain-m32.cmake" \
          -DKGW_BUILD_TESTS=OFF >"$b32.cfg.log" 2>&1 || die "configuring failed, see $b32.cfg.log"
        cmake --build "$b32" -j "${KGW_JOBS:-6}" >"$b32.build.log" 2>&1 ||
          die "building failed, see $b32.build.log"
      fi
    fi
  fi
  [[ -x "$b32/bin/kgwhost" ]] || die "no kgwhost in $b32/bin"
  HOST[32]=$b32/bin/kgwhost
}

# compile_ref [CC OPTION...]: the reference fetcher (ref_fetch.c) compiled for each ABI of
# ABIS, as REF[abi] in the temporary folder.  Without -DKGW_REF_NO_TLS among the options it
# links OpenSSL, whose headers and libraries of that ABI must be installed.
compile_ref() {
  declare -gA REF=()
  local abi flag libs=(-lssl -lcrypto) tls=1
  if [[ " $* " == *" -DKGW_REF_NO_TLS "* ]]; then libs=() tls=0; fi
  for abi in $ABIS; do
    flag=()
    [[ $abi == 32 ]] && flag=(-m32)
    if ! cc "${flag[@]}" -O2 -pthread "$@" -o "$TMP/ref$abi" "$BENCH_DIR/ref_fetch.c" "${libs[@]}" \
      2>"$TMP/cc.log"; then
      cat "$TMP/cc.log" >&2
      ((tls)) || die "compiling ref_fetch.c ($abi-bit) failed"
      die "compiling ref_fetch.c ($abi-bit) failed (OpenSSL's $abi-bit headers and libraries are needed)"
    fi
    REF[$abi]=$TMP/ref$abi
  done
}

# The rotating rounds of bench-limit.sh and bench-keepalive.sh.  Each program of a row is
# "NAME [ABI]", run by the script's run_one and checked by its check_one; $ROW names the row.
# warm_up PROGRAM...: each program once, untimed, and checked.
warm_up() {
  local p
  # A program is split into its name and ABI.
  # shellcheck disable=SC2086
  for p in "$@"; do
    run_one $p || die "$ROW: $p failed"
    check_one $p
  done
}

# rotated_round R PROGRAM...: one round of the programs, the list rotated by R places, each
# run timed into ns[NAME_ABI] (an associative array of the caller) and then checked; only
# the run itself is inside the timed span.
rotated_round() {
  local r=$1
  shift
  local progs=("$@") n=$# i p t0 t1
  for ((i = 0; i < n; i++)); do
    p=${progs[$(((i + r) % n))]}
    t0=${EPOCHREALTIME/[.,]/}
    # shellcheck disable=SC2086
    run_one $p || die "$ROW: $p failed"
    t1=${EPOCHREALTIME/[.,]/}
    ns[${p// /_}]=$(((10#$t1 - 10#$t0) * 1000))
    # shellcheck disable=SC2086
    check_one $p
  done
}

# Median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B with three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "nan"; else printf "%.3f\n", a / b }'; }

# rate COUNT NANOSECONDS: COUNT per second.
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.1f\n", n / (t / 1e9) }'; }

# An HTML document of exactly $1 bytes on standard output: a head with a title and META
# tags, then paragraphs of text with inline markup, then the closing tags.
gen_html() {
  local size=$1 tag=${2:-0}
  local head tail body_size
  head="<!DOCTYPE html>
<html lang=\"en\">
<head>
<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">
<title>Collection report $tag</title>
<meta name=\"Author\" content=\"Records office\">
<meta name=\"Keywords\" content=\"index, retrieval, collection, report\">
<meta name=\"Description\" content=\"A generated page of the benchmark collection\">
<meta name=\"Category\" content=\"benchmark\">
</head>
<body>
<h1>Collection report $tag</h1>
"
  tail="
</body>
</html>
"
  body_size=$((size - ${#head} - ${#tail}))
  ((body_size >= 0)) || die "gen_html: $size bytes is too small"
  printf '%s' "$head"
  # yes ends by SIGPIPE once head has enough, which is not a failure here.
  { yes '<p>The <b>driver</b> fetches each document of the collection, derives its fields and hands the records to the engine; a <a href="/d/next.html">link</a> leads on.</p>' || true; } |
    head -c "$body_size"
  printf '%s' "$tail"
}

# gen_small_docs COUNT SIZE: COUNT documents of SIZE bytes as www/d/NNNN.html.
gen_small_docs() {
  local count=$1 size=$2 i
  mkdir -p "$TMP/www/d"
  local doc
  doc=$(gen_html "$size" X; printf x)
  doc=${doc%x}
  for ((i = 0; i < count; i++)); do
    printf '%s' "$doc" >"$TMP/www/d/$(printf '%04d' "$i").html"
  done
}

# url_list COUNT BASE: the URLs of the small documents, one a line.
url_list() {
  local count=$1 base=$2 i
  for ((i = 0; i < count; i++)); do printf '%s/d/%04d.html\n' "$base" "$i"; done
}

# curl_config FILE < urls: a curl configuration that fetches every URL to /dev/null.
curl_config() {
  local out=$1 url
  : >"$out"
  while read -r url; do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$out"
  done
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if port_free "$p"; then echo "$p"; return 0; fi
  done
  die "no free loopback port found"
}

# peer_value NAME: the value of a "NAME=value" line of kgw_test_peer's report.
peer_value() { sed -n "s/^$1=//p" "$TMP/peer.out"; }

# start_nginx [tls [OPTION...]]: nginx on 127.0.0.1:$HTTP_PORT (and 127.0.0.1:$HTTPS_PORT
# with TLS, its certificate signed by a test CA whose certificate is $CA_FILE), serving
# $TMP/www; each OPTION goes on to kgw_test_peer (such as --extra-ports N).  It is
# the tests' launcher (kgw::test::Nginx, tests/integration/peers.cpp) and test CA
# (kgw::test::TestPki) run by kgw_test_peer: the same private prefix, temporary folders and
# loopback listeners, but tuned for throughput (KGW_BENCH_NGINX_WORKERS workers, default 4,
# sendfile, no access log), since a benchmark measures the server along with the client.
# The CA and server keys are RSA 2048 (the tests' are EC P-256): the HTTPS rows measure
# handshakes with the common key.  kgw_test_peer reads a pipe that this shell holds open,
# so nginx ends with the script even when the script is killed.
start_nginx() {
  local tls=${1:-}
  (($# > 0)) && shift
  local peer=$BUILD/bin/kgw_test_peer
  [[ -x "$peer" ]] || die "no kgw_test_peer in $BUILD/bin (a tree configured with -DKGW_BENCH=ON builds it)"
  [[ -z "$PEER_PID" ]] || die "start_nginx: nginx is already running"
  local opts=(--nginx "$TMP/www" --workers "${KGW_BENCH_NGINX_WORKERS:-4}"
    --worker-connections 4096 --sendfile --no-access-log --error-log-level warn)
  [[ -n "$tls" ]] && opts+=(--tls --rsa 2048)
  opts+=("$@")
  rm -f "$TMP/peer.in"
  mkfifo "$TMP/peer.in"
  TMPDIR=$TMP "$peer" "${opts[@]}" <"$TMP/peer.in" >"$TMP/peer.out" 2>"$TMP/peer.err" &
  PEER_PID=$!
  exec {PEER_FD}>"$TMP/peer.in"
  for _ in $(seq 600); do
    grep -qx ready "$TMP/peer.out" && break
    kill -0 "$PEER_PID" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -qx ready "$TMP/peer.out"; then
    cat "$TMP/peer.err" >&2
    die "nginx did not start"
  fi
  HTTP_PORT=$(peer_value http_port)
  HTTPS_PORT=$(peer_value https_port)
  HTTP_BASE="http://127.0.0.1:$HTTP_PORT"
  HTTPS_BASE="https://127.0.0.1:$HTTPS_PORT"
  CA_FILE=""
  [[ -n "$tls" ]] && CA_FILE=$(peer_value ca_file)
  return 0
}

# The checks of a timed run's output, for a row of $COUNT documents of $SIZE bytes ($ROW
# names it): check_listing FILE WHAT (kgwhost's listing), check_fetcher FILE WHAT (the
# reference fetcher's or the driver alone's summary line), check_curl (curl's outputs in
# $w/curl.out.*).  Each stops the script when the run did not fetch every document whole.
check_listing() {
  local got
  got=$(grep -c "^Content: $SIZE bytes" "$1" || true)
  [[ "$got" == "$COUNT" ]] || die "$ROW: $2 listed $got of $COUNT documents of $SIZE bytes"
}

check_fetcher() {
  local got
  got=$(cat "$1")
  [[ "$got" == "$COUNT documents, $((COUNT * SIZE)) bytes" ]] || die "$ROW: $2 said: $got"
}

check_curl() {
  local got
  got=$(cat "$w"/curl.out.* | grep -c "^200 $SIZE\$" || true)
  [[ "$got" == "$COUNT" ]] || die "$ROW: curl fetched $got of $COUNT documents of $SIZE bytes"
}

# time_ns VAR CMD...: runs CMD in this shell and stores the elapsed wall-clock nanoseconds
# in VAR; the script stops when CMD fails.  Only CMD is inside the timed span (checks of its
# output come after).
time_ns() {
  local -n out_=$1
  shift
  # bash's own clock (microseconds): reading it starts no process inside the timed span.
  local t0=${EPOCHREALTIME/[.,]/}
  "$@" || die "failed: $*"
  local t1=${EPOCHREALTIME/[.,]/}
  out_=$(((10#$t1 - 10#$t0) * 1000))
}

# Prints the verdict for a median against a target: "met" when median >= target (or, with
# "max", when median <= target).
verdict() {
  awk -v m="$1" -v t="$2" -v mode="${3:-min}" 'BEGIN {
    if (mode == "max") print (m <= t ? "met" : "MISSED"); else print (m >= t ? "met" : "MISSED") }'
}

# result NAME MEDIAN TARGET VERDICT DETAILS: the line that run-all.sh collects.
result() {
  printf 'RESULT|%s|%s|%s|%s|%s\n' "$1" "$2" "$3" "$4" "$5"
}

# compare_docs NAME BASE COUNT SIZE THREADS TARGET [CURL OPTION...]
# The small-document comparison: kgwhost fetches the COUNT documents under BASE (on
# THREADS threads), the peer is THREADS curl processes forced to HTTP/1.0, each over its
# share of the same list (one connection per document, as the driver does).  Every run is
# checked: kgwhost must exit 0 and list COUNT contents of SIZE bytes, every curl transfer
# must end in 200 with SIZE bytes.
compare_docs() {
  local name=$1 base=$2 count=$3 size=$4 threads=$5 target=$6
  shift 6
  # What the shared checks of a run read.
  local ROW=$name COUNT=$count SIZE=$size
  local curl_opts=("$@") w=$TMP/work t
  url_list "$count" "$base" >"$w/urls"
  local urls=()
  mapfile -t urls <"$w/urls"
  for ((t = 0; t < threads; t++)); do
    awk -v n="$threads" -v t="$t" '(NR - 1) % n == t' "$w/urls" | curl_config "$w/curl.$t"
  done

  run_kgwhost() {
    "$KGWHOST" --threads "$threads" "${urls[@]}" >"$w/kgw.out" 2>"$w/kgw.err" ||
      { tail -5 "$w/kgw.err" >&2; die "$name: kgwhost failed"; }
  }
  check_kgwhost() { check_listing "$w/kgw.out" kgwhost; }
  run_curl() {
    local pids=() p
    for ((t = 0; t < threads; t++)); do
      curl --http1.0 -s -S --fail "${curl_opts[@]}" -K "$w/curl.$t" \
        -w '%{http_code} %{size_download}\n' >"$w/curl.out.$t" 2>"$w/curl.err.$t" &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || die "$name: curl failed: $(head -3 "$w"/curl.err.* | tr '\n' ' ')"; done
  }

  echo "== $name: $count documents of $size bytes, $threads thread(s), $ROUNDS rounds"
  run_kgwhost && check_kgwhost
  run_curl && check_curl # warm-up of both, untimed
  local ratios=() kgw_rates=() curl_rates=() r tk tc rk rc
  for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2)); then
      time_ns tk run_kgwhost
      time_ns tc run_curl
    else
      time_ns tc run_curl
      time_ns tk run_kgwhost
    fi
    check_kgwhost
    check_curl
    rk=$(rate "$count" "$tk")
    rc=$(rate "$count" "$tc")
    ratios+=("$(ratio "$rk" "$rc")")
    kgw_rates+=("$rk")
    curl_rates+=("$rc")
    printf '   round %d: kgwhost %8.1f docs/s   curl %8.1f docs/s   ratio %s\n' \
      "$r" "$rk" "$rc" "${ratios[-1]}"
  done
  local m mk mc
  m=$(median "${ratios[@]}")
  mk=$(median "${kgw_rates[@]}")
  mc=$(median "${curl_rates[@]}")
  printf '   median: kgwhost %.1f docs/s, curl %.1f docs/s, ratio %s (target >= %s: %s)\n' \
    "$mk" "$mc" "$m" "$target" "$(verdict "$m" "$target")"
  result "$name" "$m" ">= $target" "$(verdict "$m" "$target")" \
    "kgwhost $mk docs/s, curl $mc docs/s"
}

# peak_kib FILE: the peak resident set of a /usr/bin/time -v report, in KiB.
peak_kib() { awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$1"; }

# compare_bytes NAME SIZE TARGET PEER_LABEL MEM_LIMIT_KIB KGW_LOCATION PEER_CMD...
# The one-document comparison: kgwhost fetches KGW_LOCATION (SIZE bytes), the peer runs
# PEER_CMD; both under /usr/bin/time -v for their peak resident set.  The first run of
# kgwhost writes the content out and compares it with the source ($SOURCE_FILE).  With a
# MEM_LIMIT_KIB other than 0, kgwhost's largest peak over the rounds is checked against it.
compare_bytes() {
  local name=$1 size=$2 target=$3 peer=$4 limit=$5 location=$6
  shift 6
  local peer_cmd=("$@") w=$TMP/work

  run_kgwhost() {
    /usr/bin/time -v -o "$w/kgw.time" "$KGWHOST" "$location" >"$w/kgw.out" 2>"$w/kgw.err" ||
      { tail -5 "$w/kgw.err" >&2; die "$name: kgwhost failed"; }
  }
  check_kgwhost() {
    grep -q "^Content: $size bytes" "$w/kgw.out" || die "$name: kgwhost did not list $size bytes"
  }
  run_peer() {
    /usr/bin/time -v -o "$w/peer.time" "${peer_cmd[@]}" >/dev/null 2>"$w/peer.err" ||
      die "$name: $peer failed: $(head -3 "$w/peer.err")"
  }

  echo "== $name: one document of $size bytes, $ROUNDS rounds"
  "$KGWHOST" --content "$w/content.check" "$location" >/dev/null 2>"$w/kgw.err" ||
    die "$name: kgwhost failed"
  cmp -s "$w/content.check" "$SOURCE_FILE" || die "$name: kgwhost's content differs from the document"
  rm -f "$w/content.check"
  run_peer # warm-up, untimed
  local ratios=() kgw_rates=() peer_rates=() peaks=() peer_peaks=() r tk tp rk rp
  for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2)); then
      time_ns tk run_kgwhost
      time_ns tp run_peer
    else
      time_ns tp run_peer
      time_ns tk run_kgwhost
    fi
    check_kgwhost
    rk=$(awk -v n="$size" -v t="$tk" 'BEGIN { printf "%.1f", n / 1048576 / (t / 1e9) }')
    rp=$(awk -v n="$size" -v t="$tp" 'BEGIN { printf "%.1f", n / 1048576 / (t / 1e9) }')
    ratios+=("$(ratio "$rk" "$rp")")
    kgw_rates+=("$rk")
    peer_rates+=("$rp")
    peaks+=("$(peak_kib "$w/kgw.time")")
    peer_peaks+=("$(peak_kib "$w/peer.time")")
    printf '   round %d: kgwhost %8.1f MiB/s (peak %6d MiB)   %s %8.1f MiB/s (peak %4d MiB)   ratio %s\n' \
      "$r" "$rk" "$((peaks[-1] / 1024))" "$peer" "$rp" "$((peer_peaks[-1] / 1024))" "${ratios[-1]}"
  done
  local m mk mp peak
  m=$(median "${ratios[@]}")
  mk=$(median "${kgw_rates[@]}")
  mp=$(median "${peer_rates[@]}")
  peak=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
  printf '   median: kgwhost %.1f MiB/s, %s %.1f MiB/s, ratio %s (target >= %s: %s)\n' \
    "$mk" "$peer" "$mp" "$m" "$target" "$(verdict "$m" "$target")"
  result "$name" "$m" ">= $target" "$(verdict "$m" "$target")" \
    "kgwhost $mk MiB/s, $peer $mp MiB/s"
  local peak_mib=$((peak / 1024))
  if ((limit > 0)); then
    local lim_mib=$((limit / 1024))
    printf '   kgwhost peak resident set: %d MiB (limit: document + 16 MiB = %d MiB: %s)\n' \
      "$peak_mib" "$lim_mib" "$(verdict "$peak" "$limit" max)"
    result "$name peak memory" "$peak_mib MiB" "<= $lim_mib MiB" "$(verdict "$peak" "$limit" max)" \
      "largest peak over $ROUNDS rounds (/usr/bin/time -v)"
  else
    printf '   kgwhost peak resident set: %d MiB (for information)\n' "$peak_mib"
  fi
  local phases=$BUILD/bin/kgw_stream_phases
  if [[ -n "${KGW_BENCH_DIAG:-}" && -x "$phases" ]]; then
    # The driver alone (open, reads, free) without the host program's copies of the content:
    # the difference to kgwhost's figures is the host program's share.
    echo "   diagnostic, the driver alone (kgw_stream_phases):"
    "$phases" "$(dirname "$KGWHOST")/../lib/kgw_url.so" "$location" 3 | sed 's/^/     /' ||
      echo "     kgw_stream_phases failed"
  fi
}
