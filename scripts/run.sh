#!/usr/bin/env bash
# Builds Velmora and launches the application.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The application at full optimisation, in a folder of its own (the test build is cheaper).
build="${VELMORA_RELEASE_BUILD_DIR:-$top/build-release}"
VELMORA_BUILD_DIR="$build" VELMORA_BUILD_TARGETS=velmora "$top/scripts/build.sh"
exec "$build/app/velmora" "$@"
