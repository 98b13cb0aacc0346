#!/usr/bin/env bash
# A crawl of 200 pages with 20 image addresses each from a loopback HTTPS server: "Crawle Bilder"
# in the main window (offscreen) beside curl fetching the same 200 addresses in one process over
# one connection, both measured by hyperfine in one run. Usage: bench_crawl.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/crawl_bench_tool"
pages=${PAGES:-200}
images=${IMAGES:-20}
runs=${RUNS:-20}

source "$(dirname "$0")/lib/serve.sh"
bench_serve "$work/port" "$tool" serve "$work" "$pages" "$images" 900

# The program folder (tmp/scrape_*.txt are rewritten after every page) lies in the temporary
# folder, and, where there is one, a second time on a RAM file system, to tell the cost of the
# file system apart.
crawl="'$tool' crawl '$work' $((pages * images))"
ram_parent=""
[[ -d /dev/shm && -w /dev/shm ]] && ram_parent=/dev/shm
curl_cmd="curl -s --fail --http1.1 --noproxy '*' --cacert '$work/ca.pem' -K '$work/curl.cfg'"

echo "$pages pages of $images image addresses from https://localhost:$(cat "$work/port")"
commands=(-n "curl -K (one connection)" "$curl_cmd" -n "crawl command (program folder in ${TMPDIR:-/tmp})" "$crawl")
[[ -n "$ram_parent" ]] && commands+=(-n "crawl command (program folder in $ram_parent)" "$crawl '$ram_parent'")
hyperfine --style basic --warmup 2 --runs "$runs" --export-csv "$work/times.csv" "${commands[@]}"

# Rows: command,mean,stddev,median,user,system,min,max (seconds); the first is curl.
awk -F, 'NR == 2 { curl = $2; printf "curl: %.1f ms\n", curl * 1000 }
  NR > 2 { printf "%s: %.1f ms, %.2f times curl (target at most 1.30)\n", $1, $2 * 1000, $2 / curl }' "$work/times.csv"

# The command alone, by the tool's own timer: the same crawl without the start of the process.
own=()
pauses=()
for _ in $(seq "$runs"); do
  out=$(eval "$crawl")
  own+=("$(awk '$1 == "crawl_ms" { print $2 }' <<<"$out")")
  pauses+=("$(awk '$1 == "loop_max_pause_ms" { print $2 }' <<<"$out")")
done
printf '%s\n' "${pauses[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  printf "longest event-loop pause during the crawl (%d runs): median %.1f ms, worst %.1f ms (target under 50)\n", NR, v[int((NR + 1) / 2)], v[NR] }'
printf '%s\n' "${own[@]}" | awk -v curl="$(awk -F, 'NR == 2 { print $2 * 1000 }' "$work/times.csv")" '
  { sum += $1; n++ } END { printf "crawl command alone (own timer, %d runs): %.1f ms, %.2f times curl (target at most 1.30)\n", n, sum / n, sum / n / curl }'
