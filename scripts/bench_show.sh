#!/usr/bin/env bash
# kiv_vedevez show of one finance node directory, side by side with its
# floor in the same run: sqlite3 running the same SELECTs over the same
# database file. The directory gets about KIV_SHOW_ROWS operation rows
# (half a kilobyte each) and an operation log of KIV_SHOW_LOG_MB MB that
# show has no need to read. One table and every table are timed, each
# KIV_SHOW_ROUNDS times in turn with its floor; the medians are printed with
# their ratio, then the peak memory of each beside its floor's (at most
# twice), and whether show left every file of the directory as it was.
#
#   bash scripts/bench_show.sh                 # release build in build/release
#   KIV_BIN_DIR=DIR KIV_SHOW_ROWS=40000 bash scripts/bench_show.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bin=${KIV_BIN_DIR:-$repo/build/release/bin}
rows=${KIV_SHOW_ROWS:-20000}
log_mb=${KIV_SHOW_LOG_MB:-8.5}
rounds=${KIV_SHOW_ROUNDS:-9}

BENCH_ARGS=("$@")
source "$repo/scripts/bench_common.sh"
bench_setup "$repo/scripts/bench_show.sh" sqlite3 python3 "$bin/kiv_vedevez"
# GNU time for the peak memory: its own start, below a megabyte, is what an
# exec'd program's peak inherits (a Python parent's would hide both).
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (scripts/setup.sh)" >&2; exit 2; }

root=$(mktemp -d /tmp/kiv_bench_show.XXXXXX)
trap '[ -n "${KIV_BENCH_KEEP:-}" ] || rm -rf "$root"' EXIT
node=$root/node
mkdir -p "$node"
# The node id as rerur writes it; show reads nothing else of the credential.
id=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '{"node_id":"%s","salt":"bench"}' "$id" >"$node/local_credential.json"
chmod 600 "$node/local_credential.json"

vedevez init --node "$node" >/dev/null
sqlite3 -cmd ".timeout 10000" "$node/vedevez_v2.sqlite" >/dev/null <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO operations(operation_id, operation_time, kind, node_sender, status, amount_atoms,
  payload, canonical_line)
SELECT 'bench-op-' || i, 1700000000 + i, 'bench.fill', '$id', 'complete', i * 1000,
  hex(randomblob(200)), 'bench-line-' || i FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
log_bytes=$(python3 -c "print(int(float('$log_mb') * 1e6 * 3 / 4))")
head -c "$log_bytes" /dev/urandom | base64 -w 76 >>"$node/$id.vedevez.operation.log"

# Every table show prints, in its order, as sqlite3 SELECTs.
tables=$(vedevez show --node "$node" | sed -n 's/^=== \(.*\) ===$/\1/p')
all_sql=""
for table in $tables; do all_sql+="SELECT * FROM $table;"; done
db=$node/vedevez_v2.sqlite
stamps() { find "$node" -type f -printf '%P %s %T@\n' | sort; }
before=$(stamps)

python3 - "$rounds" "$bin/kiv_vedevez" "$node" "$db" "$all_sql" <<'EOF'
import os, statistics, subprocess, sys, time
rounds, program, node, db, all_sql = int(sys.argv[1]), *sys.argv[2:]
def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start
cases = [
    ("show operations", [program, "show", "--node", node, "operations"],
     ["sqlite3", db, "SELECT * FROM operations;"],
     "sqlite3 vedevez_v2.sqlite 'SELECT * FROM operations;'"),
    ("show (all tables)", [program, "show", "--node", node],
     ["sqlite3", db, all_sql],
     "sqlite3 vedevez_v2.sqlite 'SELECT * FROM local_identity; ... (each table show prints)'"),
]
print(f"database {os.path.getsize(db) / 1e6:.1f} MB, operation log "
      f"{sum(os.path.getsize(os.path.join(node, f)) for f in os.listdir(node) if f.endswith('.operation.log')) / 1e6:.1f} MB, "
      f"{rounds} rounds each (medians; every run in brackets)")
for name, ours, floor, floor_command in cases:
    timed(ours), timed(floor)  # warm the page cache
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours))
        b.append(timed(floor))
    ratio = statistics.median(x / y for x, y in zip(a, b))
    print(f"{name:18} {statistics.median(a) * 1000:7.1f} ms  {[round(x * 1000, 1) for x in a]}")
    print(f"{'floor':18} {statistics.median(b) * 1000:7.1f} ms  {[round(x * 1000, 1) for x in b]}"
          f"  $ {floor_command}")
    print(f"{'':18} ratio {ratio:.2f} (bound 1.3: {'holds' if ratio <= 1.3 else 'NOT met'})")
# Peak memory (maximum resident set, GNU time) of one run each, and beyond
# each program's run on a one-row table: a dump that holds a table's whole
# text grows with the table, one that streams it does not.
def peak_kib(argv):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "--", *argv], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.split()[-1])
small_ours = peak_kib([program, "show", "--node", node, "local_identity"])
small_floor = peak_kib(["sqlite3", db, "SELECT * FROM local_identity;"])
for name, ours, floor, _ in cases:
    a, b = peak_kib(ours), peak_kib(floor)
    ratio = a / b
    print(f"{name:18} peak {a / 1024:5.1f} MiB, floor {b / 1024:5.1f} MiB: {ratio:.2f}x"
          f" (bound 2: {'holds' if ratio <= 2 else 'NOT met'}); beyond a one-row table"
          f" {(a - small_ours) / 1024:.1f} MiB, floor {(b - small_floor) / 1024:.1f} MiB")
EOF
# sqlite3 opens the file read-write and leaves it as it was when it closes;
# show must not have changed anything either.
if [ "$(stamps)" = "$before" ]; then
  echo "files of the node directory after every run: unchanged"
else
  echo "files of the node directory after every run: CHANGED"
  diff <(echo "$before") <(stamps) || true
fi
# For comparison, what a command that starts the engine pays before its work
# (opening, migrating, writing and syncing the database, reading its logs).
python3 - "$rounds" "$bin/kiv_vedevez" "$node" <<'EOF'
import statistics, subprocess, sys, time
rounds, program, node = int(sys.argv[1]), sys.argv[2], sys.argv[3]
runs = []
for _ in range(rounds):
    start = time.perf_counter()
    subprocess.run([program, "init", "--node", node], stdout=subprocess.DEVNULL, check=True)
    runs.append(time.perf_counter() - start)
print(f"{'init (engine start)':18} {statistics.median(runs) * 1000:7.1f} ms  "
      f"{[round(x * 1000, 1) for x in runs]}")
EOF
