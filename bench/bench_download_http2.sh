#!/usr/bin/env bash
# 2 000 pictures of 50 KiB from a loopback HTTPS server that answers each after 50 ms, as a
# distant picture server would, once offering HTTP/2 and once HTTP/1.1 only: the download command
# beside `curl --parallel` (its default, 50 at a time), `curl --parallel --parallel-max 8`,
# `curl --parallel --parallel-max 100` (the command's own cap), `wget2 --max-threads=16` and
# `aria2c -j16`, each case in one run of hyperfine. The server counts
# the connections open at once and the streams on one connection.
# Usage: bench_download_http2.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
server="$build/bench/http2_bench_server"
images=${IMAGES:-2000}
bytes=${IMAGE_BYTES:-51200}
delay=${DELAY_MS:-50}
runs=${RUNS:-5}

source "$(dirname "$0")/lib/serve.sh"

for mode in h2 h1; do
  port_file="$work/port-$mode"
  bench_serve "$port_file" "$server" "$port_file" "$bytes" "$delay" $([[ $mode == h1 ]] && echo h1)
  # The second line names the server's CA; it follows the port.
  for _ in $(seq 100); do [[ $(wc -l < "$port_file") -ge 2 ]] && break; sleep 0.05; done
  base="https://localhost:$(sed -n 1p "$port_file")"
  ca=$(sed -n 2p "$port_file")
  bench_image_list "$base" "$images" > "$work/list-$mode.txt"
  sed 's/.*/url = "&"/' "$work/list-$mode.txt" > "$work/curl-$mode.cfg"

  out="$work/out-$mode"
  commands=()
  add() {
    commands+=(--prepare "rm -rf '$out/$1' && mkdir -p '$out/$1/images'" -n "$2" "$3")
  }
  add kalvuna "download command" "BENCH_CA_FILE='$ca' '$tool' fetch '$work/list-$mode.txt' '$out/kalvuna/'"
  curl_cmd="curl -s --fail --noproxy '*' --cacert '$ca' --remote-name-all -K '$work/curl-$mode.cfg'"
  add curl "curl --parallel" "$curl_cmd --parallel --output-dir '$out/curl'"
  add curl8 "curl --parallel --parallel-max 8" "$curl_cmd --parallel --parallel-max 8 --output-dir '$out/curl8'"
  # The same cap as the command's: 100 in flight.
  add curl100 "curl --parallel --parallel-max 100" "$curl_cmd --parallel --parallel-max 100 --output-dir '$out/curl100'"
  add wget2 "wget2 --max-threads=16" \
    "wget2 -q --no-proxy --ca-certificate='$ca' --max-threads=16 -i '$work/list-$mode.txt' -P '$out/wget2'"
  add aria2c "aria2c -j16" \
    "aria2c -q --no-conf --all-proxy='' --ca-certificate='$ca' -j16 --file-allocation=none --auto-file-renaming=false -i '$work/list-$mode.txt' -d '$out/aria2c'"

  echo "== $images pictures of $bytes bytes from $base, each after $delay ms, $([[ $mode == h2 ]] && echo 'HTTP/2 offered' || echo 'HTTP/1.1 only')"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/times-$mode.csv" "${commands[@]}"

  for dir in "$out"/*; do
    echo "$(basename "$dir"): $(find "$dir" -type f -name '*.jpg' -size "${bytes}c" | wc -l) of $images files stored"
  done
  # Rows: command,mean,stddev,median,user,system,min,max (seconds); the command first.
  if [[ $mode == h2 ]]; then
    awk -F, 'NR == 2 { own = $4 } NR > 2 { if (best == "" || $4 < best) { best = $4; name = $1 } }
      END { printf "HTTP/2: download command %.1f ms (median), %.2f times the fastest other, %s at %.1f ms (target at most 1.10)\n", own * 1000, own / best, name, best * 1000 }' "$work/times-$mode.csv"
  else
    awk -F, 'NR == 2 { own = $4 } $1 == "curl --parallel --parallel-max 8" { eight = $4 }
      END { printf "HTTP/1.1: download command %.1f ms (median), %.2f times curl --parallel --parallel-max 8 at %.1f ms (target at most 1.10)\n", own * 1000, own / eight, eight * 1000 }' "$work/times-$mode.csv"
  fi

  # One more run of the command, counted by the server.
  curl -s --noproxy '*' --cacert "$ca" "$base/reset" >/dev/null
  rm -rf "$out/kalvuna" && mkdir -p "$out/kalvuna/images"
  BENCH_CA_FILE="$ca" "$tool" fetch "$work/list-$mode.txt" "$out/kalvuna/" | sed 's/^/download command: /'
  echo "download command: $(curl -s --noproxy '*' --cacert "$ca" "$base/stats")"
done
