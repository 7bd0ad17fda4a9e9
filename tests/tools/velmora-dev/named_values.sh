#!/usr/bin/env bash
# A value velmora-dev cannot take (a source, a language tag, a kind of shot, a stage, an output file
# that cannot be written, a missing text or output, options that exclude each other) ends the
# command with exit status 2 and a message naming it, before any work: nothing on standard output,
# no file written. A bus that cannot be reached ends power with status 1 and a message, rather than a
# wait.
# Usage: named_values.sh VELMORA_DEV
set -uo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-named_values}")-XXXXXX")"
trap 'rm -rf "$work"' EXIT
failed=0

# A local service that is not there (the discard port): read whole, never reached before the refusal.
printf '{"provider":"openai-compatible.v1","executionLocation":"localService","source":"en","target":"es","origin":"http://127.0.0.1:9","models":{"translation":"m","transcription":"m"},"keyEnvironmentVariable":"VELMORA_FAKE_API_KEY"}' \
  >"$work/profile.json"
export VELMORA_FAKE_API_KEY=sk-none
tag="not a language tag"
source_values="not system, app:ID, device:UID or default-mic"

# status | what standard error says | command (@P: the profile, @O: an output in the work folder, @E:
# an empty argument)
cases=(
  "2|--source nosuch: $source_values|caption --source nosuch"
  "2|--from !!: $tag|caption --source system --from !!"
  "2|--to xx-zz-yy: $tag|caption --source system --to xx-zz-yy"
  "2|--from !!: $tag|session --from !!"
  "2|--from !!: $tag|screen --region 0,0,10,10 --from !! --to en"
  "2|--from !!: $tag|screen-session --from !! --to en"
  "2|--to en_: $tag|screen-session --to en_"
  "2|--from !!: $tag|check --profile @P --from !! --to en"
  "2|--stage no-such-stage: not transcription or translation|check --profile @P --stage no-such-stage"
  "2|--from !!: $tag|provider translate --profile @P --from !! hello"
  "2|no text to translate|provider translate --profile @P"
  "2|KIND no-such-kind: not one of overlay, panel, |shot no-such-kind --state idle-ready @O"
  "2|no output file|shot panel --state idle-ready"
  "2|cannot write $work/missing/dir/out.png: No such file or directory|shot panel --state idle-ready $work/missing/dir/out.png"
  "2|cannot write $work: Is a directory|shot panel --state idle-ready $work"
  "2|cannot write \"\": No such file or directory|shot panel --state idle-ready @E"
  "2|--bus and --stand-in exclude each other|power --stand-in --bus unix:path=/nonexistent"
  "2|SRC !!: $tag|direction !! en"
  "2|--from !!: $tag|translate --from !! --to en hello"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r expected said command <<<"$entry"
  read -ra words <<<"$command"
  for i in "${!words[@]}"; do
    [ "${words[$i]}" = "@P" ] && words[$i]="$work/profile.json"
    [ "${words[$i]}" = "@O" ] && words[$i]="$work/out.png"
    [ "${words[$i]}" = "@E" ] && words[$i]=""
  done
  status=0
  XDG_CONFIG_HOME="$work/config" timeout 60 "$dev" "${words[@]}" </dev/null >"$work/out" 2>"$work/err" ||
    status=$?
  if [ "$status" != "$expected" ] || ! grep -qF -- "$said" "$work/err" || [ -s "$work/out" ] ||
     [ -e "$work/out.png" ] || [ -e "$work/config" ]; then
    echo "FAIL: velmora-dev $command: exit $status, expected $expected saying \"$said\" and nothing else done" >&2
    head -c 600 "$work/err" | cat -A | head -4 >&2
    head -c 300 "$work/out" | cat -A | head -2 >&2
    failed=1
  else
    echo "velmora-dev $command: $(head -1 "$work/err")"
  fi
  rm -f "$work/out.png"
done

# Buses that cannot be reached: a failure that says so, not a wait for events that never come (the
# time limit only ends a run that waits).
for bus in 'garbage:::' x "unix:path=$work/no-bus"; do
  status=0
  timeout 30 "$dev" power --bus "$bus" </dev/null >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != 1 ] || ! grep -qF -- "velmora-dev power: cannot reach the bus $bus: " "$work/err"; then
    echo "FAIL: velmora-dev power --bus $bus: exit $status, expected 1 and the bus named" >&2
    tail -n 4 "$work/err" | cut -c 1-300 >&2
    failed=1
  else
    echo "velmora-dev power --bus $bus: $(grep -F 'velmora-dev power:' "$work/err")"
  fi
done
exit "$failed"
