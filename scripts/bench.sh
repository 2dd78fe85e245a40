#!/usr/bin/env bash
# Installs what the benchmarks need, builds them in build-bench (Release),
# runs them all and writes bench/results/*.json, docs/benchmarks.md and
# docs/benchmarks.png. Usage: scripts/bench.sh [--reps N] [--seconds S] [--sizes 1,64,512]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/deps.sh"
zq_need_packages "${ZQ_BUILD_PACKAGES[@]}" pkg-config python3 gnuplot-nox mosquitto libmosquitto-dev
build="$repo/build-bench"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(zq_jobs)" --target bench_rt_load bench_rt_epollecho bench_rt_qtecho \
    bench_rt_host bench_rt_mqttecho bench_scale bench_transfer bench_decoder_gbench
# Debian starts a system broker when it installs mosquitto; the benchmark runs its own.
exec python3 "$repo/bench/run_bench.py" "$build" --notes "$repo/bench/benchmarks-notes.md" "$@"
