#!/usr/bin/env bash
# "Neue Bilder ergänzen" of 100 new pictures into a folder whose index holds 10^6 records, three
# runs: the longest event-loop pause of each (target under 50 ms), its time and peak memory. The
# first run stores the 100; the two after it load the same index and find them held or removed.
# Making the 10^6 recorded files takes a minute or two. Usage: bench_index_million.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
records=${RECORDS:-1000000}

source "$(dirname "$0")/lib/serve.sh"
bench_serve "$work/port" "$tool" serve "$work/port" 51200
base="http://127.0.0.1:$(cat "$work/port")"
mkdir -p "$work/run/images"
"$tool" seed "$work/run" "$records"
bench_image_list "$base" 100 > "$work/new.txt"
for run in 1 2 3; do
  echo "run $run, an index of $records records:"
  /usr/bin/time -f "time %e s, peak memory %M KB" "$tool" fetch "$work/new.txt" "$work/run" new 2>&1 | grep -E "loop_max_pause|time |Neue Bilder" || true
  # The new pictures go again, so that the next run meets removed records as well as held ones.
  find "$work/run/images" -name 'img_*.jpg' -newer "$work/new.txt" -delete
done
