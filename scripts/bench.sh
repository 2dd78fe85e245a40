#!/usr/bin/env bash
# Installs what the benchmarks need, builds them (Release) in build-bench and
# runs them all, interleaved; writes the report (results/*.json,
# benchmarks.md, the plots, the generated sections of docs/reliability.md)
# into a folder of its own.
#
#   scripts/bench.sh [-j N] [--out DIR] [--compare REV1,REV2,...] [--publish]
#                    [--dispatcher glib|epoll|unix[,...]]
#                    [bench/run_bench.py options: --reps N --seconds S --clients 1,10
#                     --scale 100,max --only roundtrip,scale ... --skip soak ...]
#
#   -j N        build jobs (default min(nproc, 8))
#   --out DIR   report folder (default build-bench/report-COMMIT)
#   --compare   also builds bench_rt_host and zqnet-host at each revision in a
#               temporary git worktree and runs the round-trip cells
#               interleaved across them: each step's paired ratio. A revision
#               may carry environment settings for its server after a "+",
#               e.g. --compare bb7529b,HEAD,HEAD+QT_NO_GLIB=1
#   --dispatcher the event dispatcher of our programs (bench_rt_host,
#               bench_scale, zqnet-host); several, comma-separated, run the
#               whole page once for each, into DIR/NAME (glib is Qt's default,
#               the one a host application embedding the library has; epoll is
#               zqnet-host's own and the default)
#   --publish   also writes docs/benchmarks.md, docs/benchmarks*.png and the
#               load and soak sections of docs/reliability.md; refused from a
#               dirty tree or when a program that ran is not in the commit
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/deps.sh"

jobs=""
out=""
compare=""
dispatchers=""
publish=()
pass=()
while [ $# -gt 0 ]; do
    case "$1" in
        -j) jobs="$2"; shift 2 ;;
        -j*) jobs="${1#-j}"; shift ;;
        --out) out="$2"; shift 2 ;;
        --compare) compare="$2"; shift 2 ;;
        --dispatcher) dispatchers="$2"; shift 2 ;;
        --dispatcher=*) dispatchers="${1#--dispatcher=}"; shift ;;
        --publish) publish=(--publish); shift ;;
        *) pass+=("$1"); shift ;;
    esac
done
jobs="${jobs:-$(zq_jobs)}"
IFS=',' read -r -a dispatcher_list <<< "$dispatchers"
if [ "${#dispatcher_list[@]}" -gt 1 ] && [ "${#publish[@]}" -gt 0 ]; then
    echo "--publish takes one dispatcher: the page is one run" >&2
    exit 2
fi

zq_need_packages "${ZQ_BUILD_PACKAGES[@]}" pkg-config python3 gnuplot-nox mosquitto libmosquitto-dev iperf3
# Debian starts a system broker and an iperf3 service when it installs them where
# it can; the benchmark starts its own on ports of its own.

build="$repo/build-bench"
targets=(bench_rt_load bench_rt_epollecho bench_rt_qtecho bench_rt_host bench_rt_mqttecho bench_scale
         bench_transfer bench_decoder_gbench bench_load bench_soak zqnet-host)
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON >/dev/null
available=()
# Read whole: grep -q would stop reading early, and under pipefail the
# broken pipe would count a present target as missing.
help="$(cmake --build "$build" --target help)"
for t in "${targets[@]}"; do
    # bench_decoder_gbench and bench_rt_mqttecho exist only where their libraries do.
    if grep -qx "\.\.\. $t" <<< "$help"; then
        available+=("$t")
    fi
done
cmake --build "$build" -j"$jobs" --target "${available[@]}"

# Each revision to compare: a detached worktree, its own Release build of the
# round-trip server (and zqnet-host), kept by commit so a second run reuses it.
compare_file=""
if [ -n "$compare" ]; then
    mkdir -p "$build/compare"
    IFS=',' read -r -a revs <<< "$compare"
    compare_file="$build/compare/revisions.txt"
    : > "$compare_file"
    for item in "${revs[@]}"; do
        rev="${item%%+*}"
        env=""
        [ "$rev" != "$item" ] && env="${item#*+}"
        sha="$(git -C "$repo" rev-parse --verify --short "$rev^{commit}")"
        rbuild="$build/compare/build-$sha"
        if [ ! -x "$rbuild/bench/roundtrip/bench_rt_host" ]; then
            if ! git -C "$repo" cat-file -e "$sha:bench/roundtrip/rthost.cpp" 2>/dev/null; then
                echo "revision $rev ($sha) has no bench/roundtrip/rthost.cpp: it cannot be compared" >&2
                exit 1
            fi
            src="$build/compare/src-$sha"
            # A worktree left by an interrupted run at the same place.
            git -C "$repo" worktree remove --force "$src" 2>/dev/null || true
            rm -rf "$src"
            git -C "$repo" worktree add --detach "$src" "$sha" >/dev/null
            cmake -S "$src" -B "$rbuild" -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON >/dev/null
            rtargets=(bench_rt_host)
            if grep -qx '\.\.\. zqnet-host' <<< "$(cmake --build "$rbuild" --target help)"; then
                rtargets+=(zqnet-host)
            fi
            status=0
            cmake --build "$rbuild" -j"$jobs" --target "${rtargets[@]}" >"$rbuild/build.log" 2>&1 || status=$?
            git -C "$repo" worktree remove --force "$src"
            if [ "$status" -ne 0 ]; then
                echo "building $rev ($sha) failed; see $rbuild/build.log" >&2
                exit 1
            fi
        fi
        # label, commit, build folder, environment (K=V+K=V): one revision a line
        printf '%s\t%s\t%s\t%s\n' "$item" "$sha" "$rbuild" "$env" >> "$compare_file"
    done
fi

if [ -z "$out" ]; then
    out="$build/report-$(git -C "$repo" rev-parse --short HEAD)"
fi
if [ "${#dispatcher_list[@]}" -le 1 ]; then
    exec python3 "$repo/bench/run_bench.py" "$build" --out "$out" ${compare_file:+--compare "$compare_file"} \
        ${dispatchers:+--dispatcher "$dispatchers"} "${publish[@]}" "${pass[@]}"
fi
# One whole page per dispatcher, one after the other on the same build.
status=0
for d in "${dispatcher_list[@]}"; do
    python3 "$repo/bench/run_bench.py" "$build" --out "$out/$d" ${compare_file:+--compare "$compare_file"} \
        --dispatcher "$d" "${pass[@]}" || status=$?
done
exit "$status"
