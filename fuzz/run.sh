#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer and runs each for a bounded time.
#
# GCC 12 builds the code (clang cannot compile it against libstdc++ 12) with AddressSanitizer,
# UndefinedBehaviorSanitizer and trace-pc/trace-cmp coverage; clang 14's libFuzzer runtime
# drives it through the shim in engine/. New inputs and scratch files go to a tmpfs; findings
# are kept in <build>/findings/. Warnings are not errors here: the instrumentation makes GCC
# see uninitialised values in Boost that the ordinary and sanitizer builds do not.
#
#   FUZZ_SECONDS  seconds per target (60)
#   FUZZ_JOBS     targets run at once (1)
#   FUZZ_TARGETS  names of the targets to run (all: every fuzz/<name>.cpp but the driver)
#   FUZZ_BUILD    build directory (build-fuzz); FUZZ_BUILD_JOBS its compile jobs (nproc)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}

if [[ ${1:-} == --one ]]; then
    name=$2 scratch=$3
    work=$scratch/$name
    mkdir -p "$work/corpus" "$work/tmp" "$build/findings"
    status=0
    TMPDIR=$work/tmp ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
        "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=16384 -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
        "$work/corpus" "$root/fuzz/corpus/$name" >"$work/log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    found=$(find "$build/findings" -name "$name-*" -newer "$scratch/started" | wc -l)
    cp "$work/log" "$build/findings/$name.log"
    printf '%-18s %12s executions  %5s new inputs  %s finding(s)%s\n' "$name" "${runs:-?}" \
        "$(find "$work/corpus" -type f | wc -l)" "$found" \
        "$([[ $status -ne 0 ]] && echo "  (exit $status, see $build/findings/$name.log)")"
    exit "$status"
fi

targets=${FUZZ_TARGETS:-$(cd "$root/fuzz" && ls ./*.cpp | sed 's|^\./||; s|\.cpp$||' | grep -vx replay_main)}

cmake -S "$root" -B "$build" $([[ -f $build/CMakeCache.txt ]] || echo -G Ninja) \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVC_CORE_ONLY=ON -DVC_SANITIZE=ON -DVC_FUZZ_ENGINE=ON \
    -DVC_WERROR=OFF \
    >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target $(printf 'fuzz_%s ' $targets)

base=/dev/shm
[[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$base/vc-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/started"

echo "fuzzing each target for $seconds s, $jobs at a time"
status=0
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -I{} "$0" --one {} "$scratch" || status=$?
exit "$status"
