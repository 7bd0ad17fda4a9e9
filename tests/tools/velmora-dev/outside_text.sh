#!/usr/bin/env bash
# What velmora-dev prints from files and services reaches the terminal escaped and bounded, and
# file arguments that are no regular file are refused unread:
#  - direction over a stored language tag holding an escape sequence, a carriage return and
#    100,000 characters;
#  - session's models after add over a profile whose model name holds an escape sequence;
#  - ocr and vad over /dev/zero and a FIFO;
#  - provider models against a service whose model list is not JSON.
# Usage: outside_text.sh VELMORA_DEV
set -uo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
# shellcheck source=fake_service.sh
source "$(dirname "$0")/fake_service.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-outside_text}")-XXXXXX")"
fake_pid=""
cleanup() {
  end_fake TERM
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "$1" >&2
  [ -f "$work/out" ] && cut -c1-300 "$work/out" | cat -A | tail -20 >&2
  failed=1
}
# No raw control character but line feeds, and no line longer than $1 bytes.
clean_output() {
  ! LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$work/out" && [ "$(LC_ALL=C wc -L <"$work/out")" -le "$1" ]
}

# direction: the stored direction is data holding JSON (base64, as the store keeps it).
mkdir -p "$work/config/velmora"
python3 - "$work/config/velmora/defaults.json" <<'PY'
import base64, json, sys
value = json.dumps({"schemaVersion": 1, "sourceLanguage": "d\u001b[31mX\r", "targetLanguage": "f" * 100000})
entry = {"type": "data", "value": base64.b64encode(value.encode()).decode()}
open(sys.argv[1], "w").write(json.dumps({"languageDirection.v1": entry}))
PY
status=0
timeout 20 env XDG_CONFIG_HOME="$work/config" "$dev" direction >"$work/out" 2>&1 || status=$?
if [ "$status" != 0 ] || ! clean_output 1000 || ! grep -qF 'd\x1b[31mX\r → ffff' "$work/out"; then
  fail "direction: exit $status, expected 0 and the tags escaped and shortened"
else
  echo "direction: $(cut -c1-120 "$work/out")"
fi

# session add, then models: the model name is printed escaped.
printf '{"provider":"ollama.native.v1","executionLocation":"localService","origin":"http://127.0.0.1:11434","models":{"translation":"m\\u001b[31mX\\rY"}}' \
  >"$work/local.json"
status=0
{
  echo "add $work/local.json"
  sleep 3
  echo models
  sleep 2
  echo quit
} | timeout 60 env XDG_CONFIG_HOME="$work/session-config" XDG_DATA_HOME="$work/session-data" "$dev" session \
  >"$work/out" 2>&1 || status=$?
if [ "$status" != 0 ] || ! clean_output 100000 || ! grep -qF 'm\x1b[31mX\rY' "$work/out"; then
  fail "session: exit $status, expected 0 and the model name escaped"
else
  echo "session: $(grep -oF 'm\x1b[31mX\rY' "$work/out" | head -1)"
fi

# ocr and vad read their file arguments whole only when they are regular files of bounded size.
mkfifo "$work/fifo"
for command in ocr vad; do
  for file in /dev/zero "$work/fifo"; do
    status=0
    (ulimit -v 2097152 && timeout 20 "$dev" "$command" "$file") >"$work/out" 2>&1 || status=$?
    if [ "$status" != 1 ] || ! grep -qF "$file: not a regular file" "$work/out"; then
      fail "$command $file: exit $status, expected 1 and \"not a regular file\""
    else
      echo "$command $file: $(cat "$work/out")"
    fi
  done
done

# provider models against a model list that is not JSON names the service and what was expected.
serve_fake "$work/fake.out" --protocol compatible --mode malformed
profile="$(sed -n 's/^profile: //p' "$work/fake.out")"
origin="$(sed -n 's/^origin: //p' "$work/fake.out")"
key="$(sed -n 's/^.*export VELMORA_FAKE_API_KEY=//p' "$work/fake.out")"
status=0
if [ -z "$profile" ]; then
  fail "the fake did not start: $(cat "$work/fake.out")"
else
  VELMORA_FAKE_API_KEY="${key:-sk-fake}" timeout 30 "$dev" provider models --profile "$profile" >"$work/out" 2>&1 || status=$?
  if [ "$status" != 1 ] || ! grep -qF "the model list from $origin" "$work/out" ||
     ! grep -qF "is not JSON" "$work/out" || ! grep -qF '"data"' "$work/out"; then
    fail "models over a list that is not JSON: exit $status"
  else
    echo "models: $(cat "$work/out")"
  fi
fi
exit "$failed"
