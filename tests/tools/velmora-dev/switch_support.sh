# shellcheck shell=bash disable=SC2154
# Sourced by the switch scripts (switch_under_speech.sh, switch_amid_short_sounds.sh): the server
# of the script's own, the speech its player plays, and the caption session moved between all
# system audio and the player's own audio. They set `server` (pulseaudio|pipewire), `work` and
# `dev`, source test_folder.sh, private_pipewire.sh and script_checks.sh first, and end `daemon`
# and `session` (and call private_pipewire_end) in their EXIT trap.

# Starts the server: a PulseAudio daemon (as scripts/services.d/20-pulseaudio.sh starts the test
# run's; its pid in `daemon`) or a private PipeWire, with the null sink velmora_null the default.
switch_server_start() {
  if [ "$server" = pulseaudio ]; then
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
    local _
    for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl set-default-sink velmora_null || fail "the private PulseAudio did not start:" "$work/pulse/daemon.log"
  else
    private_pipewire_start "$work/pw"
  fi
}

# $work/speech.wav: speech without a pause between its sentences longer than a breath, for longer
# than the longest of the switch tests' time-outs (1800 s): a player whose speech ends has quit,
# and the App it was is told as gone.
switch_speech_file() {
  espeak-ng -v en-us -s 150 -w "$work/paragraph.wav" "The children are playing in the garden while their \
parents prepare dinner in the kitchen. Every morning the old man walks his dog along the river and watches \
the boats go by. The teacher asked the students to read the first chapter of the book before the next class. \
My brother works in a small office near the station and takes the train every day."
  local copies=() count _
  count=$(awk -v seconds="$(soxi -D "$work/paragraph.wav")" 'BEGIN { print int(1800 / seconds) + 1 }')
  for _ in $(seq 1 "$count"); do copies+=("$work/paragraph.wav"); done
  sox "${copies[@]}" -r 16000 "$work/speech.wav"
}

# Waits until velmora-dev sources offers source $1 (a player's App).
switch_wait_offered() {
  local _
  for _ in $(seq 1 300); do
    "$dev" sources >"$work/sources" 2>&1 || true
    grep -q "source      $1\$" "$work/sources" && return 0
    sleep 0.1
  done
  fail "sources does not offer the player:" "$work/sources"
}

switch_final="^ *[0-9.]+  final #[0-9]+ \(source epoch [0-9]+\)"

# Starts the session (its pid in `session`, its commands on fd 3), waits up to $1 s for its models
# and its first final, after `start`.
switch_session_start() {
  mkfifo "$work/session-input"
  "$dev" session --from en --to es <"$work/session-input" >"$work/session" 2>&1 &
  session=$!
  exec 3>"$work/session-input"
  wait_for "readinessState = ready" "$work/session" "$1" || fail "the models did not get ready:" "$work/session"
  echo "start" >&3
  wait_for "$switch_final" "$work/session" "$1" || fail "no captions before the first switch:" "$work/session"
}

# The newest source epoch among the finals so far.
switch_latest_epoch() {
  grep -oE "$switch_final" "$work/session" | grep -oE "[0-9]+\)$" | tr -d ')' | sort -n | tail -n 1
}

# $1 switches, odd ones to source $2 and even ones to all system audio: each completes within $3 s,
# ends no caption and is followed by a final of the new source within $4 s.
switch_between() {
  local switches="$1" application="$2" complete="$3" final_within="$4" switch before mark target _
  local ended="語音識別服務發生錯誤|events threw|isCapturing = false"
  for switch in $(seq 1 "$switches"); do
    before=$(switch_latest_epoch)
    mark=$(wc -l <"$work/session")
    if [ $((switch % 2)) = 1 ]; then target="$application"; else target="system"; fi
    echo "source $target" >&3
    wait_for "switch: completed" "$work/session" "$complete" "$mark" ||
      fail "switch $switch to $target did not complete:" "$work/session"
    for _ in $(seq 1 $((final_within * 10))); do
      [ "$(switch_latest_epoch)" -gt "$before" ] && break
      tail -n +"$((mark + 1))" "$work/session" | grep -qE "$ended" && break
      sleep 0.1
    done
    tail -n +"$((mark + 1))" "$work/session" | grep -qE "$ended" &&
      fail "switch $switch to $target ended the captions:" "$work/session"
    [ "$(switch_latest_epoch)" -gt "$before" ] ||
      fail "no final of the new source after switch $switch to $target:" "$work/session"
    # The next switch lands at another moment of the speech: within a word, a pause or a final.
    sleep "0.$((RANDOM % 10))"
  done
}

# Quits the session, which must end well.
switch_session_quit() {
  echo "quit" >&3
  exec 3>&-
  wait "$session" || fail "session ended badly:" "$work/session"
  session=""
}
