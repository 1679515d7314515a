#!/usr/bin/env bash
# Formats the C++ files of the checkout with the root .clang-format (tracked files and new ones
# not yet added; ignored files are left alone). With --check it changes nothing and exits
# non-zero when a file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h')
[ "${#files[@]}" -gt 0 ] || exit 0

if [ "${1:-}" = "--check" ]; then
  if ! printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run -Werror; then
    echo "format: the files above are not formatted; 'make format' fixes them" >&2
    exit 1
  fi
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" clang-format -i
fi
