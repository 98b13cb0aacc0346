#!/usr/bin/env bash
# The local copy's costs, on the machine's real disk (the work folder lies under the build folder,
# not in a tmpfs):
#   1. syncing: "Neue Bilder ergänzen" of 2 000 new pictures, with the records synced and with
#      the syncing switched off (new-unsynced), and the difference per picture; again with 2 GiB
#      of another file written right before and not yet on the disk (dd without conv=fsync), as
#      another program's download leaves it: the records' syncs wait for their own files only;
#   2. a moved folder: 40 000 recorded pictures copied with cp -r (times lost); the first "Neue
#      Bilder ergänzen" reads each once and requests none, beside
#      find -print0 | xargs -0 -P2 -n256 openssl dgst -sha256 over the same files;
#   3. "Kopie prüfen" of the same folder beside the same openssl line.
# 2 and 3 run under taskset -c 0,1, warm and cold (caches dropped before each run, where allowed).
# Then the longest event-loop pause of each. Usage: bench_copy.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
fresh=${FRESH:-2000}
held=${HELD:-40000}
bytes=${IMAGE_BYTES:-51200}
runs=${RUNS:-5}
export TMPDIR="$build"

source "$(dirname "$0")/lib/serve.sh"
bench_serve "$work/port" "$tool" serve "$work/port" "$bytes"
base="http://127.0.0.1:$(cat "$work/port")"
bench_image_list "$base" "$fresh" > "$work/fresh.txt"
for ((i = 0; i < held; i++)); do printf '%s/seed/%d.jpg\n' "$base" "$i"; done > "$work/held.txt"

empty="rm -rf '$work/run' && mkdir -p '$work/run/images'"
echo "1. $fresh new pictures of $bytes bytes into an empty folder on $(df --output=source,fstype "$work" | tail -1)"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/sync.csv" \
  --prepare "$empty" -n "synced" "'$tool' fetch '$work/fresh.txt' '$work/run' new" \
  --prepare "$empty" -n "unsynced" "'$tool' fetch '$work/fresh.txt' '$work/run' new-unsynced"
awk -F, -v n="$fresh" 'NR == 2 { s = $2 } NR == 3 { u = $2 } END {
  printf "syncing adds %.3f ms a picture (target at most 0.3)\n", (s - u) * 1000 / n }' "$work/sync.csv"
unwritten=${UNWRITTEN_MB:-2048}
other="$empty && dd if=/dev/zero of='$work/unwritten' bs=1M count=$unwritten status=none"
echo "1b. the same, each run right after $unwritten MiB of another file written without a sync"
hyperfine --style basic --runs "$runs" --export-csv "$work/sync-other.csv" \
  --prepare "$other" -n "synced" "'$tool' fetch '$work/fresh.txt' '$work/run' new" \
  --prepare "$other" -n "unsynced" "'$tool' fetch '$work/fresh.txt' '$work/run' new-unsynced"
awk -F, -v n="$fresh" 'NR == 2 { s = $2 } NR == 3 { u = $2 } END {
  printf "syncing adds %.3f ms a picture with another file unwritten (target at most 0.3)\n", (s - u) * 1000 / n }' \
  "$work/sync-other.csv"
rm -f "$work/unwritten"

mkdir -p "$work/seeded/images"
"$tool" seed "$work/seeded" "$held" "$bytes"
copied="rm -rf '$work/moved' && cp -r '$work/seeded' '$work/moved'"
drop="sync && { echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null || true"
openssl_line="cd '$work/moved/images' && find . -name 'img_*.jpg' -print0 | xargs -0 -P2 -n256 openssl dgst -sha256 > /dev/null"
can_drop=no
if (echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null; then can_drop=yes; fi

ratio() { # <title> <csv>
  awk -F, -v title="$1" 'NR == 2 { own = $2 } NR == 3 { printf "%s: Kalvuna %.0f ms, openssl %.0f ms, %.2f times\n", title, own * 1000, $2 * 1000, own / $2 }' "$2"
}
for cache in warm cold; do
  [[ $cache == cold && $can_drop == no ]] && { echo "(no cold runs: the page cache cannot be dropped here)"; continue; }
  before="$copied"
  [[ $cache == cold ]] && before="$copied && $drop"
  echo "2. moved folder of $held pictures, $cache"
  hyperfine --style basic --runs "$runs" --export-csv "$work/moved-$cache.csv" \
    --prepare "$before" -n "Neue Bilder ergänzen" "taskset -c 0,1 '$tool' fetch '$work/held.txt' '$work/moved' new" \
    --prepare "$before" -n "openssl" "taskset -c 0,1 bash -c \"$openssl_line\""
  ratio "moved folder, $cache (target at most 1.3)" "$work/moved-$cache.csv"
  before="$copied && '$tool' fetch '$work/held.txt' '$work/moved' new > /dev/null"
  [[ $cache == cold ]] && before="$before && $drop"
  echo "3. Kopie prüfen of $held pictures, $cache"
  hyperfine --style basic --runs "$runs" --export-csv "$work/check-$cache.csv" \
    --prepare "$before" -n "Kopie prüfen" "taskset -c 0,1 '$tool' check '$work/moved'" \
    --prepare "$before" -n "openssl" "taskset -c 0,1 bash -c \"$openssl_line\""
  ratio "Kopie prüfen, $cache (target at most 1.1)" "$work/check-$cache.csv"
done

pause() { # <title> <prepare> <command>
  bash -c "$2" > /dev/null 2>&1
  bash -c "$3" 2>/dev/null | awk -v title="$1" '$1 == "loop_max_pause_ms" { printf "longest event-loop pause, %s: %.1f ms (target under 50)\n", title, $2 }'
}
pause "syncing, $fresh new" "$empty" "'$tool' fetch '$work/fresh.txt' '$work/run' new"
pause "moved folder" "$copied" "'$tool' fetch '$work/held.txt' '$work/moved' new"
pause "Kopie prüfen" "true" "'$tool' check '$work/moved'"
echo "after the moved folder: $(grep -c . "$work/moved/images/hashes.txt") hash lines for $held pictures"
