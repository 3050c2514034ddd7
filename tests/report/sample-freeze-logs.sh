#!/usr/bin/env bash
# Writes freeze logs like a small site's into FOLDER: three hosts, five users and three
# applications over two weeks of working hours, with idle spells, disables with their trigger
# and decision texts, and resumes.
# Usage: sample-freeze-logs.sh FOLDER
set -euo pipefail
folder=$1
mkdir -p "$folder"
hosts=(ws12 ws14 lab3)
users=(alice bob carol dave erin)
apps=(cad solver viewer)
features=("CAD_BASE CAD_MESH" "SOLVE" "VIEW")
start=1709510400 # 2024-03-04 00:00 UTC, a Monday
for day in $(seq 0 13); do
    for hour in 7 8 9 10 11 13 14 15 16 17 19; do
        (( (day % 7) >= 5 && hour != 10 )) && continue
        for h in 0 1 2; do
            host=${hosts[$h]}
            time=$((start + day * 86400 + hour * 3600 + h * 60))
            stamp=$(date -u -d "@$time" +%Y%m%dT%-H)
            file="$folder/$host/freeze_$host-$stamp.data"
            mkdir -p "$folder/$host"
            [ -f "$file" ] || printf 'Quorix Freeze Log\r\n\r\n' >"$file"
            printf '@log-time=%s\r\n@primetime=1\r\n@log-version=1.1\r\n@log-interval=3600\r\n@log-round=%s\r\n@host=%s\r\n@os=linux\r\n@arch=amd64\r\n' \
                "$time" "$((day * 24 + hour))" "$host" >>"$file"
            for u in 0 1; do
                user=${users[$(((h * 2 + u + day) % 5))]}
                a=$(((u + h + hour) % 3))
                app=${apps[$a]}
                idle=$(((day * 7 + hour * 13 + u * 29 + h * 17) % 60 * 120))
                disable=0
                decision=
                if ((idle >= 6000)); then
                    disable=1
                    decision="# TRUE: idle($idle) >= timeout(6000)\r\n# disable: suspend $app of $user\r\n"
                fi
                pid=$((1000 + day * 100 + hour * 3 + u))
                for feature in ${features[$a]}; do
                    printf '%s:%s:%s:%s:/opt/%s/bin/%s:flex:lic:%s:1.5:1:0:0:0.1:0:90:%s:1:%s:norm:2\r\n' \
                        "$app" "$app" "$user" "$pid" "$app" "$app" "$feature" "$idle" "$disable" >>"$file"
                done
                printf "$decision\r\n" >>"$file"
            done
        done
    done
done
