#!/usr/bin/env bash
# The window program where it has no display to open on: it says so, names
# osdflash-cli and exits 1, rather than let Qt abort with advice to reinstall.
#   check-no-display.sh PROGRAM
set -o pipefail
program=$1
advice="To flash without a window, use osdflash-cli (man osdflash-cli)."

err_file=$(mktemp)
trap 'rm -f "$err_file"' EXIT
failures=0
# label | environment besides DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset | what standard error ends with
cases=(
  "nothing names a display|-|OsdFlash: no display found: neither DISPLAY nor WAYLAND_DISPLAY is set, so the window cannot open."
  "the X display named is not there|DISPLAY=:64999|OsdFlash: no display found that the window can open on: Qt could not start its platform plugin (see above)."
  "xcb asked for with no display|QT_QPA_PLATFORM=xcb|OsdFlash: no display found that the window can open on: Qt could not start its platform plugin (see above)."
  "a platform plugin Qt does not have|QT_QPA_PLATFORM=no-such-plugin|OsdFlash: no display found that the window can open on: Qt could not start its platform plugin (see above)."
)
for row in "${cases[@]}"; do
  IFS='|' read -r label setting said <<<"$row"
  settings=()
  [[ $setting == - ]] || settings=("$setting")
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${settings[@]}" "$program" 2>"$err_file") status=$?
  err=$(<"$err_file")
  problems=()
  ((status == 1)) || problems+=("exit status $status, wanted 1")
  [[ -z $out ]] || problems+=("standard output: $out")
  [[ $err == *"$said"$'\n'"$advice" ]] || problems+=("standard error does not end with the message")
  [[ $err != *Reinstalling* ]] || problems+=("Qt's advice to reinstall is shown")
  if ((${#problems[@]})); then
    printf 'FAIL: %s:\n' "$label" >&2
    printf '  %s\n' "${problems[@]}" >&2
    printf -- '--- standard error:\n%s\n---\n' "$err" >&2
    failures=$((failures + 1))
  else
    echo "ok: $label"
  fi
done
((failures == 0))
