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
if [ "$server" = pulseaudio ]; then
  paplay --device=velmora_null "$work/speech.wav" >/dev/null 2>&1 &
  player=$!
else
  private_pipewire_exec pw-play "$work/speech.wav" >/dev/null 2>&1 &
  player=$!
fi
for _ in $(seq 1 300); do
  "$dev" sources >"$work/sources" 2>&1 || true
  grep -q "source      $application\$" "$work/sources" && break
  sleep 0.1
done
grep -q "source      $application\$" "$work/sources" || fail "sources does not offer the player:" "$work/sources"

mkfifo "$work/session-input"
"$dev" session --from en --to es <"$work/session-input" >"$work/session" 2>&1 &
session=$!
exec 3>"$work/session-input"
wait_for "readinessState = ready" "$work/session" 180 || fail "the models did not get ready:" "$work/session"
echo "start" >&3
final="^ *[0-9.]+  final #[0-9]+ \(source epoch [0-9]+\)"
wait_for "$final" "$work/session" 180 || fail "no captions before the first switch:" "$work/session"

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
  wait_for "switch: completed" "$work/session" 60 "$mark" || fail "switch $switch to $target did not complete:" "$work/session"
  for _ in $(seq 1 600); do
    [ "$(latest_epoch)" -gt "$before" ] && break
    tail -n +"$((mark + 1))" "$work/session" | grep -qE "$ended" && break
    sleep 0.1
  done
  tail -n +"$((mark + 1))" "$work/session" | grep -qE "$ended" &&
    fail "switch $switch to $target ended the captions:" "$work/session"
  [ "$(latest_epoch)" -gt "$before" ] || fail "no final of the new source after switch $switch to $target:" "$work/session"
  # The next switch lands at another moment of the speech: within a word, a pause or a final.
  sleep "0.$((RANDOM % 10))"
done
if grep -qE "event=result(Reattributed|Dropped)" "$work/session" &&
  ! grep -q "event=analyzerInputDropped" "$work/session"; then
  fail "the engine had to set a result right:" "$work/session"
fi

echo "quit" >&3
exec 3>&-
wait "$session" || fail "session ended badly:" "$work/session"
session=""
echo "$server: $switches switches between system audio and $application while it spoke, each followed by" \
  "a final of the new source; captions never ended"
