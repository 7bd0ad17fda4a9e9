#!/usr/bin/env bash
# Measures what a cold build costs: configures into a temporary folder with the compiler cache
# off, builds what scripts/test.sh builds (see below), then prints the total CPU-seconds of all
# compile and link steps, the wall time, and the most expensive steps from Ninja's log.
#   scripts/build-cost.sh [-j N] [--top K] [--tsan | --release] [--keep DIR]
# VELMORA_PRODUCT_OPTIMIZATION=-O2 measures the test build with the product code at -O2.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"; count=20; tsan=0; release=0; keep=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    --top) count="$2"; shift 2 ;;
    --tsan) tsan=1; shift ;;
    --release) release=1; shift ;;
    --keep) keep="$2"; shift 2 ;;
    *) echo "usage: scripts/build-cost.sh [-j N] [--top K] [--tsan | --release] [--keep DIR]" >&2; exit 2 ;;
  esac
done
"$top/scripts/setup.sh"
dir="${keep:-$(mktemp -d -t velmora-build-cost.XXXXXX)}"
[ -n "$keep" ] || trap 'rm -rf "$dir"' EXIT
# The configurations scripts/test.sh builds: the test build, or the ThreadSanitizer build of the
# programs it runs; --release measures the build of scripts/run.sh and scripts/bench.sh.
extra=(-DVELMORA_PRODUCT_OPTIMIZATION="${VELMORA_PRODUCT_OPTIMIZATION:--Og}" -DVELMORA_UNITY_LIBRARIES=ON -DVELMORA_BUILD_BENCHMARKS=OFF
  -DVELMORA_TSAN_PROGRAMS_APART=ON); targets=()
if [ "$tsan" = 1 ]; then
  extra=(-DVELMORA_SANITIZE_THREAD=ON -DVELMORA_UNITY_LIBRARIES=ON -DVELMORA_BUILD_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS=-Wno-tsan
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG")
  while read -r target _; do targets+=(--target "$target"); done \
    < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$top/scripts/tsan-tests.txt")
elif [ "$release" = 1 ]; then
  extra=()
fi
export CCACHE_DISABLE=1
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
# GNU time reports the CPU time of every child the build started (compilers and linkers).
start=$(date +%s.%N)
/usr/bin/time -f '%U %S' -o "$dir/.cpu" cmake --build "$dir" -j "$jobs" "${targets[@]}" >"$dir/.build-log" 2>&1 \
  || { tail -40 "$dir/.build-log"; exit 1; }
end=$(date +%s.%N)
read -r user sys <"$dir/.cpu"
awk -v u="$user" -v s="$sys" -v a="$start" -v b="$end" -v j="$jobs" 'BEGIN {
  printf "cpu-seconds %.0f (user %.0f, system %.0f)\nwall-seconds %.0f with -j %d\n", u + s, u, s, b - a, j }'
# .ninja_log: start ms, end ms, mtime, output, hash. Wall time of a step stands for its CPU cost
# (each compile is one single-threaded process).
echo "most expensive steps (seconds):"
# head closes the pipe early; that is not a failure of the measurement.
awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" \
  | sort -rn | head -n "$count" || true
