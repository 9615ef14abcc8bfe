#!/usr/bin/env bash
# Builds the Debian package of a build with cpack and checks it: its files
# against the table, its programs' optimisation against the build type, the
# SYNOPSIS of its manual page, its control fields, its maintainer scripts
# where no udev daemon is asked, its changelog, and lintian (an error fails;
# so does a warning that docs/developing.md does not list).
#   check-package.sh BUILD_DIR VERSION GUI(ON|OFF) FILES_TABLE LINTIAN_NOTES WORK_DIR
# Exits 77 (skipped) where dpkg-deb is missing.
set -o pipefail
build=$1
version=$2
gui=$3
table=$4
lintian_notes=$5
work=$6

command -v dpkg-deb >/dev/null || { echo "dpkg-deb is missing: no Debian package to check"; exit 77; }
for tool in dpkg-shlibdeps dpkg-parsechangelog lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  echo "cpack failed" >&2
  exit 1
}
arch=$(dpkg --print-architecture)
deb=$work/osdflash_${version}_${arch}.deb
[[ -f $deb ]] || { echo "cpack wrote no $deb:" >&2; ls "$work" >&2; exit 1; }

# Files: exactly the table's (directories aside).
expected=$(grep -v '^#' "$table" | while read -r first rest; do
  if [[ $first == gui ]]; then [[ $gui == ON ]] && echo "$rest"; else echo "$first"; fi
done | LC_ALL=C sort)
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | LC_ALL=C sort)
[[ $contents == "$expected" ]] || fail "files differ from the table:
$(diff <(echo "$expected") <(echo "$contents"))"

# The programs are compiled as the build's type says: a package to ship comes
# from an optimised build (Release, RelWithDebInfo, MinSizeRel).
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
mkdir -p "$work/root"
dpkg-deb --extract "$deb" "$work/root"
programs=("$work/root/usr/bin/osdflash-cli")
[[ $gui == ON ]] && programs+=("$work/root/usr/bin/OsdFlash")
case $build_type in
  Release | RelWithDebInfo | MinSizeRel) expect_level=() ;;
  *) expect_level=(--unoptimised) ;;
esac
echo "build type: ${build_type:-none}"
"$(dirname "$0")/check-optimised.sh" "${expect_level[@]}" "${programs[@]}" ||
  fail "the programs are not compiled as the build type ${build_type:-(none)} says"

# The manual page as the package ships it: its SYNOPSIS names every option of
# the program beside it, --trace among them.
"$(dirname "$0")/check-man-page.sh" --synopsis-names-options "$work/root/usr/bin/osdflash-cli" \
  "$work/root/usr/share/man/man1/osdflash-cli.1.gz" "SYNOPSIS=[--trace FILE]" ||
  fail "the package's manual page of osdflash-cli"

# Control fields.
field() { dpkg-deb --field "$deb" "$1"; }
expect_field() {
  [[ $(field "$1") =~ $2 ]] || fail "$1 is '$(field "$1")', wanted /$2/"
}
expect_field Package '^osdflash$'
expect_field Version "^${version//./\\.}$"
expect_field Architecture "^${arch}$"
expect_field Section '^electronics$'
expect_field Priority '^optional$'
expect_field Maintainer '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$'
expect_field Homepage '^https://'
# dpkg-shlibdeps found the C++ runtime, OpenSSL's libcrypto (SHA-256 for
# osdflash-cli), and the window's Qt where it is built.
expect_field Depends '(^|, )libc6 \(>= '
expect_field Depends '(^|, )libstdc\+\+6 \(>= '
expect_field Depends '(^|, )libssl3 \(>= '
if [[ $gui == ON ]]; then expect_field Depends '(^|, )libqt6widgets6 \(>= '; fi
description=$(field Description)
[[ $(wc -l <<<"$description") -eq 2 ]] || fail "the description is not a synopsis and one line: $description"
while IFS= read -r line; do
  ((${#line} <= 80)) || fail "description line longer than 80 characters: $line"
done <<<"$description"

# The maintainer scripts: run with stand-ins for udevadm and the cache
# tools, so that nothing on this machine changes. They succeed in silence,
# and ask udev only where its daemon listens.
mkdir -p "$work/control" "$work/bin"
dpkg-deb --control "$deb" "$work/control"
for tool in udevadm update-desktop-database update-icon-caches; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
for run in "postinst configure" "postrm remove"; do
  read -r script action <<<"$run"
  [[ -x $work/control/$script ]] || { fail "no executable $script"; continue; }
  rm -f "$work/calls"
  output=$(PATH="$work/bin:$PATH" "$work/control/$script" "$action" 2>&1) || fail "$script $action failed: $output"
  [[ -z $output ]] || fail "$script $action printed: $output"
  calls=$(cat "$work/calls" 2>/dev/null)
  if [[ -S /run/udev/control ]]; then
    [[ $calls == *"udevadm control --reload-rules"* && $calls == *"udevadm trigger --subsystem-match=tty"* ]] ||
      fail "$script $action did not reload udev's rules and trigger the ttys: $calls"
  else
    [[ $calls != *udevadm* ]] || fail "$script $action asked udev with no udev daemon: $calls"
  fi
  [[ $calls == *"update-desktop-database"* && $calls == *"update-icon-caches /usr/share/icons/hicolor"* ]] ||
    fail "$script $action did not refresh the desktop caches: $calls"
done

# The changelog's newest entry is this version.
changelog_version=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/osdflash/changelog.gz | gzip -dc |
  dpkg-parsechangelog -l- -S Version)
[[ $changelog_version == "$version" ]] ||
  fail "the changelog's newest entry is $changelog_version, the package's version $version:" \
    "add an entry to packaging/debian/changelog"

# The copyright file says, machine-readably, under which licence OsdFlash is
# (lintian below checks its format).
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/osdflash/copyright)
awk -v RS= '/^Files: \*\n/ && /\nLicense: GPL-3.0-or-later(\n|$)/ { found = 1 } END { exit !found }' <<<"$copyright" ||
  fail "the copyright file's 'Files: *' paragraph does not name License: GPL-3.0-or-later"
grep -qx 'License: GPL-3.0-or-later' <<<"$copyright" && grep -qF '/usr/share/common-licenses/GPL-3' <<<"$copyright" ||
  fail "the copyright file does not carry the GPL-3.0-or-later licence paragraph"

# lintian: errors fail; every warning kept is explained in docs/developing.md.
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>/dev/null || fail "lintian reports errors"
cat "$work/lintian.log"
while read -r tag; do
  grep -qF -- "\`$tag\`" "$lintian_notes" || fail "lintian warns $tag, which $lintian_notes does not list with its reason"
done < <(awk '/^W: / { print $3 }' "$work/lintian.log" | sort -u)

if ((failures)); then
  echo "$failures check(s) of $deb failed" >&2
  exit 1
fi
echo "$deb: files, control fields, maintainer scripts, changelog and lintian as expected"
