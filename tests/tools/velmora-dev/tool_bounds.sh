#!/usr/bin/env bash
# The developer tool's bounds:
#  - vad and transcribe over a small FLAC that decodes to hours of audio: refused from its header,
#    in a bounded amount of memory;
#  - grab and screen-session over a region that is not finite or lies outside X11's coordinates:
#    refused with a word, before anything is captured;
#  - provider serve-fake --port that is not a number from 0 to 65535: refused, naming the argument;
#  - prices over a table whose keys hold control characters, and file names holding them in vad,
#    transcribe, ocr, prices, check, commit and recheck: printed escaped;
#  - screen-session ended by SIGINT, SIGTERM or SIGHUP, and provider serve-fake by SIGINT, SIGTERM
#    or SIGHUP: their temporary folders are removed.
# Usage: tool_bounds.sh VELMORA_DEV
set -uo pipefail
dev="$1"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-tool_bounds}")-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL: $1" >&2
  [ -f "$work/out" ] && cut -c1-300 "$work/out" | cat -A | tail -20 >&2
  failed=1
}
# No raw control character but line feeds.
clean_output() { ! LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]\|\xc2[\x80-\x9f]' "$work/out"; }

# An hour of silence: a small FLAC whose audio is over the decoded bound. Decoded whole, its samples
# would take 230 MB twice over; refused from the header, the run stays far below that.
sox -n -r 16000 -c 1 -b 16 "$work/long.flac" trim 0 1:00:00
for command in vad "transcribe --speed 0"; do
  status=0
  timeout 60 /usr/bin/time -f "%M" -o "$work/rss" "$dev" $command "$work/long.flac" >"$work/out" 2>&1 || status=$?
  rss_kb="$(tail -1 "$work/rss")"
  if [ "$status" != 1 ] || ! grep -qF "the audio is longer than 30 minutes" "$work/out" || [ "$rss_kb" -gt 307200 ]; then
    fail "$command over an hour of FLAC: exit $status, ${rss_kb} KB, expected 1, refused, under 300 MB"
  else
    echo "$command over an hour of FLAC: $(head -1 "$work/out") (${rss_kb} KB)"
  fi
done

# Regions that name no part of a screen.
for region in nan,0,100,100 1e10,0,100,100 -1e10,0,100,100 0,0,inf,100 0,40000,100,100; do
  status=0
  DISPLAY= timeout 20 "$dev" grab --region "$region" "$work/grab.png" >"$work/out" 2>&1 || status=$?
  if [ "$status" != 2 ] || ! grep -qF -- "--region $region: not four numbers X,Y,W,H" "$work/out" || [ -e "$work/grab.png" ]; then
    fail "grab --region $region: exit $status, expected 2 and the region refused"
  fi
  status=0
  DISPLAY= timeout 20 "$dev" screen-session --region "$region" </dev/null >"$work/out" 2>&1 || status=$?
  if [ "$status" != 2 ] || ! grep -qF -- "--region $region: not four numbers X,Y,W,H" "$work/out"; then
    fail "screen-session --region $region: exit $status, expected 2 and a word"
  fi
done
echo "grab --region nan,0,100,100: $(DISPLAY= "$dev" grab --region nan,0,100,100 "$work/grab.png" 2>&1)"

# A price table whose keys hold an OSC title, a clear-screen, a forged line and a C1 CSI.
python3 - "$work/prices.json" <<'PY'
import json, sys
key = "\u001b]0;owned\u0007\u001b[2J\nPrice table forged: 0 bytes\u009b31m"
open(sys.argv[1], "w").write(json.dumps({key: "not an object"}))
PY
status=0
timeout 20 "$dev" prices "$work/prices.json" >"$work/out" 2>&1 || status=$?
if [ "$status" != 1 ] || ! clean_output || ! grep -qF '\x1b]0;owned\x07\x1b[2J\nPrice table forged' "$work/out" ||
   ! grep -qF '\u009b31m' "$work/out"; then
  fail "prices over control characters in a key: exit $status, expected 1 and the key escaped"
else
  echo "prices: $(cat "$work/out")"
fi

# File names holding an escape sequence and a line break.
name="$work/"$'a\e[31mb\nforged'
for command in vad "transcribe --speed 0" ocr prices "check --profile" "commit --config $work/c --profile" \
  "recheck --config $work/c --profile"; do
  timeout 20 "$dev" $command "$name" >"$work/out" 2>&1
  if ! clean_output || ! grep -qF 'a\x1b[31mb\nforged' "$work/out"; then
    fail "$command over a file name with control characters: not escaped"
  fi
done

# A --port that is no port is refused by name, never wrapped into 16 bits or cut to its digits.
for port in 99999 65536 -1 abc 80x; do
  status=0
  timeout 20 "$dev" provider serve-fake --protocol compatible --port "$port" >"$work/out" 2>&1 || status=$?
  if [ "$status" != 2 ] || ! grep -qF -- "--port $port: not a whole number from 0 to 65535" "$work/out"; then
    fail "serve-fake --port $port: exit $status, expected 2 and the port named"
  fi
done
echo "serve-fake --port 99999: $(timeout 20 "$dev" provider serve-fake --protocol compatible --port 99999 2>&1)"

# Stop signals end screen-session and serve-fake with their temporary folders removed.
for signal in INT TERM HUP; do
  mkdir -p "$work/tmp-$signal"
  mkfifo "$work/in-$signal"
  TMPDIR="$work/tmp-$signal" DISPLAY=:4242 timeout 60 "$dev" screen-session <"$work/in-$signal" >"$work/out" 2>&1 &
  pid=$!
  pids+=("$pid")
  exec 7>"$work/in-$signal"  # keeps standard input open: the session waits for commands
  for _ in $(seq 1 400); do
    [ -n "$(ls -A "$work/tmp-$signal")" ] && break
    sleep 0.05
  done
  sleep 0.5
  kill -s "$signal" "$pid"
  wait "$pid"
  exec 7>&-
  if [ -n "$(ls -A "$work/tmp-$signal")" ]; then
    fail "screen-session after SIG$signal left $(ls -A "$work/tmp-$signal")"
  fi

  mkdir -p "$work/fake-$signal"
  TMPDIR="$work/fake-$signal" timeout 60 "$dev" provider serve-fake --protocol compatible >"$work/fake.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 1200); do
    grep -q "serving until interrupted" "$work/fake.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -s "$signal" "$pid"
  wait "$pid"
  if ! grep -q "serving until interrupted" "$work/fake.out" || [ -n "$(ls -A "$work/fake-$signal")" ]; then
    fail "serve-fake after SIG$signal: $(cat "$work/fake.out"); left $(ls -A "$work/fake-$signal")"
  fi
done
echo "stop signals: temporary folders removed"
exit "$failed"
