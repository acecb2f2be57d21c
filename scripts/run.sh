#!/usr/bin/env bash
# Sets up, builds the release tree and starts the console node rerur in the
# node directory given (default ./node-dir), inside a private network
# namespace. The first line rerur reads is the local credential
# (KIV_CREDENTIAL, empty by default); then type node commands ("status",
# "bootstrap 60", "stop") or end standard input to stop it. The script
# ends when the node ends, with its exit code (scripts/run_node.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
node_dir=$(realpath -m "${1:-node-dir}")
if [ -x build/release/bin/rerur ]; then
  exec bash scripts/run_node.sh build/release/bin/rerur "$node_dir"
fi
for program in build/release/bin/*; do
  [ -x "$program" ] && "$program" --version
done
