#!/usr/bin/env bash
# Fails when a program carries a run path. Ours link only static libraries of
# their own and the system's shared ones, so they need none; and an empty
# entry in one (CMake pads a build's run path with them) makes the loader look
# for every library in the working folder first: the folder a user starts
# OsdFlash in to flash the image there.
#   check-no-run-path.sh PROGRAM...
set -euo pipefail
failed=0
for program in "$@"; do
  paths=$(readelf -d "$program" | grep -E '\((RPATH|RUNPATH)\)' || true)
  if [[ -n "$paths" ]]; then
    echo "FAIL: $program carries a run path: $paths"
    failed=1
  else
    echo "$program: no run path"
  fi
done
exit "$failed"
