#!/usr/bin/env bash
# 10 000 JPEGs of 1 MiB in the program folder: the time from showing the "Bilder" tab to the
# first screen of thumbnails, then the peak memory while scrolling through all of them.
# Usage: bench_gallery.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/gallery_bench_tool"
images=${IMAGES:-10000}
bytes=${IMAGE_BYTES:-1048576}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# The pictures are hard links to a few files; a file system without them gets full copies.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if (( free_kib < 64 * 1024 )); then
  echo "too little free space in $(dirname "$work")" >&2
  exit 1
fi

echo "$images images of about $bytes bytes"
"$tool" make "$work" "$images" "$bytes"
# Each start is a process of its own; the machine's other load shows in the spread.
for ((run = 1; run <= ${RUNS:-5}; run++)); do
  "$tool" first "$work" | grep 'first screen'
done
"$tool" scroll "$work" | grep -v 'first screen'

