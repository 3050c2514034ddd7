#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ into build-fuzz/ and runs each for SECONDS (default 60)
# on a copy of its seed corpus. Prints executions and coverage per target; when a target fails,
# prints where its reproducer was kept and exits 1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
seconds=${1:-60}
torvane_install_missing
torvane_install_missing "${torvane_fuzz_packages[@]}"

build="$TORVANE_ROOT/build-fuzz"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$TORVANE_ROOT")}
cmake -S "$TORVANE_ROOT" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTORVANE_BUILD_FUZZ=ON -DTORVANE_BUILD_TESTS=OFF -DTORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz-targets

# The targets write and sync files of their own: in memory that costs no disk flush.
memory=/dev/shm
[ -d "$memory" ] && [ -w "$memory" ] || memory=${TMPDIR:-/tmp}
work=$(mktemp -d -p "$memory")
trap 'rm -rf "$work"' EXIT
findings="$build/findings"
failed=0
for program in "$build"/fuzz/*Fuzz; do
    target=$(basename "$program")
    case $target in
    ConfReaderFuzz | RulesReaderFuzz | LmstatReportFuzz | DisablerLicenseFuzz | CatalogueFuzz)
        length=16384
        ;;
    *) length=4096 ;;
    esac
    corpus="$work/$target/corpus"
    mkdir -p "$corpus" "$work/$target/tmp" "$findings/$target"
    if [ -d "$TORVANE_ROOT/fuzz/corpus/$target" ]; then
        cp "$TORVANE_ROOT/fuzz/corpus/$target"/* "$corpus"/
    fi
    # The targets' own files go to a folder of this run, removed with it.
    if TMPDIR="$work/$target/tmp" "$program" "$corpus" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len="$length" -print_final_stats=1 \
        -artifact_prefix="$findings/$target/" >"$work/$target/log" 2>&1; then
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log")
        coverage=$(grep -o 'cov: [0-9]*' "$work/$target/log" | tail -n 1 | cut -d' ' -f2)
        printf '%-24s executions %-10s cov %s\n' "$target" "${executions:-?}" "${coverage:-?}"
    else
        failed=1
        reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$work/$target/log" | tail -n 1)
        printf '%-24s FAILED, reproducer: %s\n' "$target" "${reproducer:-none written}"
        tail -n 40 "$work/$target/log"
    fi
done
exit "$failed"
