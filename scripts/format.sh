#!/usr/bin/env bash
# Formats the C++ and CUDA sources with the repository's .clang-format (clang-format 14); a folder
# with its own .clang-format (a different column limit) refines it for the files below it.
#   scripts/format.sh            formats every .h/.cpp/.cu/.cuh file of the repository
#   scripts/format.sh PATH...    formats the given files or folders
#   scripts/format.sh --check    changes nothing; lists unformatted files and fails if any
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Tracked and new (not ignored) files of the whole repository. Nothing is excluded: no source here
# is generated or third-party; the protobuf code generated at build time lives in the ignored build
# folders.
formatted_dirs=(.)

check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
paths=("$@")
[[ ${#paths[@]} -gt 0 ]] || paths=("${formatted_dirs[@]}")

tool=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $tool ]]; then
  echo "format: clang-format (version 14) is not installed" >&2
  exit 2
fi

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${paths[@]}" |
                     grep -E '\.(h|cpp|cu|cuh)$' || true)
[[ ${#files[@]} -gt 0 ]] || exit 0

if [[ $check == 0 ]]; then
  "$tool" -i --style=file "${files[@]}"
  exit 0
fi

unformatted=()
for file in "${files[@]}"; do
  [[ -f $file ]] || continue
  if ! "$tool" --style=file "$file" | cmp -s - "$file"; then
    unformatted+=("$file")
  fi
done
if [[ ${#unformatted[@]} -gt 0 ]]; then
  printf 'not formatted: %s\n' "${unformatted[@]}" >&2
  echo "fix with: bash scripts/format.sh ${paths[*]}" >&2
  exit 1
fi
