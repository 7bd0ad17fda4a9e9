#!/usr/bin/env bash
# The commands that keep files for a run, sent SIGINT, SIGTERM or SIGHUP as soon as their temporary
# folder exists, end through the same clean-up as a normal end: the folder is gone, no process they
# started is left, and they end by the signal (status 128 + the signal). A second signal that comes
# while the first is being handled changes nothing: the status is the first one's, as a shell's.
# Each is interrupted mid-run: the shots render for a second, the update feed answers after 15 s,
# and check and provider translate talk to a service that never answers.
# Usage: interrupted_commands.sh VELMORA_DEV VELMORA_SHOT
set -uo pipefail
dev="$1"
shot="$2"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
folder_name="$(test_folder_name "${VELMORA_TEST_NAME:-interrupted_commands}")"
work="$(mktemp -d -t "$folder_name-XXXXXX")"
tmp=""
listener=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$work" "$tmp"
}
trap cleanup EXIT
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
failed=0

# A service that takes connections and never answers.
python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$work/port" &
listener=$!
for _ in $(seq 1 2000); do [ -s "$work/port" ] && break; sleep 0.01; done
port="$(cat "$work/port")"
printf '{"provider":"openai-compatible.v1","executionLocation":"localService","source":"en","target":"zh-Hant","origin":"http://127.0.0.1:%s","models":{"translation":"silent-1","transcription":"silent-2"},"keyEnvironmentVariable":"VELMORA_FAKE_API_KEY"}' \
  "$port" >"$work/silent.json"
export VELMORA_FAKE_API_KEY=sk-silent

# The processes a run left: every process it started carries its TMPDIR.
left_processes() { grep -lzxF "TMPDIR=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }

# Whether signal $2 is still pending for process $1 (sent, not yet taken by the process).
pending() {
  local line
  while read -r line; do
    [[ "$line" == ShdPnd:* ]] && (((0x${line##*[[:space:]]} >> ($2 - 1)) & 1)) && return 0
  done 2>/dev/null <"/proc/$1/status"
  return 1
}

commands=("$dev update check --fake slow" "$dev check --profile $work/silent.json"
  "$dev provider translate --profile $work/silent.json hello")
if command -v dbus-daemon >/dev/null 2>&1; then
  commands+=("$dev power --stand-in")
else
  echo "no dbus-daemon: power --stand-in is not run"
fi
if [ -n "${DISPLAY:-}" ]; then
  commands+=("$dev shot panel --state idle-ready @OUT" "$shot report-issue --state unexpected-termination @OUT")
else
  echo "no X display: the shots are not run"
fi

for entry in "${commands[@]}"; do
  read -ra words <<<"$entry"
  for i in "${!words[@]}"; do [ "${words[$i]}" = "@OUT" ] && words[$i]="$work/out.png"; done
  shown="$(basename "${words[0]}") ${words[*]:1:2}"
  # TERM+INT: SIGTERM, then SIGINT as soon as the tool has taken the first.
  for signal in INT TERM HUP TERM+INT; do
    # Beside the work folder rather than in it: the stand-in bus makes its socket two folders
    # below, and D-Bus takes socket paths of at most 99 bytes.
    tmp="$(mktemp -d -t "$folder_name-XXXXXX")"
    # SIGINT at its default, as in a terminal (a script's background job would ignore it).
    TMPDIR="$tmp" env --default-signal=INT "${words[@]}" </dev/null >"$work/out" 2>&1 &
    pid=$!
    for _ in $(seq 1 6000); do
      [ -n "$(ls -A "$tmp")" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
    made="$(ls -A "$tmp")"
    first="${signal%+*}"
    kill -s "$first" "$pid"
    if [ "$first" != "$signal" ]; then
      while pending "$pid" "$(kill -l "$first")"; do :; done
      kill -s "${signal#*+}" "$pid" 2>/dev/null
    fi
    # A command that does not end fails the test at its timeout, after the last case printed.
    status=0
    { wait "$pid"; } 2>/dev/null || status=$?
    expected=$((128 + $(kill -l "$first")))
    left="$(ls -A "$tmp")"
    processes="$(left_processes "$tmp" | tr '\n' ' ')"
    if [ -z "$made" ] || [ "$status" != "$expected" ] || [ -n "$left" ] || [ -n "$processes" ]; then
      echo "FAIL: $shown after SIG$signal once $made existed: exit $status (expected $expected)," \
        "left in \$TMPDIR: ${left:-nothing}, processes left: ${processes:-none}" >&2
      tail -n 5 "$work/out" | cut -c 1-300 >&2
      failed=1
      # shellcheck disable=SC2086
      [ -n "$processes" ] && kill $processes 2>/dev/null
    else
      echo "$shown: SIG$signal once $made existed: exit $status, nothing left"
    fi
    rm -rf "$tmp"
  done
done
exit "$failed"
