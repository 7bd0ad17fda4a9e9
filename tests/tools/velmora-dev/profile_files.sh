#!/usr/bin/env bash
# velmora-dev's profile reader over damaged profile files: a profile or certificate authority file
# that is a FIFO, an endless device or too large is refused before it is read, and a member of the
# wrong type is refused naming the member, each with exit status 1 and the reader's own words; a
# certificate authority file without a certificate is refused naming the file; names taken from the
# file reach the terminal escaped.
# Usage: profile_files.sh VELMORA_DEV
set -euo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-profile_files}")-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkfifo "$work/fifo"
ln -s /dev/zero "$work/zero"
truncate -s 5M "$work/large"

failures=0
# Runs `provider models` over the profile text $2 (or the file @PATH) and checks its error output
# against the pattern $3. A reader that blocks on a FIFO or reads a device without end would hang
# or exhaust memory: the time and address-space limits make that this case's failure.
check() {
  local name="$1" profile="$2" pattern="$3" status=0
  if [[ "$profile" == @* ]]; then
    profile="${profile#@}"
  else
    printf '%s' "$profile" >"$work/$name.json"
    profile="$work/$name.json"
  fi
  (ulimit -v 1048576 && timeout 20 "$dev" provider models --profile "$profile") >"$work/out" 2>"$work/err" ||
    status=$?
  if [ "$status" -ne 1 ] || ! grep -Eq -- "$pattern" "$work/err" || grep -q $'[\e\r]' "$work/err"; then
    echo "$name: exit status $status, expected 1 and an error matching: $pattern" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  else
    echo "$name: $(cat "$work/err")"
  fi
}

dialled() {
  printf '{"provider":"openai.official.v1","executionLocation":"cloudService","models":{"translation":"gpt-4o-mini"},"dial":{"address":"127.0.0.1","port":%s,"caFile":%s}}' "$1" "$2"
}

check profileFIFO "@$work/fifo" "cannot read the profile file $work/fifo: not a regular file"
check profileDevZero "@$work/zero" "cannot read the profile file $work/zero: not a regular file"
check profileTooLarge "@$work/large" "cannot read the profile file $work/large: file too large"
check caFIFO "$(dialled 9 "\"$work/fifo\"")" "cannot read the certificate authority file $work/fifo: not a regular file"
check caDevZero "$(dialled 9 "\"$work/zero\"")" "cannot read the certificate authority file $work/zero: not a regular file"

printf 'not a certificate\n' >"$work/not-a-certificate.pem"
check caNoCertificate "$(dialled 9 "\"$work/not-a-certificate.pem\"")" \
  "certificate authority file $work/not-a-certificate.pem holds no PEM certificate"
check portTooHigh "$(dialled 70000 '"ca.pem"')" 'member "dial.port" must be an integer from 1 to 65535'
check portNegative "$(dialled -1 '"ca.pem"')" 'member "dial.port" must be an integer from 1 to 65535'
check portText "$(dialled '"443"' '"ca.pem"')" 'member "dial.port" must be an integer from 1 to 65535'
check caFileNumber "$(dialled 9 7)" 'member "dial.caFile" must be a string'
check providerMissing '{"executionLocation":"cloudService","models":{}}' 'member "provider" is missing'
check providerNumber '{"provider":5,"executionLocation":"cloudService","models":{}}' 'member "provider" must be a string'
check locationUnknown '{"provider":"openai.official.v1","executionLocation":"moon","models":{}}' \
  'member "executionLocation" must be appleOnDevice, localService or cloudService'
check modelsArray '{"provider":"openai.official.v1","executionLocation":"cloudService","models":[]}' \
  'member "models" must be an object'
check modelNumber '{"provider":"openai.official.v1","executionLocation":"cloudService","models":{"translation":1}}' \
  'member "models.translation" must be a string'
check dialText '{"provider":"openai.official.v1","executionLocation":"cloudService","models":{},"dial":"x"}' \
  'member "dial" must be an object'
check modelNameEscaped '{"provider":"openai.official.v1","executionLocation":"cloudService","models":{"tr\u001b[2J\r":1}}' \
  'member "models\.tr\\x1b\[2J\\r" must be a string'
check providerEscaped '{"provider":"x\u001b[31mY","executionLocation":"cloudService","models":{"translation":"m"}}' \
  'names a provider these commands do not build: x\\x1b\[31mY'
check notAnObject '["openai.official.v1"]' 'must hold one JSON object'
check notJSON '{"provider":' 'not valid JSON'
check duplicateMember \
  '{"provider":"openai.official.v1","provider":"ollama.native.v1","executionLocation":"cloudService","models":{}}' \
  'names a member twice'
check noTranslationModel '{"provider":"openai.official.v1","executionLocation":"cloudService","models":{"transcription":"whisper-1"}}' \
  'the profile names no translation model'

[ "$failures" -eq 0 ]
