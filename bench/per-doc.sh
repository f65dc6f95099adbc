#!/usr/bin/env bash
# What one document costs: instructions (callgrind) and system calls (strace -c -f) per
# document, for kgwhost, the driver alone (kgw_stream_phases -i, no host program around it)
# and the limit fetcher (ref_fetch.c), on each ABI.
#
# Each program fetches a short list and a long list of the same 16 KiB documents from a
# local nginx, on one thread; the figure per document is the difference of the two runs
# divided by the difference of their lengths, so that what a run costs once (loading,
# start-up, the summary) drops out.
#
# usage: bench/per-doc.sh [BUILD64 [BUILD32]]
#   BUILD64  a 64-bit Release tree with bin/kgwhost and bin/kgw_stream_phases (default
#            build/bench, built if missing)
#   BUILD32  a 32-bit Release tree (default build/target32)
# Environment: KGW_BENCH_ABIS ("64 32", or one of them), KGW_PERDOC_SIZE (bytes of a
# document, default 16384), KGW_PERDOC_COUNT (documents of the long run beyond the short
# one's 20, default 200), KGW_PERDOC_TOOLS ("callgrind strace", or one of them).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need cc strace
TOOLS=${KGW_PERDOC_TOOLS:-"callgrind strace"}
[[ " $TOOLS " != *" callgrind "* ]] || need valgrind
bench_init "${1:-}"
declare -A HOST PHASES REF
ABIS=${KGW_BENCH_ABIS:-"64 32"}
HOST[64]=$KGWHOST
PHASES[64]=$BUILD/bin/kgw_stream_phases
if [[ " $ABIS " == *" 32 "* ]]; then
  b32=${2:-$SOURCE_DIR/build/target32}
  [[ -x "$b32/bin/kgwhost" ]] || die "no kgwhost in $b32/bin (give a 32-bit Release tree)"
  HOST[32]=$b32/bin/kgwhost
  PHASES[32]=$b32/bin/kgw_stream_phases
fi
for abi in $ABIS; do
  [[ -x "${PHASES[$abi]}" ]] || die "no kgw_stream_phases beside ${HOST[$abi]}"
done
compile_ref -DKGW_REF_NO_TLS

SIZE=${KGW_PERDOC_SIZE:-16384}
SHORT=20
LONG=$((SHORT + ${KGW_PERDOC_COUNT:-200}))
w=$TMP/work
start_nginx
gen_small_docs "$LONG" "$SIZE"
url_list "$SHORT" "$HTTP_BASE" >"$w/urls.short"
url_list "$LONG" "$HTTP_BASE" >"$w/urls.long"

# command PROGRAM ABI LIST: the command line of one program over one list.
command_of() {
  local prog=$1 abi=$2 list=$3
  case $prog in
    kgwhost) echo "${HOST[$abi]} --threads 1 -i $list" ;;
    driver) echo "${PHASES[$abi]} $(dirname "${HOST[$abi]}")/../lib/kgw_url.so -i $list" ;;
    limit) echo "${REF[$abi]} -i $list" ;;
  esac
}

# instructions PROGRAM ABI LIST: the instructions callgrind counts for one run.
instructions() {
  local out=$w/cg.out
  rm -f "$out"
  # shellcheck disable=SC2046
  valgrind --tool=callgrind --callgrind-out-file="$out" $(command_of "$@") >"$w/run.out" 2>"$w/vg.err" ||
    { tail -5 "$w/vg.err" >&2; die "$1 ($2-bit) failed under callgrind"; }
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

# syscalls PROGRAM ABI LIST: the system calls strace counts for one run (every thread).
syscalls() {
  local out=$w/st.out
  # shellcheck disable=SC2046
  strace -c -f -o "$out" $(command_of "$@") >"$w/run.out" 2>"$w/st.err" ||
    { tail -5 "$w/st.err" >&2; die "$1 ($2-bit) failed under strace"; }
  # A 32-bit program under a 64-bit strace has two summaries (its execve in 64-bit mode,
  # the rest in 32-bit mode): their totals are added.
  awk '$NF == "total" { n += $4 } END { print n }' "$out"
}

# The system calls of the long run, by name, so that a difference can be traced.
breakdown() {
  awk -v n="$LONG" '$1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { c[$NF] += $4 }
       END { for (k in c) if (c[k] / n >= 0.05) { printf "%s%s %.1f", sep, k, c[k] / n; sep = ", " } }' "$w/st.out"
}

echo "== per document: $SIZE-byte documents, one thread; (run of $LONG - run of $SHORT) / $((LONG - SHORT))"
for abi in $ABIS; do
  for prog in kgwhost driver limit; do
    line=$(printf '   %s-bit %-8s' "$abi" "$prog")
    if [[ " $TOOLS " == *" callgrind "* ]]; then
      a=$(instructions $prog "$abi" "$w/urls.short")
      b=$(instructions $prog "$abi" "$w/urls.long")
      line+=$(awk -v a="$a" -v b="$b" -v n=$((LONG - SHORT)) \
        'BEGIN { printf "  %8.0f instructions", (b - a) / n }')
    fi
    if [[ " $TOOLS " == *" strace "* ]]; then
      a=$(syscalls $prog "$abi" "$w/urls.short")
      b=$(syscalls $prog "$abi" "$w/urls.long")
      line+=$(awk -v a="$a" -v b="$b" -v n=$((LONG - SHORT)) \
        'BEGIN { printf "  %5.1f system calls", (b - a) / n }')
      line+="   (long run, per document: $(breakdown))"
    fi
    echo "$line"
  done
done
