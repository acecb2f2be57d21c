#!/usr/bin/env bash
# Starts the console node RERUR in NODE_DIR (created when missing) inside a
# private network namespace. The first line rerur reads is the local
# credential (KIV_CREDENTIAL, empty by default), then what is typed here
# ("status", "bootstrap 60", "stop"); the end of this input stops it too.
# Ends when the node ends, with the node's exit code. scripts/run.sh runs
# it after the build.
set -euo pipefail
if [ "$#" -ne 2 ]; then
  echo "usage: scripts/run_node.sh RERUR NODE_DIR" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
rerur=$(realpath "$1")
node_dir=$(realpath -m "$2")
mkdir -p "$node_dir"
cd "$node_dir"
# The node reads a FIFO that a feeder fills: the credential line, then this
# script's input. The feeder goes when the node has ended, so a "stop"
# returns at once instead of after one more typed line.
feeder=
fifo_dir=$(mktemp -d)
trap 'if [ -n "$feeder" ]; then kill "$feeder" 2>/dev/null || true; fi; rm -rf "$fifo_dir"' EXIT
mkfifo -m 600 "$fifo_dir/input"
exec 3<&0
{ printf '%s\n' "${KIV_CREDENTIAL:-}"; exec cat; } <&3 >"$fifo_dir/input" &
feeder=$!
code=0
"$top/tests/netns_exec" "$rerur" --local-credential-stdin \
  --program-bus "$node_dir/program_bus.sqlite" <"$fifo_dir/input" 3<&- || code=$?
exit "$code"
