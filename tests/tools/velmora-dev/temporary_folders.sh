#!/usr/bin/env bash
# velmora-dev's temporary folders are new and its own: a folder and links planted where a fake's
# profile folder could be expected are left as they are (the file a link points to keeps its bytes),
# and each fake serves from a 0700 folder it made, printed, holding files it created and removed
# when it ends; screen-session's settings folder is made the same way and printed.
# Usage: temporary_folders.sh VELMORA_DEV
set -uo pipefail
dev="$1"
umask 022
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-temporary_folders}")-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# A command that ended early must fail the check, not the script (a write to its closed input).
trap '' PIPE
failed=0
fail() {
  echo "FAIL: $1" >&2
  [ -f "$work/out" ] && tail -20 "$work/out" >&2
  failed=1
  sound=0
}
tmp="$work/tmp"
mkdir "$tmp"
printf 'a file of its owner\n' >"$work/target"
cp "$work/target" "$work/target.before"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
mode_of() { stat -c %a "$1"; }

# Reads the command's output from the FIFO on fd 3 into $work/out until a line matches $1; prints
# the line. Fails when the output ends first or nothing comes for 60 s.
await_line() {
  local line
  while IFS= read -r -t 60 line <&3; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" =~ $1 ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  return 1
}

for protocol in openai compatible gemini ollama external; do
  sound=1
  port="$(free_port)"
  planted="$tmp/velmora-fake-$protocol-$port"
  mkdir -m 777 "$planted"
  ln -s "$work/target" "$planted/profile.json"
  ln -s "$work/target" "$planted/test-ca.pem"
  : >"$work/out"
  rm -f "$work/fifo"
  mkfifo "$work/fifo"
  TMPDIR="$tmp" "$dev" provider serve-fake --protocol "$protocol" --port "$port" >"$work/fifo" 2>&1 &
  pid=$!
  pids+=("$pid")
  exec 3<"$work/fifo"
  profile="$(await_line '^profile: ')"
  profile="${profile#profile: }"
  if ! await_line '^serving until interrupted$' >/dev/null; then
    fail "serve-fake --protocol $protocol did not serve"
  fi
  folder="$(dirname "$profile")"
  if [ "$folder" = "$planted" ] || [ "$(dirname "$folder")" != "$tmp" ] || [ -L "$folder" ] || [ ! -d "$folder" ] ||
     [ "$(mode_of "$folder")" != 700 ] || [ -L "$profile" ] || [ ! -f "$profile" ] || [ "$(mode_of "$profile")" != 600 ] ||
     ! grep -q '"provider"' "$profile"; then
    fail "serve-fake --protocol $protocol: profile $profile, not a file of a new 0700 folder of its own"
  fi
  if [ "$protocol" = openai ] || [ "$protocol" = gemini ]; then
    if [ -L "$folder/test-ca.pem" ] || ! grep -q "BEGIN CERTIFICATE" "$folder/test-ca.pem"; then
      fail "serve-fake --protocol $protocol: no test authority of its own beside $profile"
    fi
  fi
  kill -TERM "$pid"
  cat <&3 >>"$work/out"
  wait "$pid"
  exec 3<&-
  if [ -e "$folder" ]; then
    fail "serve-fake --protocol $protocol left $folder"
  fi
  if ! cmp -s "$work/target" "$work/target.before" || [ "$(readlink "$planted/profile.json")" != "$work/target" ] ||
     [ "$(readlink "$planted/test-ca.pem")" != "$work/target" ] || [ "$(ls -A "$planted" | wc -l)" != 2 ]; then
    fail "serve-fake --protocol $protocol wrote through the planted $planted"
  fi
  [ "$sound" = 1 ] && echo "serve-fake --protocol $protocol: served from $folder, the planted folder untouched"
  rm -rf "$planted"
done

# screen-session prints its settings folder: new, 0700, removed when the session ends.
sound=1
: >"$work/out"
rm -f "$work/fifo" "$work/in"
mkfifo "$work/fifo" "$work/in"
TMPDIR="$tmp" DISPLAY=:4242 timeout 60 "$dev" screen-session <"$work/in" >"$work/fifo" 2>&1 &
pid=$!
pids+=("$pid")
exec 4>"$work/in"
exec 3<"$work/fifo"
settings="$(await_line '^settings: ')"
settings="${settings#settings: }"
folder="$(dirname "$settings")"
if [ "$(dirname "$folder")" != "$tmp" ] || [ ! -d "$folder" ] || [ -L "$folder" ] || [ "$(mode_of "$folder")" != 700 ]; then
  fail "screen-session: settings $settings, not in a new 0700 folder of its own"
fi
echo quit >&4
exec 4>&-
cat <&3 >>"$work/out"
wait "$pid"
exec 3<&-
if [ -n "$settings" ] && [ -e "$folder" ]; then
  fail "screen-session left $folder"
fi
[ "$sound" = 1 ] && echo "screen-session: settings in $folder, removed at the end"
exit "$failed"
