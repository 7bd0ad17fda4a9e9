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

# ThreadSanitizer pass over the concurrency code: its own build dir, the runtime, bounded-wait,
# capture-service, provider-operation, provider-transport, credential-store and caption-pipeline tests only
# (about a minute cold with ccache, seconds warm). Skipped for filtered runs (arguments given) and
# with VELMORA_SKIP_TSAN=1.
if [ "$#" -eq 0 ] && [ "${VELMORA_SKIP_TSAN:-0}" != 1 ]; then
  tsan="${VELMORA_TSAN_BUILD_DIR:-$top/build-tsan}"
  if [ ! -f "$tsan/build.ninja" ]; then
    # GCC warns that TSan cannot see Asio's atomic fences; that is a note, not an error.
    cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELMORA_SANITIZE_THREAD=ON -DVELMORA_BUILD_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS=-Wno-tsan
  fi
  cmake --build "$tsan" -j "${VELMORA_JOBS:-$(nproc)}" --target runtime_tests core_wait_tests capture_service_tests providers_operation_tests providers_transport_tests \
    consent_credentials_tests pipeline_caption_tests
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$tsan" -R '^(runtime|core\.wait|capture\.service|providers\.operation|providers\.transport|consent\.credentials|pipeline\.caption)\.' --output-on-failure -j "${VELMORA_JOBS:-$(nproc)}"
fi

# The main run comes last so that its summary closes the output.
cd "$build"
ctest --output-on-failure -j "${VELMORA_JOBS:-$(nproc)}" "$@"
