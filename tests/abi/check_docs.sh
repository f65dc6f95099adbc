#!/usr/bin/env bash
# check_docs.sh CC SOURCE_DIR: the README's table of codes names every code of the driver's
# code table (KGW_DRIVER_CODES in kgw/kgw_driver.h) with its exact message; a code whose
# message is the general one (KGW_GENERAL_MESSAGE) is shown with that message and its own
# number in it.  The table is read by compiling and running a walk over it, so the values
# are the ones a host compiles against, whatever form the header gives them.
set -uo pipefail
cc=$1 src=$2
readme=$src/README.md
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cat >"$work/walk.c" <<'C'
#include <stdio.h>
#include "kgw/kgw_driver.h"
#define ROW(name, value, message) printf("ROW\t%d\t%s\t%s\n", (int)(value), #name, message);
int main(void) {
  KGW_DRIVER_CODES(ROW)
  printf("GENERAL\t%s\n", KGW_GENERAL_MESSAGE);
  return 0;
}
C
"$cc" -std=c99 -I "$src/include" -o "$work/walk" "$work/walk.c" || { echo "cannot build the walk"; exit 1; }
rows=$("$work/walk") || { echo "the walk failed"; exit 1; }
general=$(sed -n 's/^GENERAL\t\(.*\)$/\1/p' <<<"$rows")
prefix=$(sed -n 's/^\(.*\)(%d)\.$/\1/p' <<<"$general")
[ -n "$prefix" ] || { echo "KGW_GENERAL_MESSAGE is not of the form '...(%d).': $general"; exit 1; }
status=0 count=0
while IFS=$'\t' read -r kind code name text; do
  [ "$kind" = ROW ] || continue
  count=$((count + 1))
  if [ "$text" = "$general" ]; then
    text="$prefix($code)."
  fi
  # A row of the table starts with the code and holds the message in double quotes.
  if ! grep -E "^\| $code( |\|)" "$readme" | grep -qF -- "\"$text\""; then
    echo "README: no row for $code ($name) with \"$text\""
    status=1
  fi
done <<<"$rows"
[ $count -gt 0 ] || { echo "no rows read from KGW_DRIVER_CODES"; status=1; }
[ $status -eq 0 ] && echo "README names all $count messages"
exit $status
