#!/usr/bin/env bash
# velmora-dev provider translate against the loopback fake of every protocol (the fakes translate
# by echoing the source after "譯："):
#  - control characters in a translation are dropped before the output guard, a carriage return
#    becomes a line feed, and a line feed is printed escaped, on one line: nothing is refused;
#  - a key that is blank, not UTF-8 or holds a control character is refused as a missing
#    credential, and nothing reaches the service.
# Usage: service_text_and_keys.sh VELMORA_DEV
set -uo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
# shellcheck source=fake_service.sh
source "$(dirname "$0")/fake_service.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-service_text_and_keys}")-XXXXXX")"
fake_pid=""
cleanup() {
  end_fake TERM
  rm -rf "$work"
}
trap cleanup EXIT
failed=0

# Starts the protocol's fake in a mode (translate when none); sets profile and key (the key the
# fake takes).
start_fake() {
  serve_fake "$work/fake.out" --protocol "$1" --mode "${2:-translate}"
  profile="$(sed -n 's/^profile: //p' "$work/fake.out")"
  if [ -z "$profile" ] || ! grep -q "serving until interrupted" "$work/fake.out"; then
    cat "$work/fake.out" >&2
    echo "$1: the fake did not start" >&2
    exit 1
  fi
  key="$(sed -n 's/^.*export VELMORA_FAKE_API_KEY=//p' "$work/fake.out")"
  [ -n "$key" ] || key="sk-fake"
}

# The local fakes' profiles name no key: made to take one from the variable.
take_key() {
  grep -q keyEnvironmentVariable "$profile" || sed -i 's/^{/{"keyEnvironmentVariable":"VELMORA_FAKE_API_KEY",/' "$profile"
}

# Stops the fake; sets answered to the number of requests it answered.
stop_fake() {
  end_fake INT
  answered="$(sed -n 's/^\([0-9]*\) request(s) answered.*/\1/p' "$work/fake.out")"
}

# check NAME EXPECTED_STATUS EXPECTED_LINE KEY TEXT: translate TEXT with KEY; the output must hold
# EXPECTED_LINE as a whole line and no line starting with "final: forged".
check() {
  local name="$1" expected_status="$2" expected_line="$3" with_key="$4" text="$5" status=0
  VELMORA_FAKE_API_KEY="$with_key" "$dev" provider translate --profile "$profile" "$text" >"$work/out" 2>&1 ||
    status=$?
  if [ "$status" != "$expected_status" ] || ! grep -qxF -- "$expected_line" "$work/out" ||
     grep -q "^final: forged" "$work/out"; then
    echo "$name: expected exit $expected_status and the line \"$expected_line\", got exit $status:" >&2
    cat -A "$work/out" >&2
    failed=1
  else
    echo "$name: exit $status, $expected_line"
  fi
}

missing_key="failure: credentialUnavailable 翻譯缺少憑證，請設定憑證後再試。 (provenance none)"

for protocol in openai compatible gemini ollama external; do
  start_fake "$protocol"
  check "$protocol escape sequence" 0 '譯：red [31mtext[0m' "$key" $'red \e[31mtext\e[0m'
  check "$protocol bell and carriage return" 0 '譯：ring\nfinal: forged' "$key" $'ring\a\rfinal: forged'
  check "$protocol line feed" 0 '譯：one\nfinal: forged' "$key" $'one\nfinal: forged'
  stop_fake

  # The Ollama fake is a local service that takes no key; the Ollama transport's own tests cover
  # its keys.
  [ "$protocol" = ollama ] && continue
  start_fake "$protocol"
  take_key
  check "$protocol key of one space" 1 "$missing_key" " " "hello"
  check "$protocol key not UTF-8" 1 "$missing_key" "$key"$'\xff' "hello"
  check "$protocol key with a tab" 1 "$missing_key" "$key"$'\t1' "hello"
  check "$protocol key with DEL" 1 "$missing_key" "$key"$'\x7f' "hello"
  stop_fake
  if [ "$answered" != 0 ]; then
    echo "$protocol: the refused keys reached the service ($answered request(s) answered)" >&2
    failed=1
  fi
done
exit "$failed"
