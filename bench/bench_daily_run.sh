#!/usr/bin/env bash
# A daily run after a complete walk: an account of 10 000 posts on the Graph API, each page
# answered after 300 ms, 2 posts new since; `kalvuna --neue-bilder` beside `kalvuna --neue-bilder
# --bekannte 0` with nothing new, in one run of hyperfine, and the page requests of a daily run
# as the server counts them. Usage: bench_daily_run.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
kalvuna="$build/app/kalvuna"
server="$build/bench/daily_bench_server"
posts=${POSTS:-10000}
delay=${PAGE_DELAY_MS:-300}
runs=${RUNS:-3}

source "$(dirname "$0")/lib/serve.sh"
mkdir "$work/server"
bench_serve "$work/server/port" "$server" "$work/server" "$posts" "$delay" 3600
host=$(cat "$work/server/port")
ca=$(cat "$work/server/ca")
pages() { cat "$work/server/pages"; }

# A program folder of its own for the account, with the token in a file of its own.
make_folder() {
  mkdir -p "$1"
  printf '42\r\n' > "$1/account.txt"
  printf '[Crawl]\nApi=graph\n[Graph]\nTokenRenewed=%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" > "$1/kalvuna.ini"
  install -m 600 /dev/null "$1/token"
  echo BenchToken.daily > "$1/token"
}
run() { "$kalvuna" --neue-bilder --ordner "$1" --api-host "$host" --ca-file "$ca" --token-file "$1/token" "${@:2}"; }

make_folder "$work/walked"
echo "== the first complete walk of $posts posts"
run "$work/walked" 2>/dev/null
echo "page requests: $(pages)"
# Two new posts; "walked" knows all but them, "held" knows them too.
touch "$work/server/grow"
while [[ -e "$work/server/grow" ]]; do sleep 0.05; done
cp -a "$work/walked" "$work/held"
before=$(pages)
run "$work/held" 2>/dev/null
echo "daily run with 2 new posts: $(( $(pages) - before )) page requests (target at most 2)"

out="$work/out"
hyperfine --style basic --runs "$runs" --export-csv "$work/times.csv" \
  --prepare "rm -rf '$out' && cp -a '$work/walked' '$out'" -n "kalvuna --neue-bilder (2 new)" \
  "'$kalvuna' --neue-bilder --ordner '$out' --api-host '$host' --ca-file '$ca' --token-file '$out/token'" \
  --prepare "rm -rf '$out' && cp -a '$work/held' '$out'" -n "kalvuna --neue-bilder --bekannte 0 (nothing new)" \
  "'$kalvuna' --neue-bilder --bekannte 0 --ordner '$out' --api-host '$host' --ca-file '$ca' --token-file '$out/token'"
# Rows: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, 'NR == 2 { daily = $4 } NR == 3 { all = $4 }
  END { printf "daily run %.0f ms, every page %.0f ms (medians): %.3f of it (target at most 0.1)\n", daily * 1000, all * 1000, daily / all }' "$work/times.csv"
