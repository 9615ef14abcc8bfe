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
  wait "$first" || status=$?
  first_ended=$(now_us)
  show "$work/cli$gadget.log" "$work/second$gadget.log"
  kill "${double_pid[stuck$gadget]}" 2>/dev/null
  wait "${double_pid[stuck$gadget]}" 2>/dev/null
  expect_status 7 "$status" "$who: osdflash-cli FILE on a transmitter that stopped reading"
  if [[ -z $failed ]]; then
    fail "$who: no failure line"
    return
  fi
  expect_within "$failed" "$first_ended" 4000 "$who: from its failure line to its end"
  expect_within "$second_started" "$second_ended" 2000 "$who: a second osdflash-cli on $port meanwhile"
  expect_status 3 "$second_status" "$who: the second osdflash-cli"
  expect_text "$work/second$gadget.log" "$port" "$who: the second one names the port"
}

run_stuck 0 root
run_stuck 1 "a user in dialout" rig-as-user
finish
