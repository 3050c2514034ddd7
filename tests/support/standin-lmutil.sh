#!/bin/sh
# Stands in for the licence manager's tool. "lmstat ... -c REPORT ..." prints the saved report
# REPORT, then notes its arguments in REPORT.queries (after the report is read, so a test that
# sees the note may change the report); "lmremove -c REPORT FEATURE USER HOST
# DISPLAY" notes its arguments in REPORT.removed and answers as lmremove does.
tool=$1
shift
arguments="$*"
while [ $# -gt 1 ] && [ "$1" != -c ]; do shift; done
report=$2
case $tool in
lmstat)
    cat "$report"
    echo "$arguments" >>"$report.queries"
    ;;
lmremove)
    echo "$arguments" >>"$report.removed"
    echo "lmremove: license returned"
    ;;
*)
    echo "$tool: unknown command" >&2
    exit 1
    ;;
esac
