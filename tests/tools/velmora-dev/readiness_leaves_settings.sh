#!/usr/bin/env bash
# velmora-dev readiness only reads the user's settings: over an empty, a truncated and an
# unreadable settings file it leaves the settings folder byte for byte as it was.
# Usage: readiness_leaves_settings.sh VELMORA_DEV
set -euo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-readiness_leaves_settings}")-XXXXXX")"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# Names, kinds, modes, sizes and contents of everything below a folder.
snapshot() {
  (cd "$1" && find . -printf '%p %y %m %s\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# Runs readiness over the folder $1 (as the user $2 when given) and fails when the folder changed.
check() {
  local name="$1" config="$2" user="${3:-}"
  local before after
  before="$(snapshot "$config")"
  local run=(env XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$work/data-$name" HOME="$work" "$dev" readiness)
  [ -n "$user" ] && run=(setpriv --reuid="$user" --regid="$user" --clear-groups "${run[@]}")
  mkdir -p "$work/data-$name" && chmod 777 "$work/data-$name"
  local status=0
  "${run[@]}" >"$work/$name.out" 2>&1 || status=$?
  if [ "$status" -gt 1 ]; then
    echo "$name: readiness failed with status $status" >&2
    cat "$work/$name.out" >&2
    return 1
  fi
  after="$(snapshot "$config")"
  if [ "$before" != "$after" ]; then
    echo "$name: the settings folder changed" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    return 1
  fi
  echo "$name: unchanged ($(grep '^document:' "$work/$name.out" || true))"
}

settings() {
  local config="$work/$1"
  mkdir -p "$config/velmora"
  chmod -R 755 "$config"
  echo "$config"
}

config="$(settings empty)"
: >"$config/velmora/defaults.json"
check empty "$config"

config="$(settings truncated)"
printf '{"languageDirection.v1":{"type":"data","val' >"$config/velmora/defaults.json"
check truncated "$config"

# A folder where the file should be cannot be read, whoever asks.
config="$(settings folder)"
mkdir "$config/velmora/defaults.json"
check folder "$config"

# Mode 000 refuses only a user without privileges: run as one when this script may.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1 && id nobody >/dev/null 2>&1; then
  config="$(settings unreadable)"
  echo '{"fontSize":{"type":"integer","value":30}}' >"$config/velmora/defaults.json"
  chmod 000 "$config/velmora/defaults.json"
  check unreadable "$config" nobody
else
  echo "unreadable (mode 000): skipped, needs root and setpriv to run as another user"
fi
