#!/usr/bin/env bash
# velmora-dev direction over settings files that are not plain: a FIFO and a link to /dev/zero end
# with a clear error and stay as they were; entries the store does not understand survive a write
# byte for byte; a linked settings file is written where it points and a link to nothing is not.
# Usage: direction_settings.sh VELMORA_DEV
set -euo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-direction_settings}")-XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$*" >&2
  exit 1
}

# Runs direction with the settings folder $1 and the arguments after it; sets status, out and err.
run() {
  local config="$1"
  shift
  status=0
  # A reader that hangs fails here instead of holding the test until its timeout.
  timeout 20 env XDG_CONFIG_HOME="$config" "$dev" direction "$@" >"$work/out" 2>"$work/err" || status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}

settings() {
  mkdir -p "$work/$1/velmora"
  echo "$work/$1"
}

# A FIFO and a link to a device are never read, written over or moved aside.
for kind in fifo zero; do
  config="$(settings "$kind")"
  file="$config/velmora/defaults.json"
  if [ "$kind" = fifo ]; then mkfifo "$file"; else ln -s /dev/zero "$file"; fi
  for arguments in "" "de fr"; do
    # shellcheck disable=SC2086
    run "$config" $arguments
    [ "$status" = 1 ] || fail "$kind [$arguments]: status $status, expected 1 ($out $err)"
    [[ "$err" == *"cannot read $file: not a regular file"* ]] || fail "$kind [$arguments]: error \"$err\""
  done
  if [ "$kind" = fifo ]; then [ -p "$file" ] || fail "fifo: no longer a FIFO"; fi
  if [ "$kind" = zero ]; then [ "$(readlink "$file")" = /dev/zero ] || fail "zero: the link changed"; fi
  [ "$(ls -A "$config/velmora")" = defaults.json ] || fail "$kind: the folder changed: $(ls -A "$config/velmora")"
  echo "$kind: $err"
done

# Entries the store cannot decode go back to the file as they were.
config="$(settings unknown)"
file="$config/velmora/defaults.json"
entries=(
  '"bad":{"type":"data","value":"%%%"}'
  '"newer" : { "type" : "blob", "value" : [1, 2.50, "\u00e9"] }'
  '"huge":{"type":"integer","value":18446744073709551616}'
)
printf '{%s,\n %s,\n %s}\n' "${entries[@]}" >"$file"
run "$config" de fr
[ "$status" = 0 ] || fail "unknown entries: status $status ($err)"
[[ "$out" == "de → fr"* ]] || fail "unknown entries: output \"$out\""
for entry in "${entries[@]}"; do
  grep -qF -- "$entry" "$file" || fail "unknown entries: $entry is gone from $(cat "$file")"
done
echo "unknown entries: kept"

# A link is written where it points and stays a link; a link to nothing is left alone.
config="$(settings linked)"
file="$config/velmora/defaults.json"
mkdir "$work/dotfiles"
ln -s ../../dotfiles/defaults.json "$file"
printf '{}' >"$work/dotfiles/defaults.json"
run "$config" de fr
[ "$status" = 0 ] || fail "linked: status $status ($err)"
[ "$(readlink "$file")" = ../../dotfiles/defaults.json ] || fail "linked: the link was replaced"
grep -q languageDirection "$work/dotfiles/defaults.json" || fail "linked: the target was not written"
echo "linked: written through"

config="$(settings dangling)"
file="$config/velmora/defaults.json"
ln -s nowhere/defaults.json "$file"
run "$config" de fr
[ "$status" = 1 ] || fail "dangling: status $status, expected 1 ($out)"
[[ "$err" == *"cannot write $file"* ]] || fail "dangling: error \"$err\""
[ "$(readlink "$file")" = nowhere/defaults.json ] || fail "dangling: the link changed"
[ ! -e "$config/velmora/nowhere" ] || fail "dangling: something was made where the link points"
echo "dangling: $err"

# A link into a folder of another user is not written through: the error names the folder, and
# that user's file stays theirs. Needs root to give a folder to another user.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  config="$(settings foreign)"
  file="$config/velmora/defaults.json"
  theirs="$work/theirs"
  mkdir "$theirs"
  printf '{}' >"$theirs/defaults.json"
  chown -R nobody: "$theirs"
  ln -s "$theirs/defaults.json" "$file"
  run "$config" de fr
  [ "$status" = 1 ] || fail "foreign: status $status, expected 1 ($out)"
  [[ "$err" == *"cannot write $file: "*"(the folder $theirs)"* ]] || fail "foreign: error \"$err\""
  [ "$(stat -c '%U %a' "$theirs/defaults.json")" = "nobody 644" ] || fail "foreign: $(stat -c '%U %a' "$theirs/defaults.json")"
  [ "$(cat "$theirs/defaults.json")" = '{}' ] || fail "foreign: their file changed"
  echo "foreign: $err"
else
  echo "foreign: skipped, needs root to give a folder to another user"
fi

# A file that does not parse whole: damage in another entry costs that entry only; damage in the
# direction's own entry, or a file with no readable outline, is said, never read as the default.
config="$(settings damaged)"
file="$config/velmora/defaults.json"
run "$config" de fr
[ "$status" = 0 ] || fail "damaged: the direction was not stored ($err)"
direction="$(cat "$file")"
{ printf '%s' "${direction%\}}"; printf ',"note":{"type":"string","value":"caf\xff"}}'; } >"$file"
run "$config"
[ "$status" = 0 ] || fail "damaged elsewhere: status $status ($err)"
[[ "$out" == "de → fr"* ]] || fail "damaged elsewhere: output \"$out\""
run "$config" ja ko
[ "$status" = 0 ] || fail "damaged elsewhere, written: status $status ($err)"
grep -qF "$(printf 'caf\xff')" "$file" || fail "damaged elsewhere: the damaged entry is gone"
echo "damaged elsewhere: $out"

printf '{"languageDirection.v1":{"type":"data","value":"caf\xff"},"other":{"type":"bool","value":true}}' >"$file"
run "$config"
[ "$status" = 1 ] || fail "damaged direction: status $status, expected 1 ($out)"
[[ "$err" == *"stored direction in $file cannot be read"* ]] || fail "damaged direction: error \"$err\""
[ -z "$out" ] || fail "damaged direction: printed \"$out\""
echo "damaged direction: $err"

printf '{"languageDirection.v1":' >"$file"
run "$config"
[ "$status" = 1 ] || fail "unreadable file: status $status, expected 1 ($out)"
[[ "$err" == *"cannot be read (the whole file is unreadable)"* ]] || fail "unreadable file: error \"$err\""
echo "unreadable file: $err"
