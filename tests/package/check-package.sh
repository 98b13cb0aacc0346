#!/usr/bin/env bash
# Builds the .deb from the build folder, unpacks it into a temporary root and checks what it
# installs: the validators pass, lintian finds no error, the icons have their sizes, and the
# program starts offscreen.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
program=
cleanup() {
  [[ -n "$program" ]] && kill "$program" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/kalvuna_*.deb)
dpkg-deb --field "$deb" Depends | grep -q 'libqt6widgets6' || fail "Depends without the Qt libraries"
[[ $(dpkg-deb --field "$deb" Recommends) == *fonts-wine* ]] || fail "Recommends without fonts-wine"

lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
if grep -q '^E:' "$work/lintian.log"; then cat "$work/lintian.log"; fail "lintian errors"; fi
if grep -q 'no-manual-page' "$work/lintian.log"; then cat "$work/lintian.log"; fail "lintian finds no manual page"; fi

root=$work/root
dpkg -x "$deb" "$root"
id=org.kalvuna.Kalvuna
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
grep -q '<summary xml:lang="de">' "$root/usr/share/metainfo/$id.metainfo.xml" || fail "no German summary"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$root/usr/share/metainfo/$id.metainfo.xml" || fail "AppStream licence"
grep -q '^Keywords=Instagram;' "$root/usr/share/applications/$id.desktop" || fail "keywords without Instagram"
grep -qx 'License: GPL-3+' "$root/usr/share/doc/kalvuna/copyright" || fail "copyright without the licence"
[[ -f "$root/usr/share/doc/kalvuna/README.md" ]] || fail "no README for \"Anleitung (englisch)\""
dpkg-deb --field "$deb" Description | grep -q 'Graph API' || fail "the description does not name the Graph API"
dpkg-deb --field "$deb" Description | grep -q 'without a window' || fail "the description does not name the run without a window"
[[ -f "$root/usr/share/icons/hicolor/scalable/apps/$id.svg" ]] || fail "no scalable icon"
for size in 48 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  [[ $(identify -format '%wx%h' "$png") == "${size}x${size}" ]] || fail "icon of $size px"
done

man=$root/usr/share/man/man1/kalvuna.1.gz
[[ -f "$man" ]] || fail "no manual page"
# gzip -9n: no name, no time stamp in the header.
[[ $(od -An -tx1 -j4 -N4 "$man" | tr -d ' ') == 00000000 ]] || fail "the manual page's gzip header has a time stamp"
zcat "$man" | grep -q '^\.SH EXIT STATUS' || fail "the manual page has no exit codes"
units=$root/usr/lib/systemd/user
grep -qx 'ExecStart=/usr/bin/kalvuna --neue-bilder' "$units/kalvuna-neue-bilder.service" || fail "the service's ExecStart"
[[ -f "$units/kalvuna-neue-bilder.timer" ]] || fail "no timer"

[[ $("$root/usr/bin/kalvuna" --version) == "Kalvuna 0.1b" ]] || fail "--version"
# Started offscreen in a home of its own, it must still run after a few seconds.
mkdir -p "$work/home"
HOME=$work/home XDG_DATA_HOME=$work/home/share XDG_RUNTIME_DIR=$work/home QT_QPA_PLATFORM=offscreen \
  DBUS_SESSION_BUS_ADDRESS=disabled: "$root/usr/bin/kalvuna" >"$work/run.log" 2>&1 &
program=$!
sleep 3
kill -0 "$program" 2>/dev/null || { cat "$work/run.log"; fail "the installed program did not keep running"; }
echo "package checks passed: $(basename "$deb"), $(stat -c %s "$deb") bytes"
