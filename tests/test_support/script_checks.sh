# Sourced by test scripts: failing with a file's contents, and waiting for a line in a file.

# Prints $1 (and the file $2, when given) on standard error and ends the script with status 1.
fail() {
  echo "$1" >&2
  [ -n "${2:-}" ] && cat "$2" >&2
  exit 1
}

# Waits up to $3 seconds for a line matching $1 in file $2 after its first $4 lines.
wait_for() {
  local pattern="$1" file="$2" seconds="$3" after="${4:-0}" _
  for _ in $(seq 1 $((seconds * 10))); do
    tail -n +"$((after + 1))" "$file" | grep -qE "$pattern" && return 0
    sleep 0.1
  done
  return 1
}
