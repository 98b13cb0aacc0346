#!/usr/bin/env bash
# 200 images of 50 KiB from a loopback HTTP server that answers each image after 50 ms, as a
# distant server would: the download command beside `wget -i`, `curl --parallel --parallel-max 8`
# and, where installed, `aria2c -j8`, all measured by hyperfine in one run.
# Usage: bench_download_parallel.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
images=${IMAGES:-200}
bytes=${IMAGE_BYTES:-51200}
delay=${DELAY_MS:-50}
runs=${RUNS:-3}

source "$(dirname "$0")/lib/serve.sh"
bench_serve "$work/port" "$tool" serve "$work/port" "$bytes" "$delay"
base="http://127.0.0.1:$(cat "$work/port")"
bench_image_list "$base" "$images" > "$work/list.txt"
sed 's/.*/url = "&"/' "$work/list.txt" > "$work/curl.cfg"

# Each program writes into out/<name>, emptied before each of its runs.
commands=()
add() {
  mkdir -p "$work/out/$1"
  commands+=(--prepare "rm -rf '$work/out/$1' && mkdir -p '$work/out/$1/images'" -n "$2" "$3")
}
add kalvuna "download command" "'$tool' fetch '$work/list.txt' '$work/out/kalvuna/'"
add curl "curl --parallel --parallel-max 8" \
  "curl -s --fail --noproxy '*' --parallel --parallel-max 8 --remote-name-all --output-dir '$work/out/curl' -K '$work/curl.cfg'"
add wget "wget -i" "wget -q --no-proxy -i '$work/list.txt' -P '$work/out/wget'"
if command -v aria2c >/dev/null; then
  add aria2c "aria2c -j8" \
    "aria2c -q --no-conf --all-proxy='' -j8 --file-allocation=none --auto-file-renaming=false -i '$work/list.txt' -d '$work/out/aria2c'"
fi

echo "$images images of $bytes bytes from $base, each after $delay ms"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/times.csv" "${commands[@]}"

# What the last run of each left behind: every image, whole.
for dir in "$work"/out/*; do
  echo "$(basename "$dir"): $(find "$dir" -type f -size "${bytes}c" | wc -l) of $images files stored"
done
# Rows: command,mean,stddev,median,user,system,min,max (seconds); the first is the download
# command, the second curl.
awk -F, 'NR == 2 { own = $2 } NR == 3 { printf "download command: %.1f ms, %.2f times curl --parallel (%.1f ms; target at most 1.10)\n", own * 1000, own / $2, $2 * 1000 }' "$work/times.csv"
