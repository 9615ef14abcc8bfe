#!/usr/bin/env bash
# The menu entry and the image files' MIME type as a desktop reads them:
#   check-desktop-entry.sh DESKTOP_FILE MIME_XML
# desktop-file-validate passes the entry; in a private XDG data folder,
# shared-mime-info gives a transmitter image file the type (and not any other
# .bin file), and xdg-mime names OsdFlash's entry as the type's application.
set -o pipefail
desktop=$1
mime=$2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

validation=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $validation"
[[ -z $validation ]] || fail "desktop-file-validate warns: $validation"
grep -qx 'Exec=OsdFlash %f' "$desktop" || fail "the entry does not hand OsdFlash the file (Exec=OsdFlash %f)"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data/mime/packages" "$home/data/applications" "$home/files"
cp "$mime" "$home/data/mime/packages/osdflash.xml"
cp "$desktop" "$home/data/applications/osdflash.desktop"
export XDG_DATA_HOME=$home/data XDG_DATA_DIRS=$home/data:/usr/share XDG_CONFIG_HOME=$home/config
update-mime-database "$home/data/mime" || fail "update-mime-database refuses $mime"
# GNOME's way to xdg-mime asks shared-mime-info (through gio) by name.
export XDG_CURRENT_DESKTOP=GNOME
# Binary content, as an image file's records are.
type_of() {
  printf 'F\003\021\042\063\252\273E\000' >"$home/files/$1"
  xdg-mime query filetype "$home/files/$1"
}
for name in OSDControllerImageFile_V1.3.bin OSDControllerImageFile_V2.0.bin; do
  got=$(type_of "$name")
  [[ $got == application/x-osdflash-image ]] || fail "$name is of type '$got', not application/x-osdflash-image"
done
for name in vtx.bin firmware.bin OSDControllerImageFile_V1.3.txt; do
  got=$(type_of "$name")
  [[ $got != application/x-osdflash-image ]] || fail "$name is taken for an image file"
done
default=$(xdg-mime query default application/x-osdflash-image)
[[ $default == osdflash.desktop ]] || fail "xdg-mime opens the image files with '$default', not osdflash.desktop"

if ((failures)); then
  echo "$failures check(s) of the desktop entry and the MIME type failed" >&2
  exit 1
fi
echo "the desktop entry validates; OSDControllerImageFile_*.bin files open with osdflash.desktop"
