# With no --port, osdflash-cli finds the transmitter through the kernel's own
# sysfs and udev's database and flashes it exactly; --list and --list --json
# show its serial, product and port.
. "$(dirname "$0")/row-lib.sh"
make_image 100000
port=$(rig_acm 0 0)

"$OSDFLASH_CLI" --list >"$work/list.out" 2>"$work/list.err"
expect_status 0 $? "--list"
show "$work/list.out" "$work/list.err"
expect_text "$work/list.out" "$port" "--list names the port"
expect_text "$work/list.out" "${RIG_SERIAL}0" "--list names the serial"
expect_text "$work/list.out" "$RIG_PRODUCT" "--list names the product"

"$OSDFLASH_CLI" --list --json >"$work/list.json" 2>"$work/list-json.err"
expect_status 0 $? "--list --json"
show "$work/list.json"
expect_text "$work/list.json" "\"$port\"" "--list --json names the port"
expect_text "$work/list.json" "\"${RIG_SERIAL}0\"" "--list --json names the serial"
expect_text "$work/list.json" "\"$RIG_PRODUCT\"" "--list --json names the product"

double_start vtx "$(rig-gs 0)" --expect "$work/image.raw"
"$OSDFLASH_CLI" "$work/image.bin" >"$work/cli.out" 2>"$work/cli.err"
expect_status 0 $? "osdflash-cli FILE"
show "$work/cli.out" "$work/cli.err"
expect_text "$work/cli.out" "Transmitter: $port" "it flashed the transmitter found on $port"
double_verdict vtx
expect_status 0 $? "the double's verdict (image exact)"
finish
