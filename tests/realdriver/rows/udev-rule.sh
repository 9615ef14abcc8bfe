# Our udev rule as Debian's udev applies it. Without it the port is
# root:dialout 0660 (Debian's default) and a user at the seat who is not in
# dialout is told by --list what stands in the way; with it in
# /etc/udev/rules.d the port is root:dialout 0660 with an ACL for the user at
# the seat (uaccess), ModemManager is told to leave it alone
# (ID_MM_DEVICE_IGNORE), and that user flashes. The seat is logind's record
# of it, written here as logind would.
. "$(dirname "$0")/row-lib.sh"
make_image 100000
echo "seated:x:4243:4243:seated:/tmp:/bin/bash" >>/etc/passwd
echo "seated:x:4243:" >>/etc/group
mkdir -p /run/systemd/seats
printf 'ACTIVE=c1\nACTIVE_UID=4243\n' >/run/systemd/seats/seat0
as_seated() { setpriv --reuid=4243 --regid=4243 --clear-groups --inh-caps=-all env HOME=/tmp "$@"; }

# port_facts PORT: "owner group mode mm-ignore"
port_facts() {
  local ignore
  ignore=$(udevadm info -q property "$1" | grep '^ID_MM_DEVICE_IGNORE=' | cut -d= -f2)
  echo "$(stat -c '%U %G %a' "$1") ${ignore:-unset}"
}

port=$(rig-plug 0)
expect_status "root dialout 660 unset" "$(port_facts "$port")" "without the rule: owner, group, mode, ID_MM_DEVICE_IGNORE"
status=0
as_seated "$OSDFLASH_CLI" --list >"$work/list-without.log" 2>&1 || status=$?
show "$work/list-without.log"
expect_status 3 "$status" "without the rule: --list by the user at the seat"
expect_text "$work/list-without.log" "Permission denied on $port" "without the rule: --list says permission is denied"
expect_text "$work/list-without.log" "udev rule" "without the rule: --list points to the udev rule"
rig-unplug 0

cp "$OSDFLASH_UDEV_RULE" /etc/udev/rules.d/
udevadm control --reload
port=$(rig-plug 0)
expect_status "root dialout 660 1" "$(port_facts "$port")" "with the rule: owner, group, mode, ID_MM_DEVICE_IGNORE"
usb=$(udevadm info -q path "$port")
usb=/sys${usb%/*:1.0/*}
expect_status 1 "$(udevadm info -q property "$usb" | grep '^ID_MM_DEVICE_IGNORE=' | cut -d= -f2)" \
  "with the rule: ID_MM_DEVICE_IGNORE on the USB device"
status=0
as_seated "$OSDFLASH_CLI" --list >"$work/list-with.log" 2>&1 || status=$?
show "$work/list-with.log"
expect_status 0 "$status" "with the rule: --list by the user at the seat"
double_start vtx "$(rig-gs 0)" --expect "$work/image.raw"
status=0
as_seated "$OSDFLASH_CLI" "$work/image.bin" >"$work/cli.log" 2>&1 || status=$?
show "$work/cli.log"
expect_status 0 "$status" "with the rule: osdflash-cli FILE by the user at the seat"
double_verdict vtx
expect_status 0 $? "the double's verdict (image exact)"
finish
