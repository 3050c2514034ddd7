#!/bin/bash
# Cross-builds the Windows programs and tests with mingw-w64 into build-win/ and runs every test
# program under Wine in a private Wine prefix. Fails when a test fails.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
BUILD="$TORVANE_ROOT/build-win"
# Each program runs in seconds; one that takes this long hangs.
TEST_TIMEOUT=${TEST_TIMEOUT:-120}

# wine gives the wine command, wine64 the 64-bit loader behind it.
torvane_install_missing cmake ninja-build ccache g++-mingw-w64-x86-64-posix wine wine64 googletest

cmake -S "$TORVANE_ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_BUILD_TYPE=Release "${torvane_test_code_flags[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$TORVANE_ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$BUILD"

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/torvane-wine-XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
timeout 120 wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }

failed=()
for test in "$BUILD"/tests/*Tests.exe; do
    name=$(basename "$test" .exe)
    echo "== $name"
    if ! (cd "$BUILD/tests" && timeout "$TEST_TIMEOUT" wine "$test" --gtest_brief=1); then
        failed+=("$name")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed under Wine: ${failed[*]}"
    exit 1
fi
echo "All Windows test programs passed under Wine."

# The process benchmark's ratio under Wine: reported, not judged (Wine is not Windows).
echo "== ProcessEnumerationBench"
timeout "$TEST_TIMEOUT" wine "$BUILD/ProcessEnumerationBench.exe" ||
    echo "ProcessEnumerationBench did not finish"
