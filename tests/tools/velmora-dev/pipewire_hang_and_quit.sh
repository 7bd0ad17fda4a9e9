#!/usr/bin/env bash
# On PipeWire, while one application's captions run as the application runs them (velmora-dev
# session over a pw-play player):
#  - the PipeWire daemon stopped (SIGSTOP) for 3 s is shown nothing, and captions go on;
#  - the PipeWire daemon stopped for 45 s, and pipewire-pulse stopped, are each named as the audio
#    server not answering, never as the application pausing or falling silent; once it runs
#    again, one start captions again;
#  - the player killed ends the capture with the text of an application that is gone, and its
#    relaunch does not start captions by itself.
# The PipeWire is this script's own (tests/test_support/private_pipewire.sh).
# Usage: pipewire_hang_and_quit.sh VELMORA_DEV SPEECH.wav   (exit 77: cannot run here)
set -euo pipefail
dev="$1"
speech="$2"
skip() { echo "skipped: $1"; exit 77; }
for program in pipewire pipewire-pulse wireplumber pw-play pactl dbus-daemon sox; do
  command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
done

here="$(dirname "$0")"
# shellcheck source=../../test_support/test_folder.sh
source "$here/../../test_support/test_folder.sh"
# shellcheck source=../../test_support/private_pipewire.sh
source "$here/../../test_support/private_pipewire.sh"
# shellcheck source=../../test_support/script_checks.sh
source "$here/../../test_support/script_checks.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-pipewire_hang_and_quit}")-XXXXXX")"
player=""
session=""
pulse_server=""
daemon=""
cleanup() {
  set +e
  exec 3>&-
  [ -n "$pulse_server" ] && kill -CONT "$pulse_server" 2>/dev/null
  [ -n "$daemon" ] && kill -CONT "$daemon" 2>/dev/null
  for program in "$session" "$player"; do
    [ -n "$program" ] && { kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; }
  done
  private_pipewire_end
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP

mkdir -p "$work/home" "$work/config" "$work/data"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
private_pipewire_start "$work/pw"
# private_pipewire_start starts pipewire, wireplumber, then pipewire-pulse.
daemon="${private_pipewire_pids[0]}"
pulse_server="${private_pipewire_pids[2]}"

copies=()
for _ in $(seq 1 80); do copies+=("$speech"); done
sox "${copies[@]}" "$work/speech.wav"
start_player() {
  private_pipewire_exec pw-play "$work/speech.wav" >/dev/null 2>&1 &
  player=$!
  local _
  for _ in $(seq 1 300); do
    "$dev" sources >"$work/sources" 2>&1 || true
    grep -q "source      app:pw-cat" "$work/sources" && return 0
    sleep 0.1
  done
  fail "sources does not offer the player:" "$work/sources"
}
start_player

mkfifo "$work/session-input"
"$dev" session --from en --to es <"$work/session-input" >"$work/session" 2>&1 &
session=$!
exec 3>"$work/session-input"
wait_for "readinessState = ready" "$work/session" 180 || fail "the models did not get ready:" "$work/session"
echo "source app:pw-cat" >&3

heard="^ *[0-9.]+ +(final #[0-9]+ |… )"
capturing() { grep -E "^ *[0-9.]+  isCapturing = " "$work/session" | tail -n 1 | grep -q "= $1$"; }
# Starts captions and waits for recognised words; a loaded machine's slow engine may spend its
# automatic restarts, and one more start then captions again.
caption_again() {
  local mark
  mark=$(wc -l <"$work/session")
  echo "start" >&3
  wait_for "$heard" "$work/session" 180 "$mark" || fail "$1" "$work/session"
  if ! capturing true; then
    mark=$(wc -l <"$work/session")
    echo "start" >&3
    wait_for " isCapturing = true" "$work/session" 60 "$mark" || fail "$1" "$work/session"
  fi
}
caption_again "no captions from the player:"

hung="音訊伺服器（PipeWire 或 PulseAudio）沒有回應，擷取已停止。"
silent="已有一段時間|尚未收到"

# The daemon stops for 3 s, as a loaded machine may hold it: nothing is shown, captions go on.
mark=$(wc -l <"$work/session")
kill -STOP "$daemon"
sleep 3
kill -CONT "$daemon"
wait_for "$heard" "$work/session" 60 "$(wc -l <"$work/session")" ||
  fail "no captions after a 3 s stop of the daemon:" "$work/session"
tail -n +"$((mark + 1))" "$work/session" | grep -qE "$hung|$silent" &&
  fail "a 3 s stop of the daemon was shown:" "$work/session"
capturing true || fail "captions stopped with a 3 s stop of the daemon:" "$work/session"

# The daemon, then the Pulse server, hangs: named as the server while it is still stopped. The
# Pulse server answers what it knows itself while the daemon behind it is stopped.
for part in daemon pulse_server; do
  process="${!part}"
  mark=$(wc -l <"$work/session")
  kill -STOP "$process"
  echo "$part stopped at $(date +%T.%N | cut -c1-12)"
  wait_for "$hung" "$work/session" 45 "$mark" || fail "the stopped $part was not named within 45 s:" "$work/session"
  tail -n +"$((mark + 1))" "$work/session" | grep -qE "$silent" &&
    fail "the stopped $part was told as a silent source:" "$work/session"
  for _ in $(seq 1 300); do
    capturing false && break
    sleep 0.1
  done
  capturing false || fail "captions did not stop under the stopped $part:" "$work/session"
  kill -CONT "$process"
  caption_again "one start after the $part ran again gave no captions:"
done

# The player quits: the capture ends with the text of an application that is gone.
gone="選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。"
mark=$(wc -l <"$work/session")
kill "$player"
echo "player killed at $(date +%T.%N | cut -c1-12)"
wait "$player" 2>/dev/null || true
player=""
wait_for "$gone" "$work/session" 45 "$mark" || fail "the player's end was not named within 45 s:" "$work/session"
for _ in $(seq 1 300); do
  capturing false && break
  sleep 0.1
done
capturing false || fail "captions did not end with the player:" "$work/session"
tail -n +"$((mark + 1))" "$work/session" | grep -qE "$silent" &&
  fail "the player's end was told as a silent source:" "$work/session"
# Its relaunch is offered again, and starts nothing by itself.
mark=$(wc -l <"$work/session")
start_player
tail -n +"$((mark + 1))" "$work/session" | grep -q " isCapturing = true" &&
  fail "captions started by themselves with the relaunched player:" "$work/session"
grep -q "權限" "$work/session" && fail "a permission was named:" "$work/session"

echo "quit" >&3
exec 3>&-
wait "$session" || fail "session ended badly:" "$work/session"
session=""
echo "session: a 3 s stop shown nothing; the stopped daemon and Pulse server named, captions after one start;" \
  "the player's end named:"
grep -E "$hung|$gone" "$work/session" | sort -u
