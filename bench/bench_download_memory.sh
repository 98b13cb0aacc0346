#!/usr/bin/env bash
# Peak memory of the download command over 2 000 images of 1 MiB from a loopback HTTP server,
# measured by /usr/bin/time -v. Usage: bench_download_memory.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
images=${IMAGES:-2000}
bytes=${IMAGE_BYTES:-1048576}

source "$(dirname "$0")/lib/serve.sh"
# The images land on disk: room for all of them and a quarter more.
df -h "$work"
need_kib=$((images * bytes / 1024 * 5 / 4))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((free_kib < need_kib)); then
  echo "too little free space in $(dirname "$work"): $need_kib KiB needed" >&2
  exit 1
fi

bench_serve "$work/port" "$tool" serve "$work/port" "$bytes"
base="http://127.0.0.1:$(cat "$work/port")"
bench_image_list "$base" "$images" > "$work/list.txt"
mkdir -p "$work/kalvuna/images"

echo "$images images of $bytes bytes from $base"
/usr/bin/time -v -o "$work/time.txt" "$tool" fetch "$work/list.txt" "$work/kalvuna/" >/dev/null
echo "$(find "$work/kalvuna/images" -name 'img_*.jpg' -size "${bytes}c" | wc -l) of $images files stored"
rm -rf "$work/kalvuna"
grep -E 'Elapsed|Maximum resident' "$work/time.txt" | sed 's/^\s*//'
awk -F': ' '/Maximum resident set size/ { printf "peak memory of the download command: %.1f MB (target under 100)\n", $2 * 1024 / 1e6 }' "$work/time.txt"
