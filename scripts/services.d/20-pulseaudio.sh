# Starts a private PulseAudio daemon for this test run (sourced by scripts/test.sh).
# It offers a null sink "velmora_null" (the default sink) and a virtual microphone "velmora_mic"
# (the default source) fed by the null sink "velmora_mic_feed"; tests play into the sinks with paplay.
# Exports PULSE_SERVER for the tests and VELMORA_PULSE_LOCK, a file that tests changing the
# server's defaults or modules hold with flock so that they do not run over each other.
if command -v pulseaudio >/dev/null 2>&1; then
  pulse_dir="$VELMORA_TEST_RUNTIME/pulse"
  mkdir -p "$pulse_dir/runtime" "$pulse_dir/state"
  chmod 700 "$pulse_dir" "$pulse_dir/runtime"
  # The daemon runs as root in CI: a per-user daemon (no --system) is allowed with a warning when
  # its runtime and state folders are private ones.
  XDG_RUNTIME_DIR="$pulse_dir/runtime" PULSE_RUNTIME_PATH="$pulse_dir/runtime" \
    PULSE_STATE_PATH="$pulse_dir/state" HOME="$pulse_dir" \
    pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
      --use-pid-file=no --disable-shm=yes --log-target=file:"$pulse_dir/daemon.log" \
      --load="module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1" \
      --load="module-null-sink sink_name=velmora_null sink_properties=device.description=Velmora-Null" \
      --load="module-null-sink sink_name=velmora_mic_feed sink_properties=device.description=Velmora-Mic-Feed" \
      --load="module-remap-source master=velmora_mic_feed.monitor source_name=velmora_mic source_properties=device.description=Velmora-Mic" \
      >/dev/null 2>&1 &
  pulse_pid=$!
  cleanups+=("kill $pulse_pid 2>/dev/null; wait $pulse_pid 2>/dev/null")
  export PULSE_SERVER="unix:$pulse_dir/native"
  export VELMORA_PULSE_LOCK="$pulse_dir/tests.lock"
  : >"$VELMORA_PULSE_LOCK"
  pulse_ready=0
  for _ in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then pulse_ready=1; break; fi
    kill -0 "$pulse_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$pulse_ready" = 1 ]; then
    pactl set-default-sink velmora_null
    pactl set-default-source velmora_mic
  else
    echo "pulseaudio: the private daemon did not start; see $pulse_dir/daemon.log" >&2
    cat "$pulse_dir/daemon.log" >&2 2>/dev/null || true
    unset PULSE_SERVER
  fi
else
  echo "pulseaudio: not installed; audio integration tests will skip or fail" >&2
fi
