#!/usr/bin/env bash
# Builds the service if needed and starts it on its default loopback address
# (127.0.0.1:50051). Arguments go to orvane_cortex (for example: --port 50052).
# ORVANE_JOBS sets the build's parallel jobs (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
jobs=${ORVANE_JOBS:-$(nproc)}

echo "run: checking the dependencies (scripts/install-deps.sh)" >&2
bash "$root/scripts/install-deps.sh"
# Configure's own lines are of no use once it works; a first configure takes about half a
# minute, so say so rather than stay silent, and show them when it fails.
mkdir -p "$build"
echo "run: configuring $build (about 30 s the first time; output in $build/configure.log)" >&2
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVANE_CMAKE_ARGS:-} \
  >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  echo "run: configuring failed" >&2
  exit 1
fi
echo "run: building orvane_cortex with $jobs jobs (ORVANE_JOBS)" >&2
cmake --build "$build" -j "$jobs" --target orvane_cortex
exec "$build/bin/orvane_cortex" "$@"
