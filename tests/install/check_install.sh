#!/usr/bin/env bash
# check_install.sh BUILD_DIR...: installs each build tree (one ABI each, e.g. build/target32
# and build/rel64) into one fresh prefix, one after the other, and checks what a host's
# engineer gets there:
#   - no install overwrites a file of an earlier one with different content;
#   - each ABI's layout: bin/<kgwhost name>, lib/<multiarch>/{kgw_url.so,kssl_us.so},
#     pkgconfig/kgw_url.pc, cmake/kgw_url/, include/kgw/ without internal/, the man page;
#   - the installed libraries keep the $ORIGIN run path and, without sanitizers, need no
#     C++ runtime (tests/abi/check_runtime.sh);
#   - the installed kgwhost finds its own ABI's driver and reads samples/sample.html;
#   - examples/c_host.c, built with gcc (-m32 for a 32-bit tree) and pkg-config against the
#     prefix, reads the sample with the META pairs the host declared;
#   - examples/ built with find_package(kgw_url) picks the package of its own ABI, and
#     c_layers, linked with kgw::kgw_url, loads kssl_us.so from beside kgw_url.so.
# Prints "ok NAME" or "FAIL NAME" per check and "install: P passed, F failed" last; the exit
# status is 1 when a check failed.  KGW_JOBS caps the examples' build parallelism.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kgw-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$prefix"
sample=$src/samples/sample.html
sample_size=$(stat -c %s "$sample")
jobs=${KGW_JOBS:-$(nproc)}
passed=0 failed=0

check() {  # check NAME COMMAND...: runs COMMAND quietly, its output kept for a failure
  local name=$1
  shift
  if out=$("$@" 2>&1); then
    echo "ok   $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    sed 's/^/       /' <<<"$out" | tail -n 30
    failed=$((failed + 1))
  fi
}

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
snapshot() { (cd "$prefix" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# Files an install changed: present before with other content.
not_overwritten() {
  local changed
  changed=$(join <(awk '{print $2, $1}' "$1") <(snapshot | awk '{print $2, $1}') |
            awk '$2 != $3 {print $1}')
  [ -z "$changed" ] || { echo "changed by this install: $changed"; return 1; }
}

has_files() {
  local missing=0
  for f in "$@"; do [ -f "$prefix/$f" ] || { echo "missing: $f"; missing=1; }; done
  return $missing
}

no_internal_headers() {
  [ -d "$prefix/include/kgw" ] || { echo "no include/kgw"; return 1; }
  [ ! -e "$prefix/include/kgw/internal" ] || { echo "include/kgw/internal installed"; return 1; }
}

origin_runpath() {
  readelf -d "$1" | grep -E 'R(UN)?PATH' | grep -q '\$ORIGIN' ||
    { readelf -d "$1" | grep -E 'R(UN)?PATH'; echo "no \$ORIGIN run path in $1"; return 1; }
}

# The sample as a host sees it: its type, its size and its whole content; with
# --meta also the META pair of the field the host declared empty.
reads_sample() {
  local meta=0 out rc
  [ "$1" = --meta ] && { meta=1; shift; }
  out=$("$@")
  rc=$?
  echo "$out"
  [ $rc -eq 0 ] || { echo "exit status $rc"; return 1; }
  grep -qx "Size: $sample_size" <<<"$out" || return 1
  grep -qx "Content: $sample_size bytes in 1 chunks\?" <<<"$out" || return 1
  grep -q "^Mime-Type: text/html" <<<"$out" || return 1
  [ $meta -eq 0 ] || grep -qx "author: Dana Whitcombe" <<<"$out"
}

elf_class() { readelf -h "$1" | sed -n 's/^ *Class: *//p'; }

build_c_host() {  # build_c_host LIBDIR MFLAG OUT
  local flags
  flags=$(PKG_CONFIG_PATH="$prefix/$1/pkgconfig" pkg-config --cflags kgw_url) || return 1
  gcc $2 -std=c11 -Wall -Wextra -Werror $flags "$src/examples/c_host.c" -ldl -o "$3"
}

cmake_examples() {  # cmake_examples ABI TOOLCHAIN-ARGS...
  local dir=$work/examples-$1
  shift
  cmake -S "$src/examples" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
}

for build in "$@"; do
  build=$(cd "$build" && pwd) || { echo "FAIL no build tree $build"; failed=$((failed + 1)); continue; }
  abi=$(basename "$build")
  libdir=$(cache_value CMAKE_INSTALL_LIBDIR "$build")
  host=$(cache_value KGW_HOST_PROGRAM "$build")
  sanitize=$(cache_value KGW_SANITIZE "$build")
  class=$(elf_class "$build/lib/kgw_url.so")
  mflag="" toolchain=()
  if [ "$class" = ELF32 ]; then
    mflag=-m32 toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-m32.cmake")
  fi
  echo "== $abi ($class, $libdir, bin/$host${sanitize:+, sanitizers $sanitize})"

  snapshot >"$work/before"
  check "$abi: cmake --install" cmake --install "$build" --prefix "$prefix"
  check "$abi: no file of an earlier install overwritten" not_overwritten "$work/before"
  check "$abi: layout" has_files "bin/$host" "$libdir/kgw_url.so" "$libdir/kssl_us.so" \
    "$libdir/pkgconfig/kgw_url.pc" "$libdir/cmake/kgw_url/kgw_urlConfig.cmake" \
    "$libdir/cmake/kgw_url/kgw_urlConfigVersion.cmake" \
    include/kgw/kgw_driver.h include/kgw/kgw_types.h share/man/man1/kgwhost.1
  check "$abi: only public headers" no_internal_headers
  check "$abi: kgw_url.so keeps its \$ORIGIN run path" origin_runpath "$prefix/$libdir/kgw_url.so"
  check "$abi: kgwhost finds the driver of its ABI" \
    reads_sample env -C / "$prefix/bin/$host" "$sample"

  if [ -n "$sanitize" ]; then
    # A program built without the sanitizer runtime cannot load libraries built with it.
    echo "skip $abi: C++ runtime, pkg-config and CMake consumers (sanitizer build)"
    continue
  fi
  check "$abi: no C++ runtime needed" "$src/tests/abi/check_runtime.sh" \
    "$prefix/$libdir/kgw_url.so" "$prefix/$libdir/kssl_us.so"
  check "$abi: c_host builds with pkg-config" build_c_host "$libdir" "$mflag" "$work/c_host-$abi"
  check "$abi: c_host is $class" test "$(elf_class "$work/c_host-$abi")" = "$class"
  check "$abi: c_host reads the sample" reads_sample --meta \
    "$work/c_host-$abi" "$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --variable=driver kgw_url)" "$sample"
  check "$abi: examples build with find_package(kgw_url)" cmake_examples "$abi" "${toolchain[@]}"
  check "$abi: find_package picked this ABI's driver" \
    test "$(cat "$work/examples-$abi/driver-path.txt" 2>/dev/null)" -ef "$prefix/$libdir/kgw_url.so"
  check "$abi: c_host (CMake build) reads the sample" reads_sample --meta \
    "$work/examples-$abi/c_host" "$(cat "$work/examples-$abi/driver-path.txt" 2>/dev/null)" "$sample"
  check "$abi: c_layers loads kssl_us.so beside kgw_url.so" "$work/examples-$abi/c_layers"
done

echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
