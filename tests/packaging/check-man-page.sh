#!/usr/bin/env bash
# Checks a manual page against its program, as man shows it:
#   check-man-page.sh PROGRAM PAGE [SECTION=TEXT]...
# - every option that PROGRAM --help lists heads an entry of OPTIONS;
# - every exit status that --help lists heads an entry of EXIT STATUS;
# - the sections a reader looks for are there, and each SECTION holds TEXT;
# - man renders the page without a warning.
set -o pipefail
program=$1
page=$2
shift 2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

help=$("$program" --help) || { echo "$program --help failed" >&2; exit 1; }
show=(man --no-hyphenation --no-justification)
text=$(MANWIDTH=100 "${show[@]}" -l "$page" 2>/dev/null) || { echo "man cannot show $page" >&2; exit 1; }
warnings=$(MANWIDTH=100 "${show[@]}" --warnings -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man warns about $page: $warnings"

# The body of one section: the lines after its heading, up to the next one.
section() {
  awk -v name="$1" '/^[^ ]/ { inside = ($0 == name); next } inside' <<<"$text"
}

for name in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES; do
  [[ -n $(section "$name" | tr -d ' \n') ]] || fail "no $name section"
done

# An option heads an entry: "       -q, --quiet" or "       --image FILE".
options=$(section OPTIONS)
count=0
while IFS= read -r line; do
  [[ $line =~ ^\ \ (-[^\ ].*) ]] || continue
  label=${BASH_REMATCH[1]%%  *}
  IFS=', ' read -r -a words <<<"$label"
  for name in "${words[@]}"; do
    [[ $name == -* ]] || continue
    count=$((count + 1))
    grep -qE -- "^ +(-[^ ]+, )*${name}( |,|$)" <<<"$options" || fail "--help lists $name, the OPTIONS section does not"
  done
done <<<"$help"
((count > 0)) || fail "no options found in $program --help"

# An exit status of --help ("  3<TAB>...") heads an entry of EXIT STATUS.
statuses=$(section "EXIT STATUS")
while IFS= read -r line; do
  [[ $line =~ ^\ \ ([0-9]+)$'\t' ]] || continue
  status=${BASH_REMATCH[1]}
  grep -qE "^ +${status}( |$)" <<<"$statuses" || fail "--help lists exit status $status, the page does not"
done <<<"$help"

for wanted in "$@"; do
  name=${wanted%%=*}
  body=$(section "$name" | tr -s ' \n' '  ')
  [[ $body == *"${wanted#*=}"* ]] || fail "$name does not mention ${wanted#*=}"
done

if ((failures)); then
  echo "$failures check(s) of $page failed" >&2
  exit 1
fi
echo "$page: $count options, every section"
