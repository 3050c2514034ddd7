#!/usr/bin/env bash
# Builds the unit tests and the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-sanitize/ (one tree: the libraries compile once for both),
# runs the unit tests, then every fuzz target over its kept reproducers and for SECONDS
# (default 20). Extra arguments go to ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
seconds=${TORVANE_FUZZ_SECONDS:-20}
torvane_configure_sanitize
unit_programs=(SystemTests LoggerTests TimeTests FileTests ConfigTests TorvaneTests ReportTests
    PostgresReportTests ProcessTests IPCTests DisablerTests AgentTests JobTests X11Tests
    SessionRecorderTests MutterIdleMonitorTests FaultTests)
cmake --build "$TORVANE_SANITIZE_BUILD" --target "${unit_programs[@]}" fuzz-targets
cd "$TORVANE_SANITIZE_BUILD"
# Every finding stops its test; leaks are findings too.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --output-on-failure --timeout 300 -j "$(nproc)" -L unit -E '^ProgramHelp$' "$@"
[ $# -gt 0 ] || bash "$TORVANE_ROOT/scripts/fuzz.sh" "$seconds"
