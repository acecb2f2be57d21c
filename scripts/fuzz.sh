#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang in build/fuzz and runs them, each
# inside a private network namespace, from its seed corpus
# (<folder>/fuzz_corpus/<target>/). New inputs go to build/fuzz/corpus,
# crashes to build/fuzz/artifacts; the repository's seeds stay as they are.
#   scripts/fuzz.sh                 build, then a short pass (KIV_FUZZ_RUNS runs each, 2000)
#   scripts/fuzz.sh runs N [T...]   build, then N runs of each target (or of T...)
#   scripts/fuzz.sh time S [T...]   build, then S seconds of each target (or of T...)
#   scripts/fuzz.sh build [T...]    build only (every target, or T...)
#   scripts/fuzz.sh check           build only, without instrumentation and
#                                   optimisation, in build/fuzzcheck (the test
#                                   command's check that every target builds),
#                                   after checking that every plant applies
# KIV_FUZZ_PARALLEL targets run at once (1), each a single process. Each
# target's closing line gives its executions, coverage (cov, ft) and time.
# KIV_FUZZ_BUILD=0 runs the targets as built, without building first;
# KIV_FUZZ_BIN_DIR runs them from another folder (build/fuzz/fuzz), e.g. a
# copy that a rebuild leaves alone.
# KIV_JOBS sets the build's parallelism (default: every core).
# Each target runs with leak detection on and a scratch folder of its own
# (below KIV_FUZZ_TMPDIR, /dev/shm), removed when the target ends however
# it ends.
#   scripts/fuzz.sh coverage [T...] replays each target's seeds and its
#                                   build/fuzz/corpus once (-runs=0) with
#                                   -print_coverage=1; build/fuzz/coverage.txt
#                                   lists every function reached, with the
#                                   targets that reach it
#   scripts/fuzz.sh plants [T...]   for each planted fault in fuzz_plants/
#                                   (<target>.patch; or only T...): a scratch
#                                   copy of the work tree with the patch
#                                   applied, that target built there and run
#                                   from its seeds for at most
#                                   KIV_FUZZ_PLANT_SECONDS (300); prints caught
#                                   or missed, executions and seconds (T may
#                                   also be the path of a patch kept elsewhere):
#                                   caught only when an input that fails there
#                                   passes the target built without the plant
# Each target's -max_len lies above every bound its reader enforces (the
# table in max_len_of).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-runs}
[ $# -gt 0 ] && shift
amount=${KIV_FUZZ_RUNS:-2000}
if [ "$mode" = runs ] || [ "$mode" = time ]; then
  if [ $# -gt 0 ]; then amount=$1; shift; fi
fi
jobs=${KIV_JOBS:-$(nproc)}

# The largest input of a target: past the largest stream header, frame
# piece, ZIP end record search and UDP payload its reader meets.
max_len_of() {
  case "$1" in
    raw_stream_fuzz | stream_fetch_fuzz) echo 70000 ;;
    tcp_links_fuzz) echo 140000 ;;
    punch_datagram_fuzz) echo 65600 ;;
    backup_zip_fuzz | backup_restore_fuzz | node_restore_fuzz | held_archive_fuzz) echo 140000 ;;
    *) echo 65536 ;;
  esac
}

# Configures build/fuzz of the tree in the current folder.
configure_fuzz_tree() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
    -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_FUZZERS=ON >/dev/null
}

# Runs `$1 ITEM` for each further argument, KIV_FUZZ_PARALLEL (1) at once;
# fails when one of them failed.
run_each() {
  local step=$1 failed=0 running=0 parallel=${KIV_FUZZ_PARALLEL:-1}
  shift
  for item in "$@"; do
    if [ "$running" -ge "$parallel" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    "$step" "$item" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  return $failed
}

# One planted fault: fuzz_plants/<target>.patch applied to a scratch copy
# of the work tree (below KIV_FUZZ_PLANTS_DIR, build/plants, laid out as the
# work tree so the shared compiler cache hits), the target built there and
# run from its seeds alone; one line "plant: <target> caught|missed ...".
# Caught takes an input that fails the planted target again and passes the
# same target built from the work tree without the plant (build/fuzz, as
# the default mode builds it). A timeout, an out-of-memory or a slow unit
# is the machine's load, not the plant: those inputs are kept, never a catch.
run_plant() {
  local patch target root seeds log started status=0 execs
  patch=$(realpath "$1")
  target=$(sed -n 's/^# target: *//p' "$patch" | head -n 1)
  if [ -z "$target" ]; then
    echo "plant: $patch names no target" >&2
    return 1
  fi
  root=$plants_dir/$target
  rm -rf "$root"
  mkdir -p "$root"
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$root"
  # The copy is no repository of its own: git apply works as a plain patch.
  if ! (cd "$root" && GIT_CEILING_DIRECTORIES=$plants_dir git apply "$patch"); then
    echo "plant: $target: $patch does not apply" >&2
    rm -rf "$root"
    return 1
  fi
  log=$plants_dir/$target.log
  if ! (cd "$root" && configure_fuzz_tree &&
        nice cmake --build build/fuzz -j "$jobs" --target "$target") >"$log" 2>&1; then
    echo "plant: $target does not build ($log)" >&2
    tail -n 20 "$log" >&2
    rm -rf "$root"
    return 1
  fi
  seeds=$(find "$root/node" "$root/base" "$root/vedevez" "$root/chess" "$root/platform" \
            -path "*/fuzz_corpus/$target" -type d | head -n 1)
  mkdir -p "$root/corpus" "$root/artifacts"
  local scratch
  scratch=$(mktemp -d "${KIV_FUZZ_TMPDIR:-/dev/shm}/kiv-plant-$target.XXXXXX")
  started=$SECONDS
  TMPDIR=$scratch tests/netns_exec "$root/build/fuzz/fuzz/$target" \
    -max_total_time="$plant_seconds" -seed=1 -max_len="$(max_len_of "$target")" -timeout=30 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$root/artifacts/" \
    "$root/corpus" "$seeds" >>"$log" 2>&1 || status=$?
  local seconds=$((SECONDS - started))
  rm -rf "$scratch"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(grep -aoE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  # An empty input is what a leak found only at exit leaves, with no input
  # that shows it.
  local outcome=missed note="" found name limits="" failing=0 again=0 reference=""
  mkdir -p "$plants_dir/artifacts"
  rm -f "$plants_dir/artifacts/$target-"*
  for found in "$root/artifacts/"*; do
    [ -s "$found" ] || continue
    name=${found##*/}
    cp "$found" "$plants_dir/artifacts/$target-$name"
    case "$name" in
      timeout-* | oom-* | slow-unit-*)
        case " $limits " in
          *" ${name%%-[0-9a-f]*} "*) ;;
          *) limits="$limits ${name%%-[0-9a-f]*}" ;;
        esac
        ;;
      *)
        [ "$outcome" = caught ] && continue
        failing=1
        echo "plant: replay $name on the planted target" >>"$log"
        replay_input "$root/build/fuzz/fuzz/$target" "$found" "$target" >>"$log" 2>&1 && continue
        again=1
        if [ -z "$reference" ]; then
          if ! reference_target "$target" >>"$log" 2>&1 || [ ! -x "$reference_dir/$target" ]; then
            note="(no target built without the plant, $log)"
            break
          fi
          reference=$reference_dir/$target
        fi
        echo "plant: replay $name without the plant" >>"$log"
        if replay_input "$reference" "$found" "$target" >>"$log" 2>&1; then
          outcome=caught
        else
          note="(fails without the plant too)"
        fi
        ;;
    esac
  done
  rm -rf "$root"
  if [ "$outcome" = caught ]; then
    note=""
  elif [ -z "$note" ] && [ "$failing" = 1 ] && [ "$again" = 0 ]; then
    note="(does not fail again)"
  elif [ -z "$note" ] && [ -n "$limits" ]; then
    limits=${limits# }
    note="(${limits// / and } only)"
  fi
  printf 'plant: %-26s %-7s execs=%-9s %ss  %s%s\n' "$target" "$outcome" "${execs:-?}" \
    "$seconds" "$(sed -n 's/^# fault: *//p' "$patch" | head -n 1)" "${note:+ $note}"
  [ "$outcome" = caught ]
}

# One run of `$1` on the input `$2` in a namespace and scratch folder of its
# own (`$3` names the folder); fails as the input fails.
replay_input() {
  local scratch status=0
  scratch=$(mktemp -d "${KIV_FUZZ_TMPDIR:-/dev/shm}/kiv-replay-$3.XXXXXX")
  TMPDIR=$scratch tests/netns_exec "$1" -timeout=30 -rss_limit_mb=4096 "$2" || status=$?
  rm -rf "$scratch"
  return $status
}

# `$1` in build/fuzz of the work tree, as the default mode builds it (unless
# KIV_FUZZ_BUILD=0), one plant at a time.
reference_target() {
  [ "${KIV_FUZZ_BUILD:-1}" = 0 ] && return 0
  (
    flock 9
    configure_fuzz_tree && nice cmake --build build/fuzz -j "$jobs" --target "$1"
  ) 9>"$plants_dir/reference.lock"
}

if [ "$mode" = plants ]; then
  plants_dir=$PWD/${KIV_FUZZ_PLANTS_DIR:-build/plants}
  plant_seconds=${KIV_FUZZ_PLANT_SECONDS:-300}
  reference_dir=${KIV_FUZZ_BIN_DIR:-build/fuzz/fuzz}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  patches=()
  if [ $# -gt 0 ]; then
    for target in "$@"; do
      case "$target" in
        *.patch) patches+=("$target") ;;  # a patch kept elsewhere
        *) patches+=("fuzz_plants/$target.patch") ;;
      esac
    done
  else
    for patch in fuzz_plants/*.patch; do patches+=("$patch"); done
  fi
  mkdir -p "$plants_dir"
  status=0
  run_each run_plant "${patches[@]}" || status=1
  exit $status
fi

if [ "$mode" = check ]; then
  # Every planted fault still applies to the reader it was written for.
  stale=0
  for patch in fuzz_plants/*.patch; do
    if ! git apply --check "$patch" 2>/dev/null; then
      echo "fuzz check: $patch no longer applies; write it again for the reader as it is" >&2
      stale=1
    fi
  done
  [ "$stale" = 0 ] || exit 1
  CC=clang CXX=clang++ cmake -S . -B build/fuzzcheck -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" \
    -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_FUZZERS=ON -DKIV_FUZZ_INSTRUMENT=OFF >/dev/null
  exec cmake --build build/fuzzcheck -j "$jobs" --target fuzzers
fi

targets=("$@")
bin_dir=${KIV_FUZZ_BIN_DIR:-build/fuzz/fuzz}
if [ "${KIV_FUZZ_BUILD:-1}" != 0 ]; then
  configure_fuzz_tree
  # Named targets build alone; otherwise every target builds.
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"
  else
    cmake --build build/fuzz -j "$jobs" --target fuzzers
  fi
fi
[ "$mode" = build ] && exit 0

if [ ${#targets[@]} -eq 0 ]; then
  for path in "$bin_dir"/*_fuzz; do targets+=("$(basename "$path")"); done
fi
# Scratch files and databases of the targets that read files go to memory.
scratch_root=${KIV_FUZZ_TMPDIR:-/dev/shm}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build/fuzz/artifacts
case "$mode" in
  runs) limit=(-runs="$amount") ;;
  time) limit=(-max_total_time="$amount") ;;
  coverage) limit=(-runs=0 -print_coverage=1) ;;
  *) echo "usage: scripts/fuzz.sh [runs N|time S|build|check|coverage|plants] [target...]" >&2; exit 2 ;;
esac

# One target from its seeds; its log is build/fuzz/<target>.log.
run_target() {
  local target=$1 seeds work log started
  seeds=$(find node base vedevez chess platform -path "*/fuzz_corpus/$target" -type d | head -n 1)
  if [ -z "$seeds" ]; then
    echo "fuzz: no seed corpus for $target" >&2
    return 1
  fi
  work=build/fuzz/corpus/$target
  log=build/fuzz/$target.log
  mkdir -p "$work"
  echo "fuzz: $target ${limit[*]}"
  started=$SECONDS
  local scratch status=0
  scratch=$(mktemp -d "$scratch_root/kiv-fuzz-$target.XXXXXX")
  TMPDIR=$scratch tests/netns_exec "$bin_dir/$target" "${limit[@]}" -seed=1 \
    -max_len="$(max_len_of "$target")" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$target-" "$work" "$seeds" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  if [ "$status" != 0 ]; then
    echo "fuzz: $target FAILED ($log)" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  if [ "$mode" = coverage ]; then
    # "COVERED_FUNC: hits: H edges: E/T name file:line" -> "name file target",
    # the file relative to the repository from any checkout's build/fuzz/../../
    # (objects from a shared compiler cache name the checkout that built them)
    sed -n 's/^COVERED_FUNC: hits: [0-9]* edges: [0-9/]* \(.*\) \([^ ]*\):[0-9]*$/\1\t\2/p' "$log" |
      sed "s|\t[^\t]*/build/fuzz/\.\./\.\./|\t|; s|$PWD/||" | { grep -v $'\t/' || true; } |
      sed "s|\$|\t$target|" >"build/fuzz/$target.coverage"
  fi
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -aE '^#[0-9]+.*cov: ' "$log" | tail -n 1 | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(grep -aE '^#[0-9]+.*ft: ' "$log" | tail -n 1 | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  echo "fuzz: $target execs=${execs:-?} cov=${cov:-?} ft=${ft:-?} time=$((SECONDS - started))s"
}

status=0
run_each run_target "${targets[@]}" || status=1
if [ "$mode" = coverage ]; then
  # One line per function: name, file, and the targets that reach it.
  for target in "${targets[@]}"; do cat "build/fuzz/$target.coverage"; done |
    awk -F'\t' '{ key = $1 "\t" $2; if (!(key in seen)) order[n++] = key;
                  seen[key] = seen[key] (seen[key] == "" ? "" : ",") $3 }
                END { for (i = 0; i < n; i++) print order[i] "\t" seen[order[i]] }' |
    sort >build/fuzz/coverage.txt
  echo "fuzz: $(wc -l <build/fuzz/coverage.txt) functions reached, build/fuzz/coverage.txt"
fi
exit $status
