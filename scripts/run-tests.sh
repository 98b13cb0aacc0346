#!/usr/bin/env bash
# Runs every test of a build folder through ctest.
set -euo pipefail
build=${1:-build}
cd "$build"
ctest --output-on-failure --timeout 600 -j 2
