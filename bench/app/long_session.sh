# Sourced by scripts/bench.sh for `bench.sh long_session`, once the application runs on the private
# PipeWire and has settled: a caption session of 30 minutes (VELMORA_LONG_SECONDS) over a narrator
# that speaks all the time, its source moved every 60 s (VELMORA_LONG_SWITCH_SECONDS) between all
# system audio and the narrator's App through the panel's source picker, as a person moves it. Per
# window of 5 minutes (VELMORA_LONG_WINDOW_SECONDS) it prints the process's CPU (its own time from
# /proc, not a wall share), what the switches' clicks cost it (the accessibility look-ups that find
# the picker's buttons, and the switch: the CPU of every thread but the decoder's while they ran),
# the CPU beside the decoder's, the same over a reference decoder's (below), its threads by name,
# the translator's processes and the translated finals; the resident memory and PSS every minute.
# Goals: the windows' CPU over the reference's within 10 % of each other, the resident memory flat
# after the first window (PSS moves with whatever else maps the same libraries). Nothing else
# walks the accessibility tree unless VELMORA_LONG_A11Y_WALK_SECONDS asks for a full walk that
# often (as a screen reader or a test tool may), to measure that walk's share.
#
# Uses bench.sh's app, a11y_python, a11y_bus, finals_csv and its window helpers.

duration="${VELMORA_LONG_SECONDS:-1800}"
window="${VELMORA_LONG_WINDOW_SECONDS:-300}"
switch_every="${VELMORA_LONG_SWITCH_SECONDS:-60}"
walk_every="${VELMORA_LONG_A11Y_WALK_SECONDS:-0}"
narrator_name="${VELMORA_LONG_NARRATOR:-Narrator}"
hz=$(getconf CLK_TCK)
out="$VELMORA_TEST_RUNTIME/long"
mkdir -p "$out"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
finals_now() { if [ -f "$finals_csv" ]; then echo $(($(wc -l <"$finals_csv") - 1)); else echo 0; fi; }
# utime + stime of a /proc stat line, counted after the command name, which may hold spaces
# ("Thread (pooled)").
stat_ticks='{ sub(/^.*\) /, ""); print $12 + $13 }'
# Per thread: "tid name ticks"; a thread that ends meanwhile is left out (its time counts as "ended").
threads() {
  local task name spent
  for task in /proc/"$app"/task/*; do
    name=$(tr ' ' '_' <"$task/comm" 2>/dev/null) && spent=$(awk "$stat_ticks" "$task/stat" 2>/dev/null) &&
      [ -n "$name" ] && [ -n "$spent" ] && printf '%s %s %s\n' "${task##*/}" "$name" "$spent"
  done
  return 0
}
# The process's CPU less its decoder's, which decodes the same audio whether a switch's clicks run
# or not: what the clicks cost is counted with this.
ticks_but_decoder() {
  local decoder
  decoder=$(cat /proc/"$app"/task/*/stat 2>/dev/null |
    awk '/^[0-9]+ \(velmora-speech\) / { sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }')
  echo $(($(ticks) - decoder))
}
# The CPU of the processes the application started (the translator) and of those it reaped.
child_ticks() {
  local total child
  total=$(awk '{print $16 + $17}' "/proc/$app/stat")
  for child in $(cat /proc/"$app"/task/*/children 2>/dev/null); do
    total=$((total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$child/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# Clicks the showing widget of that role and accessible name where it is on the screen (waits up to
# 10 s for it); a click, as a person's, since a radio button's accessible action toggles it without
# the click the picker listens for.
a11y_click() {
  local _ at=""
  for _ in $(seq 1 50); do
    at=$("$a11y_python" "$top/scripts/a11y-find.py" "$a11y_bus" "$1" "$2") && break
    sleep 0.2
  done
  [ -n "$at" ] || return 1
  read -r x y <<<"$at"
  xdotool mousemove "$x" "$y" click 1
}
a11y_showing() { "$a11y_python" "$top/scripts/a11y-find.py" "$a11y_bus" "$1" "$2" >/dev/null; }

# The narrator: one stream of English read with pauses between sentences, from a player whose
# client name is the App's name in the picker, long enough for the whole session.
narration="<speak>"
for sentence in "${sentences[@]}"; do narration="$narration$sentence <break time=\"900ms\"/> "; done
espeak-ng -m -v en-us -s 150 -w "$out/narration-raw.wav" "$narration</speak>" >/dev/null 2>&1
sox -V1 "$out/narration-raw.wav" -r 16000 -c 1 -b 16 "$out/narration-once.wav"
once_s=$(soxi -D "$out/narration-once.wav")
repeats=$(awk -v total="$((duration + settle + 600))" -v once="$once_s" 'BEGIN { print int(total / once) + 1 }')
sox -V1 "$out/narration-once.wav" "$out/narration.wav" repeat "$repeats"
paplay -d velmora_null --client-name="$narrator_name" "$out/narration.wav" &
narrator=$!
cleanups+=("kill $narrator 2>/dev/null")

walker=""
if [ "$walk_every" != 0 ]; then
  # A full walk: a name that nothing carries makes the finder visit every object.
  (while sleep "$walk_every"; do
    "$a11y_python" "$top/scripts/a11y-find.py" "$a11y_bus" "push button" "-" >/dev/null || true
  done) &
  walker=$!
  cleanups+=("kill $walker 2>/dev/null")
fi

# The reference: the same decoder over the same narration at live pace in `velmora-dev transcribe`,
# without the rest of the application, from the session's start (again whenever its file ends).
# The decoder is nearly all of the application's CPU, and its time for the same audio moves with
# what else runs on the machine; the application's CPU over the reference's in the same window
# tells Velmora's own growth from the machine's. VELMORA_LONG_REFERENCE=0 leaves it out.
reference=""
# As long as the session where it can (velmora-dev reads at most 30 minutes of a file).
reference_copies=$(awk -v once="$once_s" -v total="$duration" \
  'BEGIN { n = int(1790 / once); if (n * once > total + once) n = int(total / once) + 1; print n < 1 ? 1 : n }')
sox -V1 "$out/narration-once.wav" "$out/reference.wav" repeat "$((reference_copies - 1))"
start_reference() {
  [ "${VELMORA_LONG_REFERENCE:-1}" = 0 ] && return 0
  (while "$build/tools/velmora-dev/velmora-dev" transcribe --speed 1 "$out/reference.wav" >/dev/null 2>&1; do :; done) &
  reference=$!
  cleanups+=("stop_reference")
}
# Its loop first, then the run it waits for.
stop_reference() {
  local running
  [ -n "$reference" ] || return 0
  running=$(cat /proc/"$reference"/task/*/children 2>/dev/null || true)
  kill "$reference" 2>/dev/null || true
  for child in $running; do kill "$child" 2>/dev/null || true; done
  reference=""
}
# Its CPU: the runs that ended (reaped by its loop) and the one running.
reference_ticks() {
  local total child
  [ -n "$reference" ] || { echo 0; return 0; }
  total=$(awk '{print $16 + $17}' "/proc/$reference/stat" 2>/dev/null || echo 0)
  for child in $(cat /proc/"$reference"/task/*/children 2>/dev/null); do
    total=$((total + $(awk "$stat_ticks" "/proc/$child/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# One switch, as a person makes it: open the panel, open the picker (collapsed when the panel is new),
# choose the mode (and the App), press 切換來源 and wait until the pending switch is gone, close the
# panel. Sets `switched` to 1 when it went through, else 0.
panel_shown() { [ -n "$(windows | awk '$4 >= 300 && $4 < 600 && $5 >= 200')" ]; }
open_panel() {
  panel_shown || tray_click
  panel=$(wait_window '$4 >= 300 && $4 < 600 && $5 >= 200') || { echo "bench long_session: the panel did not open" >&2; exit 1; }
}
close_panel() { if panel_shown; then tray_click; fi; }
switch_to() {
  local target="$1" _ done=0
  open_panel
  a11y_showing "radio button" "指定 App" || a11y_click "push button" "音訊來源" || true
  if [ "$target" = app ]; then
    a11y_click "radio button" "指定 App" && a11y_click "push button" "$narrator_name" && a11y_click "push button" 切換來源 &&
      done=1
  else
    a11y_click "radio button" "所有系統音訊" && a11y_click "push button" 切換來源 && done=1
  fi
  if [ "$done" = 1 ]; then
    done=0
    for _ in $(seq 1 100); do
      a11y_showing "push button" 切換來源 || { done=1; break; }
      sleep 0.2
    done
  fi
  close_panel
  switched=$done
}

start_captions
# VELMORA_LONG_HISTORY=1 keeps the history window open over the session, as someone reading back
# keeps it; it is left out of what the panel's and the card's helpers look for.
if [ "${VELMORA_LONG_HISTORY:-0}" = 1 ]; then
  known=$(windows | awk '{print $1}')
  a11y_click "push button" "歷史" || { echo "bench long_session: no history button" >&2; exit 1; }
  history_window=""
  for _ in $(seq 1 50); do
    history_window=$(windows | awk -v known="$known" 'BEGIN { split(known, k, "\n"); for (i in k) seen[k[i]] = 1 } !($1 in seen) && found == "" {found = $1} END {print found}')
    [ -n "$history_window" ] && break
    sleep 0.2
  done
  [ -n "$history_window" ] || { echo "bench long_session: the history window did not open" >&2; exit 1; }
  eval "$(declare -f windows | sed '1s/^windows/all_windows/')"
  windows() { all_windows | awk -v history="$history_window" '$1 != history'; }
fi
close_panel
t0=$(now_ms) window_start_ms=$t0
alive
load_before=$(load)
threads >"$out/threads.0"
windows_json="" memory_json="" sep="" msep=""
start_reference
window_index=0 window_start_ticks=$(ticks) window_start_children=$(child_ticks) window_start_finals=$(finals_now)
window_start_reference=$(reference_ticks)
window_switch_ticks=0 switches=0 failed_switches=0 ended=0 target=app
next_switch=$((switch_every * 1000)) next_window=$((window * 1000)) next_memory=60000
memory_json="[0, $(mb "$(rss_kb)"), $(mb "$(pss_kb)")]"
msep=", "
while :; do
  next=$next_window
  [ "$next_switch" -lt "$next" ] && next=$next_switch
  [ "$next_memory" -lt "$next" ] && next=$next_memory
  wait_ms=$((t0 + next - $(now_ms)))
  [ "$wait_ms" -gt 0 ] && sleep "$(awk -v ms="$wait_ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  alive
  elapsed=$(($(now_ms) - t0))
  if [ "$elapsed" -ge "$next_memory" ]; then
    rss=$(rss_kb) pss=$(pss_kb)
    memory_json="$memory_json$msep[$((next_memory / 1000)), $(mb "$rss"), $(mb "$pss")]"
    next_memory=$((next_memory + 60000))
  fi
  if [ "$elapsed" -ge "$next_window" ]; then
    end_ticks=$(ticks) end_children=$(child_ticks) end_finals=$(finals_now)
    threads >"$out/threads.$((window_index + 1))"
    rss=$(rss_kb) pss=$(pss_kb)
    end_reference=$(reference_ticks)
    window_end_ms=$(now_ms)
    # Shares of the window's own length: a slow switch may have made it longer than asked.
    figures=$(awk -v hz="$hz" -v from="$((window_start_ms - t0))" -v to="$((window_end_ms - t0))" -v app="$app" \
      -v total="$((end_ticks - window_start_ticks))" -v clicks="$window_switch_ticks" \
      -v children="$((end_children - window_start_children))" -v finals="$((end_finals - window_start_finals))" \
      -v reference="$((end_reference - window_start_reference))" -v rss="$rss" -v pss="$pss" -v ld="$(load)" '
      function share(t) { return 100 * t / hz / ((to - from) / 1000) }
      FNR == 1 { file++ }
      file == 1 { before[$1] = $3; next }
      { name = ($1 == app) ? "main" : $2; t = $3 - before[$1]; if (t < 0) t = 0; group[name] += t; live += t }
      END {
        group["ended"] = total > live ? total - live : 0
        own = total - clicks
        ratio = reference > 0 ? own / reference : 0
        printf "{\"from_s\": %.1f, \"to_s\": %.1f, \"load\": \"%s\", \"cpu_percent\": %.1f, ", from / 1000, to / 1000, ld, share(total)
        printf "\"switch_clicks_cpu_percent\": %.1f, \"cpu_without_switch_clicks_percent\": %.1f, ", share(clicks), share(own)
        beside = own - group["velmora-speech"]; if (beside < 0) beside = 0
        printf "\"cpu_beside_decoder_percent\": %.1f, ", share(beside)
        printf "\"reference_cpu_percent\": %.1f, \"cpu_over_reference\": %.3f, ", share(reference), ratio
        printf "\"translator_processes_cpu_percent\": %.1f, \"translated_finals\": %d, ", share(children), finals
        printf "\"rss_mb\": %.1f, \"pss_mb\": %.1f, \"threads_cpu_percent\": {", rss / 1024, pss / 1024
        sep = ""
        for (name in group) { printf "%s\"%s\": %.1f", sep, name, share(group[name]); sep = ", " }
        printf "}}\n%.2f %.4f %.2f\n", share(own), ratio, share(beside)
      }' "$out/threads.$window_index" "$out/threads.$((window_index + 1))")
    entry=$(sed -n 1p <<<"$figures")
    echo "bench long_session: $entry" >&2
    windows_json="$windows_json$sep$entry" sep=", "
    # The figures the goals compare: CPU without the switches' clicks (as it is, over the reference,
    # beside the decoder), memory at the window's end.
    read -r own ratio beside <<<"$(sed -n 2p <<<"$figures")"
    cpu_list="${cpu_list:-} $own" ratio_list="${ratio_list:-} $ratio" beside_list="${beside_list:-} $beside"
    rss_list="${rss_list:-} $rss" pss_list="${pss_list:-} $pss"
    window_index=$((window_index + 1))
    window_start_ticks=$end_ticks window_start_children=$end_children window_start_finals=$end_finals
    window_start_reference=$end_reference window_start_ms=$window_end_ms
    window_switch_ticks=0
    next_window=$((next_window + window * 1000))
    [ "$((window_index * window))" -ge "$duration" ] && break
  fi
  if [ "$elapsed" -ge "$next_switch" ]; then
    # A session that ended by itself is counted and started again.
    if [ -z "$(windows | awk '$4 >= 600')" ]; then
      ended=$((ended + 1))
      close_panel
      start_captions
      close_panel
    fi
    before=$(ticks_but_decoder)
    switch_to "$target"
    if [ "$switched" = 1 ]; then
      switches=$((switches + 1))
      [ "$target" = app ] && target=system || target=app
    else
      failed_switches=$((failed_switches + 1))
    fi
    window_switch_ticks=$((window_switch_ticks + $(ticks_but_decoder) - before))
    next_switch=$((next_switch + switch_every * 1000))
  fi
done
load_after=$(load)
alive
open_panel
stop_captions
[ -n "$walker" ] && kill "$walker" 2>/dev/null
stop_reference
kill "$narrator" 2>/dev/null || true
printf '{"benchmark": "long_session", "audio_server": "pipewire", "session_s": %d, "window_s": %d, "switch_every_s": %d, ' \
  "$duration" "$window" "$switch_every"
printf '"a11y_walk_every_s": "%s", "load_before": "%s", "load_after": "%s", "switches": %d, "failed_switches": %d, ' \
  "$walk_every" "$load_before" "$load_after" "$switches" "$failed_switches"
printf '"history_window_open": %s, "sessions_ended_without_person": %d, ' "${VELMORA_LONG_HISTORY:-0}" "$ended"
awk -v cpu="$cpu_list" -v ratio="$ratio_list" -v beside="$beside_list" -v rss="$rss_list" -v pss="$pss_list" '
function spread(list, v, i, n, min, max) {
  n = split(list, v, " "); min = v[1]; max = v[1]
  for (i = 2; i <= n; i++) { if (v[i] < min) min = v[i]; if (v[i] > max) max = v[i] }
  return min > 0 ? 100 * (max - min) / min : 0
}
BEGIN {
  n = split(cpu, c, " "); split(ratio, q, " "); split(beside, b, " "); split(rss, r, " "); split(pss, p, " ")
  printf "\"cpu_first_window_percent\": %.1f, \"cpu_last_window_percent\": %.1f, ", c[1], c[n]
  printf "\"cpu_spread_over_min_percent\": %.1f, ", spread(cpu)
  printf "\"cpu_over_reference_first\": %.3f, \"cpu_over_reference_last\": %.3f, ", q[1], q[n]
  printf "\"cpu_over_reference_spread_percent\": %.1f, ", (q[1] > 0 ? spread(ratio) : 0)
  printf "\"cpu_beside_decoder_first_percent\": %.1f, \"cpu_beside_decoder_last_percent\": %.1f, ", b[1], b[n]
  printf "\"rss_mb_after_first_window\": %.1f, \"rss_mb_at_end\": %.1f, ", r[1] / 1024, r[n] / 1024
  printf "\"pss_mb_after_first_window\": %.1f, \"pss_mb_at_end\": %.1f, ", p[1] / 1024, p[n] / 1024 }'
printf '"windows": [%s], "memory_s_rss_mb_pss_mb": [%s]}\n' "$windows_json" "$memory_json"
