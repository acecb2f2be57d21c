# Sourced by scripts/bench_*.sh and scripts/stream_bench.sh: the private
# network namespace, the tools and build they need, rerur nodes fed through a
# fifo, kiv_vedevez and perf summaries. Expects `repo` (the checkout) and, for
# the nodes, `bin` (the programs) to be set.

# Refuses to go on unless this network namespace holds loopback alone.
require_private_network() {
  local others
  others=$(awk -F: 'NR > 2 && NF > 1 { gsub(/ /, "", $1); if ($1 != "lo") printf " %s", $1 }' \
    /proc/net/dev) || others=" (cannot read /proc/net/dev)"
  if [ -n "$others" ]; then
    echo "refusing to start nodes outside a private network namespace (interfaces besides" \
      "loopback:$others); run inside tests/netns_exec" >&2
    exit 2
  fi
}

# Runs the calling script again inside a private network namespace (every
# node runs in one) and checks that it is one, then checks what is named: a
# name with a slash is a program of the release build, any other a tool on
# the PATH.
bench_setup() {
  local script=$1
  shift
  if [ -z "${KIV_BENCH_IN_NETNS:-}" ]; then
    export KIV_BENCH_IN_NETNS=1
    exec "$repo/tests/netns_exec" bash "$script" "${BENCH_ARGS[@]}"
  fi
  require_private_network
  local needed
  for needed in "$@"; do
    if [[ $needed == */* ]]; then
      [ -x "$needed" ] || {
        echo "build first: KIV_JOBS=3 bash scripts/build.sh release" >&2
        exit 2
      }
    else
      command -v "$needed" >/dev/null || { echo "needs $needed (scripts/setup.sh)" >&2; exit 2; }
    fi
  done
}

now() { date +%s.%N; }

vedevez() { "$bin/kiv_vedevez" "$@"; }

# Writes the top 25 lines of the perf recording DATA, by program and symbol,
# to OUT.
perf_summary() {
  perf report -i "$1" --no-children -g none --sort dso,symbol --stdio 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -25 >"$2" || true
}

# Starts rerur in node directory $1 with this shell as its lifetime parent;
# its input is the fifo $1/.in (kept open as fd_<folder name>), its output
# $1/.out. Its pid is appended to the array `pids`.
start_node() {
  local dir=$1 fd
  rm -f "$dir/.in"
  mkfifo "$dir/.in"
  (cd "$dir" && exec "$bin/rerur" --local-credential-stdin --program-bus "$dir/program_bus.sqlite" \
    --lifetime-parent $$ <"$dir/.in" >"$dir/.out" 2>"$dir/.err") &
  pids+=($!)
  exec {fd}>"$dir/.in"
  eval "fd_$(basename "$dir")=$fd"
  printf '\r\n' >&"$fd"
}

# Waits up to 60 s for TEXT in FILE.
wait_output() {
  local file=$1 text=$2 deadline=$(($(date +%s) + 60))
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "timed out waiting for '$text' in $file" >&2; exit 1; }
    sleep 0.05
  done
}

# Asks the node of folder name $1 to stop.
stop_node() {
  local fd_var="fd_$1"
  printf 'stop\r\n' >&"${!fd_var}" || true
}

# Starts and stops the node in directory $1 once, so it has its identity.
first_start() {
  start_node "$1"
  wait_output "$1/.out" "[PORT] using"
  stop_node "$(basename "$1")"
  wait "${pids[-1]}" || true
  unset 'pids[-1]'
}
