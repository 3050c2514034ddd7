#!/usr/bin/env bash
# Builds the Disabler's tests with ThreadSanitizer into build-tsan/ and runs them: the dialog
# thread and the worker share the step queues, the steps and the request.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
torvane_install_missing
build="$TORVANE_ROOT/build-tsan"
cmake -S "$TORVANE_ROOT" -B "$build" -G Ninja -DTORVANE_SANITIZER=thread \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DTORVANE_BUILD_BENCH=OFF \
    "${torvane_sanitizer_flags[@]}" >/dev/null
cmake --build "$build" --target DisablerTests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build/tests/DisablerTests" "$@"
