#!/usr/bin/env bash
# Every program's --help: usage, exit codes and files on standard output, nothing on standard
# error, exit 0; every long option it names is in its manual page; a wrong option is named in a
# short error on standard error with exit status 2.
# Usage: help-test.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1
source=$2
failures=()
fail() {
    failures+=("$*")
    echo "FAIL: $*"
}

# program, manual page, and whether the whole help is checked here (torvane's options, help
# text and wrong-option handling are the monitor's own tests' business).
programs=(
    "torvane torvane.8 no"
    "disabler disabler.1 yes"
    "exec exec.8 yes"
    "perfctrd perfctrd.8 yes"
    "quorix-session-agent quorix-session-agent.1 yes"
    "quorix-core-agent quorix-core-agent.8 yes"
    "quorix-licence-server quorix-licence-server.8 yes"
    "torvane-report torvane-report.8 yes"
)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for row in "${programs[@]}"; do
    read -r program page whole <<<"$row"
    binary="$build/$program"
    timeout 20 env QT_QPA_PLATFORM=offscreen "$binary" --help >"$scratch/out" 2>"$scratch/err"
    status=$?
    [ "$status" -eq 0 ] || fail "$program --help exits $status"
    [ -s "$scratch/err" ] &&
        fail "$program --help writes to standard error: $(head -c 200 "$scratch/err")"
    words=(Usage: "Exit codes")
    [ "$whole" = yes ] && words+=(Files)
    for word in "${words[@]}"; do
        grep -q "$word" "$scratch/out" || fail "$program --help says nothing of '$word'"
    done
    manual=$(sed 's/\\-/-/g' "$source/docs/man/$page")
    for option in $(grep -oE -- '--[a-z][a-z-]+' "$scratch/out" | sort -u); do
        grep -qF -- "$option" <<<"$manual" || fail "$page does not document $option"
    done
    if [ "$whole" = yes ]; then
        timeout 20 env QT_QPA_PLATFORM=offscreen "$binary" --no-such-option \
            >"$scratch/out" 2>"$scratch/err"
        status=$?
        [ "$status" -eq 2 ] || fail "$program --no-such-option exits $status, not 2"
        [ -s "$scratch/out" ] && fail "$program --no-such-option writes to standard output"
        grep -q -- '--no-such-option' "$scratch/err" ||
            fail "$program --no-such-option: the error does not name the option"
        [ "$(wc -l <"$scratch/err")" -le 3 ] ||
            fail "$program --no-such-option: the error is not short:" "$(cat "$scratch/err")"
    fi
done

for page in "$source"/docs/man/*.[158]; do
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page") renders with warnings: $warnings"
done

if [ ${#failures[@]} -gt 0 ]; then
    echo "${#failures[@]} problem(s)"
    exit 1
fi
echo "every program's help and manual page agree"
