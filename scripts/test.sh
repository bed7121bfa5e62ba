#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Extra arguments go to ctest (for example: -L cortex, -R tokenizer).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
jobs=${ORVANE_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"
# Unformatted sources fail the run before anything is built; the message names the fix.
if command -v clang-format-14 >/dev/null || command -v clang-format >/dev/null; then
  bash "$root/scripts/format.sh" --check
else
  echo "test: format check skipped, clang-format 14 is not installed" >&2
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVANE_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"

cd "$build"
# --no-tests=error: a run that finds no test is a failure, not a green build.
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 900 "$@"
