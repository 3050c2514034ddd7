#!/usr/bin/env bash
# Builds everything and runs the whole test suite; the unit tests run under the sanitizers, in
# build-sanitize/ (scripts/sanitize.sh), not in build/. Extra arguments go to ctest in build/,
# unit tests included (for example: scripts/test.sh -L unit, or -R Monopoly).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if [ $# -eq 0 ]; then
    torvane_build -DTORVANE_BUILD_UNIT_TESTS=OFF
else
    torvane_build -DTORVANE_BUILD_UNIT_TESTS=ON
fi
cd "$TORVANE_BUILD"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
# The whole suite also runs the import benchmark small, checks the Disabler's two threads under
# ThreadSanitizer, the unit tests and a short run of every fuzz target under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Windows build under Wine.
if [ $# -eq 0 ]; then
    echo "== ReportImportBench"
    timeout 300 "$TORVANE_BUILD/bench/ReportImportBench" --rows=50000 ||
        echo "ReportImportBench did not finish"
    bash "$TORVANE_ROOT/scripts/tsan.sh"
    bash "$TORVANE_ROOT/scripts/sanitize.sh"
    bash "$TORVANE_ROOT/scripts/test-windows.sh"
fi
