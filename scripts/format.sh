#!/usr/bin/env bash
# Lays out every tracked C++ file with clang-format and the top folder's .clang-format
# (runtime/asio_overrides keeps Asio's own layout). --check changes nothing and fails when a file
# would change.
set -euo pipefail
command -v clang-format >/dev/null || { echo "format.sh: clang-format is not installed (apt-get install clang-format)" >&2; exit 2; }
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mode=(-i)
if [ "${1:-}" = "--check" ]; then mode=(--dry-run -Werror); fi
git ls-files -z -- '*.cpp' '*.hpp' ':!:runtime/asio_overrides/**' | xargs -0 -r clang-format --style=file "${mode[@]}"
