#!/usr/bin/env bash
# Every numeric argument of velmora-dev is read whole, finite and within its stated range, a region
# as four such numbers with a width and a height of at least one pixel: anything else ends the command with exit
# status 2 and a message naming the argument, the text and the range, before any file is read, bus
# started or capture begun.
# Usage: number_arguments.sh VELMORA_DEV WAV
set -uo pipefail
dev="$1"
wav="$2"
# shellcheck source=../../test_support/test_folder.sh
source "$(dirname "$0")/../../test_support/test_folder.sh"
work="$(mktemp -d -t "$(test_folder_name "${VELMORA_TEST_NAME:-number_arguments}")-XXXXXX")"
trap 'rm -rf "$work"' EXIT
failed=0

# A small white PNG for ocr.
python3 - "$work/page.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
rows = b"".join(b"\0" + b"\xff\xff\xff" * 32 for _ in range(16))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 32, 16, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
echo '{"provider": "openai.compatible", "executionLocation": "localService", "models": {}}' >"$work/profile.json"

# command | argument | value | the range its message states. @V stands for the value.
region="four numbers X,Y,W,H from -32767 to 32767, separated by commas, with W and H at least 1"
cases=(
  "power --stand-in --stop-ms @V|--stop-ms|99999999999999999999|from 0 to 60000"
  "power --stand-in --stop-ms @V|--stop-ms||from 0 to 60000"
  "power --stand-in --stop-ms @V|--stop-ms| 5|from 0 to 60000"
  "power --stand-in --stop-ms @V|--stop-ms|60001|from 0 to 60000"
  "transcribe --speed @V $wav|--speed|1e-300|0 or a number from 0.1 to 100"
  "transcribe --speed @V $wav|--speed|1e-12|0 or a number from 0.1 to 100"
  "transcribe --speed @V $wav|--speed|nan|0 or a number from 0.1 to 100"
  "transcribe --speed @V $wav|--speed|1000|0 or a number from 0.1 to 100"
  "provider transcribe --profile $work/profile.json --speed @V $wav|--speed|abc|from 0.1 to 100"
  "provider transcribe --profile $work/profile.json --speed @V $wav|--speed|inf|from 0.1 to 100"
  "provider transcribe --profile $work/profile.json --speed @V $wav|--speed|0|from 0.1 to 100"
  "provider transcribe --profile $work/profile.json --drain-at @V $wav|--drain-at|-1|from 0 to 1800"
  "provider transcribe --profile $work/profile.json --switch-at @V $wav|--switch-at|nan|from 0 to 1800"
  "ocr --scale @V $work/page.png|--scale|inf|from 0.25 to 8"
  "ocr --scale @V $work/page.png|--scale|1e308|from 0.25 to 8"
  "ocr --scale @V $work/page.png|--scale|4e-324|from 0.25 to 8"
  "catalog --deadline @V|--deadline|inf|from 0.01 to 600"
  "catalog --deadline @V|--deadline|0|from 0.01 to 600"
  "capture --source system --seconds @V $work/out.wav|--seconds|1e308|from 0.1 to 3600"
  "caption --source system --seconds @V|--seconds|inf|from 0.1 to 86400"
  "grab --region 0,0,10,10 --frames @V $work/out.png|--frames|1000000|from 1 to 1000"
  "grab --region 0,0,10,10 --frames @V $work/out.png|--frames|0|from 1 to 1000"
  "grab --region 0,0,10,10 --display @V $work/out.png|--display|0x-5|from 1 to 536870911"
  "grab --region 0,0,10,10 --exclude @V $work/out.png|--exclude|1,|from 1 to 536870911"
  "screen --region 0,0,10,10 --rounds @V|--rounds|99999999999999999999|from 1 to 1000"
  "screen --region 0,0,10,10 --display @V|--display|abc|from 1 to 536870911"
  "provider serve-fake --protocol compatible --port @V|--port| 5|from 0 to 65535"
  "grab --region @V $work/out.png|--region|0,0,0,0|$region"
  "grab --region @V $work/out.png|--region|0,0,0,10|$region"
  "grab --region @V $work/out.png|--region|0,0,0.4,0.4|$region"
  "grab --region @V $work/out.png|--region|0,0,10|$region"
  "grab --region @V $work/out.png|--region|0,0,10,10,|$region"
  "grab --region @V $work/out.png|--region|0,0,10,10x|$region"
  "screen --region @V|--region|0,0,10,-5|$region"
  "screen --region @V|--region|nan,0,10,10|$region"
  "screen --region @V|--region|0,40000,10,10|$region"
  "screen --region @V|--region|0,0,0.5,10|$region"
  "screen-session --region @V|--region|0,0,abc,10|$region"
  "screen-session --region @V|--region|0,0,inf,10|$region"
  "screen-session --region @V|--region|0,0,10,0|$region"
  "screen-session --region @V|--region|0,0,10,0.999|$region"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r command argument value range <<<"$entry"
  read -ra words <<<"$command"
  for i in "${!words[@]}"; do [ "${words[$i]}" = "@V" ] && words[$i]="$value"; done
  shown="$value"
  [ -z "$value" ] && shown='""'
  status=0
  DISPLAY= timeout 30 "$dev" "${words[@]}" </dev/null >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != 2 ] || ! grep -qF -- "$argument $shown: not " "$work/err" || ! grep -qF -- "$range" "$work/err" ||
     [ -e "$work/out.wav" ] || [ -e "$work/out.png" ]; then
    echo "FAIL: velmora-dev ${command/@V/\"$value\"}: exit $status, expected 2 naming $argument and \"$range\"" >&2
    head -c 600 "$work/err" | cat -A | head -5 >&2
    failed=1
  fi
done

echo "power --stop-ms 99999999999999999999: $(timeout 30 "$dev" power --stand-in --stop-ms 99999999999999999999 2>&1 | head -1)"
echo "grab --region 0,0,0,0: $(DISPLAY= timeout 30 "$dev" grab --region 0,0,0,0 "$work/out.png" 2>&1 | head -1)"
exit "$failed"
