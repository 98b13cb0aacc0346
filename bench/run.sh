#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs of the build, then each bench/*.sh script.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for program in "$build"/bench/bench_*; do
  # Only programs: the build also leaves folders of that name (bench_*_autogen).
  [[ -f "$program" && -x "$program" ]] || continue
  echo "== $(basename "$program")"
  "$program"
done
for script in "$here"/*.sh; do
  [[ "$(basename "$script")" == run.sh ]] && continue
  echo "== $(basename "$script")"
  bash "$script" "$build"
done
