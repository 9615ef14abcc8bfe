#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Warnings are errors
# here (OSDFLASH_WERROR); a plain cmake build keeps them as warnings.
#   scripts/test.sh              the normal build, in build/
#   scripts/test.sh --sanitize   the same under AddressSanitizer + UBSan, in build-sanitize/
#   scripts/test.sh --headless   without the window program (-DOSDFLASH_GUI=OFF), in build-headless/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build="$root/build"
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "${1:-}" in
  "") ;;
  --sanitize)
    # Unoptimised: it builds in half the time, and the sanitizers' reports
    # point at the very line.
    build="$root/build-sanitize"
    options=(-DCMAKE_BUILD_TYPE=Debug -DOSDFLASH_SANITIZE=ON)
    ;;
  --headless)
    build="$root/build-headless"
    options+=(-DOSDFLASH_GUI=OFF)
    ;;
  *)
    echo "usage: $0 [--sanitize | --headless]" >&2
    exit 2
    ;;
esac
"$root/scripts/install-deps.sh"

# ccache lets the builds of one tree share what they compile alike (the
# headless build is mostly the normal one's core and tests).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# OSDFLASH_TESTS=ON: a build folder once configured for the package alone gets its tests back.
cmake -S "$root" -B "$build" -G Ninja -DOSDFLASH_WERROR=ON -DOSDFLASH_TESTS=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${options[@]}"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 300 -j "$(nproc)"
