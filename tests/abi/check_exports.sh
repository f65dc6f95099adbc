#!/usr/bin/env bash
# check_exports.sh LIBRARY LIST: compares the dynamic symbols that LIBRARY defines with the
# symbols named in LIST (one a line) and prints every difference.
set -euo pipefail
lib=$1 list=$2
actual=$(mktemp) expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
# _init/_fini and the linker's section bounds are defined by every shared object.
nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' |
  grep -v -x -E '_init|_fini|__bss_start|_edata|_end' | sort -u > "$actual"
grep -v -E '^\s*(#|$)' "$list" | sort -u > "$expected"
missing=$(comm -13 "$actual" "$expected")
extra=$(comm -23 "$actual" "$expected")
status=0
if [ -n "$missing" ]; then echo "promised but not exported:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "exported but not in the export lists:"; echo "$extra"; status=1; fi
[ $status -eq 0 ] && echo "exports match: $(wc -l < "$expected") symbols"
exit $status
