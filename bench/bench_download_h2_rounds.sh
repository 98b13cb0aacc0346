#!/usr/bin/env bash
# The download command run again and again against the HTTP/2 loopback server with 100 in flight:
# per round its time, the pictures stored whole, the lines that failed, the longest event-loop
# pause and the most processor time between two turns of the loop. A download that stalls shows
# as a failed line or a round far slower than the rest.
# Usage: bench_download_h2_rounds.sh <build folder>
#   ROUNDS (10), IMAGES (1000), IMAGE_BYTES (51200), DELAY_MS (50)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
server="$build/bench/http2_bench_server"
rounds=${ROUNDS:-10}
images=${IMAGES:-1000}
bytes=${IMAGE_BYTES:-51200}
delay=${DELAY_MS:-50}

source "$(dirname "$0")/lib/serve.sh"

bench_serve "$work/port" "$server" "$work/port" "$bytes" "$delay"
for _ in $(seq 100); do [[ $(wc -l < "$work/port") -ge 2 ]] && break; sleep 0.05; done
base="https://localhost:$(sed -n 1p "$work/port")"
ca=$(sed -n 2p "$work/port")
bench_image_list "$base" "$images" > "$work/list.txt"

echo "== $rounds rounds of $images pictures of $bytes bytes from $base over HTTP/2, each after $delay ms"
failed_rounds=0
for round in $(seq "$rounds"); do
  rm -rf "$work/out" && mkdir -p "$work/out/images"
  started=$(date +%s%N)
  BENCH_CA_FILE="$ca" "$tool" fetch "$work/list.txt" "$work/out/" > "$work/stdout" 2> "$work/stderr" || true
  ms=$(( ($(date +%s%N) - started) / 1000000 ))
  stored=$(find "$work/out/images" -name 'img_*.jpg' -size "${bytes}c" | wc -l)
  failed=$(grep -c '^Error while downloading' "$work/stderr" || true)
  ((failed == 0 && stored == images)) || failed_rounds=$((failed_rounds + 1))
  printf 'round %d: %d ms, %d of %d stored, %d failed, longest pause %s ms, busiest turn %s ms\n' "$round" "$ms" "$stored" "$images" "$failed" \
    "$(awk '$1 == "loop_max_pause_ms" { print $2 }' "$work/stdout")" "$(awk '$1 == "loop_max_busy_ms" { print $2 }' "$work/stdout")"
done
echo "rounds with a failed or missing picture: $failed_rounds of $rounds"
