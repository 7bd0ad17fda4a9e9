#!/usr/bin/env bash
# Builds and runs the benchmarks (all, or the ones named) with JSON output. Three modes measure the
# release application itself, under a private X server with a tray, a private audio server and
# temporary XDG folders, with the language direction English -> Spanish (an on-device pair):
# - `bench.sh idle`: 15 s to settle, then 60 s of samples (VELMORA_IDLE_SETTLE, VELMORA_IDLE_SAMPLE);
#   then one start and stop of captions over a spoken clip played into the null sink, and the memory
#   once the stopped application has settled (VELMORA_AFTER_SETTLE, 15 s).
# - `bench.sh live_cpu`: a caption session with translation over a 30 s clip (VELMORA_CLIP_SECONDS):
#   the process's CPU share and where it goes (threads by name, the translator's processes).
# - `bench.sh soak`: the application and two busy loops (VELMORA_SOAK_BUSY_LOOPS) pinned to two
#   cores (`taskset -c 0,1`, VELMORA_SOAK_CPUS), and
#   20 start/speak/stop cycles (VELMORA_SOAK_CYCLES) over a clip of the first 3 sentences
#   (VELMORA_SOAK_SENTENCES): starts refused, sessions that ended while the clip played, automatic
#   restarts, translated finals per cycle against the clip's sentences, the memory after the first
#   and the last cycle, and the processes and decoder threads left once the last cycle stopped.
# - `bench.sh long_session`: on a private PipeWire instead, 30 minutes of captions over a narrator
#   with a source switch a minute through the panel's picker: CPU per 5-minute window and memory
#   every minute (bench/app/long_session.sh says what it measures and its settings).
# Each prints the load average beside the figures: compare runs on an otherwise idle machine.
# Captions start with a click on the panel's primary button, found as a screen reader finds it: by
# its role and accessible name (開始字幕) on an accessibility bus private to the run
# (scripts/a11y-find.py), wherever the panel's state puts it; they stop with Escape.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Benchmarks measure the code the user runs: the release build of scripts/run.sh.
build="${VELMORA_RELEASE_BUILD_DIR:-$top/build-release}"
# Only what is measured is built: the application for the modes that run it, the named benchmarks,
# else every target (the benchmarks among them).
mode="${1:-}"
application_mode=0
case "$mode" in idle | live_cpu | soak | long_session) application_mode=1 ;; esac
if [ "$mode" = long_session ]; then
  # Its reference decodes through velmora-dev.
  VELMORA_BUILD_DIR="$build" VELMORA_BUILD_TARGETS="velmora velmora-dev" "$top/scripts/build.sh"
elif [ "$application_mode" = 1 ]; then
  VELMORA_BUILD_DIR="$build" VELMORA_BUILD_TARGETS=velmora "$top/scripts/build.sh"
else
  VELMORA_BUILD_DIR="$build" VELMORA_BUILD_TARGETS="$*" "$top/scripts/build.sh"
fi

if [ "$application_mode" = 1 ]; then
  tools=(xdotool xwininfo paplay espeak-ng sox dbus-daemon gdbus)
  [ "$mode" = soak ] && tools+=(taskset)
  [ "$mode" = long_session ] && tools+=(soxi pipewire pipewire-pulse wireplumber pw-cli pactl)
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || { echo "bench $mode: $tool is missing" >&2; exit 1; }
  done
  # The accessibility client speaks D-Bus through GLib's Python bindings (Debian's python3-gi).
  a11y_python=/usr/bin/python3
  [ -x "$a11y_python" ] || a11y_python=python3
  "$a11y_python" -c 'from gi.repository import Gio' 2>/dev/null ||
    { echo "bench $mode: Python's GLib bindings (python3-gi) are missing" >&2; exit 1; }
  a11y_launcher=""
  for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && { a11y_launcher="$candidate"; break; }
  done
  [ -n "$a11y_launcher" ] || { echo "bench $mode: at-spi-bus-launcher (at-spi2-core) is missing" >&2; exit 1; }
  VELMORA_TEST_RUNTIME="$(mktemp -d -t velmora-bench.XXXXXX)"
  export VELMORA_TEST_RUNTIME
  cleanups=()
  on_exit() {
    local i
    for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[$i]}" || true; done
    # VELMORA_BENCH_LOG: where to keep the application's log of the run.
    if [ -n "${VELMORA_BENCH_LOG:-}" ]; then cp "$VELMORA_TEST_RUNTIME/velmora.log" "$VELMORA_BENCH_LOG" 2>/dev/null || true; fi
    rm -rf "$VELMORA_TEST_RUNTIME"
  }
  trap on_exit EXIT
  # The test run's services: audio server, keyring, X server with window manager and tray. The long
  # session runs on PipeWire, as most desktops now do, in place of the PulseAudio daemon.
  for service in "$top"/scripts/services.d/*.sh; do
    [ "$mode" = long_session ] && [[ "$service" == *pulseaudio.sh ]] && continue
    # shellcheck source=/dev/null
    source "$service"
  done
  if [ "$mode" = long_session ]; then
    # shellcheck source=tests/test_support/private_pipewire.sh
    source "$top/tests/test_support/private_pipewire.sh"
    cleanups+=("private_pipewire_end")
    private_pipewire_start "$VELMORA_TEST_RUNTIME/pipewire" || exit 1
  fi
  for folder in config data state cache; do mkdir -p "$VELMORA_TEST_RUNTIME/xdg-$folder"; done
  # English -> Spanish, whose on-device pair is installed (the default target has none here).
  mkdir -p "$VELMORA_TEST_RUNTIME/xdg-config/velmora"
  direction=$(printf '%s' '{"schemaVersion":1,"sourceLanguage":"en","targetLanguage":"es"}' | base64 -w 0)
  # Every translated final is one line of the latency export: the soak counts them.
  finals_csv="$VELMORA_TEST_RUNTIME/finals.csv"
  printf '{"languageDirection.v1":{"type":"data","value":"%s"},"statsExportPath":{"type":"string","value":"%s"}}\n' \
    "$direction" "$finals_csv" >"$VELMORA_TEST_RUNTIME/xdg-config/velmora/defaults.json"
  chmod 600 "$VELMORA_TEST_RUNTIME/xdg-config/velmora/defaults.json"

  # The spoken clip: continuous English read at an even pace, cut to the clip's length; the soak's
  # is its first sentences, whole, with a second of silence after the last.
  sentences=("The old house stood at the end of the lane, and nobody had lived in it for many years."
    "Every morning the children walked past it on their way to school."
    "One day the door was open, and a small light was burning in the window."
    "They stopped at the gate and listened." "Somebody inside was singing a quiet song."
    "The youngest girl wanted to go in, but her brother held her hand."
    "In the evening they told their mother what they had seen."
    "She smiled and said that a new family had bought the house last week."
    "The next day the children knocked on the door, and an old man with a kind face invited them in for tea."
    "He showed them his books and his maps, and he told them stories about the sea.")
  clip="$VELMORA_TEST_RUNTIME/clip.wav"
  clip_seconds="${VELMORA_CLIP_SECONDS:-30}"
  clip_sentences=${#sentences[@]}
  [ "$mode" = soak ] && clip_sentences="${VELMORA_SOAK_SENTENCES:-3}"
  espeak-ng -v en-us -s 150 -w "$VELMORA_TEST_RUNTIME/clip-raw.wav" "${sentences[*]:0:$clip_sentences}" >/dev/null 2>&1
  if [ "$mode" = soak ]; then
    sox -V1 "$VELMORA_TEST_RUNTIME/clip-raw.wav" -r 16000 -c 1 -b 16 "$clip" pad 0 1
  else
    sox -V1 "$VELMORA_TEST_RUNTIME/clip-raw.wav" -r 16000 -c 1 -b 16 "$clip" pad 0 "$clip_seconds" trim 0 "$clip_seconds"
  fi

  # VELMORA_BENCH_WRAPPER: a tool that runs the application as its own child, for instance
  # "heaptrack -o FILE" for where the soak's memory goes.
  wrapper=()
  [ -n "${VELMORA_BENCH_WRAPPER:-}" ] && read -r -a wrapper <<<"$VELMORA_BENCH_WRAPPER"
  # The soak's load: the application shares two cores with two loops that never sleep.
  pin=()
  if [ "$mode" = soak ]; then
    cpus="${VELMORA_SOAK_CPUS:-0,1}"
    pin=(taskset -c "$cpus")
    for _ in $(seq 1 "${VELMORA_SOAK_BUSY_LOOPS:-2}"); do
      taskset -c "$cpus" sh -c 'while :; do :; done' &
      cleanups+=("kill $! 2>/dev/null")
    done
  fi
  # VELMORA_LONG_CPUS (a taskset list) keeps the long session's application off other work's cores.
  if [ "$mode" = long_session ] && [ -n "${VELMORA_LONG_CPUS:-}" ]; then pin=(taskset -c "$VELMORA_LONG_CPUS"); fi
  # The panel's buttons are found on the accessibility bus, as a screen reader finds them. Qt finds
  # that bus through the session bus's org.a11y.Bus, so the run has a session bus of its own that
  # offers nothing else (no service is started on demand) and at-spi-bus-launcher on it, which keeps
  # the accessibility bus in this run's folder. No assistive technology listens for the bridge's
  # events there, so the bridge sends none.
  a11y_dir="$VELMORA_TEST_RUNTIME/a11y"
  mkdir -p "$a11y_dir" && chmod 700 "$a11y_dir"
  cat >"$a11y_dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$a11y_dir/session-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
EOF
  session_info=$(dbus-daemon --config-file="$a11y_dir/session.conf" --fork --nopidfile --print-address=1 \
    --print-pid=1 </dev/null) || { echo "bench $mode: the session bus did not start" >&2; exit 1; }
  session_bus=$(sed -n 1p <<<"$session_info")
  cleanups+=("kill $(sed -n 2p <<<"$session_info") 2>/dev/null")
  XDG_RUNTIME_DIR="$a11y_dir" DBUS_SESSION_BUS_ADDRESS="$session_bus" "$a11y_launcher" --launch-immediately \
    >"$a11y_dir/launcher.log" 2>&1 &
  cleanups+=("kill $! 2>/dev/null")
  a11y_bus=""
  for _ in $(seq 1 50); do
    a11y_bus=$(DBUS_SESSION_BUS_ADDRESS="$session_bus" gdbus call --session --timeout 2 --dest org.a11y.Bus \
      --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress 2>/dev/null | sed -E "s/^\('(.*)',\)$/\1/") ||
      true # not yet on the bus: asked again
    [ -n "$a11y_bus" ] && break
    sleep 0.1
  done
  [ -n "$a11y_bus" ] || { echo "bench $mode: the accessibility bus did not start; see $a11y_dir/launcher.log" >&2; exit 1; }
  DBUS_SESSION_BUS_ADDRESS="$session_bus" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
  XDG_CONFIG_HOME="$VELMORA_TEST_RUNTIME/xdg-config" XDG_DATA_HOME="$VELMORA_TEST_RUNTIME/xdg-data" \
    XDG_STATE_HOME="$VELMORA_TEST_RUNTIME/xdg-state" XDG_CACHE_HOME="$VELMORA_TEST_RUNTIME/xdg-cache" \
    "${pin[@]}" "${wrapper[@]}" "$build/app/velmora" >"$VELMORA_TEST_RUNTIME/velmora.log" 2>&1 &
  app=$!
  if [ "${#wrapper[@]}" -gt 0 ]; then
    # The figures are the application's own, not the wrapper's; the wrapper finishes its output
    # once the application has ended.
    wrapper_pid=$app app=""
    for _ in $(seq 1 100); do
      app=$(pgrep -n -x velmora -P "$wrapper_pid") && break
      sleep 0.1
    done
    [ -n "$app" ] || { echo "bench $mode: velmora did not start under $VELMORA_BENCH_WRAPPER" >&2; exit 1; }
    cleanups+=("wait $wrapper_pid 2>/dev/null")
  fi
  cleanups+=("kill $app 2>/dev/null; wait $app 2>/dev/null")
  alive() { kill -0 "$app" 2>/dev/null || { echo "bench $mode: velmora ended early; see its log" >&2; exit 1; }; }
  ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
  rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$app/status"; }
  pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$app/smaps_rollup"; }
  load() { cut -d ' ' -f 1-3 /proc/loadavg; }

  # The application's viewable windows: "id x y width height", one a line.
  windows() {
    local id info
    for id in $(xdotool search --classname velmora 2>/dev/null); do
      info=$(xwininfo -id "$id" 2>/dev/null) || continue
      grep -q 'Map State: IsViewable' <<<"$info" || continue
      awk -v id="$id" '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
        /^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print id, x, y, w, h}' <<<"$info"
    done
  }
  # Waits up to 20 s for `windows | awk CONDITION` to print something; prints it.
  wait_window() {
    local found
    for _ in $(seq 1 100); do
      found=$(windows | awk "$1" | head -n 1)
      [ -n "$found" ] && { echo "$found"; return 0; }
      sleep 0.2
    done
    return 1
  }
  # The tray icon toggles the control panel; the panel is the window of the panel's width.
  tray_click() {
    local icon
    icon=$(wait_window '$4 <= 64 && $5 <= 64') || { echo "bench $mode: no tray icon" >&2; exit 1; }
    read -r _ x y w h <<<"$icon"
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  }
  # Start is the panel's primary button, a push button named 開始字幕 (停止字幕 while captions run),
  # found on the accessibility bus (waits up to 10 s for it to show); the subtitle card (the widest
  # window) tells that the session runs.
  panel=""
  press_primary() {
    local name="${1:-開始字幕}" at=""
    for _ in $(seq 1 50); do
      at=$("$a11y_python" "$top/scripts/a11y-find.py" "$a11y_bus" "push button" "$name") && break
      sleep 0.2
    done
    [ -n "$at" ] || { echo "bench $mode: no button named $name on the panel" >&2; exit 1; }
    read -r x y <<<"$at"
    xdotool mousemove "$x" "$y" click 1
  }
  start_captions() {
    tray_click
    panel=$(wait_window '$4 >= 300 && $4 < 600 && $5 >= 200') || { echo "bench $mode: the panel did not open" >&2; exit 1; }
    press_primary
    wait_window '$4 >= 600' >/dev/null || { echo "bench $mode: captions did not start (no subtitle card)" >&2; exit 1; }
  }
  stop_captions() {
    # Escape stops captions while the panel has the focus; else the button, now named 停止字幕.
    read -r id _ <<<"$panel"
    xdotool windowactivate --sync "$id" key Escape 2>/dev/null || press_primary 停止字幕
    # A loaded machine needs a while: the decoder finishes the audio it holds first.
    for _ in $(seq 1 150); do
      [ -z "$(windows | awk '$4 >= 600')" ] && break
      sleep 0.2
    done
    [ -z "$(windows | awk '$4 >= 600')" ] || { echo "bench $mode: captions did not stop" >&2; exit 1; }
    tray_click  # hides the panel again
  }

  settle="${VELMORA_IDLE_SETTLE:-15}"
  sleep "$settle"
  alive
  if [ "$mode" = long_session ]; then
    # shellcheck source=bench/app/long_session.sh
    source "$top/bench/app/long_session.sh"
    exit 0
  fi
  if [ "$mode" = live_cpu ]; then
    start_captions
    sleep 3  # the decoder's model loads
    # Per thread: "tid name ticks"; per child process of the translator: "pid ticks".
    threads() {
      local task name spent
      for task in /proc/"$app"/task/*; do
        # A thread that ends meanwhile is left out (its time counts under "ended").
        name=$(tr ' ' '_' <"$task/comm" 2>/dev/null) && spent=$(awk '{print $14 + $15}' "$task/stat" 2>/dev/null) \
          && [ -n "$name" ] && [ -n "$spent" ] && printf '%s %s %s\n' "${task##*/}" "$name" "$spent"
      done
      return 0
    }
    descendants() {
      local pids=("$app") all=() next pid
      while [ ${#pids[@]} -gt 0 ]; do
        next=()
        for pid in "${pids[@]}"; do
          for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do next+=("$child"); all+=("$child"); done
        done
        pids=("${next[@]}")
      done
      for pid in "${all[@]}"; do
        awk -v pid="$pid" '{print pid, $2, $14 + $15 + $16 + $17}' "/proc/$pid/stat" 2>/dev/null
      done
    }
    child_ticks() { awk '{print $16 + $17}' "/proc/$app/stat"; }
    threads >"$VELMORA_TEST_RUNTIME/threads.0"
    descendants >"$VELMORA_TEST_RUNTIME/children.0"
    start_ticks=$(ticks) start_children=$(child_ticks) start_ns=$(date +%s%N) load_before=$(load)
    paplay -d velmora_null "$clip"
    threads >"$VELMORA_TEST_RUNTIME/threads.1"
    descendants >"$VELMORA_TEST_RUNTIME/children.1"
    end_ticks=$(ticks) end_children=$(child_ticks) end_ns=$(date +%s%N) load_after=$(load)
    # A decoder behind the audio spends part of the clip's work after it has played: the clip's
    # whole cost counts until the decoder threads have gone quiet (under 2 % of a core for a
    # second, at most 60 s), so that a slow machine does not look cheaper.
    speech_ticks() { awk '{ t += $14 + $15 } END { print t + 0 }' $(grep -l '^velmora-speech$' /proc/"$app"/task/*/comm 2>/dev/null | sed 's/comm$/stat/') /dev/null; }
    quiet_ticks=$(ticks) quiet_speech=$(speech_ticks) quiet_ns=$(date +%s%N)
    speech_at_end=$quiet_speech
    hz=$(getconf CLK_TCK)
    for _ in $(seq 1 60); do
      sleep 1
      now_ticks=$(ticks) now_speech=$(speech_ticks)
      if [ $((now_speech - quiet_speech)) -lt $((hz / 50 + 1)) ]; then break; fi
      quiet_ticks=$now_ticks quiet_speech=$now_speech quiet_ns=$(date +%s%N)
    done
    alive
    stop_captions
    # Shares of one core: the process, its threads grouped by name (threads that ended meanwhile
    # under "ended"), and the translator's processes (running or ended).
    awk -v hz="$(getconf CLK_TCK)" -v ns="$((end_ns - start_ns))" -v app="$app" \
      -v total="$((end_ticks - start_ticks))" -v reaped="$((end_children - start_children))" \
      -v load_before="$load_before" -v load_after="$load_after" -v clip="$clip_seconds" \
      -v through="$((quiet_ticks - start_ticks))" -v catch_up_ns="$((quiet_ns - end_ns))" \
      -v speech_after="$((quiet_speech - speech_at_end))" '
      function share(t) { return 100 * t / hz / (ns / 1e9) }
      FILENAME ~ /threads.0$/ { before[$1] = $3; next }
      FILENAME ~ /threads.1$/ { name = ($1 == app) ? "main" : $2; t = $3 - before[$1]; if (t < 0) t = 0; group[name] += t; live += t; next }
      FILENAME ~ /children.0$/ { cbefore[$1] = $3; next }
      FILENAME ~ /children.1$/ { children += $3 - cbefore[$1]; next }
      END {
        group["ended"] = total > live ? total - live : 0
        printf "{\"benchmark\": \"live_cpu\", \"clip_s\": %d, \"load_before\": \"%s\", \"load_after\": \"%s\", ", clip, load_before, load_after
        printf "\"process_cpu_percent\": %.1f, \"translator_processes_cpu_percent\": %.1f, \"threads_cpu_percent\": {", share(total), share(children + reaped)
        sep = ""
        for (name in group) { printf "%s\"%s\": %.1f", sep, name, share(group[name]); sep = ", " }
        # Per second of the clip, with the work done after it played (the decoder catching up).
        printf "}, \"caught_up_after_s\": %.1f, \"process_cpu_percent_of_clip\": %.1f, ", catch_up_ns / 1e9, 100 * through / hz / clip
        printf "\"speech_cpu_percent_of_clip\": %.1f}\n", 100 * (group["velmora-speech"] + speech_after) / hz / clip
      }' "$VELMORA_TEST_RUNTIME/threads.0" "$VELMORA_TEST_RUNTIME/threads.1" \
      "$VELMORA_TEST_RUNTIME/children.0" "$VELMORA_TEST_RUNTIME/children.1"
    exit 0
  fi

  if [ "$mode" = soak ]; then
    cycles="${VELMORA_SOAK_CYCLES:-20}"
    log="$VELMORA_TEST_RUNTIME/velmora.log"
    finals_now() { if [ -f "$finals_csv" ]; then echo $(($(wc -l <"$finals_csv") - 1)); else echo 0; fi; }
    card_shown() { [ -n "$(windows | awk '$4 >= 600')" ]; }
    refused=0 ended=0 finals_list="" rss_first=0 rss_last=0 load_before=$(load)
    for cycle in $(seq 1 "$cycles"); do
      # A refused start leaves the panel open with its message: the person presses again.
      tray_click
      started=0
      for _ in 1 2 3; do
        # The panel's window, which Escape goes to at the stop.
        panel=$(wait_window '$4 >= 300 && $4 < 600 && $5 >= 200') || { echo "bench soak: the panel did not open" >&2; exit 1; }
        press_primary
        if wait_window '$4 >= 600' >/dev/null; then started=1; break; fi
        refused=$((refused + 1))
        alive
      done
      [ "$started" = 1 ] || { echo "bench soak: captions did not start in cycle $cycle" >&2; exit 1; }
      before=$(finals_now)
      paplay -d velmora_null "$clip"
      # The last sentence's final and its translation come after the clip.
      for _ in $(seq 1 40); do
        sleep 0.25
        if [ "$(finals_now)" -ge "$((before + clip_sentences))" ]; then break; fi
      done
      sleep 1
      alive
      if card_shown; then
        stop_captions
      else
        # Captions stopped without the person: the panel shows why; close it as stop_captions would.
        ended=$((ended + 1))
        tray_click
      fi
      finals_list="$finals_list $(($(finals_now) - before))"
      sleep 1
      if [ "$cycle" = 1 ]; then rss_first=$(rss_kb); fi
    done
    sleep 5
    alive
    rss_last=$(rss_kb) load_after=$(load)
    children=$(cat /proc/"$app"/task/*/children 2>/dev/null | wc -w)
    decoders=$({ grep -l '^velmora-speech$' /proc/"$app"/task/*/comm 2>/dev/null || true; } | wc -l)
    restarts=$(grep -c 'auto restart begin' "$log" || true)
    awk -v refused="$refused" -v ended="$ended" -v restarts="$restarts" -v finals="$finals_list" \
      -v sentences="$clip_sentences" -v cycles="$cycles" -v first="$rss_first" -v last="$rss_last" \
      -v children="$children" -v decoders="$decoders" -v load_before="$load_before" -v load_after="$load_after" 'BEGIN {
        n = split(finals, f, " "); min = -1; sum = 0
        for (i = 1; i <= n; i++) { sum += f[i]; if (min < 0 || f[i] < min) min = f[i] }
        printf "{\"benchmark\": \"soak\", \"cycles\": %d, \"load_before\": \"%s\", \"load_after\": \"%s\", ", cycles, load_before, load_after
        printf "\"refused_starts\": %d, \"sessions_ended_without_person\": %d, \"automatic_restarts\": %d, ", refused, ended, restarts
        printf "\"clip_sentences\": %d, \"finals_per_cycle_min\": %d, \"finals_per_cycle_mean\": %.2f, ", sentences, min, n ? sum / n : 0
        printf "\"rss_mb_after_first\": %.1f, \"rss_mb_after_last\": %.1f, ", first / 1024, last / 1024
        printf "\"leftover_processes\": %d, \"leftover_decoder_threads\": %d}\n", children, decoders }'
    exit 0
  fi

  sample="${VELMORA_IDLE_SAMPLE:-60}"
  load_idle=$(load)
  start_ticks=$(ticks) start_ns=$(date +%s%N) max_rss=0 sum_rss=0
  for _ in $(seq 1 "$sample"); do
    sleep 1
    alive
    rss=$(rss_kb); sum_rss=$((sum_rss + rss)); [ "$rss" -gt "$max_rss" ] && max_rss=$rss
  done
  end_ticks=$(ticks) end_ns=$(date +%s%N)
  pss_idle=$(pss_kb)

  # One session over the clip, then the stopped application once it has settled.
  start_captions
  session_max=0
  paplay -d velmora_null "$clip" &
  player=$!
  while kill -0 "$player" 2>/dev/null; do
    rss=$(rss_kb); [ "$rss" -gt "$session_max" ] && session_max=$rss
    sleep 1
  done
  wait "$player"
  alive
  stop_captions
  sleep "${VELMORA_AFTER_SETTLE:-15}"
  alive
  rss_after=$(rss_kb) pss_after=$(pss_kb) load_after=$(load)
  awk -v t="$((end_ticks - start_ticks))" -v hz="$(getconf CLK_TCK)" -v ns="$((end_ns - start_ns))" \
    -v max="$max_rss" -v sum="$sum_rss" -v n="$sample" -v settle="$settle" -v pss="$pss_idle" \
    -v session="$session_max" -v after="$rss_after" -v pss_after="$pss_after" \
    -v load_idle="$load_idle" -v load_after="$load_after" 'BEGIN {
      printf "{\"benchmark\": \"idle\", \"settle_s\": %d, \"sample_s\": %d, \"load\": \"%s\", \"cpu_percent\": %.3f, ", settle, n, load_idle, 100 * t / hz / (ns / 1e9)
      printf "\"rss_mb_max\": %.1f, \"rss_mb_mean\": %.1f, \"pss_mb\": %.1f, ", max / 1024, sum / n / 1024, pss / 1024
      printf "\"session_rss_mb_max\": %.1f, \"after_session_rss_mb\": %.1f, \"after_session_pss_mb\": %.1f, ", session / 1024, after / 1024, pss_after / 1024
      printf "\"after_session_rss_mb_over_mean\": %.1f, \"after_session_load\": \"%s\"}\n", (after - sum / n) / 1024, load_after }'
  exit 0
fi

if [ $# -gt 0 ]; then
  programs=()
  for name in "$@"; do programs+=("$(find "$build/bench" -type f -name "$name" -perm -u+x | head -n 1)"); done
else
  mapfile -t programs < <(find "$build/bench" -type f -name '*_bench' -perm -u+x 2>/dev/null | sort)
fi
for program in "${programs[@]}"; do
  [ -n "$program" ] || continue
  "$program" --benchmark_format=json
done
