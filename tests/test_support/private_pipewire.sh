# Sourced by test scripts: a PipeWire with its PulseAudio server and WirePlumber, private to the
# script, as PrivatePipeWire (tests/platform/audio/pulse_test_support.hpp) starts one for a
# GoogleTest test: runtime, config and state folders under the given folder, a D-Bus of its own
# that activates no service (never the machine's session or system bus), no device monitors, and
# one null sink "velmora_null" (the default).
#
#   private_pipewire_start FOLDER   starts it and waits until its Pulse server answers; exports
#                                   PULSE_SERVER and prints nothing (status 1 and the logs if not)
#   private_pipewire_stop           ends the server (pipewire-pulse, wireplumber, pipewire), as a
#                                   restart of the user's sound server does; private_pipewire_start
#                                   with the same folder brings it back on the same address
#   private_pipewire_end            ends the server and its bus (call it from the script's EXIT trap)
#   private_pipewire_run CMD...     runs CMD in the server's environment (pw-play, pactl, ...)
#   private_pipewire_exec CMD...    replaces the (sub)shell by CMD in that environment: started as
#                                   `private_pipewire_exec CMD &`, $! is CMD's own process, which a
#                                   kill then ends (a function run in the background is a subshell
#                                   whose kill would leave CMD running)

private_pipewire_dir=""
private_pipewire_bus_pid=""
private_pipewire_pids=()

private_pipewire_exec() {
  local dir="$private_pipewire_dir"
  exec env -i HOME="$dir" XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_RUNTIME_DIR="$dir/runtime" \
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/runtime/bus" \
    PULSE_SERVER="unix:$dir/runtime/pulse/native" PATH=/usr/bin:/bin "$@"
}

private_pipewire_env() { (private_pipewire_exec "$@"); }

private_pipewire_run() { private_pipewire_env "$@"; }

private_pipewire_start() {
  local dir="$1"
  private_pipewire_dir="$dir"
  mkdir -p "$dir/runtime" "$dir/config/pipewire/pipewire.conf.d" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d"
  chmod 700 "$dir/runtime"
  cat >"$dir/config/pipewire/pipewire.conf.d/90-velmora-tests.conf" <<'EOF'
context.objects = [
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = "velmora_null"
            node.description = "Velmora-Null"
            media.class = "Audio/Sink"
            audio.position = [ FL FR ]
        }
    }
]
EOF
  printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
    >"$dir/config/wireplumber/main.lua.d/60-velmora-tests.lua"
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/60-velmora-tests.lua"
  if [ -z "$private_pipewire_bus_pid" ]; then
    cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$dir/runtime/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
    private_pipewire_exec dbus-daemon --nofork --config-file="$dir/bus.conf" >"$dir/bus.log" 2>&1 &
    private_pipewire_bus_pid=$!
  fi
  private_pipewire_exec pipewire >>"$dir/pipewire.log" 2>&1 &
  private_pipewire_pids+=($!)
  # Its clients give up when they find no PipeWire: they start once it answers.
  local _
  for _ in $(seq 1 200); do
    private_pipewire_env pw-cli info 0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  private_pipewire_exec wireplumber >>"$dir/wireplumber.log" 2>&1 &
  private_pipewire_pids+=($!)
  private_pipewire_exec pipewire-pulse >>"$dir/pipewire-pulse.log" 2>&1 &
  private_pipewire_pids+=($!)
  export PULSE_SERVER="unix:$dir/runtime/pulse/native"
  for _ in $(seq 1 200); do
    if private_pipewire_env pactl info 2>/dev/null | grep -q '^Default Sink: velmora_null$' &&
      private_pipewire_env pactl list clients 2>/dev/null | grep -q 'application.process.binary = "wireplumber"'; then
      return 0
    fi
    sleep 0.1
  done
  echo "the private PipeWire did not start:" >&2
  tail -n 20 "$dir"/*.log >&2 || true
  return 1
}

private_pipewire_stop() {
  local i
  for ((i = ${#private_pipewire_pids[@]} - 1; i >= 0; i--)); do
    kill "${private_pipewire_pids[$i]}" 2>/dev/null || true
    wait "${private_pipewire_pids[$i]}" 2>/dev/null || true
  done
  private_pipewire_pids=()
}

private_pipewire_end() {
  private_pipewire_stop
  if [ -n "$private_pipewire_bus_pid" ]; then
    kill "$private_pipewire_bus_pid" 2>/dev/null || true
    wait "$private_pipewire_bus_pid" 2>/dev/null || true
    private_pipewire_bus_pid=""
  fi
}
