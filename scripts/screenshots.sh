#!/usr/bin/env bash
# Renders the Disabler's window offscreen, one picture of each kind of page (suspend, countdown,
# terminate, error), into docs/screenshots/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
torvane_install_missing
cmake -S "$TORVANE_ROOT" -B "$TORVANE_BUILD" -G Ninja >/dev/null
cmake --build "$TORVANE_BUILD" --target disabler-screenshots
mkdir -p "$TORVANE_ROOT/docs/screenshots"
QT_QPA_PLATFORM=offscreen "$TORVANE_BUILD/tests/disabler-screenshots" "$TORVANE_ROOT/docs/screenshots"
ls "$TORVANE_ROOT"/docs/screenshots/*.png
