#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time; a crash fails the run.
set -euo pipefail
build="$1"; seconds="${2:-20}"
shopt -s nullglob
found=0
for target in "$build"/tests/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus="$build/tests/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="tests/fuzz/seeds/${name#fuzz_}"
  echo "fuzz: $name for ${seeds:+seeded }${seconds}s"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "${args[@]}" 2>"$build/tests/fuzz/$name.log" \
    || { tail -50 "$build/tests/fuzz/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  echo "fuzz: $name passed"
done
[ "$found" = 1 ] || echo "fuzz: no fuzz targets built"
