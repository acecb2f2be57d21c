#!/usr/bin/env bash
# Sets up, builds the sanitizer tree and runs every test inside a private
# network namespace (each test then makes one more of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh test
# Every fuzz target builds with Clang as well (a build check, uninstrumented);
# the test build's replays feed them their seeds.
bash scripts/fuzz.sh check
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
tests/netns_exec ctest --test-dir build/test -j "${KIV_JOBS:-$(nproc)}" --output-on-failure "$@"
