# Started as from a careless service, with standard input, output and error
# closed, osdflash-cli still finds the transmitter and flashes it exactly.
. "$(dirname "$0")/row-lib.sh"
make_image 100000
double_start vtx "$(rig-gs 0)" --expect "$work/image.raw"
"$OSDFLASH_CLI" "$work/image.bin" <&- >&- 2>&-
expect_status 0 $? "osdflash-cli FILE <&- >&- 2>&-"
double_verdict vtx
expect_status 0 $? "the double's verdict (image exact)"
finish
