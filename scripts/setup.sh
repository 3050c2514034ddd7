# Shared set-up of the build and test scripts: installs missing Debian packages, says how the
# trees are built, and builds into build/. Sourced, not run.

TORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TORVANE_BUILD="$TORVANE_ROOT/build"

torvane_packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev pkg-config
    libsystemd-dev libx11-dev libxi-dev libxtst-dev libwayland-dev wayland-protocols
    plasma-wayland-protocols qt6-base-dev qt6-wayland xvfb openbox xdotool x11-apps
    x11-xserver-utils sway wtype foot grim x11-utils procps netpbm debootstrap debian-archive-keyring groff-base util-linux systemd
    dpkg-dev file jq libsqlite3-dev libpq-dev postgresql sqlite3 qt6-charts-dev libqt6opengl6-dev
    chromium chromium-driver curl ccache dbus-daemon)

# Only scripts/fuzz.sh needs clang's libFuzzer.
torvane_fuzz_packages=(clang libclang-rt-14-dev lld ccache)

# Every tree compiles through ccache; paths below the folder of the checkout are hashed relative
# to it and the build folder is left out, so that another clone of the project finds the same
# entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$TORVANE_ROOT")}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Debug information, and the tests' own code optimized under the sanitizers, took most of the
# build time. The scripts' trees carry no debug information but the line tables of the sanitizer
# trees (-g1 in both compilers), which build the code under test at -O1 as the sanitizers advise;
# the tests' own code is built at -O0 everywhere.
torvane_test_code_flags=(-DTORVANE_TEST_COMPILE_OPTIONS=-O0)
torvane_sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "${torvane_test_code_flags[@]}")

# Installs those of the given packages that are missing, by default of the list above.
torvane_install_missing() {
    local missing=()
    local wanted=("$@")
    [ ${#wanted[@]} -gt 0 ] || wanted=("${torvane_packages[@]}")
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The clang tree of scripts/sanitize.sh and scripts/fuzz.sh: AddressSanitizer and
# UndefinedBehaviorSanitizer everywhere, the libraries also instrumented for libFuzzer.
TORVANE_SANITIZE_BUILD="$TORVANE_ROOT/build-sanitize"
torvane_configure_sanitize() {
    torvane_install_missing
    torvane_install_missing "${torvane_fuzz_packages[@]}"
    cmake -S "$TORVANE_ROOT" -B "$TORVANE_SANITIZE_BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER=clang -DCMAKE_C_COMPILER_LAUNCHER=ccache \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${torvane_sanitizer_flags[@]}" \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
        -DTORVANE_BUILD_FUZZ=ON -DTORVANE_BUILD_BENCH=OFF >/dev/null
}

# Extra arguments go to cmake's configure step.
torvane_build() {
    torvane_install_missing
    cmake -S "$TORVANE_ROOT" -B "$TORVANE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${torvane_test_code_flags[@]}" "$@" >/dev/null
    cmake --build "$TORVANE_BUILD"
}
