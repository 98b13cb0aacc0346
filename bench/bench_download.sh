#!/usr/bin/env bash
# 1 000 images of 50 KiB from a loopback HTTP server: the download command beside `wget -i` of the
# same list, both measured by hyperfine in one run. Usage: bench_download.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
images=${IMAGES:-1000}
bytes=${IMAGE_BYTES:-51200}
runs=${RUNS:-10}

source "$(dirname "$0")/lib/serve.sh"
bench_serve "$work/port" "$tool" serve "$work/port" "$bytes"
port=$(cat "$work/port")
base="http://127.0.0.1:$port"

bench_image_list "$base" "$images" > "$work/list.txt"
mkdir -p "$work/kalvuna" "$work/wget"

prepare_kalvuna="rm -rf '$work/kalvuna/images' && mkdir '$work/kalvuna/images'"
prepare_wget="rm -rf '$work/wget/out' && mkdir '$work/wget/out'"
kalvuna="'$tool' fetch '$work/list.txt' '$work/kalvuna'"
wget_cmd="wget -q --no-proxy -i '$work/list.txt' -P '$work/wget/out'"

echo "$images images of $bytes bytes from $base"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/times.csv" \
  --prepare "$prepare_kalvuna" -n "download command" "$kalvuna" \
  --prepare "$prepare_wget" -n "wget -i" "$wget_cmd"
# Rows: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, 'NR == 2 { own = $2 } NR == 3 { printf "download command: %.1f ms, %.2f times wget -i (%.1f ms; target at most 1.00)\n", own * 1000, own / $2, $2 * 1000 }' "$work/times.csv"

# The longest event-loop pause of the command, over a few runs.
for _ in 1 2 3 4 5; do
  bash -c "$prepare_kalvuna && $kalvuna" | awk '$1 == "loop_max_pause_ms" { print $2 }'
done | sort -n | awk '{ v[NR] = $1 } END {
  printf "longest event-loop pause during the download (%d runs): median %.1f ms, worst %.1f ms (target under 50)\n", NR, v[int((NR + 1) / 2)], v[NR] }'

# One more run of each, counting what reached the server.
for name in kalvuna wget; do
  curl -s --noproxy '*' "$base/reset" >/dev/null
  if [[ $name == kalvuna ]]; then
    bash -c "$prepare_kalvuna && $kalvuna" >/dev/null
    stored=$(find "$work/kalvuna/images" -name 'img_*.jpg' -size "${bytes}c" | wc -l)
  else
    bash -c "$prepare_wget && $wget_cmd"
    stored=$(find "$work/wget/out" -type f -size "${bytes}c" | wc -l)
  fi
  echo "$name: $(curl -s --noproxy '*' "$base/stats" | tr -d '\n'), $stored files stored"
done
