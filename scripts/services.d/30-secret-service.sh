# Sourced by scripts/test.sh. Starts a Secret Service private to this run: a D-Bus session bus
# of its own and a gnome-keyring-daemon on it whose login keyring is created and unlocked
# without a prompt. Home and data folders point into $VELMORA_TEST_RUNTIME, so no real keyring is
# touched. Only the keychain tests need the bus: its address goes out as
# VELMORA_TEST_SECRET_SERVICE_BUS, and DBUS_SESSION_BUS_ADDRESS of other services is left alone.
# Test programs that use it hold the ctest lock "secret-service", so their items never change
# side by side.

velmora_secret_service_start() {
  local dir="$VELMORA_TEST_RUNTIME/secret-service"
  if ! command -v dbus-daemon >/dev/null || ! command -v gnome-keyring-daemon >/dev/null \
      || ! command -v dbus-send >/dev/null; then
    echo "secret-service: dbus-daemon, dbus-send or gnome-keyring-daemon missing; keychain tests will not run" >&2
    return 0
  fi
  mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/run"
  chmod 700 "$dir" "$dir/run"
  local -a env_vars=(HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
    XDG_RUNTIME_DIR="$dir/run")

  local info address bus_pid
  if ! info=$(env "${env_vars[@]}" dbus-daemon --session --fork --address="unix:path=$dir/run/bus" \
      --print-address=1 --print-pid=1 </dev/null); then
    echo "secret-service: the D-Bus session bus did not start" >&2
    return 0
  fi
  address=$(sed -n 1p <<<"$info")
  bus_pid=$(sed -n 2p <<<"$info")
  cleanups+=("kill $bus_pid 2>/dev/null")

  # The keyring password is made for this run only and never written anywhere.
  local password keyring_pid
  password=$(head -c 24 /dev/urandom | base64)
  printf '%s' "$password" | env "${env_vars[@]}" DBUS_SESSION_BUS_ADDRESS="$address" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
  keyring_pid=$!
  cleanups+=("kill $keyring_pid 2>/dev/null")

  local i reply
  for ((i = 0; i < 100; i++)); do
    reply=$(DBUS_SESSION_BUS_ADDRESS="$address" dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null || true)
    # The name is not enough: items go to the "default" alias, which names the login keyring only
    # once the daemon has made and unlocked it.
    if [[ $reply == *"boolean true"* ]]; then
      reply=$(DBUS_SESSION_BUS_ADDRESS="$address" dbus-send --session --print-reply --dest=org.freedesktop.secrets \
        /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null || true)
      if [[ $reply == *'object path "/org/freedesktop/secrets/collection/'* ]]; then
        export VELMORA_TEST_SECRET_SERVICE_BUS="$address"
        return 0
      fi
    fi
    sleep 0.1
  done
  echo "secret-service: gnome-keyring-daemon did not come up; keychain tests will not run" >&2
  cat "$dir/keyring.log" >&2 || true
}

velmora_secret_service_start
unset -f velmora_secret_service_start
