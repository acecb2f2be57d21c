#!/usr/bin/env bash
# Finance stream spool fetch and push of one 64 MiB archive beside their
# floor, in one run inside a private network namespace. A reception's work
# is every byte received, hashed with SHA-256 and committed durably, so the
# floor is socat with a 1 MiB buffer copying the same file over the same
# loopback into a file on the same disk, with the received bytes hashed
# (openssl dgst -sha256: the library the spool hashes with, several times
# faster than sha256sum) and the file's data flushed (sync --data): the
# faster of the hash after the copy, beside the flush, and the hash as the
# bytes arrive (socat's output through tee). Beside them, for where the
# time goes, the plain socat copy, the copy made durable without the hash,
# and the spool's disk work alone: the same archive from memory through
# the durable writer into the receiver's folder, with the ready marker, no
# network (BM_StreamSpoolDurableWrite). Needs the release build
# (scripts/build.sh release), socat and openssl (scripts/setup.sh).
#   scripts/stream_bench.sh [ROUNDS]      (default 7; medians are compared)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
rounds=${1:-7}
bench=${KIV_STREAM_BENCH_BIN:-build/release/bench/node_services_benchmark}

BENCH_ARGS=("$@")
source "$repo/scripts/bench_common.sh"
bench_setup "$repo/scripts/stream_bench.sh" socat openssl "$bench"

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
out=$work/socat.out
socat_options=(-u -b 1048576)
listen="TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr"
# Until the listener is up.
wait_listening() {
  while ! ss -ltn "sport = :$port" | grep -q LISTEN; do sleep 0.01; done
}
send_archive() { socat "${socat_options[@]}" OPEN:"$archive" TCP:127.0.0.1:$port; }
# The receivers, and what may follow a copy.
receive_into_file() { socat "${socat_options[@]}" "$listen" OPEN:"$out",creat,trunc; }
receive_hashing() {
  socat "${socat_options[@]}" "$listen" STDOUT | tee "$out" | openssl dgst -sha256 -r >"$work/hash"
}
nothing() { :; }
flush() { sync --data "$out"; }
hash_beside_flush() {
  openssl dgst -sha256 -r "$out" >"$work/hash" &
  local hasher=$!
  sync --data "$out"
  wait "$hasher"
}
check_hash() {
  [ "$(cut -d' ' -f1 "$work/hash")" = "$expected_hash" ] ||
    { echo "stream_bench: received hash differs" >&2; exit 1; }
}
# Microseconds of one copy of the archive: the receiver $1 listening first,
# then the send, until the receiver and then $2 are done.
timed_copy() {
  rm -f "$out" "$work/hash"
  "$1" &
  local receiver=$!
  wait_listening
  local start end
  start=$(now_ns)
  send_archive
  wait "$receiver"
  "$2"
  end=$(now_ns)
  cmp -s "$archive" "$out" || { echo "stream_bench: socat copy differs" >&2; exit 1; }
  echo $(((end - start) / 1000))
}
plain=() durable=() then_hash=() hashing=()
for ((i = 0; i < rounds; i++)); do
  spool_round "$i"
  [ -n "${expected_hash:-}" ] || expected_hash=$(openssl dgst -sha256 -r "$archive" | cut -d' ' -f1)
  plain+=("$(timed_copy receive_into_file nothing)")
  durable+=("$(timed_copy receive_into_file flush)")
  then_hash+=("$(timed_copy receive_into_file hash_beside_flush)")
  check_hash
  hashing+=("$(timed_copy receive_hashing flush)")
  check_hash
done
receiver="socat -u -b 1048576 TCP-LISTEN:$port,bind=127.0.0.1"
plain_command="socat -u -b 1048576 OPEN:archive.zip TCP:127.0.0.1:$port (receiver: $receiver OPEN:out,creat,trunc)"
durable_command="the plain copy, then sync --data out"
then_hash_command="the plain copy, then openssl dgst -sha256 out & sync --data out"
hashing_command="the copy into $receiver STDOUT | tee out | openssl dgst -sha256, then sync --data out"

python3 - "$work" "${plain[*]}" "$plain_command" "${durable[*]}" "$durable_command" \
  "${then_hash[*]}" "$then_hash_command" "${hashing[*]}" "$hashing_command" <<'EOF'
import glob, json, statistics, sys
work = sys.argv[1]
size = 64 * 1024 * 1024
runs = [r for path in sorted(glob.glob(work + "/spool.*.json"))
        for r in json.load(open(path))["benchmarks"]]
def times(name):
    return [r["real_time"] for r in runs
            if r["run_name"].startswith(name) and r.get("run_type") == "iteration"]
median_ms = lambda text: statistics.median(int(us) / 1000.0 for us in text.split())
mbps = lambda ms: size / (ms / 1000.0) / 1e6
plain, durable, then_hash, hashing = (median_ms(sys.argv[i]) for i in (2, 4, 6, 8))
print(f"== medians of {len(sys.argv[2].split())} rounds, the spools and the socat copies in turn")
rows = (("socat", plain, sys.argv[3]), ("+ sync", durable, sys.argv[5]),
        ("+ hash, sync", then_hash, sys.argv[7]), ("tee hash, sync", hashing, sys.argv[9]))
for label, ms, command in rows:
    print(f"{label:14s}: {ms:7.1f} ms {mbps(ms):6.1f} MB/s  $ {command}")
floor = min(then_hash, hashing)
print(f"{'floor':14s}: {floor:7.1f} ms {mbps(floor):6.1f} MB/s  (the faster of the two hashed and"
      " synced copies: the work of a reception)")
for label, name in (("spool fetch", "BM_StreamSpoolFetch"), ("spool push", "BM_StreamSpoolPush")):
    ms = statistics.median(times(name))
    ratio = floor / ms
    print(f"{label:14s}: {ms:7.1f} ms {mbps(ms):6.1f} MB/s  {ratio:.2f}x of the floor"
          f" (bound at least 0.8x: {'holds' if ratio >= 0.8 else 'NOT met'});"
          f" {plain / ms:.2f}x of the plain copy, {durable / ms:.2f}x of the synced one")
disk = statistics.median(times("BM_StreamSpoolDurableWrite"))
print(f"{'disk alone':14s}: {disk:7.1f} ms {mbps(disk):6.1f} MB/s  {floor / disk:.2f}x of the floor"
      " (the spool's durable write of the archive and ready marker from memory, no network)")
EOF
