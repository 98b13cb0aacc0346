#!/usr/bin/env bash
# Starts the sample service, then the program in dist-demo/ pointed at it with the sample account
# filled in; the service ends when the program does.
set -euo pipefail
build=${1:-build}
shift || true
root=$(pwd)/dist-demo
state=$root/service
mkdir -p "$state"
rm -f "$state/service.txt"
install -m 755 "$build/app/kalvuna" "$root/kalvuna"
# "Hilfe", "Anleitung (englisch)" opens the README beside the program.
install -m 644 "$(dirname "$0")/../README.md" "$root/README.md"

"$build/demo/kalvuna-demo-service" "$state" &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT

# The service writes service.txt once it serves; making the images takes a moment.
for _ in $(seq 300); do
  [[ -s "$state/service.txt" ]] && break
  kill -0 "$service" 2>/dev/null || { echo "Der Beispieldienst ist nicht gestartet." >&2; exit 1; }
  sleep 0.1
done
[[ -s "$state/service.txt" ]] || { echo "Der Beispieldienst meldet sich nicht." >&2; exit 1; }

host=$(sed -n 1p "$state/service.txt")
# The account ID and the token, the two lines of account.txt that the program reads at start.
printf '%s\r\n%s\r\n' "$(sed -n 2p "$state/service.txt")" "$(sed -n 3p "$state/service.txt")" > "$root/account.txt"

cd "$root"
./kalvuna --api-host "$host" --ca-file "$state/ca.pem" "$@"
