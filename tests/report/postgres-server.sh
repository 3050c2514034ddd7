#!/bin/sh
# A throw-away PostgreSQL server for the report tests, run as the account "postgres" in a fresh
# folder under /tmp, reachable only through a Unix socket in a folder of that account.
#   postgres-server.sh start STATE   starts one unless STATE names a running one; STATE then
#                                    holds "socket=FOLDER", or "skip=REASON" when none can run
#   postgres-server.sh stop STATE    stops the server STATE names and removes its folder
set -u
action=$1
state=$2
account=postgres

named() { sed -n "s/^$1=//p" "$state" 2>/dev/null; }
as_account() { setpriv --reuid="$account" --regid="$account" --clear-groups -- "$@"; }
skip() {
    printf 'skip=%s\n' "$1" >"$state.new" && mv "$state.new" "$state"
    exit 0
}

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)

case $action in
start)
    folder=$(named folder)
    if [ -n "$folder" ] && as_account "$bin/pg_ctl" status -D "$folder/data" >/dev/null 2>&1; then
        exit 0
    fi
    [ -x "$bin/initdb" ] || skip "no PostgreSQL server under /usr/lib/postgresql (Debian package postgresql)"
    id -u "$account" >/dev/null 2>&1 || skip "no account $account to run the server"
    [ "$(id -u)" -eq 0 ] || skip "the server's account can only be taken as root"
    folder=$(mktemp -d /tmp/torvane-pg-XXXXXX) || skip "no folder under /tmp"
    chown "$account:" "$folder" && chmod 0700 "$folder" &&
        as_account mkdir -m 0700 "$folder/socket" || skip "cannot hand $folder to $account"
    if ! timeout 120 setpriv --reuid="$account" --regid="$account" --clear-groups -- \
        "$bin/initdb" -D "$folder/data" -U postgres -E UTF8 --locale=C --no-sync \
        >"$folder/initdb.log" 2>&1; then
        reason="initdb failed: $(tail -n 1 "$folder/initdb.log")"
        rm -rf "$folder"
        skip "$reason"
    fi
    echo "local all all trust" >"$folder/data/pg_hba.conf"
    cat >>"$folder/data/postgresql.conf" <<SETTINGS
listen_addresses = ''
unix_socket_directories = '$folder/socket'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 40
SETTINGS
    if ! as_account "$bin/pg_ctl" start -D "$folder/data" -l "$folder/data/server.log" -w -t 60 \
        >/dev/null 2>&1; then
        reason="the server did not start: $(tail -n 1 "$folder/data/server.log")"
        as_account "$bin/pg_ctl" stop -D "$folder/data" -m immediate -w -t 30 >/dev/null 2>&1
        rm -rf "$folder"
        skip "$reason"
    fi
    printf 'folder=%s\nsocket=%s\n' "$folder" "$folder/socket" >"$state.new" &&
        mv "$state.new" "$state"
    ;;
stop)
    folder=$(named folder)
    rm -f "$state"
    [ -n "$folder" ] || exit 0
    as_account "$bin/pg_ctl" stop -D "$folder/data" -m fast -w -t 60 >/dev/null 2>&1 ||
        as_account "$bin/pg_ctl" stop -D "$folder/data" -m immediate -w -t 30 >/dev/null 2>&1
    rm -rf "$folder"
    ;;
*)
    echo "usage: $0 start|stop STATE" >&2
    exit 2
    ;;
esac
