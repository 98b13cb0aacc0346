#!/usr/bin/env bash
# A daily run after a complete walk: an account of 10 000 posts on the Graph API, each page
# answered after 300 ms, 2 posts new since; `kalvuna --neue-bilder` beside `kalvuna --neue-bilder
# --bekannte 0` with nothing new, in one run of hyperfine, and the page requests of a daily run
# as the server counts them; then a first copy over nights cut at random (NIGHTS_ONLY=1: that
# alone; SEED sets the nights' cuts). Usage: bench_daily_run.sh <build folder>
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

if [[ -z "${NIGHTS_ONLY:-}" ]]; then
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
fi

# A first copy of the same account over nights cut at random: every other night the rate limit
# after a random number of requests, the others a SIGTERM at a random moment of the crawl or the
# downloads. Until the walk is complete with nothing left to fetch: the nights and the requests,
# beside the least possible (one walk of every page, in as many nights as the budgets allow).
mkdir "$work/nights"
bench_serve "$work/nights/port" "$server" "$work/nights" "$posts" 0 3600
nhost=$(cat "$work/nights/port")
# Each server makes a CA of its own.
nca=$(cat "$work/nights/ca")
seed=${SEED:-1}
RANDOM=$seed
make_folder "$work/first"
nights=0
budgets=0
all_pages=$(( (posts + 49) / 50 ))
complete() {
  grep -q '^CompleteApi=graph' "$work/first/kalvuna.ini" && [[ ! -e "$work/first/tmp/failed_posts.txt" ]] &&
    [[ ! -e "$work/first/tmp/crawl_place.txt" ]]
}
requests() { echo $(( $(cat "$work/nights/pages") + $(cat "$work/nights/media" 2>/dev/null || echo 0) )); }
echo "== a first copy of $posts posts over nights cut at random (seed $seed)"
while ! complete && (( nights < 60 )); do
  nights=$(( nights + 1 ))
  before=$(requests)
  if (( nights % 2 == 1 )); then
    budget=$(( RANDOM % 60 + 20 ))
    budgets=$(( budgets + budget ))
    echo "$budget" > "$work/nights/budget"
    while [[ -e "$work/nights/budget" ]]; do sleep 0.05; done
    "$kalvuna" --neue-bilder --ordner "$work/first" --api-host "$nhost" --ca-file "$nca" \
      --token-file "$work/first/token" --warten-hoechstens 1 >/dev/null 2>&1 || true
    echo -1 > "$work/nights/budget"
    while [[ -e "$work/nights/budget" ]]; do sleep 0.05; done
    what="the rate limit after $budget requests"
  else
    cut=$(( RANDOM % 6000 + 300 ))
    timeout -s TERM "$(printf '%d.%03d' $(( cut / 1000 )) $(( cut % 1000 )))" \
      "$kalvuna" --neue-bilder --ordner "$work/first" --api-host "$nhost" --ca-file "$nca" \
      --token-file "$work/first/token" >/dev/null 2>&1 || true
    what="SIGTERM after $cut ms"
  fi
  echo "night $nights, $what: $(( $(requests) - before )) requests, $(find "$work/first/images" -name 'img_*.jpg' | wc -l) pictures"
done
stored=$(find "$work/first/images" -name 'img_*.jpg' | wc -l)
echo "first copy over cut nights (seed $seed): complete after $nights nights, $(cat "$work/nights/pages") page" \
  "requests and $(cat "$work/nights/media" 2>/dev/null || echo 0) media by id; $stored pictures of $posts stored;" \
  "least possible: $all_pages page requests in one walk, within the $budgets requests the limited nights allowed"
