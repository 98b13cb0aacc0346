#!/usr/bin/env bash
# How the crawl grows with the number of pages: "Crawle Bilder" over 200 and over 2 000 pages of
# 20 image addresses each from loopback HTTPS servers, each timed by the tool's own timer, a few
# runs of each taking turns; the medians and their ratio. Usage: bench_crawl_growth.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/crawl_bench_tool"
small=${PAGES:-200}
large=$((small * 10))
images=${IMAGES:-20}
runs=${RUNS:-5}

source "$(dirname "$0")/lib/serve.sh"
for pages in "$small" "$large"; do
  mkdir "$work/$pages"
  bench_serve "$work/$pages/port" "$tool" serve "$work/$pages" "$pages" "$images" 900
done

for ((run = 0; run < runs; run++)); do
  for pages in "$small" "$large"; do
    "$tool" crawl "$work/$pages" $((pages * images)) | awk -v pages="$pages" '$1 == "crawl_ms" { print pages, $2 }'
  done
done > "$work/times.txt"

median() { awk -v pages="$1" '$1 == pages { print $2 }' "$work/times.txt" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
small_ms=$(median "$small")
large_ms=$(median "$large")
for pages in "$small" "$large"; do
  printf 'crawl of %d pages of %d image addresses (own timer, median of %d runs): %.1f ms\n' "$pages" "$images" "$runs" "$(median "$pages")"
done
awk -v s="$small_ms" -v l="$large_ms" 'BEGIN { printf "10 times the pages in %.2f times the time (target at most 11)\n", l / s }'
