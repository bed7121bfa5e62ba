#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Extra arguments go to ctest (for example: -L cortex, -R tokenizer); a run with them skips the
# format check and the sanitizer and fuzz stages below (ORVANE_FORMAT_CHECK=1,
# ORVANE_SANITIZE_STAGE=1 and ORVANE_FUZZ_STAGE=1 run them anyway). ORVANE_JOBS sets the
# parallel jobs of the builds and of ctest (default: the number of processors).
# A run without them ends with the fuzz stage: the parsers of outside input, built with clang
# under libFuzzer and the address and undefined-behaviour sanitizers in a build folder of their
# own, each fuzzed for a bounded time. ORVANE_FUZZ_STAGE=0 skips it, =1 runs it with arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
fuzz_build=${ORVANE_FUZZ_BUILD_DIR:-$build-fuzz}
jobs=${ORVANE_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"
# Unformatted sources fail the run before anything is built; the message names the fix. The
# check reads every source of the repository (about two minutes), so a run of chosen tests
# leaves it out; CI runs without arguments and keeps it.
if [ "${ORVANE_FORMAT_CHECK:-$([ "$#" -eq 0 ] && echo 1 || echo 0)}" = 0 ]; then
  echo "test: format check skipped with ctest arguments (ORVANE_FORMAT_CHECK=1 runs it)" >&2
elif command -v clang-format-14 >/dev/null || command -v clang-format >/dev/null; then
  bash "$root/scripts/format.sh" --check
else
  echo "test: format check skipped, clang-format 14 is not installed" >&2
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVANE_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"

(
  cd "$build"
  # --no-tests=error: a run that finds no test is a failure, not a green build.
  ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 900 "$@"
)

# Sanitizer stage: the tests of the CUDA libraries on the fake CUDA runtime once more, in a build
# folder of their own that holds only those tests and what they link, every object under the
# address and undefined-behaviour sanitizers. The fake runtime's device memory is exactly sized
# host memory, so a kernel that reads or writes past its buffer fails here although the plain
# run above passes. Like the fuzz stage it runs without ctest arguments;
# ORVANE_SANITIZE_STAGE=0 skips it, =1 runs it with arguments.
sanitize_build=${ORVANE_SANITIZE_BUILD_DIR:-$build-sanitize}
if [ "${ORVANE_SANITIZE_STAGE:-$([ "$#" -eq 0 ] && echo 1 || echo 0)}" != 0 ]; then
  sanitize_start=$(date +%s)
  cmake -S "$root" -B "$sanitize_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON \
    ${ORVANE_CMAKE_ARGS:-}
  cmake --build "$sanitize_build" --target orvane_sanitize -j "$jobs"
  (cd "$sanitize_build" && ctest --output-on-failure --no-tests=error -j "$jobs" -L sanitize)
  echo "test: sanitizer stage took $(( $(date +%s) - sanitize_start )) s"
fi

fuzz_stage=${ORVANE_FUZZ_STAGE:-$([ "$#" -eq 0 ] && echo 1 || echo 0)}
if [ "$fuzz_stage" = 0 ]; then
  echo "test: fuzz stage skipped (ORVANE_FUZZ_STAGE=1 runs it)"
  exit 0
fi
fuzz_start=$(date +%s)
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$fuzz_build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON ${ORVANE_CMAKE_ARGS:-}
cmake --build "$fuzz_build" --target orvane_fuzz -j "$jobs"
cd "$fuzz_build"
ctest --output-on-failure --no-tests=error -j "$jobs" -L fuzz
echo "test: fuzz stage took $(( $(date +%s) - fuzz_start )) s"
