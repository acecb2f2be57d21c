#!/usr/bin/env bash
# Finance stream spool fetch and push of one 64 MiB archive beside their
# floor, socat with a 1 MiB buffer copying the same file over the same
# loopback into a file on the same disk, in one run inside a private network
# namespace. The spool's times include the durable commit of the received
# archive; socat's file is not synced. Beside them, for where the time goes,
# the spool's disk work alone: the same archive from memory through the
# durable writer into the receiver's folder, with the ready marker, no
# network (BM_StreamSpoolDurableWrite). Needs the release build
# (scripts/build.sh release) and socat (scripts/setup.sh).
#   scripts/stream_bench.sh [ROUNDS]      (default 7; medians are compared)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
rounds=${1:-7}
bench=${KIV_STREAM_BENCH_BIN:-build/release/bench/node_services_benchmark}

BENCH_ARGS=("$@")
source "$repo/scripts/bench_common.sh"
bench_setup "$repo/scripts/stream_bench.sh" socat "$bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv_stream_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KIV_STREAM_BENCH_DIR=$work

# Round by round, the spools first (the benchmark makes the archive that
# socat then copies) and then the floor, so both meet the same load.
spool_round() {
  "$bench" --benchmark_filter='BM_StreamSpool' --benchmark_repetitions=1 \
    --benchmark_format=json >"$work/spool.$1.json"
}
archive=$work/holder/Backup/network/backup-bench/archive.zip

now_ns() { date +%s%N; }
port=47611
# Microseconds of one socat copy of the archive, then of the same copy with
# the received file flushed to the disk after it (sync --data); socat
# options in "$@".
socat_copy() {
  rm -f "$work/socat.out"
  socat -u "$@" TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr OPEN:"$work/socat.out",creat,trunc &
  local receiver=$!
  # Until the listener is up.
  while ! ss -ltn "sport = :$port" | grep -q LISTEN; do sleep 0.01; done
  local start end
  start=$(now_ns)
  socat -u "$@" OPEN:"$archive" TCP:127.0.0.1:$port
  wait "$receiver"
  end=$(now_ns)
  sync --data "$work/socat.out"
  local synced
  synced=$(now_ns)
  cmp -s "$archive" "$work/socat.out" || { echo "stream_bench: socat copy differs" >&2; exit 1; }
  echo $(( (end - start) / 1000 )) $(( (synced - start) / 1000 ))
}
large=() durable=()
for ((i = 0; i < rounds; i++)); do
  spool_round "$i"
  read -r copied flushed < <(socat_copy -b 1048576)
  large+=("$copied")
  durable+=("$flushed")
done
floor_command="socat -u -b 1048576 OPEN:archive.zip TCP:127.0.0.1:$port"
floor_command+=" (receiver: socat -u -b 1048576 TCP-LISTEN:$port,bind=127.0.0.1 OPEN:out,creat,trunc)"

python3 - "${large[*]}" "$floor_command" "${durable[*]}" "$work"/spool.*.json <<'EOF'
import json, statistics, sys
size = 64 * 1024 * 1024
runs = [r for path in sys.argv[4:] for r in json.load(open(path))["benchmarks"]]
def times(name):
    return [r["real_time"] for r in runs
            if r["run_name"].startswith(name) and r.get("run_type") == "iteration"]
median_ms = lambda text: statistics.median(int(us) / 1000.0 for us in text.split())
floor = median_ms(sys.argv[1])
mbps = lambda ms: size / (ms / 1000.0) / 1e6
print(f"{'floor':12s}: {floor:7.1f} ms {mbps(floor):6.1f} MB/s  $ {sys.argv[2]}")
for label, name in (("spool fetch", "BM_StreamSpoolFetch"), ("spool push", "BM_StreamSpoolPush")):
    ms = statistics.median(times(name))
    ratio = floor / ms
    print(f"{label:12s}: {ms:7.1f} ms {mbps(ms):6.1f} MB/s  {ratio:.2f}x of the floor"
          f" (bound at least 0.8x: {'holds' if ratio >= 0.8 else 'NOT met'})")
disk = statistics.median(times("BM_StreamSpoolDurableWrite"))
print(f"{'disk alone':12s}: {disk:7.1f} ms {mbps(disk):6.1f} MB/s  {floor / disk:.2f}x of the floor"
      " (the spool's durable write of the archive and ready marker from memory, no network)")
# The spool commits what it received durably; socat's file is not synced.
# The same copy made durable: socat, then the received file's data flushed.
durable = median_ms(sys.argv[3])
print(f"{'durable':12s}: {durable:7.1f} ms {mbps(durable):6.1f} MB/s  $ the floor's copy, then"
      " sync --data out")
for label, name in (("spool fetch", "BM_StreamSpoolFetch"), ("spool push", "BM_StreamSpoolPush")):
    ms = statistics.median(times(name))
    print(f"{label:12s}: {durable / ms:.2f}x of socat made durable")
EOF
