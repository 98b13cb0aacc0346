#!/usr/bin/env bash
# HTTP/2 at a paced line: 400 pictures of 256 KiB from a loopback HTTPS server that sends at most
# 100 Mbit/s over all its connections together and answers each request after 30 ms, as a user's
# line and a distant picture server would. The download command beside `curl --parallel`,
# `curl --parallel --parallel-max 100` and `wget2 --max-threads=16`, in one run of hyperfine; the
# command's median beside 1.05 x the bytes over the rate. The server counts the connections and
# the streams on one of them. Usage: bench_download_h2_paced.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
server="$build/bench/http2_bench_server"
images=${IMAGES:-400}
bytes=${IMAGE_BYTES:-262144}
delay=${DELAY_MS:-30}
mbit=${MBIT:-100}
runs=${RUNS:-3}

source "$(dirname "$0")/lib/serve.sh"
port_file="$work/port"
bench_serve "$port_file" "$server" "$port_file" "$bytes" "$delay" "mbit=$mbit"
for _ in $(seq 100); do [[ $(wc -l < "$port_file") -ge 2 ]] && break; sleep 0.05; done
base="https://localhost:$(sed -n 1p "$port_file")"
ca=$(sed -n 2p "$port_file")
bench_image_list "$base" "$images" > "$work/list.txt"
sed 's/.*/url = "&"/' "$work/list.txt" > "$work/curl.cfg"

out="$work/out"
commands=()
add() { commands+=(--prepare "rm -rf '$out/$1' && mkdir -p '$out/$1/images'" -n "$2" "$3"); }
add kalvuna "download command" "BENCH_CA_FILE='$ca' '$tool' fetch '$work/list.txt' '$out/kalvuna/'"
curl_cmd="curl -s --fail --noproxy '*' --cacert '$ca' --remote-name-all -K '$work/curl.cfg'"
add curl "curl --parallel" "$curl_cmd --parallel --output-dir '$out/curl'"
add curl100 "curl --parallel --parallel-max 100" "$curl_cmd --parallel --parallel-max 100 --output-dir '$out/curl100'"
add wget2 "wget2 --max-threads=16" \
  "wget2 -q --no-proxy --ca-certificate='$ca' --max-threads=16 -i '$work/list.txt' -P '$out/wget2'"

echo "== $images pictures of $bytes bytes from $base at $mbit Mbit/s in all, each after $delay ms, HTTP/2"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/times.csv" "${commands[@]}"
for dir in "$out"/*; do
  echo "$(basename "$dir"): $(find "$dir" -type f -name '*.jpg' -size "${bytes}c" | wc -l) of $images files stored"
done
# Rows: command,mean,stddev,median,user,system,min,max (seconds); no name holds a comma.
awk -F, -v line="$(awk -v n="$images" -v b="$bytes" -v m="$mbit" 'BEGIN { print n * b * 8 / (m * 1e6) }')" '
  NR == 2 { own = $4 } NR > 2 { if (best == "" || $4 < best) { best = $4; name = $1 } }
  END {
    printf "bytes over the rate: %.0f ms; download command %.0f ms (median), %.3f times that (target at most 1.05)\n",
      line * 1000, own * 1000, own / line
    printf "fastest other: %s at %.0f ms, %.3f times the bytes over the rate; the command at %.3f times it\n",
      name, best * 1000, best / line, own / best
  }' "$work/times.csv"
curl -s --noproxy '*' --cacert "$ca" "$base/reset" >/dev/null
rm -rf "$out/kalvuna" && mkdir -p "$out/kalvuna/images"
BENCH_CA_FILE="$ca" "$tool" fetch "$work/list.txt" "$out/kalvuna/" | sed 's/^/download command: /'
echo "download command: $(curl -s --noproxy '*' --cacert "$ca" "$base/stats")"
