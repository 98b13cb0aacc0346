#!/usr/bin/env bash
# "Neue Bilder ergänzen" with the posts' facts beside the same without, in one run, from a loopback
# HTTP server that answers each picture after 50 ms:
#   1. 2 000 JPEGs of about 250 KB (1080 × 1080) into an empty folder, with facts (each picture
#      gets them in its header) and without, measured by hyperfine (target: at most 1.1 times);
#   2. the longest event-loop pause of each (target: under 50 ms);
#   3. peak memory, by /usr/bin/time -v, of a run with facts over the 2 000 pictures and 20 videos
#      of 50 MiB among them (target: under 150 MB);
#   4. peak memory of 100 pictures of 15 MiB over HTTP/2 (100 in flight on one connection), with
#      facts and without (target with facts: under 150 MB);
#   5. the cost per picture of the insertion alone, from bench_postfacts.
# Usage: bench_postfacts.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/download_bench_tool"
h2server="$build/bench/http2_bench_server"
large=${LARGE_PICTURES:-100}
large_bytes=${LARGE_BYTES:-15728640}
pictures=${PICTURES:-2000}
videos=${VIDEOS:-20}
video_bytes=${VIDEO_BYTES:-52428800}
delay=${DELAY_MS:-50}
runs=${RUNS:-5}

source "$(dirname "$0")/lib/serve.sh"
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((free_kib < (videos * video_bytes / 1024 + pictures * 300 + large * large_bytes / 1024) * 5 / 4)); then
  echo "too little free space in $(dirname "$work")" >&2
  exit 1
fi

# A picture as the service serves one, made once.
convert -size 1080x1080 plasma:fractal -seed 7 -quality 85 "$work/picture.jpg" 2>/dev/null ||
  convert -size 1080x1080 xc:gray +noise Random -quality 85 "$work/picture.jpg"
BENCH_BODY_FILE="$work/picture.jpg" BENCH_VIDEO_BYTES=$video_bytes bench_serve "$work/port" "$tool" serve "$work/port" 1 "$delay"
base="http://127.0.0.1:$(cat "$work/port")"

bench_image_list "$base" "$pictures" > "$work/list.txt"
# The facts of each line, as the crawl writes them: address, medium, kind, post, time,
# permalink, album position, caption.
facts() { # <list file> : its lines' facts, videos for the addresses under /video/
  awk -v OFS='\t' '{
    kind = index($0, "/video/") ? "VIDEO" : "IMAGE"
    printf "%s\t%d\t%s\t%d\t2017-08-31T18:10:00+0000\thttps://www.instagram.com/p/B%d/\t\tGrüße aus Köln 🌧️ Nummer %d\\n#sommer #köln\r\n", $0, 1000 + NR, kind, 2000 + NR, NR, NR
  }' "$1"
}
facts "$work/list.txt" > "$work/facts.txt"
# 20 videos spread among the pictures.
awk -v base="$base" -v every=$((pictures / videos)) '{ print } NR % every == 0 { printf "%s/video/%d.mp4\n", base, NR }' "$work/list.txt" > "$work/mixed.txt"
facts "$work/mixed.txt" > "$work/mixed-facts.txt"

empty="rm -rf '$work/run' && mkdir -p '$work/run/images'"
with="BENCH_FACTS_FILE='$work/facts.txt' '$tool' fetch '$work/list.txt' '$work/run' new"
without="'$tool' fetch '$work/list.txt' '$work/run' new"

echo "$pictures JPEGs of $(stat -c %s "$work/picture.jpg") bytes, $delay ms each, from $base"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/facts.csv" \
  --prepare "$empty" -n "with facts" "$with" \
  --prepare "$empty" -n "without facts" "$without"
awk -F, 'NR == 2 { own = $2 } NR == 3 { printf "with facts %.1f ms, without %.1f ms: %.3f times (target at most 1.1)\n", own * 1000, $2 * 1000, own / $2 }' "$work/facts.csv"

pauses() { # <title> <command>
  for _ in 1 2 3 4 5; do
    bash -c "$empty && $2" 2>/dev/null | awk '$1 == "loop_max_pause_ms" { print $2 }'
  done | sort -n | awk -v title="$1" '{ v[NR] = $1 } END {
    printf "longest event-loop pause, %s (%d runs): median %.1f ms, worst %.1f ms (target under 50)\n", title, NR, v[int((NR + 1) / 2)], v[NR] }'
}
pauses "with facts" "$with"
pauses "without facts" "$without"

bash -c "$empty && $with" >/dev/null
echo "with facts: $(find "$work/run/images" -name 'img_*.jpg' | wc -l) pictures, $(find "$work/run/images" -name '*.xmp' | wc -l) sidecars," \
  "$(grep -c . "$work/run/images/index.txt") records"

echo "$pictures pictures and $videos videos of $video_bytes bytes, with facts"
bash -c "$empty"
BENCH_FACTS_FILE="$work/mixed-facts.txt" /usr/bin/time -v -o "$work/time.txt" "$tool" fetch "$work/mixed.txt" "$work/run" new > "$work/out.txt"
echo "$(find "$work/run/images" -name 'img_*.mp4' -size "${video_bytes}c" | wc -l) videos and $(find "$work/run/images" -name '*.mp4.xmp' | wc -l) sidecars stored"
grep -E 'Elapsed|Maximum resident' "$work/time.txt" | sed 's/^\s*//'
awk '/Maximum resident/ { printf "peak memory %.1f MB (target under 150)\n", $NF / 1000 }' "$work/time.txt"
grep loop_max_pause_ms "$work/out.txt" || true
rm -rf "$work/run"

# Pictures of 15 MiB (the picture, filled up after its end) over HTTP/2: the facts' embedding
# holds only each header, so that memory stays as without facts.
BENCH_BODY_FILE="$work/picture.jpg" bench_serve "$work/port-h2" "$h2server" "$work/port-h2" "$large_bytes" 0
for _ in $(seq 100); do [[ $(wc -l < "$work/port-h2") -ge 2 ]] && break; sleep 0.05; done
h2base="https://localhost:$(sed -n 1p "$work/port-h2")"
bench_image_list "$h2base" "$large" > "$work/large.txt"
facts "$work/large.txt" > "$work/large-facts.txt"
for mode in with without; do
  bash -c "$empty"
  if [[ $mode == with ]]; then export BENCH_FACTS_FILE="$work/large-facts.txt"; else unset BENCH_FACTS_FILE; fi
  BENCH_CA_FILE=$(sed -n 2p "$work/port-h2") /usr/bin/time -v -o "$work/time.txt" "$tool" fetch "$work/large.txt" "$work/run" new > "$work/out.txt"
  unset BENCH_FACTS_FILE
  echo "$large pictures of $large_bytes bytes over HTTP/2, $mode facts:" \
    "$(find "$work/run/images" -name 'img_*.jpg' -size +"$((large_bytes - 1))c" | wc -l) stored," \
    "$(find "$work/run/images" -name '*.xmp' | wc -l) sidecars"
  grep -E 'Elapsed' "$work/time.txt" | sed 's/^\s*//'
  awk -v mode="$mode" -v large="$large" -v mib="$((large_bytes >> 20))" '/Maximum resident/ {
    printf "peak memory, %d x %d MiB over HTTP/2 %s facts: %.1f MB%s\n", large, mib, mode, $NF / 1000, mode == "with" ? " (target under 150)" : "" }' "$work/time.txt"
done
rm -rf "$work/run"

echo "the insertion per picture:"
"$build/bench/bench_postfacts" --benchmark_min_time=0.5 2>/dev/null | grep -E '^(EncodeBlocks|InsertBlocks|EmbedAndHash|HashOnly|Sidecar)'
