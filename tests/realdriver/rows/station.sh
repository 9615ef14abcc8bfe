# A flashing station: transmitters plugged in one by one while
# osdflash-cli --station runs are each flashed exactly once, through udev's
# announcements; one pulled out in the middle of its flash fails alone while
# the others finish.
. "$(dirname "$0")/row-lib.sh"
make_image 100000
pulled=$((RIG_DEVICES / 2))
for ((i = 0; i < RIG_DEVICES; i++)); do
  if ((i == pulled)); then
    double_start "vtx$i" "$(rig-gs "$i")" --expect "$work/image.raw" --unplug-file "$(rig-udc "$i")" --hang-up-after 10
  else
    double_start "vtx$i" "$(rig-gs "$i")" --expect "$work/image.raw"
  fi
done
"$OSDFLASH_CLI" --station --json --image "$work/image.bin" >"$work/station.json" 2>"$work/station.err" &
station=$!
for ((i = 0; i < RIG_DEVICES; i++)); do
  rig-plug "$i" >/dev/null || fail "gadget $i did not come up"
  rig_pause 0.3
done
for ((i = 0; i < RIG_DEVICES; i++)); do
  end_within "${double_pid[vtx$i]}" 60 "the double of gadget $i"
  ((i == pulled)) || expect_status 0 "$ended_status" "the double of gadget $i (image exact)"
done
# What the station does once the last double is done, it has done by now:
# a second update of one would be under way.
rig_pause 2
# SIGTERM: a shell without job control starts it with SIGINT ignored.
kill -TERM "$station"
end_within "$station" 10 "--station"
expect_status 7 "$ended_status" "--station after SIGTERM, one transmitter pulled out"
show "$work/station.err"
grep '"event":"result"' "$work/station.json" >"$work/results.json"
show "$work/results.json"
for ((i = 0; i < RIG_DEVICES; i++)); do
  results=$(grep -c "\"serial\":\"$RIG_SERIAL$i\"" "$work/results.json")
  expect_status 1 "$results" "results for gadget $i"
  want=Finished
  ((i == pulled)) && want="Programming Fail"
  expect_text <(grep "\"serial\":\"$RIG_SERIAL$i\"" "$work/results.json") "\"status\":\"$want\"" "gadget $i: $want"
done
finish
