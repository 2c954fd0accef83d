#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says (exit 1 and
# the places when not); with --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "clang-format is missing: run scripts/setup.sh --format" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 clang-format -i --style=file
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 16 clang-format --dry-run --Werror --style=file; then
  echo "Some files are not formatted as .clang-format says; 'make format' formats them." >&2
  exit 1
fi
