#!/usr/bin/env bash
# Installs what is missing, builds, and runs a real update with no hardware:
# OsdFlash against the emulated transmitter on a pseudo-terminal. With no
# display the same update runs headless and prints what the window shows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" --target osdflash-demo OsdFlash
exec "$root/build/tools/demo/osdflash-demo" "$@"
