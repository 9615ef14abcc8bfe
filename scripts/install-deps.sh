#!/usr/bin/env bash
# Installs the Debian 12 packages OsdFlash needs to build, test and run.
# Does nothing when they are all present; uses sudo when not run as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  qt6-base-dev qt6-svg-dev libxkbcommon-dev libgl-dev libxcb1-dev
  libgtest-dev googletest
  libcli11-dev nlohmann-json3-dev libssl-dev libudev-dev
  python3-jsonschema
  help2man man-db bash-completion
  dpkg-dev lintian
  fonts-dejavu-core fonts-liberation2
  # the window's tests on a real X server: Xvfb, XTEST for their clicks, and xprop for its title
  xvfb libxcb-xtest0-dev x11-utils
  # the window on Wayland: flushing its display connection, and the plugin to fall back to
  qt6-base-private-dev libwayland-dev qt6-wayland
  # the window's waits on the port that watch Qt's GLib event loop too
  libglib2.0-dev
  # the window read by a screen reader (AT-SPI over D-Bus), and its desktop entry and MIME type checked
  at-spi2-core dbus python3-pyatspi desktop-file-utils xdg-utils shared-mime-info libglib2.0-bin
  # what an update costs in system calls, for a test and a benchmark
  strace
  # a file system that never answers, as a hung network mount: the look for another program on a port must not wait on it
  libfuse3-dev fuse3
  # Linux's own USB stack in a guest (tests/realdriver): Debian 12's kernel booted by qemu,
  # a busybox initramfs packed by cpio, the kernel image unpacked by xz
  qemu-system-x86 busybox-static cpio xz-utils
)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "Please install as root: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
