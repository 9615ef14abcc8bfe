#!/usr/bin/env bash
# Checks how programs were compiled, from the compiler switches each records
# (-frecord-gcc-switches, kept by strip): every unit optimised (-O1 and up,
# -Os, -Oz, -Ofast), or with --unoptimised every unit without.
#   check-optimised.sh [--unoptimised] PROGRAM...
set -o pipefail
want=optimised
if [[ $1 == --unoptimised ]]; then
  want=unoptimised
  shift
fi
command -v readelf >/dev/null || { echo "readelf is missing (binutils)" >&2; exit 1; }

failures=0
for program in "$@"; do
  switches=$(readelf --string-dump=.GCC.command.line "$program" 2>/dev/null | sed -nE 's/^ *\[ *[0-9a-f]+\] +//p')
  if [[ -z $switches ]]; then
    echo "FAIL: $program records no compiler switches (.GCC.command.line)" >&2
    failures=$((failures + 1))
    continue
  fi
  # The last -O of a unit's switches is the one that counts; none means -O0.
  levels=$(while IFS= read -r unit; do
    level=$(grep -oE '(^| )-O[^ ]*' <<<"$unit" | tail -n 1 | tr -d ' ')
    echo "${level:--O0}"
  done <<<"$switches" | sort | uniq -c | sed -E 's/^ *//')
  case $want in
    optimised) bad=$(grep -E ' -O(0|g)?$' <<<"$levels") ;;
    unoptimised) bad=$(grep -vE ' -O(0|g)?$' <<<"$levels") ;;
  esac
  if [[ -n $bad ]]; then
    echo "FAIL: $program is not $want: switch lines by -O level: $(tr '\n' ' ' <<<"$levels")" >&2
    failures=$((failures + 1))
  else
    echo "$program: $want (switch lines by -O level: $(tr '\n' ' ' <<<"$levels" | sed 's/ $//'))"
  fi
done
((failures == 0))
