#!/usr/bin/env bash
# velmora-dev update: a failed check exits 1 (a replayed older feed and one from the future among
# them), a malformed --feed says what is wrong with it (a port beyond 65535 or not all digits, as
# written), a --build a fake feed cannot go either side of is refused, and sign stamps the payload's
# time and refuses an envelope the application would not read, a payload that names a member twice
# and a notes link's port beyond 65535 or not all digits.
# Usage: update_command.sh VELMORA_DEV
set -euo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-update_command}")-XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$*" >&2
  exit 1
}

# Runs velmora-dev with the arguments; sets status, out and err.
run() {
  status=0
  timeout 60 "$dev" "$@" >"$work/out" 2>"$work/err" || status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}

run update check --fake replayed-older --interactive
[ "$status" = 1 ] || fail "replayed-older: status $status, expected 1: $out $err"
grep -q 'failure     stage=verify code=feedReplayed' <<<"$out" || fail "replayed-older: $out"
grep -q '簽章驗證未通過，已拒絕安裝' <<<"$out" || fail "replayed-older banner: $out"

run update check --fake future --interactive
[ "$status" = 1 ] || fail "future: status $status, expected 1: $out $err"
grep -q 'failure     stage=verify code=feedReplayed' <<<"$out" || fail "future: $out"

run update check --fake bad-signature
[ "$status" = 1 ] || fail "bad-signature: status $status, expected 1: $out"

run update check --fake newer
[ "$status" = 0 ] || fail "newer: status $status, expected 0: $out $err"

key="0000000000000000000000000000000000000000000000000000000000000003"
for url in "https://user:pw@updates.velmora.example/feed.json|has user information" \
  "https:///feed.json|no host" "updates.velmora.example/feed.json|not an absolute URL" \
  "ftp://updates.velmora.example/feed.json|the scheme is not https" \
  "https://127.0.0.1:99999/feed.json|the port 99999 is not a number from 1 to 65535" \
  "https://127.0.0.1:65536/feed.json|the port 65536 is not a number from 1 to 65535" \
  "https://127.0.0.1:1e3/feed.json|the port 1e3 is not a number from 1 to 65535" \
  "https://127.0.0.1:443abc|the port 443abc is not a number from 1 to 65535" \
  "https://127.0.0.1:-1/feed.json|the port -1 is not a number from 1 to 65535"; do
  run update check --feed "${url%%|*}" --key "$key"
  [ "$status" = 2 ] || fail "--feed ${url%%|*}: status $status, expected 2: $out $err"
  grep -qF -- "--feed ${url%%|*}: ${url#*|}" <<<"$err" || fail "--feed ${url%%|*}: $err"
done

# A fake feed offers the builds either side of --build: at either end of 64 bits they would wrap.
for args in "older --build -9223372036854775808|-9223372036854775808" \
  "newer --build 9223372036854775807|9223372036854775807" "newer --build 12abc|12abc" \
  "newer --build 99999999999999999999|99999999999999999999"; do
  run update check --fake ${args%%|*}
  [ "$status" = 2 ] || fail "--fake ${args%%|*}: status $status, expected 2: $out $err"
  grep -qF -- "--build ${args#*|}: not a whole number from -9223372036854775807 to 9223372036854775806" <<<"$err" ||
    fail "--fake ${args%%|*}: $err"
done

openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
printf '{"items":[]}' >"$work/payload.json"
run update sign --secret-key "$work/key.pem" "$work/payload.json"
[ "$status" = 0 ] || fail "sign: status $status: $err"
payload="$(sed -E 's/.*"payload":"([^"]*)".*/\1/' <<<"$out" | base64 -d)"
grep -Eq '"published":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"' <<<"$payload" || fail "sign wrote no time: $payload"

# Read by the ordinary parser, the second "items" would win and an empty feed would be signed.
item='{"build":130,"version":"1.3.0","debianPackage":"velmora","debianVersion":"1.3.0-1","minimumDebian":"11","architectures":["amd64"]'
printf '{"items":[%s}],"items":[]}' "$item" >"$work/twice.json"
run update sign --secret-key "$work/key.pem" "$work/twice.json"
[ "$status" = 1 ] || fail "twice sign: status $status, expected 1: $out"
[ -z "$out" ] || fail "twice sign printed an envelope"
grep -q 'names a member twice' <<<"$err" || fail "twice sign: $err"

printf '{"items":[%s,"notesURL":"https://velmora.example:99999/notes"}]}' "$item" >"$work/port.json"
run update sign --secret-key "$work/key.pem" "$work/port.json"
[ "$status" = 1 ] || fail "notes port sign: status $status, expected 1: $out"
grep -q "item 0: the notesURL's port 99999 is not a number from 1 to 65535" <<<"$err" || fail "notes port sign: $err"
printf '{"items":[%s,"notesURL":"https://velmora.example:1e3/notes"}]}' "$item" >"$work/port.json"
run update sign --secret-key "$work/key.pem" "$work/port.json"
[ "$status" = 1 ] || fail "notes port 1e3 sign: status $status, expected 1: $out"
grep -q "item 0: the notesURL's port 1e3 is not a number from 1 to 65535" <<<"$err" || fail "notes port 1e3 sign: $err"

# 60,000 bytes of payload grow past 64 KiB in base64.
{
  printf '{"items":[],"padding":"'
  head -c 60000 /dev/zero | tr '\0' 'x'
  printf '"}'
} >"$work/large.json"
run update sign --secret-key "$work/key.pem" "$work/large.json"
[ "$status" = 1 ] || fail "large sign: status $status, expected 1"
[ -z "$out" ] || fail "large sign printed an envelope"
grep -q 'over the 65536 bytes the application reads' <<<"$err" || fail "large sign: $err"
echo ok
