#!/usr/bin/env bash
# A caption session as the application runs it (velmora-dev session) is moved again and again
# between all system audio and the player's own audio while the player speaks without a pause
# (the same speech goes on across each switch, as when a person narrows all system audio to the
# video they watch), on PulseAudio or on PipeWire, each private to the script:
#  - every switch completes and captions never end (no 語音識別服務發生錯誤, no stop);
#  - after each switch the new source's speech becomes a final under a new source epoch;
#  - the on-device engine never had to set a result right for spanning two sources, unless its
#    decoder fell a whole queue behind and dropped input (a machine loaded far beyond its cores).
# Usage: switch_under_speech.sh VELMORA_DEV pulseaudio|pipewire [SWITCHES]   (exit 77: cannot run here)
set -euo pipefail
dev="$1"
server="$2"
switches="${3:-20}"
skip() { echo "skipped: $1"; exit 77; }
case "$server" in
pulseaudio) programs=(pulseaudio paplay) application="app:pacat" ;;
pipewire) programs=(pipewire pipewire-pulse wireplumber pw-play dbus-daemon) application="app:pw-cat" ;;
*) echo "usage: switch_under_speech.sh VELMORA_DEV pulseaudio|pipewire [SWITCHES]" >&2; exit 2 ;;
esac
for program in "${programs[@]}" pactl espeak-ng sox; do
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
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-switch_under_speech}")-XXXXXX")"
player=""
session=""
daemon=""
cleanup() {
  set +e
  exec 3>&-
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
switch_server_start

switch_speech_file
if [ "$server" = pulseaudio ]; then
  paplay --device=velmora_null "$work/speech.wav" >/dev/null 2>&1 &
  player=$!
else
  private_pipewire_exec pw-play "$work/speech.wav" >/dev/null 2>&1 &
  player=$!
fi
switch_wait_offered "$application"

switch_session_start 180
switch_between "$switches" "$application" 60 60
if grep -qE "event=result(Reattributed|Dropped)" "$work/session" &&
  ! grep -q "event=analyzerInputDropped" "$work/session"; then
  fail "the engine had to set a result right:" "$work/session"
fi

switch_session_quit
echo "$server: $switches switches between system audio and $application while it spoke, each followed by" \
  "a final of the new source; captions never ended"
