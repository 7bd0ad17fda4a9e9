# Starts a private X server for this run (sourced by scripts/test.sh): Xvfb with Composite and
# RandR on a display number it picks itself, exported as DISPLAY for window and screen tests, with
# openbox as its window manager and trayer as its system tray (the tray icon's tests need both).
# It never resets: a reset when the last client leaves would fail a connection made at that moment.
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
    if command -v openbox >/dev/null 2>&1; then
      openbox --sm-disable >"$xvfb_dir/openbox.log" 2>&1 &
      openbox_pid=$!
      cleanups+=("kill $openbox_pid 2>/dev/null; wait $openbox_pid 2>/dev/null")
    fi
    if command -v trayer >/dev/null 2>&1; then
      # A small strip at the bottom right, out of the way of the windows the tests place.
      trayer --edge bottom --align right --widthtype pixel --width 96 --heighttype pixel --height 28 \
        --SetDockType true --SetPartialStrut false --expand false >"$xvfb_dir/trayer.log" 2>&1 &
      trayer_pid=$!
      cleanups+=("kill $trayer_pid 2>/dev/null; wait $trayer_pid 2>/dev/null")
    fi
  else
    echo "xvfb: the private X server did not start; see $xvfb_dir/xvfb.log" >&2
  fi
else
  echo "xvfb: not installed; window and screen tests will skip or fail" >&2
fi
