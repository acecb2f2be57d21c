#!/bin/sh
# Runs "kiv_vedevez demo --root ROOT" on a fresh root and checks its report
# and the files it leaves; then that a foreign non-empty root is refused and
# left as it was. Usage: demo_test.sh PROGRAM WORK_FOLDER
set -u
program=$1
work=$2
root=$work/demo-root
foreign=$work/foreign-root
rm -rf "$work"
mkdir -p "$work" || exit 1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$program" demo --root "$root" >"$work/out.txt" 2>"$work/err.txt" ||
  fail "demo ended with $?: $(cat "$work/err.txt")"

# Each expected line stands in the report after the one before it.
line=0
expect() {
  found=$(tail -n "+$((line + 1))" "$work/out.txt" | grep -n -F -x -m 1 -- "$1" | cut -d: -f1)
  [ -n "$found" ] || fail "missing or out of order: $1"
  line=$((line + found))
}
expect "1) A buys bread from B for 20.00000000 A-units (issuance)."
expect "2) B spends 5.00000000 of those A-units at C (third-party transfer)."
expect "3) B permits only 1.00000000 A-unit for a 5.00000000-unit item (clean rejection)."
expect "4) An insufficient foreign balance leaves an order awaiting payment; buyer retries in own units."
expect "5) A delayed order description and a lost holder confirmation are recovered safely."
expect "--- A (issuer) ---"
expect "=== issuer_balances ==="
expect "=== transaction_rows ==="
expect "--- B (first seller, then buyer) ---"
expect "=== asset_balances ==="
expect "=== orders ==="
expect "=== shop_items ==="
expect "--- C (second seller) ---"
expect "=== asset_balances ==="
expect "=== orders ==="
expect "=== shop_items ==="
expect "Expected invariant: A owes 15.00000000 to B and 5.00000000 to C; total A liability remains 20.00000000."
expect "Network backup self-check: upload, lost ACK, restart, current/previous, lookup, download, cross-identity preview PASS"
expect "Recovery policy self-check: lost request retry, missing backup response, one requester/owner, self-download rejection PASS"
expect "Backup rejection self-check: wrong password, forged owner, quota, corrupt chunk, ZIP path traversal PASS"
expect "Backup layers self-check: internal owner, external holder, historical key request, node-id fallback, preserved keys PASS"
expect "Envelope self-check: AES-256-GCM, exact kiv...vik shell, arbitrary-file extraction PASS"
expect "Key-delivery self-check: creation/replace, addressed send, resend to previous recipients PASS"
expect "Transaction activity log self-check: encrypted kiv...vik lines for sent/opened containers and KF-TX/1 rows PASS"
expect "Rate negotiation self-check: request note, provider offer, received terms PASS"
expect "Native route files self-check: bootstrap.dat, peers.dat, softpeers.dat PASS"
expect "Shop catalog and marketplace self-check: stored thumbnails, direct/fallback search, 10-row chunks PASS"
expect "Order workflow self-check: automatic foreign/own-unit payment, awaiting retry, appended comments PASS"
expect "Local backup self-check: encrypted vital snapshot, excluded heavy folders, IMG thumbnails and paths PASS"
expect "Vedevez-named logs self-check: time-first .vedevez.operation.log, .vedevez.kiv.log PASS"
expect "SELF-CHECK: PASS"
[ "$(tail -n 1 "$work/out.txt")" = "Demo data: $root" ] || fail "last line: $(tail -n 1 "$work/out.txt")"

a=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
b=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
c=cccccccccccccccccccccccccccccccc
grep -q "^$a | $b | 15.00000000 | " "$work/out.txt" || fail "A's register row of B"
grep -q "^$a | $c | 5.00000000 | " "$work/out.txt" || fail "A's register row of C"
grep -q "^$b | $a | 15.00000000 | " "$work/out.txt" || fail "B's balance row of A-units"
[ -f "$root/.kiv_vedevez_demo" ] || fail "marker file"
[ "$(cat "$root/B/bootstrap.dat")" = "$a 127.0.0.1:40129" ] || fail "B's bootstrap.dat"
[ "$(wc -w <"$root/B/peers.dat")" -eq 9 ] || fail "B's peers.dat"
[ "$(wc -w <"$root/B/softpeers.dat")" -eq 8 ] || fail "B's softpeers.dat"
held=$(sha256sum <"$root/A/Backup/held/$b.zip")
[ "$held" = "$(sha256sum <"$root/C/Backup/downloads/$b.zip")" ] || fail "downloaded archive"
[ -f "$root/A/Backup/held/$b.previous.zip" ] || fail "previous held archive"
head -n 1 "$root/A/$a.vedevez.operation.log" | grep -q "^[0-9][0-9]*	" ||
  fail "operation log's first line"
[ -f "$root/unsafe.zip" ] || fail "unsafe.zip"

# A root the demo did not make stays as it was.
mkdir -p "$foreign" && echo keep >"$foreign/notes.txt" || exit 1
"$program" demo --root "$foreign" >"$work/foreign.txt" 2>&1 && fail "foreign root accepted"
grep -q -F "ERROR: demo root is not empty and was not made by the demo: $foreign" \
  "$work/foreign.txt" || fail "refusal: $(cat "$work/foreign.txt")"
[ "$(ls -A "$foreign")" = "notes.txt" ] && [ "$(cat "$foreign/notes.txt")" = "keep" ] ||
  fail "foreign root changed"
echo "demo checked"
