#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each of them for a bounded time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   SECONDS per target, default 60
#   scripts/fuzz.sh 600                     the longer run
# Targets (default all): decoder, controlpath, jsonwriter, and the broken
# variants decoder_fault (the decoder fuzzer over a body scanner broken on
# purpose) and jsonwriter_fault (the writer fuzzer over a plain-text reader
# broken on purpose), each of which passes when the fuzzer finds the fault
# within the time and fails when it does not. The build goes to build-fuzz/
# (ZQ_FUZZ_BUILD overrides), crashes to fuzz/artifacts/, inputs found on the
# way to build-fuzz/corpus/<target>/ (the seeds in fuzz/corpus/ stay as they are).
# Exits non-zero when a target crashes, fails a check or hangs.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/scripts/deps.sh"

seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(decoder decoder_fault controlpath jsonwriter jsonwriter_fault)
build="${ZQ_FUZZ_BUILD:-$repo/build-fuzz}"

zq_need_packages qtbase5-dev cmake make clang-14 libclang-rt-14-dev

if [ ! -f "$build/CMakeCache.txt" ]; then
    # Only the fuzz targets: with clang's static sanitizer runtime the shared
    # library itself does not link under -Wl,--no-undefined, and it is not needed here.
    CC=clang-14 CXX=clang++-14 cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZQ_BUILD_FUZZ=ON -DZQ_SANITIZE=address,undefined -DBUILD_TESTING=OFF \
        -DZQ_BUILD_TOOLS=OFF -DZQ_BUILD_EXAMPLES=OFF -DZQ_BUILD_BENCH=OFF >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do
    build_targets+=(--target "fuzz_$t")
done
cmake --build "$build" -j"$(zq_jobs)" "${build_targets[@]}"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$repo/scripts/lsan.supp:print_suppressions=0"
mkdir -p "$repo/fuzz/artifacts" "$build/fuzz-logs"

failed=0
summary=()
for t in "${targets[@]}"; do
    exe="$build/fuzz/${t%_fault}/fuzz_$t"
    work="$build/corpus/$t"
    log="$build/fuzz-logs/$t.log"
    # A broken variant starts afresh each run, from its fuzzer's seeds.
    case "$t" in *_fault) rm -rf "$work" ;; esac
    mkdir -p "$work"
    case "$t" in
        # A header, a few cut records and several frames. Leaks are checked
        # after every input: a body Qt's JSON parser leaks on must not reach it.
        decoder|decoder_fault) opts=(-max_len=4096 -detect_leaks=1) ;;
        # Sessions that close wait for their 100 ms close delay and stay
        # allocated across inputs, so the per-input leak check would run after
        # every input and report nothing: leaks are checked once, at exit.
        controlpath) opts=(-max_len=512 -detect_leaks=0 -timeout=20) ;;
        # Documents built from the bytes and the bytes read as JSON text,
        # written by both writers; leaks are checked after every input.
        jsonwriter|jsonwriter_fault) opts=(-max_len=4096 -detect_leaks=1) ;;
        *) opts=() ;;
    esac
    echo "== fuzz_$t for ${seconds}s (log: $log)"
    set +e
    "$exe" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$repo/fuzz/artifacts/$t-" "$work" "$repo/fuzz/corpus/${t%_fault}" >"$log" 2>&1
    rc=$?
    set -e
    done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
    execs="$(sed -n 's/^stat::number_of_executed_units:[[:space:]]*//p' "$log" | tail -n 1)"
    cov="$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<<"$done_line")"
    ft="$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' <<<"$done_line")"
    if [[ "$t" == *_fault ]]; then
        # Found when it stops with a mismatch or a sanitizer report.
        found="$(grep -m1 -E 'fuzz_[a-z]+ mismatch|ERROR: (Address|Leak)Sanitizer' "$log" || true)"
        at="$(awk '/^#[0-9]+/ { n = substr($1, 2) }
                   /fuzz_[a-z]+ mismatch|ERROR: (Address|Leak)Sanitizer/ { print (n == "" ? "the seeds" : n " executions"); exit }' "$log")"
        if [ "$rc" -ne 0 ] && [ -n "$found" ]; then
            summary+=("fuzz_$t: the broken code was caught (exit $rc, within ${at:-?}): $found")
        else
            failed=1
            summary+=("fuzz_$t: FAILED, the broken code was not caught in ${seconds}s, see $log")
        fi
    elif [ "$rc" -ne 0 ]; then
        failed=1
        grep -E 'ERROR|SUMMARY|mismatch|fuzz_controlpath:|Test unit written' "$log" | head -n 20 || true
        summary+=("fuzz_$t: FAILED (exit $rc), see $log and fuzz/artifacts/")
    else
        summary+=("fuzz_$t: ${execs:-?} executions in ${seconds}s, cov: ${cov:-?} ft: ${ft:-?}")
    fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
