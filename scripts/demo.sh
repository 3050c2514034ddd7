#!/usr/bin/env bash
# Builds torvane and runs one analysis on the sample setup in etc/, in a scratch folder that
# stands in for the installation: registry, runtime, configuration, work and log folders.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
torvane_build

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{etc,tmp,log,opt/bin,run,registry}
cp -r "$TORVANE_ROOT/etc/LogMessages" "$TORVANE_ROOT/etc/counternames.map" \
    "$TORVANE_ROOT/etc/torvane.rules" "$TORVANE_ROOT/etc/primetime.txt" "$scratch/etc/"
sed -e "s|/etc/quorix|$scratch/etc|g" -e "s|/var/tmp/quorix|$scratch/tmp|g" \
    -e "s|/var/log/quorix|$scratch/log|g" -e "s|/opt/quorix|$scratch/opt|g" \
    "$TORVANE_ROOT/etc/torvane.conf" >"$scratch/etc/torvane.conf"
# The Disabler is not built yet; the monitor only checks that the configured program exists.
printf '#!/bin/sh\necho "the Disabler is not part of this build yet" >&2\nexit 1\n' >"$scratch/opt/bin/disabler"
chmod +x "$scratch/opt/bin/disabler"

export QUORIX_REGISTRY="$scratch/registry" QUORIX_RUNTIME_DIR="$scratch/run"
resources="$QUORIX_REGISTRY/HKEY_LOCAL_MACHINE/SOFTWARE/Quorix/Resources"
mkdir -p "$resources"
printf 'REG_SZ\n%s\n' "$scratch/etc" >"$resources/ConfigurationDir"
printf 'REG_SZ\n%s\n' "$scratch/log" >"$resources/StartupLogDir"
printf 'REG_SZ\n%s\n' "$scratch/opt" >"$resources/InstallDir"

echo
echo "== torvane -i 60   (configuration: $scratch/etc/torvane.conf)"
set +e
"$TORVANE_BUILD/torvane" -i 60
code=$?
set -e

case $code in
0) meaning="the run finished" ;;
2) meaning="initialisation failed (see the debug log)" ;;
10) meaning="a stop was requested by a signal" ;;
20) meaning="the run failed" ;;
21) meaning="another torvane holds the single-instance lock" ;;
*) meaning="unexpected" ;;
esac
echo
echo "== debug log $scratch/log/TorvaneDebugLog.log"
cat "$scratch/log/TorvaneDebugLog.log" | tr -d '\r'
echo "== exit code $code: $meaning"
[ "$code" -eq 0 ]
