#!/usr/bin/env bash
# Runs a test under Xvfb on a private session bus that activates only the accessibility bus
# (at-spi2-core): no service of the user's session, no keyring, is reached.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/services" "$work/home" "$work/run"
chmod 700 "$work/run"
cp /usr/share/dbus-1/services/org.a11y.Bus.service "$work/services/"
cat >"$work/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:tmpdir=$work</listen><auth>EXTERNAL</auth>
<servicedir>$work/services</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/home/share XDG_CONFIG_HOME=$work/home/config
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=0
# libxkbcommon-x11 copies the X server's atom names, which end without a NUL, with strndup: sound,
# but ASan's strict string checks take it for an overflow. The window's code meets them offscreen.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --config-file="$work/bus.conf" -- "$@"
