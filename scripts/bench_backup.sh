#!/usr/bin/env bash
# backup-create and backup-restore of one finance node directory, side by
# side with their floors in the same run: a stored zip (`zip -r -0`) of
# exactly the files the backup seals, in a folder holding nothing else, and
# `unzip` of the archive made; each plus the format's key derivations alone
# (PBKDF2-HMAC-SHA256, 250000 rounds, 32 bytes, one per sealed member), done
# by a small C program over the same crypto library with as many threads as
# the programs use (the member count, the cores, at most 8).
# The directory gets a finance database of about KIV_BACKUP_DB_MB MB,
# KIV_BACKUP_PICTURES item pictures of 16 KiB and two logs of
# KIV_BACKUP_LOG_MB MB each. Each command runs KIV_BACKUP_ROUNDS times in turn
# with its floors; the medians are printed.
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
bench_setup "$repo/scripts/bench_backup.sh" sqlite3 python3 zip unzip cc "$bin/rerur" "$bin/kiv_vedevez"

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

# The files the backup seals, linked into a folder that holds nothing else.
floor_source=$root/floor_source
mkdir -p "$floor_source/SMALLIMG"
ln "$node"/SMALLIMG/* "$floor_source/SMALLIMG/"
for file in vedevez_v2.sqlite local_credential.json identity.dat softpeers.dat peers.dat \
  bootstrap.dat "$id.vedevez.operation.log" "$id.vedevez.kiv.log"; do
  [ ! -f "$node/$file" ] || ln "$node/$file" "$floor_source/$file"
done
zip_command="cd FOLDER && zip -r -0 -q OUT.zip ."
zip_floor() { rm -f "$root/floor.zip"; (cd "$floor_source" && zip -r -0 -q "$root/floor.zip" .); }

# The key derivations alone, in C over the library the programs use.
cat >"$root/derive.c" <<'C'
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
static int members;
static int next_member;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static void *derive(void *unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lock);
    int mine = next_member++;
    pthread_mutex_unlock(&lock);
    if (mine >= members) return NULL;
    unsigned char salt[16], key[32];
    static const char password[] = "bench-internal-key";
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        PKCS5_PBKDF2_HMAC(password, sizeof password - 1, salt, sizeof salt, 250000, EVP_sha256(),
                          sizeof key, key) != 1)
      exit(1);
  }
}
int main(int argc, char **argv) {
  members = argc > 1 ? atoi(argv[1]) : 1;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  int threads = members < cores ? members : (int)cores;
  if (threads > 8) threads = 8;
  if (threads < 1) threads = 1;
  pthread_t helpers[8];
  for (int i = 0; i < threads; ++i) pthread_create(&helpers[i], NULL, derive, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(helpers[i], NULL);
  return 0;
}
C
cc -O2 -pthread -o "$root/derive" "$root/derive.c" -lcrypto
derivations_floor() { "$root/derive" "$1"; }

backup_restore() {
  rm -rf "$node"/retired_node*
  printf '%s\n' "$key" | vedevez backup-restore --node "$node"
}
unzip_floor() { rm -rf "$root/unzipped"; unzip -q "$node/Backup/$id.zip" -d "$root/unzipped"; }

directory_bytes=$(du -sb --exclude=Backup "$node" | cut -f1)
floor_bytes=$(du -sbL "$floor_source" | cut -f1)
creates=() zips=() derivations=() restores=() unzips=()
sealed_members() { unzip -Z1 "$node/Backup/$id.zip" | grep -c -E '\.(crypt|backup)$'; }
for round in $(seq 1 "$rounds"); do
  creates+=("$(timed backup_create)")
  members=$(sealed_members)
  zips+=("$(timed zip_floor)")
  derivations+=("$(timed derivations_floor "$members")")
done
archive_bytes=$(stat -c %s "$node/Backup/$id.zip")
for round in $(seq 1 "$rounds"); do
  restores+=("$(timed backup_restore)")
  unzips+=("$(timed unzip_floor)")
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

python3 - "$directory_bytes" "$archive_bytes" "$floor_bytes" "$pictures" "$members" \
  "${creates[*]}" "${zips[*]}" "${derivations[*]}" "${restores[*]}" "${unzips[*]}" \
  "$zip_command" "derive $members (cc -O2 -pthread derive.c -lcrypto)" \
  "unzip -q Backup/$id.zip -d DIR" <<'EOF'
import statistics, sys
directory, archive, floor_bytes = (int(x) for x in sys.argv[1:4])
pictures, members = sys.argv[4:6]
creates, zips, derivations, restores, unzips = (
    [float(x) for x in a.split()] for a in sys.argv[6:11])
zip_command, derive_command, unzip_command = sys.argv[11:14]
med = statistics.median
print(f"directory {directory / 1e6:.1f} MB ({pictures} pictures), files sealed "
      f"{floor_bytes / 1e6:.1f} MB, backup archive {archive / 1e6:.1f} MB, {members} sealed "
      f"members, {len(creates)} rounds (medians; every run in brackets)")
def show(name, runs, command=""):
    print(f"{name:16} {med(runs):7.2f} s  {runs}" + (f"  $ {command}" if command else ""))
def ratio(name, runs, parts, bound):
    floor = med([sum(p) for p in zip(*parts)])
    r = med(runs) / floor
    print(f"{'':16} {name}: ratio {r:.2f} (floor {floor:.2f} s; bound {bound}: "
          f"{'holds' if r <= bound else 'NOT met'})")
show("backup-create", creates)
show("stored zip", zips, zip_command)
show("derivations", derivations, derive_command + ", PBKDF2-HMAC-SHA256 250000 rounds")
ratio("create / (stored zip + derivations)", creates, [zips, derivations], 2.0)
show("backup-restore", restores)
show("unzip", unzips, unzip_command)
ratio("restore / (unzip + derivations)", restores, [unzips, derivations], 1.5)
EOF
