# A composite transmitter: two ACM functions on one USB device, the second one
# answering. One update, exact, and no advice to unplug.
. "$(dirname "$0")/row-lib.sh"
make_image 100000
double_start vtx "$(rig-gs 0 1)" --expect "$work/image.raw"
"$OSDFLASH_CLI" "$work/image.bin" >"$work/cli.out" 2>"$work/cli.err"
expect_status 0 $? "osdflash-cli FILE"
show "$work/cli.out" "$work/cli.err"
expect_text "$work/cli.out" "Transmitter: $(rig_acm 0 1)" "it flashed the second port"
expect_no_text "$work/cli.err" "unplug" "no advice to unplug"
double_verdict vtx
expect_status 0 $? "the double's verdict (image exact)"
finish
