#!/usr/bin/env bash
# A small "Download": 80 pictures of 3 KB from a loopback HTTP/1.1 server that answers each after
# 50 ms (8 connections: 10 rounds, a floor of 0.5 s), beside `curl --parallel --parallel-max 8`.
# The two run in turns, each run timed alone, and every run is printed: a wait in series (a timer
# before the last records, a sync that waits for other writes) shows in a single run even where
# the mean hides it. With UNWRITTEN_MB, each run follows a file of that many MiB written without a
# sync (dd), as another program's download leaves it. The folders lie under the build folder, on
# the machine's disk. Usage: bench_download_small.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
images=${IMAGES:-80}
bytes=${IMAGE_BYTES:-3000}
delay=${DELAY_MS:-50}
runs=${RUNS:-8}
unwritten=${UNWRITTEN_MB:-0}
export TMPDIR="$build"

source "$(dirname "$0")/lib/serve.sh"
bench_serve "$work/port" "$tool" serve "$work/port" "$bytes" "$delay"
base="http://127.0.0.1:$(cat "$work/port")"
bench_image_list "$base" "$images" > "$work/list.txt"
sed 's/.*/url = "&"/' "$work/list.txt" > "$work/curl.cfg"

kalvuna() { "$tool" fetch "$work/list.txt" "$work/out/kalvuna/" 2>/dev/null | grep -v '^loop_' || true; }
curl_parallel() {
  curl -s --no-progress-meter --fail --noproxy '*' --parallel --parallel-max 8 --remote-name-all --output-dir "$work/out/curl" \
    -K "$work/curl.cfg" 2>/dev/null
}
# Seconds that one run of the command takes, its folder emptied before.
timed() { # <folder> <command>
  rm -rf "$work/out/$1" && mkdir -p "$work/out/$1/images"
  if ((unwritten > 0)); then dd if=/dev/zero of="$work/unwritten" bs=1M count="$unwritten" status=none; fi
  local start=$EPOCHREALTIME
  "$2"
  awk -v end="$EPOCHREALTIME" -v start="$start" 'BEGIN { print end - start }'
}

echo "$images pictures of $bytes bytes from $base, each after $delay ms, $runs runs, $unwritten MiB of another file unwritten before each"
timed kalvuna kalvuna > /dev/null
timed curl curl_parallel > /dev/null
for ((run = 1; run <= runs; run++)); do
  own=$(timed kalvuna kalvuna)
  theirs=$(timed curl curl_parallel)
  awk -v run="$run" -v own="$own" -v theirs="$theirs" \
    'BEGIN { printf "run %d: download command %.0f ms, curl --parallel %.0f ms, %.2f times\n", run, own * 1000, theirs * 1000, own / theirs }' |
    tee -a "$work/runs.txt"
done
for dir in "$work"/out/*; do
  echo "$(basename "$dir"): $(find "$dir" -type f -size "${bytes}c" | wc -l) of $images files stored"
done
awk '{ ratio = $(NF - 1); if (ratio > worst) worst = ratio } END {
  printf "slowest run: %.2f times curl --parallel (target at most 1.10 in every run)\n", worst }' "$work/runs.txt"
