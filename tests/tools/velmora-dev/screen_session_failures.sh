#!/usr/bin/env bash
# velmora-dev screen-session when the displays cannot be read: a region typed while the X server
# does not answer is reported and the session goes on to a clean end (exit 0, its temporary folder
# removed) instead of aborting; a region with a value that is not a finite number is a usage error,
# and one typed without a width is refused by name.
# Usage: screen_session_failures.sh VELMORA_DEV
set -uo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-screen_session_failures}")-XXXXXX")"
trap 'rm -rf "$work"' EXIT
failed=0

for region in nan,nan,nan,nan 0,0,inf,200 10,-inf,300,200; do
  DISPLAY= "$dev" screen-session --region "$region" </dev/null >"$work/out" 2>&1
  status=$?
  if [ "$status" -ne 2 ]; then
    echo "--region $region: exit $status, expected the usage error 2" >&2
    cat "$work/out" >&2
    failed=1
  fi
done

mkdir "$work/tmp"
printf 'region 0,0,300,200\nregion nan,0,300,200\nregion 0,0,0,200\nquit\n' |
  TMPDIR="$work/tmp" DISPLAY=:4242 timeout 60 "$dev" screen-session >"$work/out" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  echo "screen-session without a readable display: exit $status, expected 0" >&2
  failed=1
fi
if ! grep -q "region not committed: the displays could not be read (noDisplay)" "$work/out"; then
  echo "the failed display query was not reported" >&2
  failed=1
fi
if ! grep -q "^region X,Y,W,H" "$work/out" || ! grep -qF "region 0,0,0,200: not four numbers X,Y,W,H" "$work/out"; then
  echo "a typed region that is not finite or has no width was not refused" >&2
  failed=1
fi
if [ -n "$(ls -A "$work/tmp")" ]; then
  echo "the temporary folder was left behind: $(ls -A "$work/tmp")" >&2
  failed=1
fi
[ "$failed" -eq 0 ] || cat "$work/out" >&2
exit "$failed"
