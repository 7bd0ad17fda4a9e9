#!/usr/bin/env bash
# Installs the Debian packages Velmora needs. Quick when everything is present: it asks dpkg
# first and runs apt-get only for what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t wanted < <(cat "$here"/packages.d/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done

# A locale whose decimal point is a comma, for the tests that check that reading numbers ignores the
# user's locale (made from the locales package's data; quick when it is there already).
comma_locale() {
  locale -a 2>/dev/null | grep -qix 'de_DE.utf8' && return 0
  [ -f /usr/share/i18n/locales/de_DE ] || return 0
  if [ "$(id -u)" -eq 0 ]; then
    localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
  elif command -v sudo >/dev/null; then
    sudo -n localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  comma_locale
  exit 0
fi

# sudo resets the environment, so the non-interactive front end is passed through `env`; -n makes
# sudo fail instead of waiting for a password nobody types.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: root or sudo is needed to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo -n env DEBIAN_FRONTEND=noninteractive)
fi

# Another package manager (an unattended upgrade, a second set-up) may hold apt's locks: wait for
# it rather than fail. apt waits for the dpkg lock itself when given a timeout; the package lists'
# lock of `apt-get update` has no such option, so that one is waited for here.
lock_timeout=300
# The process that holds a POSIX lock on FILE, from /proc/locks (readable without root).
lock_holder() {
  local inode
  inode=$(stat -c %i "$1" 2>/dev/null) || return 0
  awk -v inode="$inode" '$2 != "->" { n = split($6, id, ":"); if (id[n] == inode) { print $5; exit } }' /proc/locks
}
say_waiting() {
  local holder
  holder=$(lock_holder "$1")
  [ -n "$holder" ] || return 1
  echo "setup: waiting for $(ps -o comm= -p "$holder" 2>/dev/null || echo "process") (pid $holder), which holds $1 (up to $((lock_timeout / 60)) minutes)"
}
wait_for_lock() {
  local waited=0
  say_waiting "$1" || return 0
  while [ -n "$(lock_holder "$1")" ] && [ "$waited" -lt "$lock_timeout" ]; do
    sleep 2
    waited=$((waited + 2))
  done
}

echo "setup: installing ${missing[*]}"
wait_for_lock /var/lib/apt/lists/lock
"${as_root[@]}" apt-get update -qq
say_waiting /var/lib/dpkg/lock-frontend || true
"${as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout="$lock_timeout" --no-install-recommends "${missing[@]}"
comma_locale
