#!/usr/bin/env bash
# WirePlumber, PipeWire's session manager, killed and started again 20 s later under captions of a
# player (velmora-dev session: the real capture service and pocketsphinx), on a PipeWire private to
# the script. Two kinds of sink the player plays to:
#  - one that WirePlumber itself makes, as it makes a desktop's sound cards: it goes with
#    WirePlumber and comes back anew. Captions of the player resume without a press once its stream
#    is linked there again, and all system audio follows the card back; or, where pipewire-pulse
#    then holds everything back (as 0.3.65 does under this player), the server is named as not
#    answering, with its restart as the step;
#  - one the server holds whoever routes it (a null sink of the server's own, as loaded by a
#    person's configuration): PipeWire 0.3.65's WirePlumber, once started again, never finishes
#    setting up a sink left in use and then links nothing at all, old streams or new. Told as that
#    (or the server named as above), with the whole server's restart as the step, never as a pause,
#    a silent source or a start failure; also to a 開始字幕 pressed in that state (all system
#    audio, whose stream is then never made, names the server as not answering). After the
#    restart, one 開始字幕 captures.
# Usage: session_manager_restart.sh VELMORA_DEV PLAYER SPEECH.wav   (exit 77: cannot run here)
set -euo pipefail
dev="$1"
player_program="$2"
speech="$3"
skip() { echo "skipped: $1"; exit 77; }
for program in pipewire pipewire-pulse wireplumber dbus-daemon pactl sox; do
  command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
done

here="$(dirname "$0")"
# shellcheck source=../../test_support/test_folder.sh
source "$here/../../test_support/test_folder.sh"
# shellcheck source=../../test_support/private_pipewire.sh
source "$here/../../test_support/private_pipewire.sh"
# shellcheck source=../../test_support/script_checks.sh
source "$here/../../test_support/script_checks.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-session_manager_restart}")-XXXXXX")"
player=""
session=""
cleanup() {
  set +e
  exec 3>&- 5>&-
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

# A sink of WirePlumber's own, made as its device monitors make a sound card's: it ends with
# WirePlumber and is made anew when it starts.
mkdir -p "$work/pw/config/wireplumber/scripts" "$work/pw/config/wireplumber/main.lua.d"
cat >"$work/pw/config/wireplumber/scripts/velmora-card.lua" <<'EOF'
card = Node("adapter", { ["factory.name"] = "support.null-audio-sink", ["node.name"] = "velmora_card",
  ["node.description"] = "Velmora-Card", ["media.class"] = "Audio/Sink", ["audio.position"] = "[ FL FR ]",
  ["object.linger"] = false })
card:activate(Feature.Proxy.BOUND)
EOF
echo 'load_script("velmora-card.lua")' >"$work/pw/config/wireplumber/main.lua.d/70-velmora-card.lua"

server_pactl() { private_pipewire_run pactl "$@"; }
# The server started (again), its card there, and a null sink of its own loaded.
start_server() {
  private_pipewire_start "$work/pw"
  local _
  for _ in $(seq 1 300); do
    server_pactl list short sinks | grep -q "velmora_card" && break
    sleep 0.1
  done
  server_pactl load-module module-null-sink sink_name=velmora_loaded >/dev/null ||
    fail "the server did not start" "$work/pw/pipewire-pulse.log"
}
stop_wireplumber() {
  kill "${private_pipewire_pids[1]}"
  wait "${private_pipewire_pids[1]}" 2>/dev/null || true
}
start_wireplumber() {
  private_pipewire_exec wireplumber >>"$work/pw/wireplumber.log" 2>&1 &
  private_pipewire_pids[1]=$!
}
start_server

# In the sinks' own format: PipeWire 0.3.65's Pulse server, once WirePlumber is back, stops answering
# over a player it has to convert (16 kHz mono into 48 kHz stereo), a case of its own.
sox "$speech" -r 48000 -c 2 -b 16 -e signed-integer -t raw "$work/speech.raw"
player_serial=0
# Starts the player into the default sink and waits until its stream is on the server.
start_player() {
  if [ -n "$player" ]; then
    exec 5>&-
    kill "$player" 2>/dev/null || true
    wait "$player" 2>/dev/null || true
  fi
  player_serial=$((player_serial + 1))
  player_out="$work/player-$player_serial.out"
  mkfifo "$work/player-$player_serial.in"
  private_pipewire_exec "$player_program" s16le 48000 2 "$work/speech.raw" \
    <"$work/player-$player_serial.in" >"$player_out" 2>&1 &
  player=$!
  exec 5>"$work/player-$player_serial.in"
  wait_for "^ready$" "$player_out" 30 || fail "the player did not start:" "$player_out"
}
application="app:$(basename "$player_program")"

server_pactl set-default-sink velmora_card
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
routing="音訊伺服器目前沒有把這個來源的聲音接到本 App（PipeWire 的工作階段管理程式 WirePlumber 可能已停止）。"
stuck="PipeWire 的工作階段管理程式 WirePlumber 正在執行，卻沒有把這個來源的聲音接到本 App（它重新啟動後可能無法再接上任何聲音），擷取已停止。請重新啟動 PipeWire（pipewire、pipewire-pulse 與 wireplumber 一起）後，再按「開始字幕」。"
# What the state never is told as.
wrong="尚未收到|已有一段時間沒有收到|沒有回應|音訊擷取啟動失敗|權限"
followed="已自動切換至「Velmora-Card」繼續擷取"
hung="音訊伺服器（PipeWire 或 PulseAudio）沒有回應，擷取已停止。請確認它正在執行（沒有回應時請重新啟動它）後，再按「開始字幕」。"
since() { tail -n +"$(($1 + 1))" "$work/session"; }
capturing() { grep -E "^ *[0-9.]+  isCapturing = " "$work/session" | tail -n 1 | grep -q "= $1$"; }
stop_captions() {
  local mark
  mark=$(wc -l <"$work/session")
  capturing true || return 0
  echo "stop" >&3
  wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "$1: captions did not stop:" "$work/session"
}
# Captions of $2 ("$application" or "system") from a press of 開始字幕.
captions_of() {
  local mark
  stop_captions "$1"
  mark=$(wc -l <"$work/session")
  echo "source $2" >&3
  echo "start" >&3
  wait_for "$heard" "$work/session" 60 "$mark" || fail "$1: no captions of $2:" "$work/session"
}
# WirePlumber killed under running captions: told as the routing, and as nothing else; started
# again 20 s later. Sets `mark` to the session's line at the restart.
session_manager_restarted() {
  mark=$(wc -l <"$work/session")
  stop_wireplumber
  wait_for "$routing" "$work/session" 30 "$mark" || fail "$1: WirePlumber's end was not told as the routing:" "$work/session"
  sleep 20
  since "$mark" | grep -qE "$wrong" && fail "$1: WirePlumber's end was told as something else:" "$work/session"
  mark=$(wc -l <"$work/session")
  start_wireplumber
}

# A sink of WirePlumber's: captions resume without a press, or, where the server holds everything
# back once WirePlumber is back (pipewire-pulse 0.3.65 then admits no new client and leaves the
# player's stream half linked), it is named as not answering, with its restart as the step.
# Waited for 60 s: three times WirePlumber's own 20 s for setting up what it finds, past the 5 s
# between looks at a fresh connection and the 5 s it is given, and past the 10 s grace.
# A sink of the server's own, left in use: WirePlumber back without links told as such (or the
# server named as above), with the step. Where told, the whole server's restart brings captions
# with one press.
restart_whole_server() {
  local mark
  mark=$(wc -l <"$work/session")
  private_pipewire_stop
  # As a first start: WirePlumber's remembered default sink would not be the private one's.
  rm -rf "$work/pw/state/wireplumber"
  start_server
  server_pactl set-default-sink "$sink"
  start_player
  # Captions already stopped where the state was told.
  if capturing true; then
    wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "$1: captions did not end with the server:" "$work/session"
  fi
  mark=$(wc -l <"$work/session")
  echo "start" >&3
  wait_for "$heard" "$work/session" 60 "$mark" || fail "$1: one start after the restart did not capture:" "$work/session"
  echo "$1: after the whole server's restart, one start captures"
}
for sink in velmora_card velmora_loaded; do
  # (restart_whole_server sets it again after the restart)
  stop_captions "$sink"
  server_pactl set-default-sink "$sink"
  start_player
  for source in "$application" system; do
    captions_of "$sink, $source" "$source"
    session_manager_restarted "$sink, $source"
    # All system audio follows the card back as the default output: capture resumes there, and its
    # captions come as soon as the server plays the player there again.
    resumed="$heard"
    [ "$sink" = velmora_card ] && [ "$source" = system ] && resumed="$heard|$followed"
    wait_for "$resumed|$stuck|$hung" "$work/session" 60 "$mark" ||
      fail "$sink, $source: WirePlumber back: neither captions, nor the cause and the step told:" "$work/session"
    since "$mark" | grep -vE "$stuck|$hung" | grep -qE "$wrong" && fail "$sink, $source: told as something else:" "$work/session"
    if since "$mark" | grep -qE "$stuck|$hung"; then
      wait_for " isCapturing = false" "$work/session" 30 "$mark" || fail "$sink, $source: told, but captions did not stop:" "$work/session"
      since "$mark" | grep -qE "$stuck" && echo "$sink, $source: WirePlumber back without links told, with the step"
      since "$mark" | grep -qE "$hung" && echo "$sink, $source: pipewire-pulse held back, named as not answering"
      restart_whole_server "$sink, $source"
    elif since "$mark" | grep -qE "$heard"; then
      echo "$sink, $source: captions resumed without a press"
    else
      echo "$sink, $source: capture followed the card back without a press"
    fi
  done
done

# The same with no captions running: a 開始字幕 pressed afterwards is told the cause and the step
# (where the stream is never made, or the server no longer answers, as the server not answering,
# with the same step).
unanswered="音訊伺服器（PipeWire 或 PulseAudio）無法連線或沒有回應。請確認它正在執行（沒有回應時請重新啟動它）後，再按「開始字幕」。"
for source in "$application" system; do
  told="$stuck|$hung|$unanswered"
  stop_captions "no captions, $source"
  stop_wireplumber
  sleep 20
  start_wireplumber
  # WirePlumber back, as the server shows it, or a server that no longer admits a new client (as
  # 0.3.65's pipewire-pulse at times does then, with no captions running either).
  for _ in $(seq 1 30); do
    timeout 5 bash -c "$(declare -f private_pipewire_exec private_pipewire_env private_pipewire_run server_pactl); private_pipewire_dir='$private_pipewire_dir'; server_pactl list clients" 2>/dev/null |
      grep -q 'application.process.binary = "wireplumber"' && break
    sleep 0.1
  done
  mark=$(wc -l <"$work/session")
  echo "source $source" >&3
  echo "start" >&3
  wait_for "$told" "$work/session" 60 "$mark" ||
    fail "no captions, $source: a start with WirePlumber back without links was not told:" "$work/session"
  since "$mark" | grep -vE "$told" | grep -qE "$wrong" && fail "no captions, $source: told as something else:" "$work/session"
  echo "no captions, $source: a start with WirePlumber back without links told, with the step"
  restart_whole_server "no captions, $source"
done

echo "quit" >&3
exec 3>&-
wait "$session" || fail "session ended badly:" "$work/session"
session=""
echo "WirePlumber restarted: captions resumed where it links again, the cause and the step told where it does not"
