#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   -> build/release (optimised, with benchmarks)
#   scripts/build.sh test      -> build/test (Debug, AddressSanitizer + UBSan, tests)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=${KIV_JOBS:-$(nproc)}
case "$kind" in
  release)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build build/release -j "$jobs"
    ;;
  test)
    # Line tables are enough for the sanitizers' reports; test code is not
    # optimised (it is most of the build and little of the run).
    cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" \
      -DKIV_TEST_CODE_OPTIONS=-O0 -DKIV_SANITIZE=ON -DKIV_BUILD_TESTS=ON >/dev/null
    cmake --build build/test -j "$jobs"
    ;;
  *)
    echo "usage: scripts/build.sh release|test" >&2
    exit 2
    ;;
esac
