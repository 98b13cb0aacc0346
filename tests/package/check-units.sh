#!/usr/bin/env bash
# The systemd user units as the build configured them, with ExecStart pointed at the built
# program, pass `systemd-analyze --user verify` in a runtime folder of their own, the templated ones
# for instances with a dash, an escaped space and ".."; the instance names its folder as written,
# and the program refuses ".."; and the manual page passes lintian's own check of manual pages.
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
grep -q '^ExecStart=.*/kalvuna --neue-bilder --ordner %h/.local/share/Kalvuna/%i$' "$template" \
  || fail "the templated service does not run kalvuna --neue-bilder --ordner %h/.local/share/Kalvuna/%i"
grep -qx 'SuccessExitStatus=6' "$template" || fail "the templated service counts exit code 6 as a failure"
template_timer=$source/share/systemd/kalvuna-neue-bilder@.timer
for line in 'OnCalendar=daily' 'Persistent=true' 'RandomizedDelaySec=1h'; do
  grep -qx "$line" "$template_timer" || fail "the templated timer lacks $line"
done

mkdir -m 700 "$work/runtime" "$work/units" "$work/home"
sed "s#^ExecStart=[^ ]*#ExecStart=$build/app/kalvuna#" "$service" >"$work/units/kalvuna-neue-bilder.service"
sed "s#^ExecStart=[^ ]*#ExecStart=$build/app/kalvuna#" "$template" >"$work/units/kalvuna-neue-bilder@.service"
cp "$timer" "$template_timer" "$work/units/"
# A template is verified through instances of it, linked to its file: a dash (which %I would make
# a "/"), a space as systemd escapes it, and "..", which the unit takes and the program refuses.
instances=(zweites 'zweites-konto' 'mein\x20konto' '..')
units=(./kalvuna-neue-bilder.service ./kalvuna-neue-bilder.timer)
for instance in "${instances[@]}"; do
  ln -s kalvuna-neue-bilder@.service "$work/units/kalvuna-neue-bilder@$instance.service"
  ln -s kalvuna-neue-bilder@.timer "$work/units/kalvuna-neue-bilder@$instance.timer"
  units+=("./kalvuna-neue-bilder@$instance.service" "./kalvuna-neue-bilder@$instance.timer")
done
# %h is $HOME; Documentation=man:kalvuna(1) is looked up too: the built page.
(cd "$work/units" && HOME="$work/home" MANPATH="$build/share/man:" XDG_RUNTIME_DIR="$work/runtime" \
  systemd-analyze --user verify "${units[@]}") >"$work/verify.log" 2>&1 \
  || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[[ -s "$work/verify.log" ]] && { cat "$work/verify.log"; fail "systemd-analyze verify warned"; }

# The folder as systemd expands the template's --ordner: moved into the path of the program, which
# verify finds only in the instance's own folder (with %I, zweites/konto).
mkdir "$work/probe"
sed 's#^ExecStart=.* --ordner \(.*\)$#ExecStart=\1/kalvuna#' "$template" >"$work/probe/kalvuna-neue-bilder@.service"
grep -q '^ExecStart=%h/.local/share/Kalvuna/[^ ]*/kalvuna$' "$work/probe/kalvuna-neue-bilder@.service" \
  || fail "the probe of the templated service's folder was not made"
ln -s kalvuna-neue-bilder@.service "$work/probe/kalvuna-neue-bilder@zweites-konto.service"
mkdir -p "$work/home/.local/share/Kalvuna/zweites-konto"
ln -s "$build/app/kalvuna" "$work/home/.local/share/Kalvuna/zweites-konto/kalvuna"
(cd "$work/probe" && HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
  systemd-analyze --user verify --man=no ./kalvuna-neue-bilder@zweites-konto.service) >"$work/probe.log" 2>&1 \
  || { cat "$work/probe.log"; fail "kalvuna-neue-bilder@zweites-konto does not run on Kalvuna/zweites-konto"; }

# The command the unit runs for "..", %h and %i put in as systemd does: exit code 2, naming the
# instance, and nothing made, neither in ~/.local/share nor anywhere else in the home.
before=$(cd "$work/home" && find . | sort)
command=$(sed -n 's/^ExecStart=//p' "$work/units/kalvuna-neue-bilder@.service")
command=${command//%h/$work/home}
command=${command//%i/..}
read -ra words <<<"$command"
code=0
HOME="$work/home" DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=offscreen "${words[@]}" \
  >"$work/run.out" 2>"$work/run.err" || code=$?
[[ $code == 2 ]] || { cat "$work/run.err"; fail "the program ran on the instance \"..\" (exit code $code)"; }
grep -q 'die Instanz "\.\."' "$work/run.err" || { cat "$work/run.err"; fail "the refusal does not name the instance"; }
[[ "$(cd "$work/home" && find . | sort)" == "$before" ]] || fail "the refused instance made folders"

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$source/share/man/kalvuna.1" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || { echo "$warnings"; fail "the manual page has warnings"; }
echo "units and manual page checks passed"
