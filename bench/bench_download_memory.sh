#!/usr/bin/env bash
# Peak memory of the download command over 2 000 images of 1 MiB, measured by /usr/bin/time -v:
# from a loopback HTTP server (8 in flight), and from an HTTPS one that offers HTTP/2 (100 in
# flight on one connection). Usage: bench_download_memory.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
server="$build/bench/http2_bench_server"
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
bench_serve "$work/port-h2" "$server" "$work/port-h2" "$bytes" 0
for _ in $(seq 100); do [[ $(wc -l < "$work/port-h2") -ge 2 ]] && break; sleep 0.05; done

for mode in http h2; do
  if [[ $mode == http ]]; then
    base="http://127.0.0.1:$(cat "$work/port")"
    ca=
  else
    base="https://localhost:$(sed -n 1p "$work/port-h2")"
    ca=$(sed -n 2p "$work/port-h2")
  fi
  bench_image_list "$base" "$images" > "$work/list.txt"
  mkdir -p "$work/kalvuna/images"
  echo "== $images images of $bytes bytes from $base"
  BENCH_CA_FILE="$ca" /usr/bin/time -v -o "$work/time.txt" "$tool" fetch "$work/list.txt" "$work/kalvuna/" > "$work/out.txt"
  echo "$(find "$work/kalvuna/images" -name 'img_*.jpg' -size "${bytes}c" | wc -l) of $images files stored"
  rm -rf "$work/kalvuna"
  grep -E 'Elapsed|Maximum resident' "$work/time.txt" | sed 's/^\s*//'
  awk -F': ' '/Maximum resident set size/ { printf "peak memory of the download command: %.1f MB (target under 100)\n", $2 * 1024 / 1e6 }' "$work/time.txt"
  sed 's/^/download command: /' "$work/out.txt"
done
