# Sourced by the guest's rig-* commands: shell builtins only, since every
# program started costs much under TCG.

# rig_acm I [J]: prints the host's port of gadget I's port J, or all of them;
# status 1 while the gadget is unplugged or its ports are not all there.
rig_acm() {
  local i=$1 j=${2:-} dev serial tty number
  local -a ttys
  for dev in /sys/bus/usb/devices/*; do
    [[ -f $dev/serial ]] || continue
    read -r serial <"$dev/serial"
    [[ $serial == "$RIG_SERIAL$i" ]] || continue
    ttys=()
    for tty in "$dev"/*:1.*/tty/ttyACM*; do
      [[ -e $tty ]] || continue
      read -r number <"${tty%/tty/*}/bInterfaceNumber"
      ttys[$((16#$number))]=/dev/${tty##*/}
    done
    [[ ${#ttys[@]} -eq $RIG_PORTS ]] || return 1
    ttys=("${ttys[@]}")
    if [[ -n $j ]]; then echo "${ttys[$j]}"; else printf '%s\n' "${ttys[@]}"; fi
    return 0
  done
  return 1
}

# rig_pause SECONDS: sleeps without starting a program.
rig_pause() {
  [[ -n ${rig_sleeper:-} ]] || exec {rig_sleeper}<> <(:)
  read -rt "$1" -u "$rig_sleeper" || true
}
