#!/usr/bin/env bash
# Builds Torvane and shows it at work on a built-in sample setup in a scratch folder that stands
# in for the installation (registry, runtime, configuration, work and log folders), with the
# real agents on a virtual X display: the counter service and the user's session agent (its
# activity recorder and host agent). A sample X application is used (keys and mouse through
# XTEST) and stays enabled; left idle past its time-out (its idle clock is moved two hours back
# in the status file) it is disabled: the session agent starts the Disabler, which suspends it
# and gives its licence back through the licence manager's remove tool; Resume is refused while
# every licence is in use, and let through once one is free; a last run reads the replies. A
# stand-in script plays the licence manager's tool (lmstat and lmremove); its rule asks for at
# least half of the licences in use, and its saved report says three of four. The freeze log
# of the runs is imported and written as an HTML report (build/demo-report.html).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
torvane_build

scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch"/{etc,tmp,state,log,opt/bin,run,user,registry,apps}
cp -r "$TORVANE_ROOT/etc/LogMessages" "$TORVANE_ROOT/etc/counternames.map" "$TORVANE_ROOT/etc/primetime.txt" "$scratch/etc/"
# The licence manager's tool is stood in for by a script that prints a saved report (lmstat)
# and notes what it was asked to give back (lmremove).
lmutil="$TORVANE_ROOT/tests/support/standin-lmutil.sh"
sed -e "s|/etc/quorix|$scratch/etc|g" -e "s|/var/tmp/quorix|$scratch/tmp|g" -e "s|/var/lib/quorix|$scratch/state|g" \
    -e "s|/var/log/quorix|$scratch/log|g" -e "s|/opt/quorix|$scratch/opt|g" \
    -e "s|'/opt/flexlm/bin/lmutil'|'$lmutil'|g" \
    "$TORVANE_ROOT/etc/torvane.conf" >"$scratch/etc/torvane.conf"
user=$(id -un)
host=$(hostname | cut -d. -f1)
report="$scratch/etc/cad-report.txt"
# The licence manager's report: IN_USE licences of four in use, by HOLDERS (one line each).
write_report() {
    {
        echo "Users of CAD_BASE:  (Total of 4 licenses issued;  Total of $1 licenses in use)"
        echo
        echo '  "CAD_BASE" v10.500, vendor: cadd'
        echo "  floating license"
        echo
        shift
        for holder in "$@"; do echo "    $holder"; done
        echo
    } >"$report.new" && mv "$report.new" "$report"
}
alice="alice ws14 /dev/pts/2 (v10.5) (lic1/27000 102), start Mon 3/8 9:10"
bob="bob ws15 /dev/pts/3 (v10.5) (lic1/27000 103), start Mon 3/8 9:20"
carol="carol ws16 /dev/pts/4 (v10.5) (lic1/27000 104), start Mon 3/8 9:30"
write_report 3 "$user $host /dev/pts/1 (v10.5) (lic1/27000 101), start Mon 3/8 9:00" "$alice" "$bob"
cat >"$scratch/etc/torvane.rules" <<RULES
BEGINglobal
disable-threshold: 80
END
BEGINapplications
handle=sampleapp
exe=$scratch/apps/sampleapp
timeout=P1H
method=suspend
keyboard=0 40
mouse=0 40
cpu=5 10
i/o=100000 10
lm=flex
feature=CAD_BASE\\10.5
license=$scratch/etc/cad-report.txt
-
END
BEGINrules
1, sampleapp, license-use>=50
END
RULES
# The Disabler and exec where the installation keeps them: the session agent starts only
# <InstallDir>/bin/disabler.
cp "$TORVANE_BUILD/disabler" "$TORVANE_BUILD/exec" "$scratch/opt/bin/"

export QUORIX_REGISTRY="$scratch/registry" QUORIX_RUNTIME_DIR="$scratch/run" QUORIX_USER_RUNTIME_ROOT="$scratch/user"
resources="$QUORIX_REGISTRY/HKEY_LOCAL_MACHINE/SOFTWARE/Quorix/Resources"
mkdir -p "$resources"
printf 'REG_SZ\n%s\n' "$scratch/etc" >"$resources/ConfigurationDir"
printf 'REG_SZ\n%s\n' "$scratch/log" >"$resources/StartupLogDir"
printf 'REG_SZ\n%s\n' "$scratch/opt" >"$resources/InstallDir"

display=90
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -nolisten tcp -screen 0 800x600x24 2>/dev/null & pids+=($!)
for _ in $(seq 100); do
    [ -S "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
done
export DISPLAY=":$display"

"$TORVANE_BUILD/perfctrd" & pids+=($!)
"$TORVANE_BUILD/quorix-session-agent" 2>"$scratch/session-agent.txt" & pids+=($!)
# The sample application: a copy of xlogo. Its window is marked with its process id, as
# toolkits do, so that the recorder can tell whose window has the focus.
cp "$(command -v xlogo)" "$scratch/apps/sampleapp"
"$scratch/apps/sampleapp" 2>/dev/null & app=$!
pids+=("$app")
window=""
for _ in $(seq 100); do
    window=$(xdotool search --class xlogo 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
done
xprop -id "$window" -f _NET_WM_PID 32c -set _NET_WM_PID "$app"
xdotool windowfocus "$window"
for _ in $(seq 100); do
    [ -S "$QUORIX_USER_RUNTIME_ROOT/$(id -u)/quorix/display-$display/Vigilo_$(id -un)" ] && break
    sleep 0.1
done

run_torvane() {
    set +e
    "$TORVANE_BUILD/torvane" -i 300
    local code=$?
    set -e
    case $code in
    0) echo "   exit code 0: the run finished" ;;
    2) echo "   exit code 2: initialisation failed (see $scratch/log/TorvaneDebugLog.log)" ;;
    *) echo "   exit code $code" ;;
    esac
    return "$code"
}

move_idle_clock_back() {
    local now
    now=$(date +%s)
    awk -v pid="$app" -v since=$((now - 7200)) 'BEGIN { OFS = "\t" } $1 == pid { $3 = since } { print }' \
        "$scratch/state/cold.status" >"$scratch/status.new" && mv "$scratch/status.new" "$scratch/state/cold.status"
}

echo
echo "== torvane --check: the sample setup as a run would read it"
"$TORVANE_BUILD/torvane" --check | sed 's/^/   /'

echo
echo "== First run: torvane meets the sample application (pid $app) and starts its idle clock"
run_torvane
echo "   saved states (pid, state, since):"
sed 's/^/     /' "$scratch/state/cold.status"

echo
echo "== The user works in the application (keys and mouse through XTEST); its idle clock is"
echo "   moved two hours back, then the second run: the recorded activity keeps it enabled"
for _ in $(seq 30); do
    xdotool key --window "$window" a mousemove_relative 3 2
    sleep 0.1
done
move_idle_clock_back
run_torvane
echo "   saved states (state 0: running):"
sed 's/^/     /' "$scratch/state/cold.status"
ls "$scratch"/tmp/disable-*.request >/dev/null 2>&1 && echo "   (unexpected: a request was written)"

echo
echo "== Left idle, its idle clock moved two hours back again, then the third run"
move_idle_clock_back
run_torvane

echo
echo "== torvane --status: the saved states, the last run's view of them, and the work folder"
"$TORVANE_BUILD/torvane" --status | sed 's/^/   /'

echo
echo "== The request file for the Disabler"
for request in "$scratch"/tmp/disable-*.request; do
    echo "   $request:"
    sed 's/^/     /' "$request"
done
echo
echo "== What the session agent did"
sleep 1
grep -e 'started' -e 'refused' "$scratch/session-agent.txt" | sed 's/^/   /'
echo
echo "== Saved states after the run (state 1: disabled)"
sed 's/^/   /' "$scratch/state/cold.status"
echo
echo "== The freeze log rows of the three runs"
grep -h -e '^sampleapp:' -e '^# TRIGGERED' -e '^# TRUE' -e '^# FALSE' -e '^# ACTIVITY' "$scratch"/log/freeze/freeze_* | tr -d '\r' | sed 's/^/   /'

echo
echo "== The Disabler the session agent started, on the virtual X display"
disabler=""
for _ in $(seq 100); do
    disabler=$(pgrep -f "^$scratch/opt/bin/disabler " | head -n 1 || true)
    [ -n "$disabler" ] && break
    sleep 0.1
done
if [ -n "$disabler" ]; then
    pids+=("$disabler")
    echo "   pid $disabler: $(tr '\0' ' ' <"/proc/$disabler/cmdline")"
else
    echo "   (no Disabler was started; see $scratch/session-agent.txt)"
fi
for _ in $(seq 200); do
    [ "$(ps -o stat= -p "$app" | cut -c1)" = T ] && [ -s "$report.removed" ] && break
    sleep 0.1
done
sleep 1
echo "   the application (pid $app) is now in state $(ps -o stat= -p "$app") (T: stopped)"
echo "   its licence was given back through exec and the licence tool: lmremove $(cat "$report.removed" 2>/dev/null)"
screenshot() {
    xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$1" 2>/dev/null &&
        echo "   the Disabler's window: $1"
}
screenshot "$TORVANE_BUILD/demo-disabler.png"
# The Disabler's window never takes the keyboard by itself: the user turns to it first, and its
# keys count after a calm second there.
turn_to_disabler() {
    for window in $(xdotool search --pid "$disabler" 2>/dev/null); do
        xdotool windowfocus "$window" 2>/dev/null || true
    done
    sleep 1.5
}
status_queries() {
    local count
    count=$(grep -c -- ' -f ' "$report.queries" 2>/dev/null) || true
    echo "${count:-0}"
}

echo "   meanwhile carol took the freed licence: all four are in use"
write_report 4 "$alice" "$bob" "$carol"
echo "   turning to the Disabler's window and pressing Resume (Enter: OK is its default button)"
turn_to_disabler
xdotool key Return
for _ in $(seq 200); do
    [ "$(status_queries)" -ge 1 ] && break
    sleep 0.1
done
sleep 1
echo "   the status tool was asked: lmstat $(grep -- ' -f ' "$report.queries" | tail -n 1)"
echo "   Resume refused, the application stays in state $(ps -o stat= -p "$app")"
screenshot "$TORVANE_BUILD/demo-disabler-refused.png"

echo "   carol is done: three of four in use; pressing Resume again"
write_report 3 "$alice" "$bob"
turn_to_disabler
xdotool key Return
for _ in $(seq 200); do
    kill -0 "$disabler" 2>/dev/null || break
    sleep 0.1
done
echo "   the application is in state $(ps -o stat= -p "$app") again (S: running)"
echo
echo "== The Disabler's reply files"
for reply in "$scratch"/tmp/disable-*.reply; do
    echo "   $(basename "$reply"):"
    sed 's/^/     /' "$reply"
done
echo
echo "== Fourth run: torvane reads the replies"
run_torvane
echo "   saved states (state 0: running):"
sed 's/^/     /' "$scratch/state/cold.status"

echo
echo "== The freeze-log report of these runs: torvane-report import, then html"
"$TORVANE_BUILD/torvane-report" import --include-open --db "$scratch/report.sqlite" "$scratch/log/freeze" | sed 's/^/   /'
"$TORVANE_BUILD/torvane-report" html --db "$scratch/report.sqlite" "$TORVANE_BUILD/demo-report.html" >/dev/null
echo "   the report: $TORVANE_BUILD/demo-report.html"
