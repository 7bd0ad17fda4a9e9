#!/usr/bin/env bash
# Configures and builds Velmora (Ninja, all cores, ccache when present) into VELMORA_BUILD_DIR
# (default ./build). Arguments are CMake options, used when the folder is configured the first
# time; VELMORA_BUILD_TARGETS (space-separated) builds only those targets.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/setup.sh"
build="${VELMORA_BUILD_DIR:-$top/build}"
# Let ccache share results between checkouts in different folders (CI clones elsewhere).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
targets=()
for target in ${VELMORA_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" -j "${VELMORA_JOBS:-$(nproc)}" "${targets[@]}"
