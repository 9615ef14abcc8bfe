#!/usr/bin/env bash
# Runs the bash completion of osdflash-cli as bash does on Tab, with prepared
# COMP_WORDS, and checks its suggestions against the program's --help.
#   check-completion.sh PROGRAM COMPLETION_FILE   that completion file
#   check-completion.sh PROGRAM                   the one bash-completion finds where it is installed
set -o pipefail
program=$1
completion=${2:-}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if [[ -n $completion ]]; then
  # shellcheck source=/dev/null
  source "$completion" || { echo "cannot source $completion" >&2; exit 1; }
else
  # shellcheck source=/dev/null
  source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed" >&2; exit 1; }
  __load_completion osdflash-cli || { echo "bash-completion finds no completion for osdflash-cli" >&2; exit 1; }
fi
registered=$(complete -p osdflash-cli 2>/dev/null) || { echo "nothing completes osdflash-cli" >&2; exit 1; }
[[ $registered =~ -F\ ([^ ]+) ]] || { echo "unexpected registration: $registered" >&2; exit 1; }
function=${BASH_REMATCH[1]}

# The options as --help lists them: "  -q, --quiet  ..." or "  --image FILE  ...".
names=()
declare -A placeholder
help=$("$program" --help) || { echo "$program --help failed" >&2; exit 1; }
while IFS= read -r line; do
  [[ $line =~ ^\ \ (-[^\ ].*) ]] || continue
  label=${BASH_REMATCH[1]%%  *}
  value=
  [[ $label =~ \ ([A-Z][A-Z_-]*)$ ]] && value=${BASH_REMATCH[1]} && label=${label% *}
  IFS=', ' read -r -a option_names <<<"$label"
  for name in "${option_names[@]}"; do
    names+=("$name")
    placeholder[$name]=$value
  done
done <<<"$help"
((${#names[@]} > 0)) || { echo "no options found in $program --help" >&2; exit 1; }
long=()
for name in "${names[@]}"; do [[ $name == --* ]] && long+=("$name"); done

# A transmitter's ports and a folder of image files.
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/dev" "$fixture/work/images"
touch "$fixture/dev/ttyACM0" "$fixture/dev/ttyACM3" "$fixture/dev/ttyUSB0" "$fixture/dev/ttyS0"
touch "$fixture/work/fw.bin" "$fixture/work/fw old.bin" "$fixture/work/notes.txt"
_osdflash_cli_dev=$fixture/dev
cd "$fixture/work" || exit 1

# The suggestions for a command line that ends in the words given (the last
# one is being typed), sorted, one a line.
suggest() {
  COMP_WORDS=(osdflash-cli "$@")
  COMP_CWORD=$#
  COMP_LINE="osdflash-cli $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" osdflash-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort; fi
}

lines() {
  if (($#)); then printf '%s\n' "$@" | LC_ALL=C sort; fi
}

expect() {
  local label=$1 expected=$2 actual=$3
  [[ "$actual" == "$expected" ]] || fail "$label: expected [${expected//$'\n'/ | }], got [${actual//$'\n'/ | }]"
}

files=$(lines fw.bin "fw old.bin" images notes.txt)
ports=$(lines "$fixture/dev/ttyACM0" "$fixture/dev/ttyACM3")

# Every option of --help, and nothing else.
expect "options after -" "$(lines "${names[@]}")" "$(suggest -)"
expect "options after --" "$(lines "${long[@]}")" "$(suggest --)"
expect "options on an empty word" "$(lines "${names[@]}")" "$(suggest "")"
expect "options after a flag" "$(lines "${long[@]}")" "$(suggest --quiet --)"
expect "--qu" "--quiet" "$(suggest --qu)"

# Each option's value: files for a FILE, ports for a PORT, no option words
# for anything else.
for name in "${names[@]}"; do
  case ${placeholder[$name]} in
    "") ;;
    FILE) expect "value of $name" "$files" "$(suggest "$name" "")" ;;
    PORT) expect "value of $name" "$ports" "$(suggest "$name" "")" ;;
    *) expect "value of $name" "" "$(suggest "$name" "" | grep -- '^-')" ;;
  esac
done

expect "a bare fw" "$(lines fw.bin "fw old.bin")" "$(suggest fw)"
expect "a bare fw after options" "$(lines fw.bin "fw old.bin")" "$(suggest --port ttyACM0 fw)"
expect "--image fw" "$(lines fw.bin "fw old.bin")" "$(suggest --image fw)"
expect "--image=fw" "$(lines fw.bin "fw old.bin")" "$(suggest --image = fw)"
expect "--image=" "$files" "$(suggest --image =)"
expect "--image im" "images" "$(suggest --list --image im)"
expect "--port ttyACM (a bare name)" "$(lines ttyACM0 ttyACM3)" "$(suggest --port ttyACM)"
expect "--port=" "$ports" "$(suggest --port =)"
expect "--port with the path typed" "$fixture/dev/ttyACM3" "$(suggest --port "$fixture/dev/ttyACM3")"
_osdflash_cli_dev=$fixture/none
expect "--port with no transmitter" "" "$(suggest --port "")"

if ((failures)); then
  echo "$failures completion check(s) failed" >&2
  exit 1
fi
echo "osdflash-cli completes its ${#names[@]} options, files and ports"
