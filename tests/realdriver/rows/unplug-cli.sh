# A transmitter that leaves USB in the middle of a transfer: osdflash-cli
# ends within a second of the unplug with the words for it, and lets go of
# the port, so a replug is ttyACM0 again. A replug while another program still
# holds the old port comes back as ttyACM1, and --station finds it there.
. "$(dirname "$0")/row-lib.sh"
make_image 100000
port=$(rig_acm 0 0)
double_start vtx "$(rig-gs 0)" --expect "$work/image.raw" --unplug-file "$(rig-udc 0)" --hang-up-after 10
watch_unplug 0 "$work/unplugged"
watcher=$!
status=0
"$OSDFLASH_CLI" "$work/image.bin" > >(stamp >"$work/cli.log") 2>&1 || status=$?
ended=$(now_us)
end_within "$watcher" 10 "the watch for the unplug"
end_within "${double_pid[vtx]}" 10 "the double"
show "$work/cli.log"
expect_status 7 "$status" "osdflash-cli FILE, unplugged after block 10"
expect_text "$work/cli.log" "The transmitter left USB" "it says the transmitter left USB"
expect_within "$(<"$work/unplugged")" "$ended" 1000 "from the unplug to its end"

replugged=$(rig-plug 0)
expect_status "$port" "$replugged" "the replug after it ended is the same port"

# Another program holds the old port over an unplug.
exec {holder}<>"$port"
rig-unplug 0
replugged=$(rig-plug 0)
expect_status /dev/ttyACM1 "$replugged" "the replug while the old port is held"
double_start vtx2 "$(rig-gs 0)" --expect "$work/image.raw"
"$OSDFLASH_CLI" --station --image "$work/image.bin" >"$work/station.out" 2>"$work/station.err" &
station=$!
double_verdict vtx2
expect_status 0 $? "the double's verdict on the station's update (image exact)"
# SIGTERM: a shell without job control starts it with SIGINT ignored.
kill -TERM "$station"
end_within "$station" 10 "--station"
expect_status 0 "$ended_status" "--station after SIGTERM"
show "$work/station.out" "$work/station.err"
expect_text "$work/station.out" "/dev/ttyACM1 (USB 1-1, serial ${RIG_SERIAL}0): Finished" "--station flashed the transmitter on ttyACM1"
exec {holder}>&-
finish
