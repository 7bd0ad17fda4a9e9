#!/usr/bin/env bash
# Builds and runs the benchmarks (all, or the ones named) with JSON output. `bench.sh idle` instead
# measures the idle application: velmora under a private X server with a tray, temporary XDG
# folders, 15 s to settle, then 60 s of samples (VELMORA_IDLE_SETTLE, VELMORA_IDLE_SAMPLE).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Benchmarks measure the code the user runs: the release build of scripts/run.sh.
build="${VELMORA_RELEASE_BUILD_DIR:-$top/build-release}"
# Only what is measured is built: the application for `idle`, the named benchmarks, else every
# target (the benchmarks among them).
if [ "${1:-}" = idle ]; then
  VELMORA_BUILD_DIR="$build" VELMORA_BUILD_TARGETS=velmora "$top/scripts/build.sh"
else
  VELMORA_BUILD_DIR="$build" VELMORA_BUILD_TARGETS="$*" "$top/scripts/build.sh"
fi

if [ "${1:-}" = idle ]; then
  VELMORA_TEST_RUNTIME="$(mktemp -d /tmp/velmora-bench.XXXXXX)"
  export VELMORA_TEST_RUNTIME
  cleanups=()
  on_exit() {
    local i
    for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[$i]}" || true; done
    rm -rf "$VELMORA_TEST_RUNTIME"
  }
  trap on_exit EXIT
  # The test run's services: audio server, keyring, X server with window manager and tray.
  for service in "$top"/scripts/services.d/*.sh; do
    # shellcheck source=/dev/null
    source "$service"
  done
  for folder in config data state cache; do mkdir -p "$VELMORA_TEST_RUNTIME/xdg-$folder"; done
  XDG_CONFIG_HOME="$VELMORA_TEST_RUNTIME/xdg-config" XDG_DATA_HOME="$VELMORA_TEST_RUNTIME/xdg-data" \
    XDG_STATE_HOME="$VELMORA_TEST_RUNTIME/xdg-state" XDG_CACHE_HOME="$VELMORA_TEST_RUNTIME/xdg-cache" \
    "$build/app/velmora" >"$VELMORA_TEST_RUNTIME/velmora.log" 2>&1 &
  app=$!
  cleanups+=("kill $app 2>/dev/null; wait $app 2>/dev/null")
  settle="${VELMORA_IDLE_SETTLE:-15}" sample="${VELMORA_IDLE_SAMPLE:-60}"
  sleep "$settle"
  ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
  rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$app/status"; }
  start_ticks=$(ticks) start_ns=$(date +%s%N) max_rss=0 sum_rss=0
  for _ in $(seq 1 "$sample"); do
    sleep 1
    kill -0 "$app" 2>/dev/null || { echo "bench idle: velmora ended early; see its log" >&2; exit 1; }
    rss=$(rss_kb); sum_rss=$((sum_rss + rss)); [ "$rss" -gt "$max_rss" ] && max_rss=$rss
  done
  end_ticks=$(ticks) end_ns=$(date +%s%N)
  awk -v t="$((end_ticks - start_ticks))" -v hz="$(getconf CLK_TCK)" -v ns="$((end_ns - start_ns))" \
    -v max="$max_rss" -v sum="$sum_rss" -v n="$sample" -v settle="$settle" 'BEGIN {
      printf "{\"benchmark\": \"idle\", \"settle_s\": %d, \"sample_s\": %d, \"cpu_percent\": %.3f, ", settle, n, 100 * t / hz / (ns / 1e9)
      printf "\"rss_mb_max\": %.1f, \"rss_mb_mean\": %.1f}\n", max / 1024, sum / n / 1024 }'
  exit 0
fi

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
