#!/usr/bin/env bash
# Opens the html report of a small site's logs in headless Chromium through its WebDriver and
# checks that every chart was drawn: each <img> complete with a width, six of them, each with
# an id and alt text, and no script on the page. Chromium runs as nobody with a HOME of its
# own; when it cannot start there, with its sandbox off. Where Chromium or its driver is
# missing or cannot start, the test is skipped (exit 77).
# Usage: html-chromium-test.sh BUILD-DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    failed=1
}
for tool in chromium chromedriver curl jq setpriv; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

scratch=$(mktemp -d)
driver=
cleanup() {
    [ -n "$driver" ] && kill "$driver" 2>/dev/null && wait "$driver" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
chmod 755 "$scratch"
mkdir -m 700 "$scratch/home" && chown 65534:65534 "$scratch/home"

"$here/sample-freeze-logs.sh" "$scratch/logs"
# A name planted by another account shows as text, and brings no script along.
printf 'Quorix Freeze Log\r\n\r\n@log-time=1710151200\r\n@log-interval=300\r\n@log-round=1\r\n@host=<script>alert(1)</script>\r\n\r\ncad:<img src=x onerror=alert(1)>:mallory:10:/tmp/x:flex:lic:CAD:1:1:0:0:0:0:90:200:1:0:norm:2\r\n\r\n' \
    >"$scratch/logs/freeze_x-20240311T10.data"
"$build/torvane-report" import --db "$scratch/freeze.sqlite" "$scratch/logs" >/dev/null ||
    { echo "FAIL: import"; exit 1; }
"$build/torvane-report" html --db "$scratch/freeze.sqlite" "$scratch/report.html" >/dev/null ||
    { echo "FAIL: html"; exit 1; }
chmod 644 "$scratch/report.html"

port=$((20000 + RANDOM % 20000))
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$scratch/home"
    TMPDIR="$scratch/home")
"${as_nobody[@]}" chromedriver --port="$port" >"$scratch/driver.log" 2>&1 &
driver=$!
for _ in $(seq 100); do
    curl -s --max-time 2 "http://127.0.0.1:$port/status" | jq -e '.value.ready' >/dev/null 2>&1 &&
        break
    sleep 0.1
done
curl -s --max-time 2 "http://127.0.0.1:$port/status" >/dev/null ||
    skip "chromedriver did not start: $(head -c 300 "$scratch/driver.log")"

webdriver() { # METHOD PATH [BODY]
    curl -s --max-time 60 -X "$1" -H 'Content-Type: application/json' \
        ${3:+--data "$3"} "http://127.0.0.1:$port$2"
}
session=
for extra in '' '"--no-sandbox"'; do
    arguments='"--headless","--disable-gpu","--disable-dev-shm-usage"'${extra:+,$extra}
    answer=$(webdriver POST /session "{\"capabilities\":{\"alwaysMatch\":{\"goog:chromeOptions\":
        {\"binary\":\"$(command -v chromium)\",\"args\":[$arguments]}}}}")
    session=$(jq -r '.value.sessionId // empty' <<<"$answer")
    [ -n "$session" ] && break
    echo "Chromium as nobody with [$arguments] did not start: $(jq -r '.value.message' <<<"$answer" | head -c 300)"
done
[ -n "$session" ] || skip "Chromium cannot be started"

failed=0
webdriver POST "/session/$session/url" "{\"url\":\"file://$scratch/report.html\"}" >/dev/null
# The driver's script runs outside the page's own policy, which allows none.
images=$(webdriver POST "/session/$session/execute/sync" '{"args":[],"script":
    "return {scripts: document.scripts.length, title: document.title, images: Array.from(document.images, i => ({id: i.id, alt: i.alt, complete: i.complete, width: i.naturalWidth}))}"}')
webdriver DELETE "/session/$session" >/dev/null

[ "$(jq -r '.value.title' <<<"$images")" = "Torvane freeze-log report" ] ||
    fail "the page did not open: $(head -c 300 <<<"$images")"
[ "$(jq '.value.scripts' <<<"$images")" = 0 ] || fail "the page has a script"
expected="plot-applications plot-weeks plot-hours plot-weekdays plot-users plot-hosts"
[ "$(jq -r '[.value.images[].id] | join(" ")' <<<"$images")" = "$expected" ] ||
    fail "the page's pictures are $(jq -c '[.value.images[].id]' <<<"$images"), not $expected"
while read -r image; do
    fail "not drawn: $image"
done < <(jq -c '.value.images[] | select(.complete != true or .width <= 0 or .alt == "")' <<<"$images")
[ "$failed" = 0 ] && echo "$(jq '.value.images | length' <<<"$images") charts drawn"
exit "$failed"
