#!/usr/bin/env bash
# Builds bench_soak and runs it. Usage: scripts/soak.sh [SECONDS] [bench_soak options...]
# Default 600 seconds; CI runs 60. Exits non-zero when memory or descriptors
# did not stay flat or anything was lost.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
shift || true
build="${ZQ_SOAK_BUILD:-$repo/build}"
"$repo/scripts/build.sh" "$build" >/dev/null
exec "$build/bench/soak/bench_soak" --seconds "$seconds" --json "$build/soak.json" "$@"
