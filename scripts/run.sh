#!/usr/bin/env bash
# Builds everything and runs the host program on the example configuration
# (users alice, bob and carol on port 9090) until Ctrl-C.
#   scripts/run.sh [CONFIG]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
config="${1:-$repo/examples/config.json}"
# Build output goes to standard error: standard output is the host's JSON lines.
"$repo/scripts/build.sh" "$repo/build" >&2
if [ -x "$repo/build/tools/host/zqnet-host" ]; then
    exec "$repo/build/tools/host/zqnet-host" --config "$config" \
        --library "$repo/build/src/libzqNetServer.so"
fi
exec "$repo/build/examples/zqnet-example-host" "$config"
