#!/usr/bin/env bash
# Sealing and opening of crypto envelopes (1 KiB and 64 KiB payloads) beside
# their floor in the same benchmark run: AES-256-GCM of the same bytes plus
# their Base64 text. Also prints the library's own figures for the cipher
# (openssl speed) and for Base64, the floor with the library's Base64, and
# the ratios. Needs the release build (scripts/build.sh release).
#   scripts/envelope_bench.sh [REPETITIONS]   (default 10; medians of CPU time)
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
  "$bench/$1" --benchmark_filter="$2" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_format=json >"$3" 2>/dev/null
}
run node_core_benchmark 'Envelope|Floor' "$work/envelope.json"
run platform_crypto_benchmark 'OpenSslBase64|AesGcm(En|De)crypt/(1024|65536)$' "$work/library.json"

python3 - "$work/envelope.json" "$work/library.json" <<'EOF'
import json, statistics, sys
def medians(path):
    out = {}
    for r in json.load(open(path))["benchmarks"]:
        if r.get("run_type") == "iteration":
            out.setdefault(r["run_name"], []).append(r["cpu_time"])
    return {k: statistics.median(v) for k, v in out.items()}
m = medians(sys.argv[1])
m.update(medians(sys.argv[2]))
print("== medians of CPU time (ns); floors measured in the same run")
for size in (1024, 65536):
    for op, enc, cipher in (("Seal", "Encode", "Encrypt"), ("Open", "Decode", "Decrypt")):
        env = m[f"BM_{op}Envelope/{size}"]
        floor = m[f"BM_{op}Floor/{size}"]
        lib = m[f"BM_AesGcm{cipher}/{size}"] + m[f"BM_OpenSslBase64{enc}/{size}"]
        print(f"{op.lower():4s} {size:6d} B: {env:9.0f}   floor (AES-GCM + Base64) {floor:9.0f}"
              f"  ratio {env / floor:4.2f}x   with the library's Base64 {lib:9.0f}"
              f"  ratio {env / lib:4.2f}x")
EOF
