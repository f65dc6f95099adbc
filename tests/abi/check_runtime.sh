#!/usr/bin/env bash
# check_runtime.sh LIBRARY...: a host process that loads these libraries must not need a C++
# runtime.  Fails when a library, or anything it loads, needs libstdc++ or libgcc_s, and
# prints the newest GLIBC_ symbol version each library asks for.
set -uo pipefail
status=0
for lib in "$@"; do
  if [ ! -f "$lib" ]; then echo "FAIL $lib: no such file"; status=1; continue; fi
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  bad=$(grep -o -E 'libstdc\+\+[^ ]*|libgcc_s[^ ]*' <<<"$needed")
  # ldd also shows what the needed libraries load in turn (libssl for kssl_us.so).
  if loaded=$(ldd "$lib" 2>/dev/null); then
    bad+=" $(grep -o -E 'libstdc\+\+\.so[^ ]*|libgcc_s\.so[^ ]*' <<<"$loaded")"
  fi
  bad=$(tr ' ' '\n' <<<"$bad" | grep -v '^$' | sort -u | tr '\n' ' ')
  glibc=$(objdump -T "$lib" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -n 1)
  if [ -n "${bad// /}" ]; then
    echo "FAIL $lib needs a C++ runtime: $bad(needed: $needed)"
    status=1
  else
    echo "ok   $lib needs: $needed; newest symbol version ${glibc:-none}"
  fi
done
exit $status
