# The window on Linux's own USB stack: OsdFlash FILE on an X server in the
# guest, Return pressed through XTEST. It shows "Finished" and the image
# came exact. Then the transmitter leaves USB in the middle of a second
# update: the window shows "Programming Fail" within a second and lets go
# of the port, so a replug is ttyACM0 again while the window is still open.
# What the window shows is read from screen-recorder's grabs afterwards.
. "$(dirname "$0")/row-lib.sh"
make_image 100000
cat "$OSDFLASH_WINDOW" "$SCREEN_RECORDER" >/dev/null
Xvfb :7 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
for ((n = 0; n < 3000; n++)); do
  [[ -S /tmp/.X11-unix/X7 ]] && break
  rig_pause 0.01
done
export DISPLAY=:7 QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=/run/user/0
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# window_update NAME: starts OsdFlash FILE, presses Return once its window
# is up, and records the window's lower part into $work/NAME.grabs until
# $work/NAME.done exists. The window's pid in $window.
window_update() {
  local name=$1 geometry x y n
  "$OSDFLASH_WINDOW" "$work/image.bin" >"$work/$name.window.log" 2>&1 &
  window=$!
  for ((n = 0; n < 600; n++)); do
    geometry=$(xwininfo -root -children 2>/dev/null | grep -m1 -F '624x324+') && break
    rig_pause 0.1
  done
  [[ -n $geometry ]] || { fail "$name: no window"; return 1; }
  geometry=${geometry##*624x324+}
  x=${geometry%%+*}
  y=${geometry#*+}
  y=${y%% *}
  # Its focus on Update comes a moment after the map.
  rig_pause 1
  # The grab's top left is the window's (0, 224): status line, bar, Update.
  (
    while [[ ! -e $work/$name.done ]]; do rig_pause 0.1; done
  ) | "$SCREEN_RECORDER" --key Return --period 40 "$x,$((y + 224)),624,88" "$work/$name.grabs" >"$work/$name.key" &
  recorder=$!
}

# seen NAME: what the window showed, each change behind its time (µs).
seen() {
  "$REALDRIVER_WINDOW_LOOK" "$work/$1.grabs" >"$work/$1.seen" || fail "$1: no grabs read"
  show "$work/$1.seen"
}

# An update that finishes.
double_start vtx "$(rig-gs 0)" --expect "$work/image.raw"
window_update finish
end_within "${double_pid[vtx]}" 60 "the double"
expect_status 0 "$ended_status" "the double's verdict (image exact)"
rig_pause 1
touch "$work/finish.done"
end_within "$recorder" 30 "screen-recorder"
kill -TERM "$window"
end_within "$window" 10 "the window"
seen finish
expect_text <(tail -1 "$work/finish.seen") '"Finished", no lamp' "the window ends showing \"Finished\" (which covers the lamp)"

# An update the transmitter leaves USB in the middle of.
port=$(rig_acm 0 0)
double_start vtx2 "$(rig-gs 0)" --expect "$work/image.raw" --unplug-file "$(rig-udc 0)" --hang-up-after 10
watch_unplug 0 "$work/unplugged"
watcher=$!
window_update unplug
end_within "$watcher" 60 "the watch for the unplug"
rig_pause 2
touch "$work/unplug.done"
end_within "$recorder" 30 "screen-recorder"
replugged=$(rig-plug 0)
expect_status "$port" "$replugged" "a replug while the window is open is the same port"
kill -TERM "$window"
end_within "$window" 10 "the window"
end_within "${double_pid[vtx2]}" 10 "the double"
seen unplug
unplugged=$(<"$work/unplugged")
failed=""
while read -r at what; do
  if ((at >= unplugged)) && [[ $what == '"Programming Fail"'* ]]; then failed=$at; break; fi
done <"$work/unplug.seen"
if [[ -n $failed ]]; then
  expect_within "$unplugged" "$failed" 1000 "from the unplug to \"Programming Fail\" on screen"
else
  fail "no \"Programming Fail\" on screen after the unplug"
fi
kill "$xvfb"
finish
