# Sourced by every row: runs in the guest, as root, in bash, where every
# program started costs much under TCG, so the rows keep to shell builtins
# between the programs they test. Times are the guest's own clock
# ($EPOCHREALTIME), in microseconds.
set -u
. "$RIG_SOURCE/guest/rig-functions.sh"
work=$(mktemp -d /tmp/row.XXXXXX)
chmod 755 "$work"
failures=0

now_us() { echo "${EPOCHREALTIME/./}"; }

# fail MESSAGE: the row fails, and goes on to tell what else it sees.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# check CONDITION-COMMAND... -- MESSAGE
expect_status() {
  local want=$1 got=$2 what=$3
  if [[ $got == "$want" ]]; then pass "$what: status $got"; else fail "$what: status $got, expected $want"; fi
}

# expect_within START_US END_US BOUND_MS WHAT
expect_within() {
  local ms=$((($2 - $1) / 1000))
  if ((ms <= $3)); then pass "$4 in $ms ms (bound $3 ms)"; else fail "$4 took $ms ms, more than $3 ms"; fi
}

# expect_text FILE TEXT WHAT / expect_no_text FILE TEXT WHAT
expect_text() {
  if grep -qF -- "$2" "$1"; then pass "$3"; else fail "$3: no \"$2\" in $1:"; sed 's/^/  | /' "$1" >&2; fi
}
expect_no_text() {
  if ! grep -qF -- "$2" "$1"; then pass "$3"; else fail "$3: \"$2\" in $1:"; sed 's/^/  | /' "$1" >&2; fi
}

# The programs' files read once into the guest's page cache: a first run
# would otherwise fetch its code over 9p page by page as it goes, under TCG
# slow enough to miss the probe's 50 ms reply window.
cat "$OSDFLASH_CLI" "$OSDFLASH_EMULATOR" >/dev/null

# make_image SIZE [SEED]: $work/image.bin for the program, $work/image.raw for the double.
make_image() {
  "$REALDRIVER_IMAGE" "$1" "${2:-1}" "$work/image.bin" "$work/image.raw" || fail "no image"
}

# stamp: copies its input, each line behind the microseconds it came at.
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$line"; done
}

# double_start NAME TTY [EMULATOR OPTIONS...]: the transmitter's firmware
# double on the gadget's side of a port, answering as the real one, holding
# the host to the acknowledgement before each data frame. Waits until it
# serves; its pid is in double_pid[NAME].
declare -A double_pid
double_start() {
  local name=$1 tty=$2
  shift 2
  # First in the guest's queue, as a transmitter's firmware has its own processor.
  chrt -f 10 "$OSDFLASH_EMULATOR" --tty "$tty" --require-host-ack "$@" >"$work/$name.out" 2>"$work/$name.err" &
  double_pid[$name]=$!
  local n
  for ((n = 0; n < 1000; n++)); do
    [[ -s $work/$name.out ]] && return 0
    kill -0 "${double_pid[$name]}" 2>/dev/null || break
    rig_pause 0.01
  done
  fail "the double $name did not start on $tty"
  sed 's/^/  | /' "$work/$name.err" >&2
}

# double_verdict NAME: waits for the double's end; its status (0: the image came exact).
double_verdict() {
  local status=0
  wait "${double_pid[$1]}" || status=$?
  if ((status != 0)); then
    echo "the double $1 said:" >&2
    sed 's/^/  | /' "$work/$1.out" "$work/$1.err" >&2
  fi
  return "$status"
}

# show FILE...: a file's lines in the row's output, for the log.
show() {
  local f
  for f in "$@"; do sed "s|^|  ${f##*/}: |" "$f"; done
}

finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  exit 0
}

# watch_unplug I FILE: in the background, writes to FILE the time gadget I's
# UDC file goes empty (the double pulling it out). Its pid is in $!.
watch_unplug() {
  local udc
  (
    while :; do
      read -r udc <"/sys/kernel/config/usb_gadget/g$1/UDC"
      [[ -z $udc ]] && break
      rig_pause 0.005
    done
    now_us >"$2"
  ) &
}

# first_line_with FILE TEXT: the time stamp of the first stamped line holding TEXT.
first_line_with() {
  local stamp line
  [[ -f $1 ]] || return 1
  while read -r stamp line; do
    [[ $line == *"$2"* ]] && { echo "$stamp"; return 0; }
  done <"$1"
  return 1
}

# end_within PID SECONDS WHAT: waits for PID to end, at most SECONDS (then
# kills it and fails); its status in $ended_status.
end_within() {
  local n
  for ((n = 0; n < $2 * 20; n++)); do
    kill -0 "$1" 2>/dev/null || break
    rig_pause 0.05
  done
  if kill -0 "$1" 2>/dev/null; then
    fail "$3 did not end within $2 s"
    kill -9 "$1" 2>/dev/null
  fi
  ended_status=0
  wait "$1" || ended_status=$?
}
