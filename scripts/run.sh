#!/usr/bin/env bash
# Builds Velmora and launches the application.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/build.sh"
exec "${VELMORA_BUILD_DIR:-$top/build}/app/velmora" "$@"
