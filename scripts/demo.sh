#!/usr/bin/env bash
# Builds the driver and kgwhost (native, release, no tests) and shows what the driver hands
# a host for the sample HTML document: its fields, its snippet, its META pairs and the size
# of its content.  The --field options declare the host fields that the document's META
# pairs may fill (a host admits a META pair only for a field it knows and left empty).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/demo
# KGW_JOBS caps the build's parallelism (default: every core).
jobs=${KGW_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "KGW_JOBS must be a positive number, not '$jobs'" >&2; exit 2; }
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DKGW_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" --target kgwhost -j "$jobs" >/dev/null
exec "$build/bin/kgwhost" --field description= --field keywords= --field author= \
  samples/sample.html
