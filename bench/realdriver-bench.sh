#!/usr/bin/env bash
# The update on Linux's own cdc-acm driver (tests/realdriver's guest):
# osdflash-cli's transfer against a bare-minimum host's (bench/BareHost.cpp),
# turn about in the same guest against the same transmitter double, and the
# system calls of one update of each (strace -f -c), beside the same
# figures on a pseudo-terminal (bench/syscall_bench, on this machine).
#   bench/realdriver-bench.sh [BUILD] [ROUNDS]   (build/ and 5 by default)
# TCG makes every figure slower than on hardware: read the ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
cmake --build "$build" --target osdflash-cli osdflash-emulator bare_host syscall_bench realdriver-image >/dev/null

guest=$(mktemp "$build/realdriver-bench.XXXXXX.sh")
trap 'rm -f "$guest"' EXIT
cat >"$guest" <<'GUEST'
. "$RIG_SOURCE/guest/rig-functions.sh"
work=$(mktemp -d)
"$REALDRIVER_IMAGE" 100000 1 "$work/image.bin" "$work/image.raw"
cat "$OSDFLASH_CLI" "$OSDFLASH_EMULATOR" "$BARE_HOST" >/dev/null
port=$(rig_acm 0 0)
# Each update meets a freshly plugged-in transmitter: the gadget's side keeps
# what an earlier double left unsent, which the bare host, never purging,
# would take for an answer.
double() {
  rig-unplug 0
  port=$(rig-plug 0 | head -1)
  chrt -f 10 "$OSDFLASH_EMULATOR" --tty "$(rig-gs 0)" --require-host-ack --expect "$work/image.raw" >"$work/double.out" 2>&1 &
  double=$!
  for ((n = 0; n < 1000; n++)); do [[ -s $work/double.out ]] && break; rig_pause 0.01; done
}
verdict() { timeout 30 tail --pid="$double" -f /dev/null; kill "$double" 2>/dev/null; wait "$double" || echo "the double refused the update: $(tail -3 "$work/double.out")" >&2; }
# The CLI's transfer: from its first progress line to "Finished"; before it,
# the probe and the pause the update sequence keeps before its start.
cli_transfer_ms() {
  local stamp line from="" to=""
  while IFS= read -r line; do
    stamp=${line%% *}
    line=${line#* }
    [[ -z $from && $line == *'"event":"progress"'* ]] && from=$stamp
    [[ $line == *'"status":"Finished"'* ]] && to=$stamp
  done <"$work/cli.json"
  echo $(((to - from) / 1000))
}
for ((r = 0; r < ROUNDS; r++)); do
  double
  started=${EPOCHREALTIME/./}
  # The bare host has no reply windows: a lost answer would hold it for ever.
  timeout 30 "$BARE_HOST" "$port" "$work/image.bin" || echo "the bare-minimum host failed or hung" >&2
  bare=$(((${EPOCHREALTIME/./} - started) / 1000))
  verdict
  double
  timeout 60 "$OSDFLASH_CLI" --json --port "$port" "$work/image.bin" 2>/dev/null |
    while IFS= read -r line; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$line"; done >"$work/cli.json"
  verdict
  echo "round $((r + 1)): bare-minimum host $bare ms (whole update), osdflash-cli $(cli_transfer_ms) ms (first progress to Finished)"
done
# The total and the calls that differ most from a pseudo-terminal's. The
# guest's clock (HPET, for -icount) has no vDSO, so every clock_gettime is a
# system call there that hardware's TSC answers without one.
count() {
  strace -f -c -o "$work/count" "$@" >/dev/null 2>&1
  awk '{ calls[$NF] = $4 }
    END { printf "%d (clock_gettime %d, ioctl %d, poll %d, read %d, write %d, readlinkat %d)\n", calls["total"],
      calls["clock_gettime"], calls["ioctl"], calls["poll"], calls["read"], calls["write"], calls["readlinkat"] }' "$work/count"
}
double
echo "system calls, one update: bare-minimum host $(count "$BARE_HOST" "$port" "$work/image.bin")"
verdict
double
echo "system calls, one update: osdflash-cli --quiet --port $(count "$OSDFLASH_CLI" --quiet --port "$port" "$work/image.bin")"
verdict
GUEST

echo "On cdc-acm, Debian 12's kernel in qemu (TCG), 100000 bytes:"
"$root/tests/realdriver/rig.sh" run --cache "$build/realdriver" --timeout 600 -- env ROUNDS="$rounds" \
  OSDFLASH_CLI="$build/cli/osdflash-cli" OSDFLASH_EMULATOR="$build/tools/emulator/osdflash-emulator" \
  BARE_HOST="$build/bench/bare_host" REALDRIVER_IMAGE="$build/tests/realdriver/realdriver-image" bash "$guest"
echo
echo "On a pseudo-terminal, this machine (bench/syscall_bench):"
"$build/bench/syscall_bench"
