#!/usr/bin/env bash
# On PipeWire, a player that pauses stops delivering audio (as pw-play does when stopped, or a
# player on its pause key): a source falling silent, not a stalled speech engine. A pw-play player
# is stopped four times for 15 s while one application's captions run, both as velmora-dev caption
# runs them and as the application does (velmora-dev session, with its automatic restarts):
#  - no stall is reported and no restart is spent (no 停止回應, no 模型無法使用);
#  - captions go on after the last pause;
#  - 開始字幕 while the player is paused tells, as information, that the App has not played yet
#    (never that its audio comes from a helper process), and captions start when it plays.
# The PipeWire is this script's own (tests/test_support/private_pipewire.sh).
# Usage: pipewire_pauses.sh VELMORA_DEV SPEECH.wav   (exit 77: cannot run here)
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
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-pipewire_pauses}")-XXXXXX")"
player=""
caption=""
session=""
cleanup() {
  set +e
  exec 3>&- 4>&-
  [ -n "$player" ] && kill -CONT "$player" 2>/dev/null
  for program in "$caption" "$session" "$player"; do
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

# One pw-play process playing the speech for longer than the test runs.
copies=()
for _ in $(seq 1 80); do copies+=("$speech"); done
sox "${copies[@]}" "$work/speech.wav"
private_pipewire_exec pw-play "$work/speech.wav" >/dev/null 2>&1 &
player=$!
for _ in $(seq 1 300); do
  "$dev" sources >"$work/sources" 2>&1 || true
  grep -q "source      app:pw-cat" "$work/sources" && break
  sleep 0.1
done
grep -q "source      app:pw-cat" "$work/sources" || fail "sources does not offer the player:" "$work/sources"

mkfifo "$work/caption-input" "$work/session-input"
"$dev" caption --source app:pw-cat --from en --to es <"$work/caption-input" >"$work/caption" 2>&1 &
caption=$!
exec 4>"$work/caption-input"
"$dev" session --from en --to es <"$work/session-input" >"$work/session" 2>&1 &
session=$!
exec 3>"$work/session-input"
wait_for "readinessState = ready" "$work/session" 180 || fail "the models did not get ready:" "$work/session"
echo "source app:pw-cat" >&3
echo "start" >&3

final="^final #[0-9]+ "
heard="^ *[0-9.]+ +(final #[0-9]+ |… )"
wait_for "$final" "$work/caption" 180 || fail "caption gave no finals before the pauses:" "$work/caption"
wait_for "$heard" "$work/session" 180 || fail "the session gave no captions before the pauses:" "$work/session"

# Four pauses of 15 s: the pause itself is what is tested, not a wait for something to happen.
for pause in 1 2 3 4; do
  kill -STOP "$player"
  sleep 15
  kill -CONT "$player"
  [ "$pause" -lt 4 ] && sleep 5
done
caption_mark=$(wc -l <"$work/caption")
session_mark=$(wc -l <"$work/session")
wait_for "$final" "$work/caption" 120 "$caption_mark" || fail "caption gave no finals after the pauses:" "$work/caption"
wait_for "$heard" "$work/session" 120 "$session_mark" || fail "the session gave no captions after the pauses:" "$work/session"

grep -q "transcription stalled" "$work/caption" && fail "caption reported a stall:" "$work/caption"
grep -qE "停止回應|模型無法使用" "$work/session" && fail "the session spent a restart:" "$work/session"
grep -E "^ *[0-9.]+  isCapturing = " "$work/session" | tail -n 1 | grep -q "= true$" ||
  fail "the session's captions stopped:" "$work/session"

# A start while the player is paused: its stream is on the server, delivering nothing.
paused="尚未收到這個 App 的音訊（例如它已暫停播放）。開始播放後，字幕會自動出現。"
helper="系統輔助程序"
echo "stop" >&3
wait_for " isCapturing = false" "$work/session" 60 "$session_mark" || fail "the session did not stop:" "$work/session"
kill -STOP "$player"
session_mark=$(wc -l <"$work/session")
echo "start" >&3
wait_for "statusMessage = \"$paused\" \(information\)" "$work/session" 30 "$session_mark" ||
  fail "a start on the paused player did not say, as information, that it has not played yet:" "$work/session"
tail -n +"$((session_mark + 1))" "$work/session" | grep -q "$helper" &&
  fail "a start on the paused player named a helper process:" "$work/session"
kill -CONT "$player"
wait_for "$heard" "$work/session" 120 "$session_mark" || fail "no captions once the paused player played:" "$work/session"

echo "stop" >&4
exec 4>&-
wait "$caption" || fail "caption ended badly:" "$work/caption"
caption=""
echo "quit" >&3
exec 3>&-
wait "$session" || fail "session ended badly:" "$work/session"
session=""
echo "caption: $(grep -cE "$final" "$work/caption") finals, none stalled; session: captions after four pauses, and a" \
  "start on the paused player told as a pause:"
grep -E "statusMessage = \"$paused\"" "$work/session" | head -n 1
