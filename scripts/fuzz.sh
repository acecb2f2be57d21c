#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang in build/fuzz and runs them, each
# inside a private network namespace, from its seed corpus
# (<folder>/fuzz_corpus/<target>/). New inputs go to build/fuzz/corpus,
# crashes to build/fuzz/artifacts; the repository's seeds stay as they are.
#   scripts/fuzz.sh                 build, then a short pass (KIV_FUZZ_RUNS runs each, 2000)
#   scripts/fuzz.sh runs N [T...]   build, then N runs of each target (or of T...)
#   scripts/fuzz.sh time S [T...]   build, then S seconds of each target (or of T...)
#   scripts/fuzz.sh build           build only
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-runs}
[ $# -gt 0 ] && shift
amount=${KIV_FUZZ_RUNS:-2000}
if [ "$mode" = runs ] || [ "$mode" = time ]; then
  if [ $# -gt 0 ]; then amount=$1; shift; fi
fi
jobs=${KIV_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_FUZZERS=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers
[ "$mode" = build ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for path in build/fuzz/fuzz/*_fuzz; do targets+=("$(basename "$path")"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build/fuzz/artifacts
status=0
for target in "${targets[@]}"; do
  seeds=$(find node base vedevez chess platform -path "*/fuzz_corpus/$target" -type d | head -n 1)
  if [ -z "$seeds" ]; then
    echo "fuzz: no seed corpus for $target" >&2
    status=1
    continue
  fi
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  case "$mode" in
    runs) limit=(-runs="$amount") ;;
    time) limit=(-max_total_time="$amount") ;;
    *) echo "usage: scripts/fuzz.sh [runs N|time S|build] [target...]" >&2; exit 2 ;;
  esac
  echo "fuzz: $target ${limit[*]}"
  if ! tests/netns_exec "build/fuzz/fuzz/$target" "${limit[@]}" -seed=1 -max_len=65536 \
      -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$target-" "$work" "$seeds" \
      >"build/fuzz/$target.log" 2>&1; then
    echo "fuzz: $target FAILED (build/fuzz/$target.log)" >&2
    tail -n 40 "build/fuzz/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build/fuzz/$target.log" |
      tr '\n' ' '
    echo
  fi
done
exit $status
