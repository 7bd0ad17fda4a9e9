# shellcheck shell=bash disable=SC2154
# Sourced by the velmora-dev test scripts that talk to a provider fake. Needs $dev (velmora-dev)
# and $work (the script's own temporary folder).

# serve_fake OUT ARGUMENT...: starts `velmora-dev provider serve-fake ARGUMENT...`, its output
# (standard output and error) going to the file OUT through a FIFO, and returns once the fake has
# printed "serving until interrupted", or once its output ended without that line (it ended:
# status 1). So the wait is for the fake itself, however long a loaded machine takes to start it.
# Sets fake_pid. What the fake prints later (its count of answered requests) goes on to OUT until
# it ends; end_fake waits for that too.
serve_fake() {
  local out="$1" fifo="$work/fake.fifo" line served=1
  shift
  : >"$out"
  rm -f "$fifo"
  mkfifo "$fifo"
  "$dev" provider serve-fake "$@" >"$fifo" 2>&1 &
  fake_pid=$!
  # Opens when the fake's side is open; the name is not needed after that.
  exec {fake_fd}<"$fifo"
  rm -f "$fifo"
  while IFS= read -r line <&"$fake_fd"; do
    printf '%s\n' "$line" >>"$out"
    if [ "$line" = "serving until interrupted" ]; then
      served=0
      break
    fi
  done
  cat <&"$fake_fd" >>"$out" &
  fake_drain=$!
  exec {fake_fd}<&-
  return "$served"
}

# end_fake [SIGNAL]: sends the fake SIGNAL (INT unless given) and waits until it and the copy of
# its output have ended; returns the fake's status. Nothing when no fake runs.
end_fake() {
  local status=0
  [ -n "${fake_pid:-}" ] || return 0
  kill -s "${1:-INT}" "$fake_pid" 2>/dev/null
  wait "$fake_pid" || status=$?
  wait "$fake_drain" 2>/dev/null
  fake_pid=""
  return "$status"
}
