#!/usr/bin/env bash
# Builds the service if needed and starts it on its default loopback address
# (127.0.0.1:50051). Arguments go to orvane_cortex (for example: --port 50052).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVANE_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "${ORVANE_JOBS:-$(nproc)}" --target orvane_cortex
exec "$build/bin/orvane_cortex" "$@"
