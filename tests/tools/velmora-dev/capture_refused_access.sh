#!/usr/bin/env bash
# A sound server that refuses access reads as a denied permission: velmora-dev capture of an input
# device (and of the default microphone) prints the microphone permission text and exits 1.
# The server is a private PulseAudio of this script's own that admits only its own user and
# clients with its cookie; the capture runs as another user with a wrong cookie.
# Usage: capture_refused_access.sh VELMORA_DEV   (exit 77: cannot run here)
set -euo pipefail
dev="$1"
skip() { echo "skipped: $1"; exit 77; }
command -v pulseaudio >/dev/null 2>&1 || skip "pulseaudio is not installed"
command -v setpriv >/dev/null 2>&1 || skip "setpriv is not installed"
[ "$(id -u)" = 0 ] || skip "needs root to run the capture as another user"
id nobody >/dev/null 2>&1 || skip "no user nobody"

# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-capture_refused_access}")-XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/runtime" "$work/state" "$work/client"
chmod 755 "$work"
chmod 700 "$work/runtime" "$work/state"
chmod 777 "$work/client"

HOME="$work" XDG_RUNTIME_DIR="$work/runtime" PULSE_RUNTIME_PATH="$work/runtime" PULSE_STATE_PATH="$work/state" \
  pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    --log-target=file:"$work/daemon.log" \
    --load="module-native-protocol-unix socket=$work/native auth-anonymous=0 auth-cookie-enabled=1 auth-group-enable=0" \
    --load="module-null-sink sink_name=refusing_feed" \
    --load="module-remap-source master=refusing_feed.monitor source_name=refusing_mic" >/dev/null 2>&1 &
pid=$!
ready=0
for _ in $(seq 1 100); do
  if PULSE_SERVER="unix:$work/native" pactl info >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ "$ready" = 1 ] || { cat "$work/daemon.log" >&2 || true; echo "the private sound server did not start" >&2; exit 1; }

head -c 256 /dev/urandom >"$work/client/wrong-cookie"
chmod 644 "$work/client/wrong-cookie"
expected="permissionDenied: 麥克風權限已被拒絕。"
for source in device:refusing_mic default-mic; do
  status=0
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$work/client" XDG_RUNTIME_DIR="$work/client" PULSE_SERVER="unix:$work/native" \
    PULSE_COOKIE="$work/client/wrong-cookie" \
    "$dev" capture --source "$source" --seconds 1 "$work/client/out.wav" >"$work/out" 2>&1 || status=$?
  if [ "$status" != 1 ] || ! grep -qF "$expected" "$work/out"; then
    echo "$source: expected exit 1 and \"$expected\", got exit $status:" >&2
    cat "$work/out" >&2
    exit 1
  fi
  echo "$source: exit 1, $(grep -F "$expected" "$work/out")"
done
