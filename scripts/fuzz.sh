#!/usr/bin/env bash
# fuzz.sh: builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) in build/fuzz and
# runs each of them for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET ...]
#
# SECONDS per target comes from the first argument, else KGW_FUZZ_SECONDS, else 20.  With
# target names only those run (default: every target the build made, listed in
# build/fuzz/fuzz/targets.txt).  KGW_FUZZ_JOBS targets run at a time (default 1), each on
# one core.  Every run starts from a fresh temporary corpus seeded from fuzz/corpus/<target>
# and first replays the saved reproducers of fuzz/regressions/<target>.  A crash, a broken
# contract, a time-out (10 s for one input) or more than 2048 MiB of memory is a finding:
# its input is kept in build/fuzz/artifacts/<target>/ and the script exits with 1.  One
# line per target reports its executions.  KGW_JOBS (default: every core) caps both the
# build's parallelism (KGW_FUZZ_BUILD_JOBS may set it apart) and KGW_FUZZ_JOBS.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/fuzz"

seconds=${KGW_FUZZ_SECONDS:-20}
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
cap=${KGW_JOBS:-$(nproc)}
[[ $cap =~ ^[1-9][0-9]*$ ]] || { echo "KGW_JOBS must be a positive number, not '$cap'" >&2; exit 2; }
jobs=${KGW_FUZZ_JOBS:-1}
(( jobs > cap )) && jobs=$cap
build_jobs=${KGW_FUZZ_BUILD_JOBS:-$cap}
(( build_jobs > cap )) && build_jobs=$cap

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKGW_FUZZ=ON \
      -DKGW_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKGW_SANITIZE=address >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; echo "fuzz: configure failed" >&2; exit 2; }
cmake --build "$build" --target kgw_fuzz -j "$build_jobs" \
  || { echo "fuzz: build failed" >&2; exit 2; }

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build/fuzz/targets.txt")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kgw-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs one target; its report line goes to $work/<target>.line, its status to .rc.
run_target() {
  local t=$1 bin="$build/fuzz/$1" corpus="$work/$1.corpus" log="$work/$1.log"
  local artifacts="$build/artifacts/$1"
  mkdir -p "$corpus" "$artifacts"
  if [[ ! -x $bin ]]; then
    echo "$t: not built" >"$work/$t.line"
    echo 1 >"$work/$t.rc"
    return
  fi
  [[ -d $root/fuzz/corpus/$t ]] && cp "$root/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null
  local rc=0
  # The saved reproducers first: each must now pass.
  if compgen -G "$root/fuzz/regressions/$t/*" >/dev/null; then
    "$bin" -runs=0 -timeout=10 -rss_limit_mb=2048 "$root/fuzz/regressions/$t"/* \
      >"$log.regressions" 2>&1 || rc=$?
    if [[ $rc -ne 0 ]]; then
      echo "$t: a saved reproducer fails (see below)" >"$work/$t.line"
      tail -n 40 "$log.regressions" >>"$work/$t.line"
      echo "$rc" >"$work/$t.rc"
      return
    fi
  fi
  "$bin" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || rc=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -n 1 | awk '{print $2}')
  local corpus_size
  corpus_size=$(find "$corpus" -type f | wc -l)
  if [[ $rc -eq 0 ]]; then
    printf '%-20s ok      %12s executions in %ss, corpus %s\n' "$t" "${execs:-?}" "$seconds" \
      "$corpus_size" >"$work/$t.line"
  else
    {
      printf '%-20s FINDING %12s executions, exit %s; input kept in %s\n' "$t" "${execs:-?}" \
        "$rc" "$artifacts"
      grep -E 'contract broken|ERROR: |SUMMARY:|^    #[0-9]+ ' "$log" | head -n 16
    } >"$work/$t.line"
  fi
  echo "$rc" >"$work/$t.rc"
}

running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  cat "$work/$t.line"
  [[ $(cat "$work/$t.rc" 2>/dev/null || echo 1) == 0 ]] || status=1
done
exit "$status"
