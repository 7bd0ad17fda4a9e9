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
# shellcheck source=switch_support.sh
source "$here/switch_support.sh"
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
switch_server_start

switch_speech_file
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
switch_wait_offered "$application"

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

switch_session_start 300
switch_between "$switches" "$application" 120 180
if grep -qE "event=resultDropped code=[A-Za-z]+ final=true" "$work/session"; then
  fail "a final was dropped for want of a source:" "$work/session"
fi

switch_session_quit
shown=$(grep -cE "$switch_final" "$work/session" || true)
lost=$(grep -cE "final of an earlier source dropped" "$work/session" || true)
analyzer_drops=$(grep -c "event=analyzerInputDropped" "$work/session" || true)
echo "$server: $switches switches between system audio (speech and short sounds) and $application with $busy" \
  "busy loops: $shown finals shown, none dropped for want of a source; $lost finals of a source left behind" \
  "dropped; analyzer input dropped: $analyzer_drops"
