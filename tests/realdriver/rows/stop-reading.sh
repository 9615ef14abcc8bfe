# A transmitter that keeps asking for blocks while its end of the line is no
# longer read: the write stops, and osdflash-cli exits within about 4 s of its
# failure line, never the driver's 30 s closing wait, as root and as a normal
# user in the group dialout (who may not shorten the closing wait). A second
# osdflash-cli started meanwhile on that port gets a clear message and
# returns; it never blocks in open(). Each run has a gadget of its own: after
# such a run the gadget's next probe fails until a replug.
. "$(dirname "$0")/row-lib.sh"
make_image 100000

# run_stuck GADGET WHO [rig-as-user]
run_stuck() {
  local gadget=$1 who=$2
  shift 2
  local port status=0 second_status=0
  port=$(rig_acm "$gadget" 0)
  double_start "stuck$gadget" "$(rig-gs "$gadget")" --keep-asking --stop-reading-after 12
  "$@" "$OSDFLASH_CLI" "$work/image.bin" > >(stamp >"$work/cli$gadget.log") 2>&1 &
  local first=$!
  # The second one as soon as the first says it failed.
  local n failed=""
  for ((n = 0; n < 6000; n++)); do
    failed=$(first_line_with "$work/cli$gadget.log" "Fail") && break
    kill -0 "$first" 2>/dev/null || break
    rig_pause 0.01
  done
  local second_started second_ended first_ended
  second_started=$(now_us)
  "$@" "$OSDFLASH_CLI" --port "$port" "$work/image.bin" >"$work/second$gadget.log" 2>&1 || second_status=$?
  second_ended=$(now_us)
  end_within "$first" 60 "$who: the first osdflash-cli"
  status=$ended_status
  first_ended=$(now_us)
  show "$work/cli$gadget.log" "$work/second$gadget.log"
  kill "${double_pid[stuck$gadget]}" 2>/dev/null
  wait "${double_pid[stuck$gadget]}" 2>/dev/null
  expect_status 7 "$status" "$who: osdflash-cli FILE on a transmitter that stopped reading"
  if [[ -z $failed ]]; then
    fail "$who: no failure line"
    return
  fi
  # About 4 s: its own wait for the queue to drain (3 s without change),
  # never the driver's closing wait of 30 s.
  expect_within "$failed" "$first_ended" 5000 "$who: from its failure line to its end"
  # The second finds the port open or draining; it probes, and drains its own probe.
  expect_within "$second_started" "$second_ended" 5000 "$who: a second osdflash-cli on $port meanwhile"
  expect_status 3 "$second_status" "$who: the second osdflash-cli"
  expect_text "$work/second$gadget.log" "$port" "$who: the second one names the port"
}

run_stuck 0 root
run_stuck 1 "a user in dialout" rig-as-user

# A close held in the driver's closing wait: another program's bytes the
# transmitter does not take (the double still stopped reading), closed by
# root, who leaves the closing wait as it is (30 s). An open meanwhile would
# wait for that close: osdflash-cli gives up within about a second.
port=$(rig_acm 1 0)
double_start held "$(rig-gs 1)" --keep-asking --stop-reading-after 0
(
  exec {line}<>"$port"
  dd if=/dev/zero bs=4096 count=64 oflag=nonblock >&"$line" 2>/dev/null
  now_us >"$work/closing"
  exec {line}>&-
) &
holder=$!
for ((n = 0; n < 500; n++)); do
  [[ -s $work/closing ]] && break
  rig_pause 0.01
done
rig_pause 0.2
# Under strace, for the time from its first open of the port to its last:
# the whole run also holds the program's start, slow under TCG.
started=$(now_us)
status=0
strace -f -ttt -e trace=openat -o "$work/held.strace" \
  "$OSDFLASH_CLI" --port "$port" "$work/image.bin" >"$work/held.log" 2>&1 || status=$?
ended=$(now_us)
show "$work/held.log"
kill -0 "$holder" 2>/dev/null || fail "the holder's close did not wait (closing wait not 30 s?)"
opens=$(grep -F "\"$port\"" "$work/held.strace" | awk '{print $2}' | tr -d . | sed -n '1p;$p' | tr '\n' ' ')
read -r first_open last_open <<<"$opens"
echo "$(grep -cF "\"$port\"" "$work/held.strace") opens of $port"
expect_within "${first_open:-0}" "${last_open:-0}" 1500 "from its first open of the held port to its last"
# Start to end, under strace and TCG: anything short of the closing wait.
expect_within "$started" "$ended" 15000 "an osdflash-cli on a port whose close waits, start to end"
expect_status 3 "$status" "that osdflash-cli"
expect_text "$work/held.log" "is busy closing" "it says the port is busy closing"
rig-unplug 1
end_within "$holder" 10 "the held close, after the unplug"
finish
