#!/usr/bin/env bash
# Checks that every C++ file of the tree follows the tree's own .clang-format (third_party apart):
# lists each file that does not and exits 1, or says how many files it checked. With --fix it
# formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=check
if [ "${1:-}" = "--fix" ]; then mode=fix; fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.cxx' '*.h' '*.hpp' '*.ipp' | grep -v '^third_party/')
if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i
  echo "format: ${#files[@]} files formatted"
  exit 0
fi
mapfile -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" sh -c \
  'for f; do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' check | sort)
if [ ${#bad[@]} -gt 0 ]; then
  echo "format: ${#bad[@]} of ${#files[@]} files do not follow .clang-format (scripts/check-format.sh --fix formats them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: all ${#files[@]} files follow .clang-format"
