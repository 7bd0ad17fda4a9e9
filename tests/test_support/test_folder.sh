# Sourced by the test scripts and scripts/test.sh. The name a test's temporary folders take before
# mktemp's "-XXXXXX", as TempDir (temp_dir.hpp) names those of a GoogleTest test (by Suite.Test):
# "velmora-test-<the first 10 characters after the name's last '.'>-<the low 24 bits of the FNV-1a
# hash of the whole name, 6 hexadecimal digits>", each character of the 10 but a letter, a digit,
# '.', '_' and '-' read as '_'. Short: tests make sockets in such folders, some nested, and a
# socket's path has room for 107 bytes (99 for D-Bus). The hash tells apart the tests whose names
# begin alike.

# The FNV-1a hash of $1 (ASCII), its low 24 bits in 6 hexadecimal digits.
test_folder_hash() {
  local text="$1" hash=2166136261 i code
  for ((i = 0; i < ${#text}; i++)); do
    printf -v code '%d' "'${text:i:1}"
    hash=$(((hash ^ code) * 16777619 & 0xFFFFFFFF))
  done
  printf '%06x' $((hash & 0xFFFFFF))
}

# The folder name of the test named $1.
test_folder_name() {
  local last="${1##*.}"
  local start="${last:0:10}"
  printf 'velmora-test-%s-%s' "${start//[^A-Za-z0-9._-]/_}" "$(test_folder_hash "$1")"
}
