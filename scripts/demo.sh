#!/usr/bin/env bash
# Builds torvane and runs one analysis on the sample setup in etc/, in a scratch folder that
# stands in for the runtime, work and log folders of an installation.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
torvane_build

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QUORIX_RUNTIME_DIR="$scratch/run"

echo
echo "== torvane -c etc/torvane.conf -i 60"
set +e
"$TORVANE_BUILD/torvane" -c "$TORVANE_ROOT/etc/torvane.conf" -i 60
code=$?
set -e

case $code in
0) meaning="the run finished" ;;
2) meaning="initialisation failed (see the lines above)" ;;
10) meaning="a stop was requested by a signal" ;;
20) meaning="the run failed" ;;
21) meaning="another torvane holds the single-instance lock" ;;
*) meaning="unexpected" ;;
esac
echo "== exit code $code: $meaning"
[ "$code" -eq 0 ]
