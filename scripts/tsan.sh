#!/usr/bin/env bash
# Builds the test suite with ThreadSanitizer and runs it.
#   scripts/tsan.sh [BUILD_DIR] [ctest args...]   default build dir: build-tsan/
# Reports from inside Qt's own (uninstrumented) code are suppressed by
# scripts/tsan.supp; every entry there says why.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/deps.sh"

build="${1:-$repo/build-tsan}"
shift || true

zq_need_packages "${ZQ_BUILD_PACKAGES[@]}"

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_SANITIZE=thread \
    -DZQ_BUILD_BENCH=OFF -DZQ_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j"$(zq_jobs)"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$repo/scripts/tsan.supp"
ctest --test-dir "$build" --output-on-failure -j"$(zq_jobs)" --timeout 300 "$@"
