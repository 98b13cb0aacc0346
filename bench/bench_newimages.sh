#!/usr/bin/env bash
# "Neue Bilder ergänzen" beside "Download" of the same new pictures, from a loopback HTTP server,
# both measured by hyperfine in one run:
#   1. 2 000 new pictures into an empty folder;
#   2. 1 000 new pictures into a folder of 40 000 recorded ones ("Neue Bilder ergänzen" gets the
#      whole list of 41 000 lines and looks each up; "Download" gets the 1 000 new lines).
# Then the longest event-loop pause of each. Usage: bench_newimages.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
fresh=${FRESH:-2000}
held=${HELD:-40000}
added=${ADDED:-1000}
bytes=${IMAGE_BYTES:-51200}
runs=${RUNS:-5}

source "$(dirname "$0")/lib/serve.sh"
bench_serve "$work/port" "$tool" serve "$work/port" "$bytes"
base="http://127.0.0.1:$(cat "$work/port")"

# The folder of 40 000 recorded pictures, made once; each run works on a copy with its times kept.
mkdir -p "$work/seeded/images"
"$tool" seed "$work/seeded" "$held"
bench_image_list "$base" "$fresh" > "$work/fresh.txt"
bench_image_list "$base" "$added" > "$work/added.txt"
{ cat "$work/added.txt"; for ((i = 0; i < held; i++)); do printf '%s/seed/%d.jpg\n' "$base" "$i"; done; } > "$work/grown.txt"

empty="rm -rf '$work/run' && mkdir -p '$work/run/images'"
copy="rm -rf '$work/run' && cp -a '$work/seeded' '$work/run'"

compare() { # <title> <csv> : rows of the two commands, new pictures first
  awk -F, -v title="$1" 'NR == 2 { own = $2 } NR == 3 { printf "%s: Neue Bilder ergänzen %.1f ms, Download %.1f ms, %.2f times\n", title, own * 1000, $2 * 1000, own / $2 }' "$2"
}
pauses() { # <title> <prepare> <command>
  for _ in 1 2 3 4 5; do
    bash -c "$2 && $3" 2>/dev/null | awk '$1 == "loop_max_pause_ms" { print $2 }'
  done | sort -n | awk -v title="$1" '{ v[NR] = $1 } END {
    printf "longest event-loop pause, %s (%d runs): median %.1f ms, worst %.1f ms (target under 50)\n", title, NR, v[int((NR + 1) / 2)], v[NR] }'
}

echo "$fresh new pictures of $bytes bytes from $base into an empty folder"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/fresh.csv" \
  --prepare "$empty" -n "Neue Bilder ergänzen" "'$tool' fetch '$work/fresh.txt' '$work/run' new" \
  --prepare "$empty" -n "Download" "'$tool' fetch '$work/fresh.txt' '$work/run'"

echo "$added new pictures into a folder of $held recorded ones"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/grown.csv" \
  --prepare "$copy" -n "Neue Bilder ergänzen" "'$tool' fetch '$work/grown.txt' '$work/run' new" \
  --prepare "$copy" -n "Download" "'$tool' fetch '$work/added.txt' '$work/run'"

compare "$fresh new pictures (target at most 1.2)" "$work/fresh.csv"
compare "$added new beside $held held (target at most 1.5)" "$work/grown.csv"
pauses "Neue Bilder ergänzen, $fresh new" "$empty" "'$tool' fetch '$work/fresh.txt' '$work/run' new"
pauses "Download, $fresh new" "$empty" "'$tool' fetch '$work/fresh.txt' '$work/run'"
pauses "Neue Bilder ergänzen, $added new beside $held held" "$copy" "'$tool' fetch '$work/grown.txt' '$work/run' new"
pauses "Download, $added new beside $held held" "$copy" "'$tool' fetch '$work/added.txt' '$work/run'"

# What the last run of "Neue Bilder ergänzen" left: every picture stored and recorded once.
bash -c "$copy && '$tool' fetch '$work/grown.txt' '$work/run' new" >/dev/null
echo "after Neue Bilder ergänzen: $(find "$work/run/images" -name 'img_*.jpg' | wc -l) pictures, $(grep -c . "$work/run/images/index.txt") records"
