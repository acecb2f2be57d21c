#!/usr/bin/env bash
# Sets up, builds the release tree and starts the console node rerur in the
# node directory given (default ./node-dir), inside a private network
# namespace. The first line rerur reads is the local credential
# (KIV_CREDENTIAL, empty by default); then type node commands ("status",
# "bootstrap 60", "stop") or end standard input to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
node_dir=$(realpath -m "${1:-node-dir}")
mkdir -p "$node_dir"
if [ -x build/release/bin/rerur ]; then
  top=$PWD
  cd "$node_dir"
  { printf '%s\n' "${KIV_CREDENTIAL:-}"; cat; } |
    "$top/tests/netns_exec" "$top/build/release/bin/rerur" --local-credential-stdin \
      --program-bus "$node_dir/program_bus.sqlite"
  exit
fi
for program in build/release/bin/*; do
  [ -x "$program" ] && "$program" --version
done
