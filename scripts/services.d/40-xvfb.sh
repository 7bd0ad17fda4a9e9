# Starts a private X server for this run (sourced by scripts/test.sh): Xvfb with Composite and
# RandR on a display number it picks itself, exported as DISPLAY for window and screen tests. It
# never resets: a reset when the last client leaves would fail a connection made at that moment.
if command -v Xvfb >/dev/null 2>&1; then
  xvfb_dir="$VELMORA_TEST_RUNTIME/xvfb"
  mkdir -p "$xvfb_dir"
  Xvfb -displayfd 1 -screen 0 1920x1080x24 +extension Composite +extension RANDR -nolisten tcp -noreset \
    >"$xvfb_dir/display" 2>"$xvfb_dir/xvfb.log" &
  xvfb_pid=$!
  cleanups+=("kill $xvfb_pid 2>/dev/null; wait $xvfb_pid 2>/dev/null")
  xvfb_display=""
  for _ in $(seq 1 100); do
    xvfb_display=$(head -n 1 "$xvfb_dir/display" 2>/dev/null || true)
    [ -n "$xvfb_display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$xvfb_display" ]; then
    export DISPLAY=":$xvfb_display"
  else
    echo "xvfb: the private X server did not start; see $xvfb_dir/xvfb.log" >&2
  fi
else
  echo "xvfb: not installed; window and screen tests will skip or fail" >&2
fi
