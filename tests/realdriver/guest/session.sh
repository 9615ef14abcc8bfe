#!/bin/bash
# In the guest, chrooted in this machine's root (a tmpfs overlay on it):
# mounts what a running system has, builds the gadgets, starts udev, and
# runs the command with its output and status in /rig-out.
set -u
. /rig-out/config
if [[ -n ${RIG_TRACE:-} ]]; then PS4='+ $EPOCHREALTIME '; set -x; fi
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
mount -t tmpfs tmpfs /dev/shm
mount -t configfs configfs /sys/kernel/config
mount -t tmpfs -o mode=0755 tmpfs /run
# A /tmp of the guest's own (this machine's may hold an X server's lock and
# socket), but where this run's checkout, cache or folder lies in /tmp, that
# folder stays in view.
mkdir -p /run/rig-host-tmp
mount --bind /tmp /run/rig-host-tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp
declare -A kept_in_tmp
for path in "$RIG_SOURCE" "$RIG_CACHE" "$RIG_CWD"; do
  [[ $path == /tmp/?* ]] || continue
  top=${path#/tmp/}
  top=${top%%/*}
  [[ -n ${kept_in_tmp[$top]:-} ]] && continue
  kept_in_tmp[$top]=1
  mkdir -p "/tmp/$top" && mount --bind "/run/rig-host-tmp/$top" "/tmp/$top"
done
export PATH="$RIG_SOURCE/guest/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
export HOME=/root LANG=C.UTF-8
# udevadm and udevd refuse to act in a chroot unless told it is the system.
export SYSTEMD_IGNORE_CHROOT=1
export RIG_SOURCE RIG_CACHE RIG_DEVICES RIG_PORTS RIG_VID RIG_PID RIG_SERIAL RIG_PRODUCT RIG_MANUFACTURER
hostname realdriver

# The user for runs without root: in the group dialout, as a desktop user would be.
echo "flasher:x:4242:4242:flasher:/home/flasher:/bin/bash" >>/etc/passwd
echo "flasher:x:4242:" >>/etc/group
mkdir -p /home/flasher && chown 4242:4242 /home/flasher

if [[ $RIG_UDEV == 1 ]]; then
  # Debian's udev as the package lays it out, over this machine's files
  # (an overlay, not a copy: every program started here costs under TCG).
  # A command may add rules to either rules folder.
  for folder in /usr/lib/udev /etc/udev; do
    mkdir -p "$folder" "/run/rig$folder/upper" "/run/rig$folder/work"
    mount -t overlay -o "lowerdir=$RIG_CACHE/udev$folder:$folder,upperdir=/run/rig$folder/upper,workdir=/run/rig$folder/work" \
      overlay "$folder"
  done
  ln -sf "$RIG_CACHE/udev/usr/bin/udevadm" /usr/bin/udevadm
  (exec -a systemd-udevd /usr/bin/udevadm --daemon) || echo "realdriver: udevd did not start" >&2
fi

gadgets=/sys/kernel/config/usb_gadget
for ((i = 0; i < RIG_DEVICES; i++)); do
  g=$gadgets/g$i
  mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409"
  echo "$RIG_VID" >"$g/idVendor"
  echo "$RIG_PID" >"$g/idProduct"
  echo "$RIG_SERIAL$i" >"$g/strings/0x409/serialnumber"
  echo "$RIG_MANUFACTURER" >"$g/strings/0x409/manufacturer"
  echo "$RIG_PRODUCT" >"$g/strings/0x409/product"
  echo "ACM" >"$g/configs/c.1/strings/0x409/configuration"
  for ((j = 0; j < RIG_PORTS; j++)); do
    mkdir "$g/functions/acm.GS$j"
    ln -s "$g/functions/acm.GS$j" "$g/configs/c.1/"
  done
done
if [[ $RIG_PLUG == all ]]; then
  for ((i = 0; i < RIG_DEVICES; i++)); do rig-plug "$i" >/dev/null; done
fi

mapfile -d '' command </rig-out/command
cd "$RIG_CWD" || exit
"${command[@]}" >/rig-out/stdout 2>/rig-out/stderr </dev/null
echo $? >/rig-out/status.tmp
mv /rig-out/status.tmp /rig-out/status
