#!/usr/bin/env bash
# test-all.sh: installs what is missing, builds both ABIs and runs every test.
#   native 64-bit, debug, AddressSanitizer + UndefinedBehaviorSanitizer,
#   allocation-failure hooks on                                          -> build/dev64
#   32-bit (-m32, the target), release                                    -> build/target32
#   native 64-bit, ThreadSanitizer, only the tests labelled "threads"     -> build/tsan
#   then every libFuzzer target for KGW_FUZZ_SECONDS (default 20) each   -> build/fuzz
#   and, whenever target32 was built, the install check: a plain 64-bit release tree
#   (build/rel64, no tests) and target32 installed into one prefix, the examples built and
#   run against it (tests/install/check_install.sh)
# Set KGW_ABIS="dev64" (or any subset of "dev64 target32 tsan fuzz install") to run some of
# them only; "install" alone checks an existing build/target32.
# KGW_JOBS=N caps the parallelism of builds and tests (default: every core).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh || exit 1

# KGW_JOBS caps the parallelism of every build and test step (default: every core).
jobs=${KGW_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "KGW_JOBS must be a positive number, not '$jobs'" >&2; exit 2; }
export KGW_JOBS=$jobs
start=$(date +%s)
abis=${KGW_ABIS:-"dev64 target32 tsan fuzz"}
summary=()
passed=0 failed=0 status=0

configure() {
  case $1 in
    dev64) cmake -S "$root" -B "$root/build/dev64" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
                 -DKGW_SANITIZE=address -DKGW_FAULT_INJECTION=ON ;;
    target32) cmake -S "$root" -B "$root/build/target32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-m32.cmake" ;;
    tsan) cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                 -DKGW_SANITIZE=thread ;;
    *) echo "unknown ABI $1" >&2; return 1 ;;
  esac
}

run_install=0
for abi in $abis; do
  if [ "$abi" = install ]; then
    run_install=1
    continue
  fi
  if [ "$abi" = fuzz ]; then
    echo "=== fuzz: build and run every target"
    log=build/fuzz.log
    mkdir -p build
    KGW_FUZZ_BUILD_JOBS=$jobs scripts/fuzz.sh "${KGW_FUZZ_SECONDS:-20}" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    clean=$(grep -c -E '^[a-z_]+ +ok ' "$log")
    found=$(grep -c -E '^[a-z_]+ +FINDING ' "$log")
    passed=$((passed + clean)); failed=$((failed + found))
    [ "$rc" -ne 0 ] && status=1
    summary+=("fuzz: $clean targets clean, $found with findings (exit $rc)")
    continue
  fi
  echo "=== $abi: configure and build"
  if ! configure "$abi" >/dev/null || ! cmake --build "build/$abi" -j "$jobs"; then
    echo "=== $abi: build FAILED"
    status=1; summary+=("$abi: build failed"); continue
  fi
  [ "$abi" = target32 ] && run_install=1
  echo "=== $abi: test"
  log="build/$abi/ctest.log"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  select=()
  [ "$abi" = tsan ] && select=(-L threads)
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
  ctest --test-dir "build/$abi" --output-on-failure -j "$jobs" --timeout 600 "${select[@]}" \
    2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -ne 0 ] && status=1
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ] && [ "$abi" = tsan ] && grep -q 'No tests were found' "$log"; then
    summary+=("$abi: no tests labelled threads"); continue
  fi
  if [ -z "$line" ]; then
    status=1; summary+=("$abi: no test summary"); continue
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  nfail=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - nfail)); failed=$((failed + nfail))
  summary+=("$abi: $line")
done

# The install check wants a 64-bit tree without sanitizers (a program built without their
# runtime cannot load libraries built with it), so it builds one of its own, without tests.
if [ $run_install -eq 1 ]; then
  echo "=== install: build rel64, install target32 and rel64 into one prefix"
  log=build/install.log
  if [ ! -f build/target32/lib/kgw_url.so ]; then
    status=1; summary+=("install: no build/target32")
  elif ! cmake -S "$root" -B "$root/build/rel64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DKGW_BUILD_TESTS=OFF >/dev/null || ! cmake --build build/rel64 -j "$jobs"; then
    status=1; summary+=("install: rel64 build failed")
  else
    tests/install/check_install.sh build/target32 build/rel64 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    ok=$(grep -c '^ok ' "$log")
    bad=$(grep -c '^FAIL ' "$log")
    passed=$((passed + ok)); failed=$((failed + bad))
    [ "$rc" -ne 0 ] && status=1
    summary+=("install: $ok checks passed, $bad failed (exit $rc)")
  fi
fi

echo
echo "elapsed: $(( $(date +%s) - start )) s"
for s in "${summary[@]}"; do echo "$s"; done
echo "total: $passed passed, $failed failed"
exit $status
