#!/usr/bin/env bash
# The real cdc-acm driver without hardware: boots Debian 12's own kernel in a
# qemu guest (TCG, no KVM needed), with this machine's root over 9p, read-only,
# under a tmpfs overlay, and runs one command in it as root, chrooted. The
# transmitters are USB gadgets on dummy_hcd (a software host controller wired
# to a software device controller), so usbcore, cdc-acm and udev meet them as
# they would a real one; the device's side is the gadget's /dev/ttyGS*.
#
#   rig.sh prepare [--cache DIR]
#       Downloads (apt-get download, never installed) the kernel package the
#       linux-image-amd64 meta package depends on, the udev package and
#       systemd's (for its seat rules only),
#       unpacks them into the cache and builds the guest's initramfs. Reuses
#       the cache when present; the versions are in DIR/versions.
#   rig.sh run [options] [--] COMMAND [ARG...]
#       Boots a guest and runs COMMAND in it, in the current folder; prints
#       its standard output and error and exits with its status (125: the
#       rig itself failed; 124: the guest ran out of time).
#     --cache DIR        the cache (build/realdriver beside this tree's build)
#     --devices N        gadgets g0..g(N-1), each on its own UDC (1; at most 8 ports in all)
#     --ports P          ACM functions per gadget (1)
#     --pid 0xNNNN       another product id (0x0005)
#     --vid 0xNNNN       another vendor id (0xb6f2)
#     --serial S         serial of gadget i: S followed by i (OSDRIG)
#     --product S        product string (the transmitter's)
#     --manufacturer S   manufacturer string
#     --unplugged        leave every gadget unplugged at the start
#     --no-udev          run no udev daemon
#     --realtime         the guest's clock the real one, several processors
#                        (MTTCG), rather than counting instructions on one
#     --smp N            guest processors with --realtime (2)
#     --timeout S        give the guest S seconds in all (300)
#     --console          show the guest's kernel console
#
# In the guest, besides the machine's own programs (tests/realdriver/guest/bin
# comes first on PATH):
#   rig-plug I         plug gadget I in; waits until its host ports are set
#                      up by udev, prints them (/dev/ttyACMn, one per port)
#   rig-unplug I       pull gadget I out (its UDC file emptied)
#   rig-gs I [J]       the device side of gadget I's port J: /dev/ttyGSn
#   rig-acm I [J]      the host side of gadget I's port J while plugged
#   rig-udc I          gadget I's UDC file, which an emulator may empty itself
#   rig-as-user CMD..  runs CMD as the user "flasher" (uid 4242, group dialout)
#   rig-now            seconds since boot, with nanoseconds, for time bounds
#   RIG_DEVICES, RIG_PORTS, RIG_SERIAL, RIG_PRODUCT, RIG_MANUFACTURER in the
#   environment.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

die() { echo "realdriver: $*" >&2; exit 125; }

cache="$root/build/realdriver"
devices=1 ports=1 vid=0xb6f2 pid=0x0005 serial=OSDRIG
product="OSD VTX" manufacturer="Realdriver Rig"
plug=all udev=1 smp=2 realtime=0 guest_timeout=300 console=0

# The modules the guest loads itself, in order; modules.dep brings what they
# stand on.
guest_modules=(virtio_pci 9pnet_virtio 9p overlay usb-common usbcore udc-core dummy_hcd libcomposite u_serial usb_f_acm cdc-acm)

# Where in the kernel package those and what they stand on lie.
guest_module_folders=(drivers/usb drivers/virtio fs/9p net/9p fs/overlayfs fs/netfs fs/fscache fs/configfs)

# What a fresh Debian 12 machine needs for the guest. scripts/install-deps.sh
# installs the same; repeated here so the rig runs on its own.
host_packages=(qemu-system-x86 busybox-static cpio xz-utils)

install_host_packages() {
  local missing=() p status
  for p in "${host_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  local as_root=()
  [[ $(id -u) -ne 0 ]] && as_root=(sudo)
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Downloads a package into $1 by name=version, unless a .deb of it is there.
download() {
  local folder=$1 spec=$2
  (cd "$folder" && apt-get download -q "$spec" >/dev/null 2>"$folder/apt.log") ||
    { cat "$folder/apt.log" >&2; die "apt-get download $spec failed"; }
}

# The kernel image with its xz wrapping taken off: qemu boots it through PVH,
# which spares the guest decompressing it under TCG (seconds).
extract_vmlinux() {
  local vmlinuz=$1 out=$2 offset
  offset=$(LC_ALL=C grep -aobP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
  [[ -n "$offset" ]] || return 1
  tail -c +$((offset + 1)) "$vmlinuz" | xz -dcq 2>/dev/null >"$out.tmp" || true
  [[ -s "$out.tmp" ]] && [[ "$(head -c 4 "$out.tmp" | od -An -c | tr -d ' ')" == "177ELF" ]] || { rm -f "$out.tmp"; return 1; }
  mv "$out.tmp" "$out"
}

# The modules named and those they stand on, deepest first.
module_closure() {
  local tree=$1; shift
  local -A seen=()
  local order=()
  visit() {
    local path=$1 dep
    [[ -n "${seen[$path]:-}" ]] && return
    seen[$path]=1
    for dep in $(grep -m1 "^$path:" "$tree/modules.dep" | cut -d: -f2); do visit "$dep"; done
    order+=("$path")
  }
  local name path
  for name in "$@"; do
    path=$(grep -m1 -E "/(${name}|${name//-/_})\.ko:" "$tree/modules.dep" | cut -d: -f1)
    [[ -n "$path" ]] || die "module $name not in the kernel package"
    visit "$path"
  done
  printf '%s\n' "${order[@]}"
}

# The cache's layout: a cache of another is unpacked and built again (its
# downloads kept).
layout=3

prepare() {
  [[ "$(cat "$cache/ready" 2>/dev/null)" == "$layout" && "$cache/ready" -nt "$here/guest/init" ]] && return 0
  install_host_packages
  mkdir -p "$cache/debs"
  local kernel_package kernel_version udev_version systemd_version
  if [[ -f "$cache/versions" ]]; then
    read -r kernel_package kernel_version < <(head -1 "$cache/versions")
    udev_version=$(awk '$1 == "udev" { print $2 }' "$cache/versions")
    systemd_version=$(awk '$1 == "systemd" { print $2 }' "$cache/versions")
  fi
  if [[ -z "${kernel_version:-}" ]]; then
    # The kernel the meta package points at now, pinned from here on.
    kernel_package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ { print $2; exit }')
    [[ -n "$kernel_package" ]] || die "no kernel package behind linux-image-amd64 (apt-get update?)"
    kernel_version=$(apt-cache policy "$kernel_package" | awk '/Candidate:/ { print $2 }')
  fi
  [[ -n "${udev_version:-}" ]] || udev_version=$(apt-cache policy udev | awk '/Candidate:/ { print $2 }')
  [[ -n "${systemd_version:-}" ]] || systemd_version=$(apt-cache policy systemd | awk '/Candidate:/ { print $2 }')
  ls "$cache/debs/${kernel_package}_"*.deb >/dev/null 2>&1 || download "$cache/debs" "$kernel_package=$kernel_version"
  ls "$cache/debs/udev_"*.deb >/dev/null 2>&1 || download "$cache/debs" "udev=$udev_version"
  ls "$cache/debs/systemd_"*.deb >/dev/null 2>&1 || download "$cache/debs" "systemd=$systemd_version"
  printf '%s %s\nudev %s\nsystemd %s\n' "$kernel_package" "$kernel_version" "$udev_version" "$systemd_version" \
    >"$cache/versions"

  if [[ "$(cat "$cache/kernel/unpacked" 2>/dev/null)" != "$layout" ]]; then
    rm -rf "$cache/kernel" && mkdir -p "$cache/kernel"
    # Only the kernel and the module folders the guest loads from: the whole
    # package is half a gigabyte unpacked.
    dpkg-deb --fsys-tarfile "$cache/debs/${kernel_package}_"*.deb |
      tar -x -C "$cache/kernel" --wildcards './boot/vmlinuz-*' './lib/modules/*/modules.builtin*' \
        './lib/modules/*/modules.order' "${guest_module_folders[@]/#/./lib/modules/*/kernel/}"
    local release
    release=$(ls "$cache/kernel/lib/modules")
    busybox depmod -b "$cache/kernel" "$release"
    echo "$layout" >"$cache/kernel/unpacked"
  fi
  if [[ "$(cat "$cache/udev/unpacked" 2>/dev/null)" != "$layout" ]]; then
    rm -rf "$cache/udev" && mkdir -p "$cache/udev"
    dpkg-deb -x "$cache/debs/udev_"*.deb "$cache/udev"
    # A desktop's seat rules (uaccess: the port to the user at the seat) come
    # with systemd, which a build machine may lack.
    local rules
    rules=$(mktemp -d)
    dpkg-deb -x "$cache/debs/systemd_"*.deb "$rules"
    cp "$rules"/lib/udev/rules.d/*.rules "$cache/udev/lib/udev/rules.d/"
    rm -rf "$rules"
    # Laid out as on a merged-/usr machine, so it copies over the guest's root as is.
    local top
    for top in bin sbin lib; do
      [[ -d "$cache/udev/$top" ]] || continue
      mkdir -p "$cache/udev/usr/$top"
      cp -a "$cache/udev/$top/." "$cache/udev/usr/$top/"
      rm -rf "${cache:?}/udev/$top"
    done
    echo "$layout" >"$cache/udev/unpacked"
  fi
  local vmlinuz
  vmlinuz=$(ls "$cache/kernel/boot/vmlinuz-"*)
  [[ -f "$cache/vmlinux" ]] || extract_vmlinux "$vmlinuz" "$cache/vmlinux" || true

  local staging="$cache/initramfs"
  rm -rf "$staging" && mkdir -p "$staging"/{bin,dev,proc,sys,lower,upper,newroot,out,lib/modules}
  cp /bin/busybox "$staging/bin/busybox"
  cp "$here/guest/init" "$staging/init"
  chmod +x "$staging/init"
  local release tree path
  release=$(ls "$cache/kernel/lib/modules" | head -1)
  tree="$cache/kernel/lib/modules/$release"
  mkdir -p "$staging/lib/modules/$release"
  : >"$staging/lib/modules/$release/modules.dep"
  while read -r path; do
    mkdir -p "$staging/lib/modules/$release/$(dirname "$path")"
    cp "$tree/$path" "$staging/lib/modules/$release/$path"
    grep -m1 "^$path:" "$tree/modules.dep" >>"$staging/lib/modules/$release/modules.dep"
  done < <(module_closure "$tree" "${guest_modules[@]}")
  (cd "$staging" && find . | cpio -o -H newc --quiet) >"$cache/initramfs.cpio"
  rm -rf "$staging"
  echo "$layout" >"$cache/ready"
}

run() {
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --cache) cache=$2; shift 2 ;;
      --devices) devices=$2; shift 2 ;;
      --ports) ports=$2; shift 2 ;;
      --pid) pid=$2; shift 2 ;;
      --vid) vid=$2; shift 2 ;;
      --serial) serial=$2; shift 2 ;;
      --product) product=$2; shift 2 ;;
      --manufacturer) manufacturer=$2; shift 2 ;;
      --unplugged) plug=none; shift ;;
      --no-udev) udev=0; shift ;;
      --realtime) realtime=1; shift ;;
      --smp) smp=$2; shift 2 ;;
      --timeout) guest_timeout=$2; shift 2 ;;
      --console) console=1; shift ;;
      --) shift; break ;;
      -*) die "unknown option $1" ;;
      *) break ;;
    esac
  done
  [[ $# -gt 0 ]] || die "no command to run"
  (( devices >= 1 && ports >= 1 && devices * ports <= 8 )) || die "at most 8 gadget ports in all"
  prepare

  local out
  out=$(mktemp -d "${TMPDIR:-/tmp}/realdriver.XXXXXX")
  if [[ -n "${RIG_KEEP:-}" ]]; then echo "realdriver: the run's folder is $out" >&2; else trap 'rm -rf "$out"' EXIT; fi
  {
    printf 'RIG_SOURCE=%q\n' "$here"
    printf 'RIG_CACHE=%q\n' "$cache"
    printf 'RIG_CWD=%q\n' "$PWD"
    printf 'RIG_DEVICES=%q\nRIG_PORTS=%q\nRIG_VID=%q\nRIG_PID=%q\n' "$devices" "$ports" "$vid" "$pid"
    printf 'RIG_SERIAL=%q\nRIG_PRODUCT=%q\nRIG_MANUFACTURER=%q\n' "$serial" "$product" "$manufacturer"
    printf 'RIG_PLUG=%q\nRIG_UDEV=%q\n' "$plug" "$udev"
    printf 'RIG_TRACE=%q\n' "${RIG_TRACE:-}"
  } >"$out/config"
  printf '%s\0' "$@" >"$out/command"

  local kernel="$cache/vmlinux"
  [[ -f "$kernel" ]] || kernel=$(ls "$cache/kernel/boot/vmlinuz-"*)
  local cmdline="console=ttyS0 panic=-1 clocksource=hpet tsc=unstable mitigations=off rdinit=/init"
  [[ $console -eq 1 ]] || cmdline+=" quiet loglevel=1"
  # The guest's clock counts the instructions it ran (icount), so a machine
  # busy with other work slows the guest without making its time pass: the
  # rows' bounds and the program's reply windows hold on a loaded machine.
  # An idle guest's clock follows the real one. One processor: icount needs
  # a single TCG thread.
  local clock=(-accel tcg,thread=single -smp 1 -icount shift=1,sleep=on)
  [[ $realtime -eq 1 ]] && clock=(-accel tcg -smp "$smp")
  local status=0
  timeout --kill-after=10 "$guest_timeout" qemu-system-x86_64 \
    -M pc "${clock[@]}" -cpu max -m 1024 -nodefaults -no-user-config -display none -no-reboot \
    -serial file:"$out/console" \
    -kernel "$kernel" -initrd "$cache/initramfs.cpio" -append "$cmdline" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$out",mount_tag=rigout,security_model=none \
    </dev/null >"$out/qemu.log" 2>&1 || status=$?
  [[ $console -eq 1 ]] && cat "$out/console" >&2
  [[ -f "$out/stdout" ]] && cat "$out/stdout"
  [[ -f "$out/stderr" ]] && cat "$out/stderr" >&2
  if [[ $status -eq 124 ]]; then
    echo "realdriver: the guest ran out of its $guest_timeout s" >&2
    exit 124
  fi
  if [[ ! -f "$out/status" ]]; then
    cat "$out/qemu.log" "$out/console" "$out/rig.log" >&2 2>/dev/null || true
    die "the guest ended without the command's status"
  fi
  exit "$(cat "$out/status")"
}

case "${1:-}" in
  prepare)
    shift
    [[ "${1:-}" == --cache ]] && cache=$2
    prepare
    ;;
  run) shift; run "$@" ;;
  *) echo "usage: $0 prepare [--cache DIR] | run [options] [--] COMMAND [ARG...]" >&2; exit 2 ;;
esac
