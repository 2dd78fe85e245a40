#!/usr/bin/env bash
# Builds the server library, zqnet-host and zqnet-client (nothing else) in
# build/ and runs the host program on the example configuration (users
# alice, bob and carol on port 9090) until Ctrl-C. Its exit status is the
# host's.
#   scripts/run.sh [CONFIG]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/deps.sh"
zq_need_packages "${ZQ_RUN_PACKAGES[@]}"
config="${1:-$repo/examples/config.json}"
build="$repo/build"
# Build output goes to standard error: standard output is the host's JSON lines.
# The tests and benchmarks stay configured (a later scripts/test.sh builds
# them in the same folder) but only the programs are built.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j"$(zq_jobs)" --target zqNetServer zqnet-host zqnet-client >&2
exec "$build/tools/host/zqnet-host" --config "$config" --library "$build/src/libzqNetServer.so"
