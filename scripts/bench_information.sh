#!/usr/bin/env bash
# A 16 MiB information record sent from node A to node B as node mail: two
# rerur nodes and two `kiv_vedevez serve` loops in one private network
# namespace. Prints the time beside the pump's own cadence (four parts of
# 32768 bytes per 0.5 s pass), the largest size the sender's WAL reached
# with its ratio to the record (bound: at most 2x) and whether it held, and
# what each side keeps on disk afterwards.
#
#   bash scripts/bench_information.sh            # release build in build/release
#   KIV_BIN_DIR=DIR KIV_INFO_MIB=4 bash scripts/bench_information.sh
#   KIV_INFO_KIB=256 ...                         # the size in KiB (in place of MiB)
#   KIV_INFO_PERF=1 ...                          # perf record of both serve loops
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bin=${KIV_BIN_DIR:-$repo/build/release/bin}
mib=${KIV_INFO_MIB:-16}
if [ -n "${KIV_INFO_KIB:-}" ]; then
  record_bytes=$((KIV_INFO_KIB * 1024))
else
  record_bytes=$((mib * 1048576))
fi
[ "$record_bytes" -gt 0 ] || { echo "the record needs at least one byte" >&2; exit 2; }

BENCH_ARGS=("$@")
source "$repo/scripts/bench_common.sh"
bench_setup "$repo/scripts/bench_information.sh" sqlite3 python3 "$bin/rerur" "$bin/kiv_vedevez"

root=$(mktemp -d /tmp/kiv_bench_info.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KIV_BENCH_KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT

query() { sqlite3 -cmd ".timeout 10000" "$1" "$2"; }

a=$root/a
b=$root/b
mkdir -p "$a" "$b"
first_start "$a"
first_start "$b"
a_id=$(head -c 32 "$a/identity.dat")
b_id=$(head -c 32 "$b/identity.dat")
printf '%s 127.0.0.1:40127\r\n' "$a_id" >"$b/bootstrap.dat"

start_node "$a"
wait_output "$a/.out" "[PORT] using 40127"
start_node "$b"
wait_output "$b/.out" "[PORT] using 40128"
wait_output "$b/.out" "[HELLO] $a_id"

vedevez init --node "$a" >/dev/null
vedevez init --node "$b" >/dev/null
printf "bench-external-key-a\n" | vedevez key-configure --node "$a" external >/dev/null
printf "bench-external-key-b\n" | vedevez key-configure --node "$b" external >/dev/null

record=$root/record.bin
head -c "$record_bytes" /dev/urandom >"$record"
info_id=$(vedevez info-file --node "$a" note "$record")

serve() {
  local dir=$1
  if [ -n "${KIV_INFO_PERF:-}" ]; then
    perf record -g -o "$root/perf.$(basename "$dir").data" -- "$bin/kiv_vedevez" serve --node "$dir" \
      >"$dir/.serve.out" 2>&1 &
  else
    "$bin/kiv_vedevez" serve --node "$dir" >"$dir/.serve.out" 2>&1 &
  fi
  pids+=($!)
}
serve "$b"
serve "$a"
serve_a=${pids[-1]}
serve_b=${pids[-2]}

# The sender's WAL, sampled while the record travels.
wal_log=$root/wal.txt
(while :; do stat -c %s "$a/vedevez_v2.sqlite-wal" 2>/dev/null || echo 0; sleep 0.05; done) \
  >"$wal_log" &
sampler=$!
pids+=($sampler)

start=$(now)
vedevez info-send --node "$a" "$b_id" "$info_id" >/dev/null
received="received-$a_id-"
deadline=$(($(date +%s) + ${KIV_INFO_DEADLINE:-1800}))
until [ "$(query "$b/vedevez_v2.sqlite" \
  "SELECT count(*) FROM information_incoming WHERE id LIKE '$received%' AND ready=1;" \
  2>/dev/null || echo 0)" = 1 ]; do
  [ "$(date +%s)" -lt "$deadline" ] || { echo "the record did not arrive" >&2; exit 1; }
  sleep 0.1
done
finish=$(now)
kill "$sampler" 2>/dev/null || true
# Let the sender's pump delete its row, then stop both loops.
sleep 1
kill -INT "$serve_a" "$serve_b" 2>/dev/null || true
wait "$serve_a" "$serve_b" 2>/dev/null || true
stop_node a
stop_node b
sleep 1

python3 - "$start" "$finish" "$record_bytes" "$wal_log" "$a" "$b" "$a_id" "$b_id" <<'EOF'
import math, os, sqlite3, sys
start, finish, record, wal_log, a, b, a_id, b_id = sys.argv[1:]
elapsed = float(finish) - float(start)
record = int(record)
db = sqlite3.connect(f"file:{b}/vedevez_v2.sqlite?mode=ro", uri=True)
cipher = db.execute(
    "SELECT length(container_text) FROM information_records WHERE info_id LIKE ?",
    (f"received-{a_id}-%",)).fetchone()[0]
parts = math.ceil(cipher / 32768)
passes = math.ceil(parts / 4)
floor = (passes - 1) * 0.5
wal = max(int(line) for line in open(wal_log) if line.strip())
print(f"record            {record} bytes, cipher {cipher} bytes, {parts} parts")
# One pass sends everything: the floor is no wait at all.
ratio = f"ratio {elapsed / floor:.2f}" if floor > 0 else "no ratio (one pass)"
print(f"A to B by mail    {elapsed:.1f} s; cadence floor {floor:.1f} s "
      f"({passes} pass{'' if passes == 1 else 'es'} of 0.5 s); {ratio}")
wal_ratio = wal / record
verdict = "holds" if wal_ratio <= 2 else "exceeded"
print(f"sender WAL (max)  {wal} bytes ({wal / 1e6:.2f} MB); ratio to the record "
      f"{wal_ratio:.2f}x; bound at most 2x: {verdict}")
def tree(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            total += os.lstat(os.path.join(root, f)).st_size
    return total
for side, path, node in (("A", a, a_id), ("B", b, b_id)):
    sizes = {
        "vedevez_v2.sqlite": os.path.getsize(f"{path}/vedevez_v2.sqlite"),
        "vedevez_v2.sqlite-wal": os.path.getsize(f"{path}/vedevez_v2.sqlite-wal")
        if os.path.exists(f"{path}/vedevez_v2.sqlite-wal") else 0,
        "program_bus.sqlite(+wal)": sum(os.path.getsize(f"{path}/{n}") for n in
                                        ("program_bus.sqlite", "program_bus.sqlite-wal")
                                        if os.path.exists(f"{path}/{n}")),
        "activity log": os.path.getsize(f"{path}/{node}.vedevez.kiv.log")
        if os.path.exists(f"{path}/{node}.vedevez.kiv.log") else 0,
        "mail/": tree(f"{path}/mail"),
        "Export/ + Import/": tree(f"{path}/Export") + tree(f"{path}/Import"),
    }
    total = tree(path)
    print(f"disk {side}: {total / 1e6:.1f} MB in all ({total / record:.1f}x the record)")
    for name, size in sizes.items():
        print(f"    {name:26} {size / 1e6:8.1f} MB")
EOF
if [ -n "${KIV_INFO_PERF:-}" ]; then
  for side in a b; do
    perf_summary "$root/perf.$side.data" "$repo/build/perf.information.$side.txt"
  done
  echo "perf reports: build/perf.information.a.txt, build/perf.information.b.txt"
fi
