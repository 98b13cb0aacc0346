#!/usr/bin/env bash
# The floor of one HTTP/2 connection at the server's limit of 100 streams: 50 KiB pictures, each
# answered after 50 ms, 100 and 2 000 of them, in one run of hyperfine; T(2 000) - T(100) beside
# 1.15 x 0.95 s (19 rounds of 100 at 50 ms, without the fixed costs). wget2 --max-threads=16,
# curl --parallel and curl --parallel --parallel-max 100 stand beside it for 2 000. The server
# counts the connections and the streams on one of them. Usage: bench_download_h2_floor.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
server="$build/bench/http2_bench_server"
bytes=${IMAGE_BYTES:-51200}
delay=${DELAY_MS:-50}
runs=${RUNS:-5}

source "$(dirname "$0")/lib/serve.sh"
port_file="$work/port"
bench_serve "$port_file" "$server" "$port_file" "$bytes" "$delay"
for _ in $(seq 100); do [[ $(wc -l < "$port_file") -ge 2 ]] && break; sleep 0.05; done
base="https://localhost:$(sed -n 1p "$port_file")"
ca=$(sed -n 2p "$port_file")
for count in 100 2000; do
  bench_image_list "$base" "$count" > "$work/list-$count.txt"
done
sed 's/.*/url = "&"/' "$work/list-2000.txt" > "$work/curl.cfg"
out="$work/out"
commands=()
add() { commands+=(--prepare "rm -rf '$out/$1' && mkdir -p '$out/$1/images'" -n "$2" "$3"); }
add k100 "download command 100" "BENCH_CA_FILE='$ca' '$tool' fetch '$work/list-100.txt' '$out/k100/'"
add k2000 "download command 2000" "BENCH_CA_FILE='$ca' '$tool' fetch '$work/list-2000.txt' '$out/k2000/'"
curl_cmd="curl -s --fail --noproxy '*' --cacert '$ca' --remote-name-all -K '$work/curl.cfg'"
add curl "curl --parallel 2000" "$curl_cmd --parallel --output-dir '$out/curl'"
add curl100 "curl --parallel --parallel-max 100 2000" "$curl_cmd --parallel --parallel-max 100 --output-dir '$out/curl100'"
add wget2 "wget2 --max-threads=16 2000" "wget2 -q --no-proxy --ca-certificate='$ca' --max-threads=16 -i '$work/list-2000.txt' -P '$out/wget2'"

echo "== 50 KiB pictures from $base, each after $delay ms, HTTP/2 with 100 streams allowed"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/times.csv" "${commands[@]}"
for dir in "$out"/*; do
  echo "$(basename "$dir"): $(find "$dir" -type f -name '*.jpg' -size "${bytes}c" | wc -l) files of $bytes bytes stored"
done
# Rows: command,mean,stddev,median,user,system,min,max (seconds); no name holds a comma.
awk -F, 'NR == 2 { small = $4 } NR == 3 { large = $4 }
  END { printf "T(2000) - T(100) = %.0f ms (medians), target at most %.0f ms\n", (large - small) * 1000, 1.15 * 950 }' "$work/times.csv"
curl -s --noproxy '*' --cacert "$ca" "$base/reset" >/dev/null
rm -rf "$out/k2000" && mkdir -p "$out/k2000/images"
BENCH_CA_FILE="$ca" "$tool" fetch "$work/list-2000.txt" "$out/k2000/" | sed 's/^/download command: /'
echo "download command 2000: $(curl -s --noproxy '*' --cacert "$ca" "$base/stats")"
