#!/usr/bin/env bash
# Sets up, builds the sanitizer tree and runs every test inside a private
# network namespace (each test then makes one more of its own).
#
# Every test's time-out and every wait a test makes on another process
# stretch by one whole factor, KIV_TEST_TIME_SCALE, taken from the machine
# when this starts:
#   busy  = (load + jobs) / cores, at least 1   (load: the larger of the
#           1- and 5-minute load averages; jobs: the tests run at once)
#   scale = ceil(busy * 2 for the sanitizer build, else busy), at most 30
# e.g. 8 cores, load 40, 8 jobs: ceil(6 * 2) = 12; a quiet 2-core machine
# gets 2. A KIV_TEST_TIME_SCALE given in the environment is used instead
# (rounded up to a whole number).
set -euo pipefail
cd "$(dirname "$0")/.."
read -r load1 load5 _ </proc/loadavg
cores=$(nproc)
jobs=${KIV_JOBS:-$cores}
bash scripts/setup.sh
bash scripts/build.sh test
# Every fuzz target builds with Clang as well (a build check, uninstrumented);
# the test build's replays feed them their seeds.
bash scripts/fuzz.sh check
sanitizer=1
if grep -q '^KIV_SANITIZE:BOOL=ON$' build/test/CMakeCache.txt; then sanitizer=2; fi
KIV_TEST_TIME_SCALE=$(awk -v given="${KIV_TEST_TIME_SCALE:-}" -v l1="$load1" -v l5="$load5" \
  -v jobs="$jobs" -v cores="$cores" -v sanitizer="$sanitizer" 'BEGIN {
    if (given != "") s = given + 0
    else {
      load = l1 > l5 ? l1 : l5
      busy = (load + jobs) / cores
      if (busy < 1) busy = 1
      s = busy * sanitizer
    }
    s = (s > int(s)) ? int(s) + 1 : int(s)
    if (s < 1) s = 1
    if (s > 30 && given == "") s = 30
    if (s > 100) s = 100
    print s
  }')
export KIV_TEST_TIME_SCALE
echo "test time scale ${KIV_TEST_TIME_SCALE} (cores ${cores}, load ${load1}/${load5}, jobs ${jobs})"
# The CTest time-outs take the same factor.
cmake -S . -B build/test -DKIV_TEST_TIME_SCALE="${KIV_TEST_TIME_SCALE}" >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
tests/netns_exec ctest --test-dir build/test -j "${jobs}" --output-on-failure "$@"
