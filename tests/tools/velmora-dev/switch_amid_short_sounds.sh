#!/usr/bin/env bash
# A caption session as the application runs it (velmora-dev session) is moved again and again
# between all system audio and one player's own audio, on a private PipeWire or PulseAudio, while that player
# speaks without a pause and, beside it, short-lived players each play a 0.3 s word into the
# default sink, several at once (all system audio carries them, the player's own audio does not),
# and every core of the machine is kept busy:
#  - every switch completes, captions never end, and the new source's speech becomes a final under
#    a new source epoch;
#  - no final is lost for not knowing whose audio it was (event=resultDropped ... final=true): a
#    sentence of the source in force is always shown under it.
# Usage: switch_amid_short_sounds.sh VELMORA_DEV pulseaudio|pipewire [SWITCHES] [BUSY]
# (exit 77: cannot run here). BUSY: how many busy loops to run beside it (default: one per core).
set -euo pipefail
dev="$1"
server="$2"
switches="${3:-12}"
busy="${4:-$(nproc)}"
skip() { echo "skipped: $1"; exit 77; }
case "$server" in
# The short words come from paplay (pacat): the speaking player is a copy of pacat under a name of
# its own, an App of its own.
pulseaudio) programs=(pulseaudio pacat) application="app:storyteller" ;;
pipewire) programs=(pipewire pipewire-pulse wireplumber pw-play dbus-daemon) application="app:pw-cat" ;;
*) echo "usage: switch_amid_short_sounds.sh VELMORA_DEV pulseaudio|pipewire [SWITCHES] [BUSY]" >&2; exit 2 ;;
esac
for program in "${programs[@]}" paplay pactl espeak-ng sox; do
  command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
done

here="$(dirname "$0")"
# shellcheck source=../../test_support/test_folder.sh
source "$here/../../test_support/test_folder.sh"
# shellcheck source=../../test_support/private_pipewire.sh
source "$here/../../test_support/private_pipewire.sh"
# shellcheck source=../../test_support/script_checks.sh
source "$here/../../test_support/script_checks.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-switch_amid_short_sounds}")-XXXXXX")"
player=""
session=""
daemon=""
loops=()
burners=()
# Ends a loop and the one short player it may be running (its only child).
end_loop() {
  local loop="$1" child
  for child in $(ps -o pid= --ppid "$loop" 2>/dev/null); do kill "$child" 2>/dev/null; done
  kill "$loop" 2>/dev/null
  wait "$loop" 2>/dev/null
}
cleanup() {
  set +e
  exec 3>&-
  for loop in "${burners[@]}"; do kill "$loop" 2>/dev/null; wait "$loop" 2>/dev/null; done
  for loop in "${loops[@]}"; do end_loop "$loop"; done
  for program in "$session" "$player" "$daemon"; do
    [ -n "$program" ] && { kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; }
  done
  private_pipewire_end
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP

mkdir -p "$work/home" "$work/config" "$work/data"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
# Runs a command where the server is: on PipeWire in its environment, on PulseAudio as it is.
on_server() {
  if [ "$server" = pipewire ]; then private_pipewire_exec "$@"; else exec "$@"; fi
}
if [ "$server" = pulseaudio ]; then
  # A daemon of the script's own, as scripts/services.d/20-pulseaudio.sh starts the test run's.
  mkdir -p "$work/pulse/runtime" "$work/pulse/state"
  chmod 700 "$work/pulse" "$work/pulse/runtime"
  XDG_RUNTIME_DIR="$work/pulse/runtime" PULSE_RUNTIME_PATH="$work/pulse/runtime" \
    PULSE_STATE_PATH="$work/pulse/state" HOME="$work/pulse" \
    pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
      --use-pid-file=no --disable-shm=yes --log-target=file:"$work/pulse/daemon.log" \
      --load="module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
      --load="module-null-sink sink_name=velmora_null sink_properties=device.description=Velmora-Null" \
      >/dev/null 2>&1 &
  daemon=$!
  export PULSE_SERVER="unix:$work/pulse/native"
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink velmora_null || fail "the private PulseAudio did not start:" "$work/pulse/daemon.log"
else
  private_pipewire_start "$work/pw"
fi

# Speech without a pause between its sentences longer than a breath, for longer than the test runs.
espeak-ng -v en-us -s 150 -w "$work/paragraph.wav" "The children are playing in the garden while their \
parents prepare dinner in the kitchen. Every morning the old man walks his dog along the river and watches \
the boats go by. The teacher asked the students to read the first chapter of the book before the next class. \
My brother works in a small office near the station and takes the train every day."
copies=()
for _ in $(seq 1 40); do copies+=("$work/paragraph.wav"); done
sox "${copies[@]}" -r 16000 "$work/speech.wav"
# A short word, as a notification or a game's sound: 0.3 s, loud enough to be heard as speech.
espeak-ng -v en-us+f3 -s 220 -w "$work/word.wav" "yes"
sox "$work/word.wav" -r 48000 "$work/short.wav" trim 0 0.3 pad 0 0 norm -1

if [ "$server" = pulseaudio ]; then
  cp "$(command -v pacat)" "$work/storyteller"
  "$work/storyteller" --playback --file-format=wav "$work/speech.wav" >/dev/null 2>&1 &
else
  private_pipewire_exec pw-play "$work/speech.wav" >/dev/null 2>&1 &
fi
player=$!
for _ in $(seq 1 300); do
  "$dev" sources >"$work/sources" 2>&1 || true
  grep -q "source      $application\$" "$work/sources" && break
  sleep 0.1
done
grep -q "source      $application\$" "$work/sources" || fail "sources does not offer the player:" "$work/sources"

# Three loops of short-lived players, out of step: at most moments two or three play at once.
for offset in 0 0.1 0.2; do
  (on_server bash -c 'sleep "$1"; while :; do paplay "$2"; done' _ "$offset" "$work/short.wav" \
    >/dev/null 2>&1) &
  loops+=($!)
done
for _ in $(seq 1 "$busy"); do
  bash -c 'while :; do :; done' &
  burners+=($!)
done

mkfifo "$work/session-input"
"$dev" session --from en --to es <"$work/session-input" >"$work/session" 2>&1 &
session=$!
exec 3>"$work/session-input"
wait_for "readinessState = ready" "$work/session" 300 || fail "the models did not get ready:" "$work/session"
echo "start" >&3
final="^ *[0-9.]+  final #[0-9]+ \(source epoch [0-9]+\)"
wait_for "$final" "$work/session" 300 || fail "no captions before the first switch:" "$work/session"

# The newest source epoch among the finals so far.
latest_epoch() {
  grep -oE "^ *[0-9.]+  final #[0-9]+ \(source epoch [0-9]+\)" "$work/session" | grep -oE "[0-9]+\)$" |
    tr -d ')' | sort -n | tail -n 1
}
ended="語音識別服務發生錯誤|events threw|isCapturing = false"
for switch in $(seq 1 "$switches"); do
  before=$(latest_epoch)
  mark=$(wc -l <"$work/session")
  if [ $((switch % 2)) = 1 ]; then target="$application"; else target="system"; fi
  echo "source $target" >&3
  wait_for "switch: completed" "$work/session" 120 "$mark" ||
    fail "switch $switch to $target did not complete:" "$work/session"
  for _ in $(seq 1 1800); do
    [ "$(latest_epoch)" -gt "$before" ] && break
    tail -n +"$((mark + 1))" "$work/session" | grep -qE "$ended" && break
    sleep 0.1
  done
  tail -n +"$((mark + 1))" "$work/session" | grep -qE "$ended" &&
    fail "switch $switch to $target ended the captions:" "$work/session"
  [ "$(latest_epoch)" -gt "$before" ] || fail "no final of the new source after switch $switch to $target:" "$work/session"
  # The next switch lands at another moment of the speech and of the short sounds.
  sleep "0.$((RANDOM % 10))"
done
if grep -qE "event=resultDropped code=[A-Za-z]+ final=true" "$work/session"; then
  fail "a final was dropped for want of a source:" "$work/session"
fi

echo "quit" >&3
exec 3>&-
wait "$session" || fail "session ended badly:" "$work/session"
session=""
shown=$(grep -cE "$final" "$work/session" || true)
lost=$(grep -cE "final of an earlier source dropped" "$work/session" || true)
analyzer_drops=$(grep -c "event=analyzerInputDropped" "$work/session" || true)
echo "$server: $switches switches between system audio (speech and short sounds) and $application with $busy" \
  "busy loops: $shown finals shown, none dropped for want of a source; $lost finals of a source left behind" \
  "dropped; analyzer input dropped: $analyzer_drops"
