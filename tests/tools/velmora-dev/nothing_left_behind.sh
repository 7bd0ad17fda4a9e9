#!/usr/bin/env bash
# The commands of velmora-dev that keep files for a run keep them in a new folder in $TMPDIR and take
# it away at the end: every kind of shot (the panel over settings that cannot be saved among them),
# update check and power's stand-in bus leave $TMPDIR as they found it, and with $TMPDIR naming no
# folder they refuse, naming the temporary folder, rather than keep their files somewhere else.
# Usage: nothing_left_behind.sh VELMORA_DEV
set -uo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
folder_name="$(test_folder_name "${VELMORA_TEST_NAME:-nothing_left_behind}")"
work="$(mktemp -d -t "$folder_name-XXXXXX")"
tmp=""
trap 'rm -rf "$work" "$tmp"' EXIT
# Qt keeps its runtime folder in $TMPDIR where the session names none: the session's, not the
# command's.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
failed=0
fail() {
  echo "FAIL: $1" >&2
  tail -n 5 "$work/err" | cut -c 1-300 >&2
  failed=1
}

# command (@OUT: a picture it writes) | whether it keeps files (and so needs $TMPDIR)
cases=("update check --fake newer|keeps")
if command -v dbus-daemon >/dev/null 2>&1; then
  cases+=("power --stand-in --stop-ms 0|keeps")
fi
if [ -n "${DISPLAY:-}" ]; then
  cases+=("shot panel --state idle-ready @OUT|keeps" "shot panel --state settings-not-saved @OUT|keeps"
    "shot update-banner --state $("$dev" shot update-banner --list | head -n 1) @OUT|keeps")
  # Every other kind in its first state; those with settings or diagnostics of their own keep them.
  kinds="$("$dev" shot 2>&1 | sed -n 's/^usage: velmora-dev shot \([^ ]*\) .*/\1/p' | tr '|' ' ')"
  [ -n "$kinds" ] || fail "shot names no kinds"
  for kind in $kinds; do
    [ "$kind" = panel ] || [ "$kind" = update-banner ] && continue
    state="$("$dev" shot "$kind" --list | head -n 1)"
    case "$kind" in
      overlay | settings-* | report | model-settings) keeps=keeps ;;
      *) keeps=maybe ;;
    esac
    cases+=("shot $kind --state $state @OUT|$keeps")
  done
else
  echo "no X display: the shots are not run"
fi

for entry in "${cases[@]}"; do
  IFS='|' read -r command keeps <<<"$entry"
  read -ra words <<<"$command"
  for i in "${!words[@]}"; do [ "${words[$i]}" = "@OUT" ] && words[$i]="$work/out.png"; done

  # Beside the work folder rather than in it: the stand-in bus makes its socket two folders below,
  # and D-Bus takes socket paths of at most 99 bytes.
  tmp="$(mktemp -d -t "$folder_name-XXXXXX")"
  rm -f "$work/out.png"
  status=0
  TMPDIR="$tmp" timeout 120 "$dev" "${words[@]}" </dev/null >"$work/out" 2>"$work/err" || status=$?
  left="$(ls -A "$tmp")"
  if [ "$status" != 0 ]; then
    fail "${command/@OUT/OUT.png}: exit $status"
  elif [ -n "$left" ]; then
    fail "${command/@OUT/OUT.png} left in \$TMPDIR: $left"
  elif [[ "$command" == *@OUT* ]] && [ ! -s "$work/out.png" ]; then
    fail "${command/@OUT/OUT.png} wrote no picture"
  fi

  rm -f "$work/out.png"
  status=0
  TMPDIR="$work/missing" timeout 120 "$dev" "${words[@]}" </dev/null >"$work/out" 2>"$work/err" || status=$?
  if { [ "$keeps" = keeps ] && [ "$status" = 0 ]; } || { [ "$status" != 0 ] && ! grep -q "temporary folder" "$work/err"; }; then
    fail "${command/@OUT/OUT.png} with \$TMPDIR naming no folder: exit $status, expected a refusal naming the temporary folder"
  fi
  rm -rf "$tmp"
done
echo "${#cases[@]} commands checked"
exit "$failed"
