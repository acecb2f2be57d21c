#!/usr/bin/env bash
# backup-create and backup-restore of one finance node directory, side by
# side with `zip -r` of the same directory and `unzip` of the archive made.
# The directory gets a finance database of about KIV_BACKUP_DB_MB MB,
# KIV_BACKUP_PICTURES item pictures of 16 KiB and two logs of
# KIV_BACKUP_LOG_MB MB each. Every sealed member costs one key derivation
# of 250000 rounds, so the count of pictures weighs more than their bytes.
# Each command runs KIV_BACKUP_ROUNDS times in turn with its floor; the
# medians are printed. Restore also stands beside unzip plus the archive's
# key derivations alone (through the same crypto library, same threads).
#
#   bash scripts/bench_backup.sh                 # release build in build/release
#   KIV_BIN_DIR=DIR KIV_BACKUP_DB_MB=24 bash scripts/bench_backup.sh
#   KIV_BACKUP_PERF=1 ...                        # perf record of one create and one restore
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bin=${KIV_BIN_DIR:-$repo/build/release/bin}
db_mb=${KIV_BACKUP_DB_MB:-32}
log_mb=${KIV_BACKUP_LOG_MB:-8}
pictures=${KIV_BACKUP_PICTURES:-20}
rounds=${KIV_BACKUP_ROUNDS:-3}

BENCH_ARGS=("$@")
source "$repo/scripts/bench_common.sh"
bench_setup "$repo/scripts/bench_backup.sh" sqlite3 python3 zip unzip "$bin/rerur" "$bin/kiv_vedevez"

root=$(mktemp -d /tmp/kiv_bench_backup.XXXXXX)
trap '[ -n "${KIV_BENCH_KEEP:-}" ] || rm -rf "$root"' EXIT
node=$root/node
mkdir -p "$node"

pids=()
first_start "$node"
id=$(head -c 32 "$node/identity.dat")

vedevez init --node "$node" >/dev/null
key=bench-internal-key
printf '%s\n' "$key" | vedevez key-configure --node "$node" internal >/dev/null
vedevez shop-create --node "$node" bench "Bench shop" >/dev/null

# Pictures, item rows pointing at them, bulk rows and the two logs.
mkdir -p "$node/SMALLIMG"
for i in $(seq 1 "$pictures"); do head -c 16384 /dev/urandom >"$node/SMALLIMG/item-$i.jpg"; done
rows=$((db_mb * 1000))
sqlite3 -cmd ".timeout 10000" "$node/vedevez_v2.sqlite" >/dev/null <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $pictures)
INSERT INTO shop_items(item_id, shop_id, sku, name, price_minor, price_issuer_node_id,
  quantity_on_hand, thumbnail_image_path, created_at, updated_at)
SELECT 'bench-item-' || i, 'bench', 'sku-' || i, 'Item ' || i, 100, '$id', 1,
  'SMALLIMG/item-' || i || '.jpg', 1700000000, 1700000000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO operations(operation_id, operation_time, kind, node_sender, status, payload,
  canonical_line)
SELECT 'bench-op-' || i, 1700000000 + i, 'bench.fill', '$id', 'complete',
  hex(randomblob(450)), 'bench-line-' || i FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
for log in "$node/$id.vedevez.operation.log" "$node/$id.vedevez.kiv.log"; do
  head -c $((log_mb * 786432)) /dev/urandom | base64 -w 76 >>"$log"
done

# Seconds one run of the command takes.
timed() {
  local start
  start=$(now)
  "$@" >/dev/null
  python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$start" "$(now)"
}
backup_create() { vedevez backup-create --node "$node"; }
zip_floor() { rm -f "$root/floor.zip"; (cd "$node" && zip -r -q "$root/floor.zip" .); }
# The key derivations the archive's format asks for alone (one of 250000
# rounds of PBKDF2-HMAC-SHA256 per sealed member), on as many threads as the
# programs use: a second floor that holds what no copy of bytes can avoid.
derivations_floor() {
  python3 - "$1" <<'PY'
import concurrent.futures, hashlib, os, sys
members = int(sys.argv[1])
threads = max(1, min(os.cpu_count() or 1, 8, members))
with concurrent.futures.ThreadPoolExecutor(threads) as pool:
    list(pool.map(lambda i: hashlib.pbkdf2_hmac("sha256", b"key", os.urandom(16), 250000),
                  range(members)))
PY
}
backup_restore() {
  rm -rf "$node"/retired_node*
  printf '%s\n' "$key" | vedevez backup-restore --node "$node"
}
unzip_floor() { rm -rf "$root/unzipped"; unzip -q "$node/Backup/$id.zip" -d "$root/unzipped"; }

directory_bytes=$(du -sb "$node" | cut -f1)
creates=() zips=() restores=() unzips=() derivations=()
for round in $(seq 1 "$rounds"); do
  zips+=("$(timed zip_floor)")
  creates+=("$(timed backup_create)")
done
archive_bytes=$(stat -c %s "$node/Backup/$id.zip")
sealed_members=$(unzip -Z1 "$node/Backup/$id.zip" | grep -c -E '\.(crypt|backup)$')
for round in $(seq 1 "$rounds"); do
  unzips+=("$(timed unzip_floor)")
  derivations+=("$(timed derivations_floor "$sealed_members")")
  restores+=("$(timed backup_restore)")
done
rm -rf "$node"/retired_node* "$root/unzipped" "$root/floor.zip"

if [ -n "${KIV_BACKUP_PERF:-}" ]; then
  perf record -g -o "$root/perf.create.data" -- "$bin/kiv_vedevez" backup-create --node "$node" \
    >/dev/null 2>&1
  printf '%s\n' "$key" | perf record -g -o "$root/perf.restore.data" -- \
    "$bin/kiv_vedevez" backup-restore --node "$node" >/dev/null 2>&1
  for run in create restore; do
    perf_summary "$root/perf.$run.data" "$repo/build/perf.backup.$run.txt"
  done
  echo "perf reports: build/perf.backup.create.txt, build/perf.backup.restore.txt"
fi

python3 - "$directory_bytes" "$archive_bytes" "${creates[*]}" "${zips[*]}" "${restores[*]}" \
  "${unzips[*]}" "$pictures" "${derivations[*]}" "$sealed_members" <<'EOF'
import statistics, sys
directory, archive = int(sys.argv[1]), int(sys.argv[2])
creates, zips, restores, unzips, derivations = (
    [float(x) for x in a.split()] for a in sys.argv[3:7] + sys.argv[8:9])
print(f"directory {directory / 1e6:.1f} MB ({sys.argv[7]} pictures), "
      f"backup archive {archive / 1e6:.1f} MB, "
      f"{len(creates)} rounds (medians; every run in brackets)")
def line(name, runs, floor_name, floors, bound):
    ratio = statistics.median(runs) / statistics.median(floors)
    print(f"{name:15} {statistics.median(runs):7.2f} s  {runs}")
    print(f"{floor_name:15} {statistics.median(floors):7.2f} s  {floors}")
    print(f"{'':15} ratio {ratio:.2f} (bound {bound})")
line("backup-create", creates, "zip -r", zips, "1.5")
line("backup-restore", restores, "unzip", unzips, "2")
both = [u + d for u, d in zip(unzips, derivations)]
print(f"{'derivations':15} {statistics.median(derivations):7.2f} s  {derivations} "
      f"({sys.argv[9]} sealed members)")
print(f"{'':15} restore / (unzip + derivations) {statistics.median(restores) / statistics.median(both):.2f}")
EOF
