#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ into build-sanitize/ and runs each: first over the kept
# reproducers of earlier findings (fuzz/regressions/), then for SECONDS (default 60) on a copy of
# its seed corpus, TORVANE_FUZZ_JOBS targets at a time (default: one per core). Prints
# executions and coverage per target; when a target fails, prints where its reproducer was kept
# and exits 1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
seconds=${1:-60}
jobs=${TORVANE_FUZZ_JOBS:-$(nproc)}
torvane_configure_sanitize
build=$TORVANE_SANITIZE_BUILD
cmake --build "$build" --target fuzz-targets

# The targets write and sync files of their own: in memory that costs no disk flush.
memory=/dev/shm
[ -d "$memory" ] && [ -w "$memory" ] || memory=${TMPDIR:-/tmp}
work=$(mktemp -d -p "$memory")
trap 'rm -rf "$work"' EXIT
findings="$build/findings"

# Runs one target; its report line (and on failure the log's tail) goes to $work/TARGET/report.
fuzz_target() {
    local program=$1 target length
    target=$(basename "$program")
    case $target in
    ConfReaderFuzz | RulesReaderFuzz | LmstatReportFuzz | DisablerLicenseFuzz | CatalogueFuzz)
        length=16384
        ;;
    *) length=4096 ;;
    esac
    local dir="$work/$target"
    mkdir -p "$dir/corpus" "$dir/tmp" "$findings/$target"
    if [ -d "$TORVANE_ROOT/fuzz/corpus/$target" ]; then
        cp "$TORVANE_ROOT/fuzz/corpus/$target"/* "$dir/corpus"/
    fi
    local kept=("$TORVANE_ROOT/fuzz/regressions/$target"/*)
    # The targets' own files go to a folder of this run, removed with it.
    if [ -e "${kept[0]}" ] && ! TMPDIR="$dir/tmp" "$program" "${kept[@]}" >"$dir/log" 2>&1; then
        {
            printf '%-24s FAILED on a kept reproducer (fuzz/regressions/%s)\n' "$target" "$target"
            tail -n 40 "$dir/log"
        } >"$dir/report"
        return 1
    fi
    if TMPDIR="$dir/tmp" "$program" "$dir/corpus" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len="$length" -print_final_stats=1 \
        -artifact_prefix="$findings/$target/" >"$dir/log" 2>&1; then
        local executions coverage
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
        coverage=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n 1 | cut -d' ' -f2)
        printf '%-24s executions %-10s cov %s\n' "$target" "${executions:-?}" \
            "${coverage:-?}" >"$dir/report"
        return 0
    fi
    local reproducer
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$dir/log" | tail -n 1)
    {
        printf '%-24s FAILED, reproducer: %s\n' "$target" "${reproducer:-none written}"
        tail -n 40 "$dir/log"
    } >"$dir/report"
    return 1
}

failed=0
running=0
for program in "$build"/fuzz/*Fuzz; do
    fuzz_target "$program" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
cat "$work"/*/report
exit "$failed"
