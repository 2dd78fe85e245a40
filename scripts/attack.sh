#!/usr/bin/env bash
# Builds zqnet-host and zqattack in build/ and runs every attack against that
# host, each against a fresh one, on loopback only; the whole run takes about
# three minutes and needs a few GiB of free memory (Linux only).
# Usage: scripts/attack.sh [zqattack options...], e.g. --json build/attack.json,
# --only slow-driver,ip-typo, --host OTHER/zqnet-host, --list
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/deps.sh"
zq_need_packages "${ZQ_BUILD_PACKAGES[@]}"
build="${ZQ_ATTACK_BUILD:-$repo/build}"
type=()
[ -f "$build/CMakeCache.txt" ] || type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
cmake -S "$repo" -B "$build" -DZQ_BUILD_BENCH=ON "${type[@]}" >&2
cmake --build "$build" -j"$(zq_jobs)" --target zqattack zqnet-host zqNetServer >&2
exec "$build/bench/attack/zqattack" "$@"
