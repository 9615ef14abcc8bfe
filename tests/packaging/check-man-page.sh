#!/usr/bin/env bash
# Checks a manual page against its program, as man shows it:
#   check-man-page.sh [--synopsis-names-options] PROGRAM PAGE [SECTION=TEXT]...
# - every option that PROGRAM --help lists heads an entry of OPTIONS;
# - every option and argument of --help's usage lines is in the SYNOPSIS and,
#   with --synopsis-names-options (a SYNOPSIS written by hand), every option
#   and argument that --help lists too;
# - every exit status that --help lists heads an entry of EXIT STATUS;
# - the sections a reader looks for are there, and each SECTION holds TEXT;
# - man renders the page without a warning.
set -o pipefail
synopsis_names_options=false
if [[ $1 == --synopsis-names-options ]]; then
  synopsis_names_options=true
  shift
fi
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

# The words of a text that name an option (-q, --quiet) or an argument (FILE),
# one a line: "[--port PORT | --wait]" gives --port, PORT and --wait.
option_words() {
  tr -s '[]|{}(),. \t' '\n' | grep -E '^(-[^ ]+|[A-Z][A-Z0-9_-]*)$'
}
synopsis_words=$(section SYNOPSIS | option_words | sort -u)
in_synopsis() {
  grep -qxF -- "$1" <<<"$synopsis_words"
}
# The usage lines: from "Usage:" to the first blank line.
usage=$(awk '/^Usage:/ { inside = 1 } inside && /^$/ { exit } inside' <<<"$help" | sed -E 's/^ *(Usage|or): +[^ ]+//')
[[ -n $usage ]] || fail "$program --help has no usage lines"
while IFS= read -r word; do
  in_synopsis "$word" || fail "--help's usage names $word, the SYNOPSIS does not"
done < <(option_words <<<"$usage" | sort -u)

# An option heads an entry: "       -q, --quiet" or "       --image FILE".
options=$(section OPTIONS)
count=0
while IFS= read -r line; do
  [[ $line =~ ^\ \ (-[^\ ].*) ]] || continue
  label=${BASH_REMATCH[1]%%  *}
  IFS=', ' read -r -a words <<<"$label"
  named=false
  for name in "${words[@]}"; do
    [[ $name == -* ]] || continue
    count=$((count + 1))
    grep -qE -- "^ +(-[^ ]+, )*${name}( |,|$)" <<<"$options" || fail "--help lists $name, the OPTIONS section does not"
    in_synopsis "$name" && named=true
  done
  $synopsis_names_options && ! $named && fail "--help lists $label, the SYNOPSIS names it by none of its names"
done <<<"$help"
((count > 0)) || fail "no options found in $program --help"

# An argument without a dash in --help's list ("  FILE   the image file").
if $synopsis_names_options; then
  while IFS= read -r line; do
    [[ $line =~ ^\ \ ([A-Z][A-Z0-9_-]*)(\ |$) ]] || continue
    in_synopsis "${BASH_REMATCH[1]}" || fail "--help lists the argument ${BASH_REMATCH[1]}, the SYNOPSIS does not"
  done <<<"$help"
fi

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
