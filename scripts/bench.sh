#!/usr/bin/env bash
# Builds and runs the benchmarks (all, or the ones named) with JSON output.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/build.sh"
build="${VELMORA_BUILD_DIR:-$top/build}"
if [ $# -gt 0 ]; then
  programs=()
  for name in "$@"; do programs+=("$(find "$build/bench" -type f -name "$name" -perm -u+x | head -n 1)"); done
else
  mapfile -t programs < <(find "$build/bench" -type f -name '*_bench' -perm -u+x 2>/dev/null | sort)
fi
for program in "${programs[@]}"; do
  [ -n "$program" ] || continue
  "$program" --benchmark_format=json
done
