#!/usr/bin/env bash
# The systemd user units as the build configured them, with ExecStart pointed at the built
# program, pass `systemd-analyze --user verify` in a runtime folder of their own; and the manual
# page passes lintian's own check of manual pages.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

service=$build/share/systemd/kalvuna-neue-bilder.service
grep -qx 'Type=oneshot' "$service" || fail "the service is not Type=oneshot"
grep -q '^ExecStart=.*/kalvuna --neue-bilder$' "$service" || fail "the service does not run kalvuna --neue-bilder"
timer=$source/share/systemd/kalvuna-neue-bilder.timer
for line in 'OnCalendar=daily' 'Persistent=true' 'RandomizedDelaySec=1h'; do
  grep -qx "$line" "$timer" || fail "the timer lacks $line"
done

grep -qx 'SuccessExitStatus=6' "$service" || fail "the service counts exit code 6 as a failure"
# One timer per account: the templated units run the program on the instance's folder.
template=$build/share/systemd/kalvuna-neue-bilder@.service
grep -qx 'Type=oneshot' "$template" || fail "the templated service is not Type=oneshot"
grep -q '^ExecStart=.*/kalvuna --neue-bilder --ordner %h/.local/share/Kalvuna/%I$' "$template" \
  || fail "the templated service does not run kalvuna --neue-bilder --ordner %h/.local/share/Kalvuna/%I"
grep -qx 'SuccessExitStatus=6' "$template" || fail "the templated service counts exit code 6 as a failure"
template_timer=$source/share/systemd/kalvuna-neue-bilder@.timer
for line in 'OnCalendar=daily' 'Persistent=true' 'RandomizedDelaySec=1h'; do
  grep -qx "$line" "$template_timer" || fail "the templated timer lacks $line"
done

mkdir -m 700 "$work/runtime" "$work/units"
sed "s#^ExecStart=[^ ]*#ExecStart=$build/app/kalvuna#" "$service" >"$work/units/kalvuna-neue-bilder.service"
sed "s#^ExecStart=[^ ]*#ExecStart=$build/app/kalvuna#" "$template" >"$work/units/kalvuna-neue-bilder@.service"
cp "$timer" "$template_timer" "$work/units/"
# A template is verified through an instance of it, linked to its file.
ln -s kalvuna-neue-bilder@.service "$work/units/kalvuna-neue-bilder@zweites.service"
ln -s kalvuna-neue-bilder@.timer "$work/units/kalvuna-neue-bilder@zweites.timer"
# Documentation=man:kalvuna(1) is looked up too: the built page.
(cd "$work/units" && MANPATH="$build/share/man:" XDG_RUNTIME_DIR="$work/runtime" \
  systemd-analyze --user verify ./kalvuna-neue-bilder.service ./kalvuna-neue-bilder.timer \
    ./kalvuna-neue-bilder@zweites.service ./kalvuna-neue-bilder@zweites.timer) >"$work/verify.log" 2>&1 \
  || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[[ -s "$work/verify.log" ]] && { cat "$work/verify.log"; fail "systemd-analyze verify warned"; }

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$source/share/man/kalvuna.1" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || { echo "$warnings"; fail "the manual page has warnings"; }
echo "units and manual page checks passed"
