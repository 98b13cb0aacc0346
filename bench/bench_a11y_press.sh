#!/usr/bin/env bash
# "Neue Bilder ergänzen" of 1 000 pictures from a loopback HTTP server, started from the keyboard
# and by a press over AT-SPI (a screen reader's), in the window under Xvfb on a private bus with
# the accessibility bus: the command's time each way, their ratio (target at most 1.2), and how
# long the press's call took. Usage: bench_a11y_press.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
count=${COUNT:-1000}
runs=${RUNS:-5}
bytes=${IMAGE_BYTES:-51200}
source "$here/lib/serve.sh"
bench_serve "$work/port" "$build/bench/download_bench_tool" serve "$work/port" "$bytes"
bench_image_list "http://127.0.0.1:$(cat "$work/port")" "$count" > "$work/list.txt"

cat > "$work/runs.sh" <<RUNS
set -euo pipefail
for ((r = 0; r < $runs; r++)); do
  for mode in keyboard a11y; do
    rm -rf "$work/run" && mkdir -p "$work/run/images"
    echo "\$mode \$("$build/bench/a11y_press_bench_tool" "$work/list.txt" "$work/run" \$mode "$here/../tests/app/atspi_client.py" 2>/dev/null | tr '\n' ' ')"
  done
done
RUNS
bash "$here/../tests/app/run-atspi.sh" bash "$work/runs.sh" 2>/dev/null | tee "$work/results.txt"
awk '
  { for (i = 2; i < NF; i += 2) v[$1 "," $i] = v[$1 "," $i] " " $(i + 1) }
  function median(list,   n, a, i, j, t) { n = split(list, a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }; return a[int((n + 1) / 2)] }
  END {
    k = median(v["keyboard,command_ms"]); p = median(v["a11y,command_ms"]); c = median(v["a11y,call_ms"])
    printf "median of the runs: keyboard %d ms, AT-SPI press %d ms, %.2f times (target at most 1.2); the press call returned after %d ms\n", k, p, p / k, c
  }' "$work/results.txt"
