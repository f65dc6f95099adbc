#!/usr/bin/env bash
# check_docs.sh CC SOURCE_DIR: the README's table of codes names every code of the driver's
# message table (KGW_DRIVER_MESSAGES in kgw/kgw_driver.h) with its exact message, and the
# general message for the codes without one.
set -uo pipefail
cc=$1 src=$2
readme=$src/README.md
rows=$(printf '#include "kgw/kgw_driver.h"\n#define ROW(code, text) KGWROW code text\nKGW_DRIVER_MESSAGES(ROW)\nKGWGENERAL KGW_GENERAL_MESSAGE\n' |
       "$cc" -E -P -I "$src/include" -x c - | tr ' ' '\n' | grep -v '^$' | tr '\n' ' ' |
       sed 's/KGWROW/\nKGWROW/g; s/KGWGENERAL/\nKGWGENERAL/')
status=0 count=0
while read -r kind code text; do
  [ "$kind" = KGWROW ] || continue
  count=$((count + 1))
  code=${code//[()]/}
  # A row of the table starts with the code and holds the message in double quotes.
  if ! grep -E "^\| $code( |\|)" "$readme" | grep -qF -- "$text"; then
    echo "README: no row for $code with $text"
    status=1
  fi
done <<<"$rows"
general=$(sed -n 's/^KGWGENERAL *"\(.*\)(%d)\." *$/\1/p' <<<"$rows")
[ -n "$general" ] || { echo "no KGW_GENERAL_MESSAGE"; status=1; }
for code in -2 -145; do
  grep -E "^\| $code( |\|)" "$readme" | grep -qF "\"$general($code).\"" ||
    { echo "README: no row for $code with the general message"; status=1; }
done
[ $count -gt 0 ] || { echo "no rows read from KGW_DRIVER_MESSAGES"; status=1; }
[ $status -eq 0 ] && echo "README names all $count messages"
exit $status
