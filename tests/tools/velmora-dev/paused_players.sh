#!/usr/bin/env bash
# A player that pauses as media players do (it corks its stream, which stays on the server),
# captioned as the application captions it (velmora-dev session: the real capture service and
# pocketsphinx), on PulseAudio or on PipeWire with WirePlumber, each private to the script. One
# session runs every case in turn:
#  - the player paused at the start, then played; paused after it played, then played again; and
#    captions switched to it while it is paused, then played: never told as a server that does not
#    answer, the paused App told as information, and captions once it plays, without a new press;
#  - the player paused at the start and held so for 100 s (past libpulse's 30 s for the making of a
#    stream), then played, or then quit: at no moment more than one stream of Velmora's per source,
#    none on the default source (a virtual microphone), the first caption within 1.5 s of play (or,
#    on a machine too busy for that after a short pause, no later than 1 s after the short pause's
#    first caption), and nothing of Velmora's left on the server once its captions stop or the
#    player ends;
#  - (PipeWire) the daemon hung under a player paused from its start, which then plays: named as
#    the server not answering;
#  - (PipeWire) WirePlumber killed under running captions: told as the server's routing, never as
#    a pause or a silent source; started again 20 s later, captions resume by themselves or the
#    cause is told with its step (session_manager_restart.sh covers more); once pipewire-pulse is
#    started again, a start captures;
#  - the server restarted with its sink made anew (a new index): one press of 開始字幕 captures.
# After each, in the same session, the playing player and all system audio are both captured, and
# an ended capture leaves no stream of its own on the server.
# The short pauses last 10 s: the server watch asks every 2 s and waits 5 s for an answer, so a
# pause taken for a server that does not answer is told within 7 s.
# Usage: paused_players.sh VELMORA_DEV PLAYER pulseaudio|pipewire SPEECH.wav   (exit 77: cannot run here)
set -euo pipefail
dev="$1"
player_program="$2"
server="$3"
speech="$4"
skip() { echo "skipped: $1"; exit 77; }
case "$server" in
pulseaudio) programs=(pulseaudio) ;;
pipewire) programs=(pipewire pipewire-pulse wireplumber dbus-daemon) ;;
*) echo "usage: paused_players.sh VELMORA_DEV PLAYER pulseaudio|pipewire SPEECH.wav" >&2; exit 2 ;;
esac
for program in "${programs[@]}" pactl sox; do
  command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
done

here="$(dirname "$0")"
# shellcheck source=../../test_support/test_folder.sh
source "$here/../../test_support/test_folder.sh"
# shellcheck source=../../test_support/private_pipewire.sh
source "$here/../../test_support/private_pipewire.sh"
# shellcheck source=../../test_support/script_checks.sh
source "$here/../../test_support/script_checks.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-paused_players}")-XXXXXX")"
player=""
session=""
daemon=""
cleanup() {
  set +e
  exec 3>&- 5>&-
  [ -n "${private_pipewire_pids[2]:-}" ] && kill -CONT "${private_pipewire_pids[2]}" 2>/dev/null
  [ -n "${private_pipewire_pids[0]:-}" ] && kill -CONT "${private_pipewire_pids[0]}" 2>/dev/null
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

# The sink the session hears, made anew by each restart (a module of the server, not a fixed
# object), so that its index changes.
start_server() {
  if [ "$server" = pulseaudio ]; then
    mkdir -p "$work/pulse/runtime" "$work/pulse/state"
    chmod 700 "$work/pulse" "$work/pulse/runtime"
    XDG_RUNTIME_DIR="$work/pulse/runtime" PULSE_RUNTIME_PATH="$work/pulse/runtime" \
      PULSE_STATE_PATH="$work/pulse/state" HOME="$work/pulse" \
      pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
        --use-pid-file=no --disable-shm=yes --log-target=file:"$work/pulse/daemon.log" \
        --load="module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" >/dev/null 2>&1 &
    daemon=$!
    export PULSE_SERVER="unix:$work/pulse/native"
    local _
    for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  server_pactl load-module module-null-sink sink_name=velmora_spare >/dev/null
  server_pactl load-module module-null-sink sink_name=velmora_loaded >/dev/null ||
    fail "the server did not start" "$work/pulse/daemon.log"
  server_pactl set-default-sink velmora_loaded
  # A microphone as the default source: where a session manager would move a stream left behind.
  server_pactl load-module module-null-sink sink_name=velmora_mic_feed >/dev/null
  server_pactl load-module module-remap-source master=velmora_mic_feed.monitor source_name=velmora_mic >/dev/null
  server_pactl set-default-source velmora_mic
}
server_pactl() {
  if [ "$server" = pipewire ]; then private_pipewire_run pactl "$@"; else LC_ALL=C pactl "$@"; fi
}
# The Pulse server (PulseAudio itself, or pipewire-pulse) killed and started again.
restart_pulse_server() {
  if [ "$server" = pulseaudio ]; then
    kill "$daemon"
    wait "$daemon" 2>/dev/null || true
    daemon=""
  else
    kill -CONT "${private_pipewire_pids[2]}" 2>/dev/null || true
    kill "${private_pipewire_pids[2]}"
    wait "${private_pipewire_pids[2]}" 2>/dev/null || true
    private_pipewire_exec pipewire-pulse >>"$work/pw/pipewire-pulse.log" 2>&1 &
    private_pipewire_pids[2]=$!
    local _
    for _ in $(seq 1 100); do private_pipewire_run pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  start_server
}

if [ "$server" = pipewire ]; then
  private_pipewire_start "$work/pw"
fi
start_server

sox "$speech" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/speech.raw"
player_serial=0
# Starts the player (paused with --paused) and waits until its stream is on the server; fd 5
# takes its commands.
start_player() {
  if [ -n "$player" ]; then
    exec 5>&-
    kill "$player" 2>/dev/null || true
    wait "$player" 2>/dev/null || true
  fi
  player_serial=$((player_serial + 1))
  player_out="$work/player-$player_serial.out"
  mkfifo "$work/player-$player_serial.in"
  if [ "$server" = pipewire ]; then
    private_pipewire_exec "$player_program" "$@" s16le 16000 1 "$work/speech.raw" \
      <"$work/player-$player_serial.in" >"$player_out" 2>&1 &
  else
    "$player_program" "$@" s16le 16000 1 "$work/speech.raw" <"$work/player-$player_serial.in" >"$player_out" 2>&1 &
  fi
  player=$!
  exec 5>"$work/player-$player_serial.in"
  wait_for "^ready$" "$player_out" 30 || fail "the player did not start:" "$player_out"
}
# Pauses or plays the player and waits until the server has taken it.
player_does() {
  local mark
  mark=$(wc -l <"$player_out")
  echo "$1" >&5
  case "$1" in pause) wait_for "^paused$" "$player_out" 30 "$mark" ;; play) wait_for "^playing$" "$player_out" 30 "$mark" ;; esac ||
    fail "the player did not $1:" "$player_out"
}
application="app:$(basename "$player_program")"

start_player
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

heard="^ *[0-9.]+ +(final #[0-9]+ |… )"
paused="statusMessage = \"尚未收到這個 App 的音訊（例如它已暫停播放）。開始播放後，字幕會自動出現。\" \\(information\\)"
hung="音訊伺服器（PipeWire 或 PulseAudio）沒有回應，擷取已停止。"
routing="音訊伺服器目前沒有把這個來源的聲音接到本 App（PipeWire 的工作階段管理程式 WirePlumber 可能已停止）。"
silent="已有一段時間沒有收到"
capturing() { grep -E "^ *[0-9.]+  isCapturing = " "$work/session" | tail -n 1 | grep -q "= $1$"; }
since() { tail -n +"$(($1 + 1))" "$work/session"; }
# The record streams of the session's process on the server (of each client of its process), one
# "INDEX SOURCE" line each.
velmora_outputs() {
  local clients
  clients="$(server_pactl list clients 2>/dev/null | awk -v pid="$session" '
    /^Client #/ { client = substr($2, 2) }
    /application\.process\.id = / { owner = $3; gsub(/"/, "", owner); if (owner == pid) print client }')"
  server_pactl list short source-outputs 2>/dev/null |
    awk -v clients=" $(echo $clients) " 'index(clients, " " $3 " ") { print $1, $2 }'
}
default_source_index() {
  server_pactl list short sources | awk -v name="$(server_pactl get-default-source)" '$2 == name { print $1 }'
}
# At this moment at most one stream of the session's per source, and none on the default source.
streams_as_chosen() {
  local outputs microphone
  outputs="$(velmora_outputs)"
  microphone="$(default_source_index)"
  if [ -n "$(awk 'NF { print $2 }' <<<"$outputs" | sort | uniq -d)" ] ||
    awk -v mic="$microphone" 'NF && $2 == mic { found = 1 } END { exit !found }' <<<"$outputs"; then
    server_pactl list source-outputs >"$work/left" 2>&1
    fail "$1: streams of the session beyond one per chosen source (the default source is $microphone):" "$work/left"
  fi
}
# Nothing of the session records on the server once its captions have stopped or its player ended:
# no stream of its process, and nothing on the default source. Waited for three times the
# connection's 5 s time-out.
leaves_nothing() {
  local _ microphone
  for _ in $(seq 1 150); do
    microphone="$(default_source_index)"
    [ -n "$microphone" ] && [ -z "$(velmora_outputs)" ] &&
      [ -z "$(server_pactl list short source-outputs 2>/dev/null | awk -v mic="$microphone" '$2 == mic')" ] && return 0
    sleep 0.1
  done
  server_pactl list source-outputs >"$work/left" 2>&1
  fail "$1: a stream of the ended capture stays on the server:" "$work/left"
}
# Holds the pause for $2 seconds, looking at the session's streams every 2 s.
hold_paused() {
  local _
  for _ in $(seq 1 $(($2 / 2))); do
    streams_as_chosen "$1"
    sleep 2
  done
  streams_as_chosen "$1"
}
# Plays the player and sets `delay` to the seconds from play to the first caption, on the
# session's clock.
caption_delay_after_play() {
  local mark played caption
  mark=$(wc -l <"$work/session")
  echo "mark play" >&3
  wait_for " mark: play$" "$work/session" 30 "$mark" || fail "$1: the session took no mark:" "$work/session"
  player_does play
  wait_for "$heard" "$work/session" 60 "$mark" || fail "$1: no captions once the player played:" "$work/session"
  played=$(since "$mark" | grep -m 1 " mark: play$" | awk '{ print $1 }')
  caption=$(since "$mark" | grep -m 1 -E "$heard" | awk '{ print $1 }')
  delay=$(awk -v p="$played" -v c="$caption" 'BEGIN { print c - p }')
}
# Plays the player after the long pause: the first caption within 1.5 s of play, or, on a machine
# so busy that even the short pause took longer, no more than 1 s later than after the short one.
first_caption_soon() {
  local bound
  caption_delay_after_play "$1"
  bound=$(awk -v short="$short_delay" 'BEGIN { print (short + 1 > 1.5) ? short + 1 : 1.5 }')
  awk -v delay="$delay" -v bound="$bound" 'BEGIN { exit !(delay <= bound) }' ||
    fail "$1: the first caption came $delay s after play (after the short pause: $short_delay s):" "$work/session"
  echo "$1: first caption $delay s after play (after the short pause: $short_delay s)"
}
# The playing player and all system audio, each captured in the same session from a stop.
captures_both() {
  local mark
  mark=$(wc -l <"$work/session")
  if capturing true; then
    echo "stop" >&3
    wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "$1: captions did not stop:" "$work/session"
  fi
  player_does play
  mark=$(wc -l <"$work/session")
  echo "source $application" >&3
  echo "start" >&3
  wait_for "$heard" "$work/session" 60 "$mark" || fail "$1: the playing player was not captured:" "$work/session"
  mark=$(wc -l <"$work/session")
  echo "source system" >&3
  wait_for "switch: completed" "$work/session" 60 "$mark" || fail "$1: the switch to all system audio failed:" "$work/session"
  mark=$(wc -l <"$work/session")
  wait_for "$heard" "$work/session" 60 "$mark" || fail "$1: all system audio was not captured:" "$work/session"
  echo "stop" >&3
  wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "$1: captions did not stop:" "$work/session"
  leaves_nothing "$1"
}
# The paused player told as paused and as nothing else for the whole pause; captions once it plays.
paused_then_played() {
  local mark="$2"
  wait_for "$paused" "$work/session" 30 "$mark" || fail "$1: the paused player was not told as paused:" "$work/session"
  sleep 10
  since "$mark" | grep -qE "$hung|$silent" && fail "$1: the pause was told as something else:" "$work/session"
  capturing true || fail "$1: captions stopped during the pause:" "$work/session"
  caption_delay_after_play "$1"
  echo "$1: told as paused, captions $delay s after it played"
}

# Paused at the start.
start_player --paused
mark=$(wc -l <"$work/session")
echo "source $application" >&3
echo "start" >&3
paused_then_played "paused at the start" "$mark"
short_delay="$delay"
captures_both "paused at the start"

# Paused at the start and held so for 100 s, then played; then paused so again, and quit.
start_player --paused
mark=$(wc -l <"$work/session")
echo "source $application" >&3
echo "start" >&3
wait_for "$paused" "$work/session" 30 "$mark" || fail "held paused: the paused player was not told as paused:" "$work/session"
hold_paused "held paused" 100
since "$mark" | grep -qE "$hung|$silent" && fail "held paused: the pause was told as something else:" "$work/session"
capturing true || fail "held paused: captions stopped during the pause:" "$work/session"
first_caption_soon "held paused for 100 s"
streams_as_chosen "held paused, then played"
mark=$(wc -l <"$work/session")
echo "stop" >&3
wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "held paused: captions did not stop:" "$work/session"
leaves_nothing "held paused, then played, then stopped"
start_player --paused
mark=$(wc -l <"$work/session")
echo "start" >&3
wait_for "$paused" "$work/session" 30 "$mark" || fail "held paused to the end: not told as paused:" "$work/session"
hold_paused "held paused to the end" 100
exec 5>&-
wait "$player" 2>/dev/null || true
player=""
wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "the player's end did not end the captions:" "$work/session"
leaves_nothing "held paused, then the player ended"
echo "held paused for 100 s: no stream beyond the chosen one, nothing left after the stop and the player's end"
start_player
captures_both "held paused for 100 s"

# Paused after it played.
mark=$(wc -l <"$work/session")
echo "source $application" >&3
echo "start" >&3
wait_for "$heard" "$work/session" 60 "$mark" || fail "no captions of the playing player:" "$work/session"
mark=$(wc -l <"$work/session")
player_does pause
# PulseAudio hands on the paused stream's silence: the pause is told once nothing has come for a
# while, as on PipeWire; the text of a pause from the start is not that one, so no text is waited for.
sleep 10
since "$mark" | grep -qE "$hung" && fail "paused after it played: told as a server not answering:" "$work/session"
capturing true || fail "paused after it played: captions stopped:" "$work/session"
player_does play
wait_for "$heard" "$work/session" 60 "$mark" || fail "paused after it played: no captions once it played:" "$work/session"
echo "paused after it played: captions go on once it plays"
captures_both "paused after it played"

# A switch to the player while it is paused.
mark=$(wc -l <"$work/session")
echo "source system" >&3
echo "start" >&3
wait_for "$heard" "$work/session" 60 "$mark" || fail "no captions of all system audio:" "$work/session"
player_does pause
mark=$(wc -l <"$work/session")
echo "source $application" >&3
wait_for "switch: completed" "$work/session" 60 "$mark" || fail "the switch to the paused player failed:" "$work/session"
paused_then_played "a switch to the paused player" "$mark"
captures_both "a switch to the paused player"

if [ "$server" = pipewire ]; then
  # The PipeWire daemon hung under a player paused from its start, which then plays: named as the
  # server within 7 s (waited for three times that), although nothing of the session's ran in the
  # daemon's graph; once it runs again, nothing is left and both sources capture.
  start_player --paused
  mark=$(wc -l <"$work/session")
  echo "source $application" >&3
  echo "start" >&3
  wait_for "$paused" "$work/session" 30 "$mark" || fail "hung under a pause: not told as paused:" "$work/session"
  mark=$(wc -l <"$work/session")
  kill -STOP "${private_pipewire_pids[0]}"
  echo "play" >&5
  wait_for "$hung" "$work/session" 21 "$mark" || fail "the daemon hung under a paused player was not named:" "$work/session"
  kill -CONT "${private_pipewire_pids[0]}"
  wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "hung under a pause: captions did not end:" "$work/session"
  leaves_nothing "the daemon hung under a paused player"
  start_player
  captures_both "the daemon hung under a paused player"
  echo "the daemon hung under a paused player: named once it played"

  # WirePlumber killed under running captions of the player, and started again.
  mark=$(wc -l <"$work/session")
  echo "source $application" >&3
  echo "start" >&3
  wait_for "$heard" "$work/session" 60 "$mark" || fail "no captions before WirePlumber ended:" "$work/session"
  mark=$(wc -l <"$work/session")
  kill "${private_pipewire_pids[1]}"
  wait "${private_pipewire_pids[1]}" 2>/dev/null || true
  wait_for "$routing" "$work/session" 30 "$mark" || fail "WirePlumber's end was not told as the routing:" "$work/session"
  since "$mark" | grep -qE "尚未收到|$silent|$hung" && fail "WirePlumber's end was told as something else:" "$work/session"
  # Started again 20 s later: captions resume by themselves, or the cause is told with its step:
  # WirePlumber back but linking nothing (PipeWire 0.3.65 over a sink it found in use), or
  # pipewire-pulse holding new work back, named as not answering. Waited for 90 s: over three
  # times the 10 s a session manager is given to link, the 5 s between looks at a fresh
  # connection and the 5 s it is given, or the 5 s making of a stream and the watch's 7 s.
  sleep 20
  mark=$(wc -l <"$work/session")
  private_pipewire_exec wireplumber >>"$work/pw/wireplumber.log" 2>&1 &
  private_pipewire_pids[1]=$!
  stuck="PipeWire 的工作階段管理程式 WirePlumber 正在執行，卻沒有把這個來源的聲音接到本 App"
  wait_for "$heard|$hung|$stuck" "$work/session" 90 "$mark" ||
    fail "WirePlumber started again: neither captions nor the cause told; the routing text stands:" "$work/session"
  if since "$mark" | grep -qE "$stuck"; then
    echo "WirePlumber started again: linking nothing, told with the step"
  elif since "$mark" | grep -qE "$hung"; then
    echo "WirePlumber started again: pipewire-pulse held new work back, and was named"
  else
    echo "WirePlumber started again: captions resumed without a press"
  fi
  since "$mark" | grep -qE "尚未收到|$silent" && fail "WirePlumber back: told as something else:" "$work/session"
  # The step the text names: the server started again, and a start captures as on a fresh server.
  restart_pulse_server
  start_player
  captures_both "WirePlumber killed and started again"
  echo "WirePlumber killed: told as the routing; captions again once the server was started again"
fi

# The server restarted with its sink made anew.
mark=$(wc -l <"$work/session")
echo "source system" >&3
echo "start" >&3
wait_for "$heard" "$work/session" 60 "$mark" || fail "no captions before the restart:" "$work/session"
mark=$(wc -l <"$work/session")
restart_pulse_server
wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "captions did not end with the server:" "$work/session"
start_player
mark=$(wc -l <"$work/session")
echo "start" >&3
wait_for "$heard" "$work/session" 60 "$mark" || fail "one start after the restart did not capture:" "$work/session"
captures_both "the server restarted with its sink made anew"
echo "the server restarted with its sink made anew: one start captures"

grep -q "權限" "$work/session" && fail "a permission was named:" "$work/session"
echo "quit" >&3
exec 3>&-
wait "$session" || fail "session ended badly:" "$work/session"
session=""
echo "$server: every case told as it is; the player and all system audio captured after each"
