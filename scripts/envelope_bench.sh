#!/usr/bin/env bash
# Sealing and opening of crypto envelopes (1 KiB and 64 KiB payloads) beside
# their floor, the same work done plainly: the message key derived with
# HKDF-SHA256 (as every envelope derives its own from the pair key and the
# nonce), AES-256-GCM of the same bytes (the platform's calls over the
# library) and the library's Base64 (EVP_EncodeBlock / EVP_DecodeBlock) of
# the result, the key by the faster of the library's own HKDF
# (EVP_KDF_derive on a kept context) and the platform's (the library's HMAC
# on kept contexts); or, where faster, the key derived and the bytes
# encrypted in place on kept contexts plus the project's Base64. The two
# benchmark programs run in turn, one repetition each, so the envelope and
# its floor meet the same load; the medians of CPU time are compared.
# Needs the release build (scripts/build.sh release).
#   scripts/envelope_bench.sh [REPETITIONS]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-10}
bench=build/release/bench
[ -x "$bench/node_core_benchmark" ] || { echo "envelope_bench: build the release tree first" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv_envelope_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== openssl speed -evp aes-256-gcm"
openssl speed -seconds 1 -evp aes-256-gcm 2>/dev/null | tail -n 3

run() {  # binary filter output
  "$bench/$1" --benchmark_filter="$2" --benchmark_repetitions=1 \
    --benchmark_enable_random_interleaving=true --benchmark_format=json >"$3" 2>/dev/null
}
library_filter='OpenSslBase64|AesGcm(En|De)crypt/(1024|65536)$|HkdfSha256$'
for ((i = 0; i < reps; i++)); do
  run node_core_benchmark 'Envelope|Floor' "$work/envelope.$i.json"
  run platform_crypto_benchmark "$library_filter" "$work/library.$i.json"
done
floor_command="platform_crypto_benchmark --benchmark_filter='$library_filter'"

python3 - "$floor_command" "$work"/*.json <<'EOF'
import json, statistics, sys
runs = {}
for path in sys.argv[2:]:
    for r in json.load(open(path))["benchmarks"]:
        if r.get("run_type") == "iteration":
            runs.setdefault(r["run_name"], []).append(r["cpu_time"])
m = {k: statistics.median(v) for k, v in runs.items()}
print("== medians of CPU time (ns), envelope and floor in turn in the same run")
hkdf = min(m["BM_HkdfSha256"], m["BM_LibraryHkdfSha256"])
print(f"floor: the faster of HKDF-SHA256 + AES-256-GCM + the library's Base64 ($ {sys.argv[1]})"
      " and the key derived, the same bytes encrypted in place + the project's Base64"
      " (BM_SealFloor, BM_OpenFloor)")
print(f"HKDF-SHA256 of a message key: library (EVP_KDF_derive) {m['BM_LibraryHkdfSha256']:.0f},"
      f" platform (HMAC on kept contexts) {m['BM_HkdfSha256']:.0f}")
for size in (1024, 65536):
    for op, enc, cipher in (("Seal", "Encode", "Encrypt"), ("Open", "Decode", "Decrypt")):
        env = m[f"BM_{op}Envelope/{size}"]
        floor = m[f"BM_{op}Floor/{size}"]
        lib = hkdf + m[f"BM_AesGcm{cipher}/{size}"] + m[f"BM_OpenSslBase64{enc}/{size}"]
        # The faster of the two plain ways is the floor.
        best = min(lib, floor)
        bound = 3.0 if size == 1024 else 1.5
        ratio = env / best
        print(f"{op.lower():4s} {size:6d} B: {env:9.0f}   floor {best:9.0f}  ratio {ratio:4.2f}x"
              f" (bound {bound}: {'holds' if ratio <= bound else 'NOT met'})"
              f"   [HKDF + AES-GCM + library Base64 {lib:9.0f}, {env / lib:4.2f}x;"
              f" HKDF + in place + project Base64 {floor:9.0f}, {env / floor:4.2f}x]")
EOF
