#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a bounded time each, starting from its seed corpus
# in fuzz/corpus/<target>/ (left unchanged: what a run adds goes into the build folder).
# Usage: fuzz/run.sh BUILD SECONDS. Fails when any target found something.
set -euo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

found=0
for program in "$build"/fuzz/fuzz_*; do
  [[ -f "$program" && -x "$program" ]] || continue
  name=$(basename "$program")
  work="$build/fuzz-runs/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096
           -artifact_prefix="$work/artifacts/")
  [[ -f "$here/dict/$name.dict" ]] && options+=(-dict="$here/dict/$name.dict")
  status=0
  "$program" "${options[@]}" "$work/corpus" "$here/corpus/$name" > "$work/log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  units=$(find "$work/corpus" -type f | wc -l)
  if [[ $status -eq 0 ]]; then
    echo "$name: ${executions:-?} executions in ${seconds} s, corpus $units new inputs, nothing found"
  else
    found=1
    echo "$name: FOUND something after ${executions:-?} executions (exit $status); input in $work/artifacts/"
    grep -E -A12 '^(==[0-9]+==ERROR|mismatch:|.*runtime error)' "$work/log" | head -40 || tail -40 "$work/log"
  fi
done
exit $found
