#!/usr/bin/env bash
# Builds Velmora and runs every test. The services that integration tests need (audio server,
# Secret Service, X server, ...) are started here, each private to this run, and stopped on exit.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/build.sh"
build="${VELMORA_BUILD_DIR:-$top/build}"

VELMORA_TEST_RUNTIME="$(mktemp -d /tmp/velmora-test.XXXXXX)"
export VELMORA_TEST_RUNTIME
cleanups=()
on_exit() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[$i]}" || true; done
  rm -rf "$VELMORA_TEST_RUNTIME"
}
trap on_exit EXIT

# Each file in services.d starts one service and appends its stop command to `cleanups`.
for service in "$top"/scripts/services.d/*.sh; do
  [ -e "$service" ] || continue
  # shellcheck source=/dev/null
  source "$service"
done

cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
