#!/usr/bin/env bash
# Sets up, builds the release tree and starts the console node rerur in the
# node directory given (default ./node-dir), inside a private network
# namespace. Type node commands ("status", "stop") on standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
node_dir=$(realpath -m "${1:-node-dir}")
mkdir -p "$node_dir"
if [ -x build/release/bin/rerur ]; then
  cd "$node_dir"
  exec "$OLDPWD/tests/netns_exec" "$OLDPWD/build/release/bin/rerur" --local-credential-stdin \
    --program-bus "$node_dir/program_bus.sqlite"
fi
for program in build/release/bin/*; do
  [ -x "$program" ] && "$program" --version
done
