#!/usr/bin/env bash
# On PipeWire with its PulseAudio server and WirePlumber, as most desktops run today, with a player
# that plays through PipeWire's own interface (pw-play, looping speech):
#  - velmora-dev sources offers the player and not the server's own parts (pipewire, WirePlumber);
#  - velmora-dev caption of that one application gives finals;
#  - the server stopping under running captions (velmora-dev session, as the application runs them)
#    is named as such, never as a permission; a start while it is gone names it too; once it is back,
#    one start captions again.
# The PipeWire is this script's own (tests/test_support/private_pipewire.sh).
# Usage: pipewire_application.sh VELMORA_DEV SPEECH.wav   (exit 77: cannot run here)
set -euo pipefail
dev="$1"
speech="$2"
skip() { echo "skipped: $1"; exit 77; }
for program in pipewire pipewire-pulse wireplumber pw-play pactl dbus-daemon; do
  command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
done

here="$(dirname "$0")"
# shellcheck source=../../test_support/test_folder.sh
source "$here/../../test_support/test_folder.sh"
# shellcheck source=../../test_support/private_pipewire.sh
source "$here/../../test_support/private_pipewire.sh"
# shellcheck source=../../test_support/script_checks.sh
source "$here/../../test_support/script_checks.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-pipewire_application}")-XXXXXX")"
player=""
caption=""
session=""
cleanup() {
  # Every step runs: a killed program's status would otherwise end the script here (set -e), and
  # what is left running would keep the test's output open.
  set +e
  exec 3>&- 4>&-
  for program in "$caption" "$session" "$player"; do
    [ -n "$program" ] && { kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; }
  done
  private_pipewire_end
  rm -rf "$work"
}
trap cleanup EXIT
# Killed at its timeout, the script still ends what it started.
trap "exit 143" TERM INT HUP

mkdir -p "$work/home" "$work/config" "$work/data"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
private_pipewire_start "$work/pw"

# The player plays the speech again and again, one process for minutes (a new process between two
# plays would be missing from the list for a moment); while the server is away it waits a little.
command -v sox >/dev/null 2>&1 || skip "sox is not installed"
copies=()
for _ in $(seq 1 40); do copies+=("$speech"); done
sox "${copies[@]}" "$work/speech.wav"
(
  child=""
  trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 0' TERM
  while :; do
    private_pipewire_exec pw-play "$work/speech.wav" >/dev/null 2>&1 &
    child=$!
    wait "$child" || sleep 0.2
  done
) &
player=$!

# Until the catalog lists the player (pw-play is pw-cat by another name).
wait_for_player() {
  local _
  for _ in $(seq 1 300); do
    "$dev" sources >"$work/sources" 2>&1 || true
    grep -q "source      app:pw-cat" "$work/sources" && return 0
    sleep 0.1
  done
  fail "sources does not offer the player:" "$work/sources"
}

# The catalog: the player, not the server's parts.
wait_for_player
if grep -qE "^  (pipewire|WirePlumber)" "$work/sources"; then
  fail "sources offers the sound server's own parts:" "$work/sources"
fi
echo "sources: $(grep -A1 -E '^  pw-cat$' "$work/sources" | tr -s ' \n' ' ')"

# One application's captions, until the first final; then it is stopped as a person types stop.
mkfifo "$work/caption-input"
"$dev" caption --source app:pw-cat --from en --to es <"$work/caption-input" >"$work/caption" 2>&1 &
caption=$!
exec 4>"$work/caption-input"
wait_for "^final #[0-9]+ .*(hello|world|park)|^after start: failed" "$work/caption" 180 &&
  grep -qE "^final #[0-9]+ " "$work/caption" || fail "caption gave no finals:" "$work/caption"
echo "stop" >&4
exec 4>&-
wait "$caption" || fail "caption ended badly:" "$work/caption"
caption=""
echo "caption: $(grep -cE '^final #' "$work/caption") finals, e.g. $(grep -m1 -E '^final #' "$work/caption")"

# The server stops under running captions, and comes back.
mkfifo "$work/input"
"$dev" session --from en --to es <"$work/input" >"$work/session" 2>&1 &
session=$!
exec 3>"$work/input"
wait_for "readinessState = ready" "$work/session" 180 || fail "the models did not get ready:" "$work/session"
echo "source app:pw-cat" >&3
echo "start" >&3
# Recognised words: a final or the words still being heard (a final needs the engine to finish an
# utterance within its deadline, which a loaded machine may miss).
heard="^ *[0-9.]+ +(final #[0-9]+ |… )"
capturing() { grep -E "^ *[0-9.]+  isCapturing = " "$work/session" | tail -n 1 | grep -q "= $1$"; }
wait_for "$heard" "$work/session" 120 || fail "no captions before the server stopped:" "$work/session"
if ! capturing true; then
  # A loaded machine's slow engine used up its automatic restarts: captions run again after a start.
  mark=$(wc -l <"$work/session")
  echo "start" >&3
  wait_for " isCapturing = true" "$work/session" 60 "$mark" || fail "captions did not start again:" "$work/session"
fi

mark=$(wc -l <"$work/session")
private_pipewire_stop
lost="與音訊伺服器的連線已中斷（音訊伺服器已停止或正在重新啟動），擷取已停止。音訊伺服器恢復後，請按「開始字幕」繼續。"
gone="音訊伺服器（PipeWire 或 PulseAudio）無法連線或沒有回應。請確認它正在執行（沒有回應時請重新啟動它）後，再按「開始字幕」。"
# The loss of running captions is named; on a loaded machine the stop may instead find the session
# between two runs (an automatic restart after a slow engine), whose next start names the absent server.
wait_for "$lost|$gone" "$work/session" 60 "$mark" || fail "the loss was not named:" "$work/session"
for _ in $(seq 1 600); do
  capturing false && break
  sleep 0.1
done
capturing false || fail "captions did not stop:" "$work/session"
mark=$(wc -l <"$work/session")
echo "start" >&3
wait_for "$gone" "$work/session" 60 "$mark" || fail "a start without the server does not name it:" "$work/session"

private_pipewire_start "$work/pw"
wait_for_player
mark=$(wc -l <"$work/session")
echo "start" >&3
wait_for "$heard" "$work/session" 120 "$mark" || fail "one start after the server came back gave no captions:" "$work/session"
if grep -q "權限" "$work/session"; then
  fail "a permission was named:" "$work/session"
fi
echo "quit" >&3
exec 3>&-
wait "$session" || fail "session ended badly:" "$work/session"
session=""
echo "session: the loss and the absent server named, captions again after one start"
