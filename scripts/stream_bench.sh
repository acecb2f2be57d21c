#!/usr/bin/env bash
# Finance stream spool fetch and push of one 64 MiB archive beside socat
# copying the same file over the same loopback into a file on the same disk,
# in one run inside a private network namespace. Needs the release build
# (scripts/build.sh release) and socat (scripts/setup.sh).
#   scripts/stream_bench.sh [ROUNDS]      (default 7; medians are compared)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
if [ -z "${KIV_STREAM_BENCH_IN_NETNS:-}" ]; then
  exec env KIV_STREAM_BENCH_IN_NETNS=1 tests/netns_exec bash "$0" "$@"
fi

bench=${KIV_STREAM_BENCH_BIN:-build/release/bench/node_services_benchmark}
[ -x "$bench" ] || { echo "stream_bench: build the release tree first" >&2; exit 2; }
command -v socat >/dev/null || { echo "stream_bench: socat is missing (scripts/setup.sh)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv_stream_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KIV_STREAM_BENCH_DIR=$work

# The spools first: the benchmark makes the archive that socat then copies.
"$bench" --benchmark_filter='BM_StreamSpool' --benchmark_repetitions="$rounds" \
  --benchmark_format=json >"$work/spool.json"
archive=$work/holder/Backup/network/backup-bench/archive.zip

now_ns() { date +%s%N; }
socat_ms=()
port=47611
for ((i = 0; i < rounds; i++)); do
  rm -f "$work/socat.out"
  socat -u TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr OPEN:"$work/socat.out",creat,trunc &
  receiver=$!
  # Until the listener is up.
  while ! ss -ltn "sport = :$port" | grep -q LISTEN; do sleep 0.01; done
  start=$(now_ns)
  socat -u OPEN:"$archive" TCP:127.0.0.1:$port
  wait "$receiver"
  end=$(now_ns)
  cmp -s "$archive" "$work/socat.out" || { echo "stream_bench: socat copy differs" >&2; exit 1; }
  socat_ms+=("$(( (end - start) / 1000 ))")
done

python3 - "$work/spool.json" "${socat_ms[@]}" <<'EOF'
import json, statistics, sys
size = 64 * 1024 * 1024
runs = json.load(open(sys.argv[1]))["benchmarks"]
def times(name):
    return [r["real_time"] for r in runs
            if r["run_name"].startswith(name) and r.get("run_type") == "iteration"]
socat = statistics.median(int(us) / 1000.0 for us in sys.argv[2:])
mbps = lambda ms: size / (ms / 1000.0) / 1e6
print(f"socat file -> loopback -> file: {socat:8.1f} ms  {mbps(socat):6.1f} MB/s  (floor)")
for label, name in (("spool fetch", "BM_StreamSpoolFetch"), ("spool push", "BM_StreamSpoolPush")):
    ms = statistics.median(times(name))
    print(f"{label:30s}: {ms:8.1f} ms  {mbps(ms):6.1f} MB/s  ratio {socat / ms:.2f}x of socat")
EOF
