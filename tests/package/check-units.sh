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

mkdir -m 700 "$work/runtime" "$work/units"
sed "s#^ExecStart=[^ ]*#ExecStart=$build/app/kalvuna#" "$service" >"$work/units/kalvuna-neue-bilder.service"
cp "$timer" "$work/units/"
# Documentation=man:kalvuna(1) is looked up too: the built page.
(cd "$work/units" && MANPATH="$build/share/man:" XDG_RUNTIME_DIR="$work/runtime" \
  systemd-analyze --user verify ./kalvuna-neue-bilder.service ./kalvuna-neue-bilder.timer) >"$work/verify.log" 2>&1 \
  || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[[ -s "$work/verify.log" ]] && { cat "$work/verify.log"; fail "systemd-analyze verify warned"; }

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$source/share/man/kalvuna.1" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || { echo "$warnings"; fail "the manual page has warnings"; }
echo "units and manual page checks passed"
