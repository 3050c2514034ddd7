#!/usr/bin/env bash
# Installs the Debian package in a throw-away Debian root, runs the monitor there as its unit
# would, upgrades it over an edited conffile and purges it, checking files, owners and modes at
# each stage. The root comes from debootstrap and is kept as a tarball in $TORVANE_ROOT_CACHE
# (default /var/cache/torvane-test), keyed by the packages it holds; without debootstrap or a
# reachable mirror it falls back to `dpkg --root` into an empty root, where nothing can run.
# Usage: install-test.sh BUILD-DIR
set -euo pipefail

build=$(cd "$1" && pwd)
cache=${TORVANE_ROOT_CACHE:-/var/cache/torvane-test}
suite=bookworm
started=$SECONDS
failures=()

work=$(mktemp -d /tmp/torvane-install-test.XXXXXX)
root=$work/root
mkdir "$root"

unmount_proc() {
    if mountpoint -q "$root/proc"; then umount "$root/proc" || umount -l "$root/proc"; fi
}
cleanup() {
    unmount_proc
    # Never through a mount that is still there.
    if ! findmnt -rno TARGET | grep -q "^$root"; then rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT

say() { echo "[$((SECONDS - started))s] $*"; }
fail() {
    failures+=("$*")
    echo "FAIL: $*"
}
# step SECONDS DESCRIPTION COMMAND...: a bounded step whose failure ends the test.
step() {
    local bound=$1 what=$2
    shift 2
    say "$what"
    if ! timeout --kill-after=10 "$bound" bash -c '"$@"' step "$@"; then
        fail "$what"
        exit 1
    fi
}
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Steps run in a shell of their own.
export root
export -f in_root

# expect PATH TYPE OWNER MODE: TYPE f or d, MODE in octal as stat prints it.
expect() {
    local path=$1 type=$2 owner=$3 mode=$4 actual
    if [ ! -e "$root$path" ] && [ ! -L "$root$path" ]; then
        fail "$path is missing"
        return
    fi
    case $type in
    f) [ -f "$root$path" ] && [ ! -L "$root$path" ] || fail "$path is no regular file" ;;
    d) [ -d "$root$path" ] && [ ! -L "$root$path" ] || fail "$path is no folder" ;;
    esac
    actual=$(stat -c '%U %a' "$root$path")
    [ "$actual" = "$owner $mode" ] || fail "$path is '$actual', not '$owner $mode'"
}
expect_absent() {
    local path
    for path; do
        [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "$path is still there"
    done
}
# An enable link may name the unit through /lib, which is /usr/lib on a merged-/usr root.
expect_link() {
    local link=$1 target=$2
    [ -L "$root$link" ] && [ "$root$(readlink "$root$link")" -ef "$root$target" ] ||
        fail "$link does not point to $target"
}

# --- the packages: the build's, and the same one version higher for the upgrade -------------
step 900 "building the package" cmake --build "$build" --target package
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
package=$build/torvane_${version}_amd64.deb
[ -f "$package" ] || fail "the package target made no $package"
step 300 "packing version $version.1 for the upgrade" \
    cpack --config "$build/CPackConfig.cmake" -D CPACK_PACKAGE_VERSION="$version.1" \
    -B "$work/next" \
    >/dev/null
upgrade=$work/next/torvane_${version}.1_amd64.deb

# --- the root ----------------------------------------------------------------------------------
includes=$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' |
    grep -v '^$' | sort -u | paste -sd,)
mirror=$(awk '/^URIs:/ { uri = $2 } /^Suites:/ && / '"$suite"'( |$)/ { print uri; exit }' \
    /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
key=$(printf '%s %s %s' "$suite" "$includes" "$mirror" | sha256sum | cut -c1-16)
tarball=$cache/$suite-minbase-$key.tar
chrooted=yes
if [ -f "$tarball" ]; then
    step 300 "unpacking the cached root $tarball" tar -C "$root" --numeric-owner -xpf "$tarball"
elif command -v debootstrap >/dev/null && [ -n "$mirror" ] &&
    say "debootstrap $suite from $mirror with $includes (cold cache)" &&
    timeout --kill-after=10 1500 debootstrap --variant=minbase --include="$includes" \
        "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
    step 60 "cleaning the root's package cache" in_root apt-get clean
    mkdir -p "$cache"
    # A run beside this one may be caching the same root.
    step 300 "caching the root as $tarball" \
        tar -C "$root" --numeric-owner -cpf "$tarball.$$.part" .
    mv "$tarball.$$.part" "$tarball"
else
    [ -f "$work/debootstrap.log" ] && tail -5 "$work/debootstrap.log"
    echo "FALLBACK: no debootstrap root (no debootstrap, or no mirror reachable): installing" \
        "with dpkg --root --force-depends into an empty root; the monitor is not run there."
    chrooted=no
    rm -rf --one-file-system "$root"
    # The folders of a Debian root that the package and deb-systemd-helper use but do not own.
    mkdir -p "$root"/{tmp,run,etc/systemd/system,etc/systemd/user,opt,var/tmp,var/log} \
        "$root"/var/lib/{systemd,dpkg/info,dpkg/updates}
    chmod 1777 "$root/tmp" "$root/var/tmp"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
fi

dpkg_in_root() {
    if [ "$chrooted" = yes ]; then
        in_root dpkg "$@"
    else
        dpkg --root="$root" --force-depends --force-script-chrootless "$@"
    fi
}
# query FORMAT: a field of the installed package.
query() {
    if [ "$chrooted" = yes ]; then
        in_root dpkg-query -W -f="$1" torvane
    else
        dpkg-query --admindir="$root/var/lib/dpkg" -W -f="$1" torvane
    fi
}
install_package() {
    local status=0
    cp "$1" "$root/tmp/torvane.deb"
    local inside=/tmp/torvane.deb
    [ "$chrooted" = yes ] || inside=$root/tmp/torvane.deb
    dpkg_in_root -i "$inside" </dev/null || status=$?
    rm -f "$root/tmp/torvane.deb"
    return $status
}
export chrooted
export -f dpkg_in_root install_package
# What the root holds besides the package's own bookkeeping.
snapshot() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/tmp \
        -o -path ./var/log -o -path ./var/cache -o -path ./var/lib/dpkg \
        -o -path './var/lib/systemd/deb-systemd-*' \) -prune -o -print | sort)
}
snapshot >"$work/before"

# --- install -----------------------------------------------------------------------------------
# Another account's link planted at the work folder's name before the first install.
ln -s /etc "$root/var/tmp/quorix"
chown -h 65534:65534 "$root/var/tmp/quorix"
if [ "$chrooted" = yes ]; then
    step 180 "installing $(basename "$package") in the root" install_package "$package"
else
    step 180 "installing $(basename "$package") with dpkg --root" install_package "$package"
fi

for program in torvane disabler exec perfctrd quorix-session-agent quorix-core-agent \
    quorix-licence-server torvane-report; do
    expect "/opt/quorix/bin/$program" f root 755
done
expect /var/tmp/quorix d root 1777
expect /var/log/quorix d root 755
expect /var/lib/quorix d root 755
expect /etc d root 755
[ "$(find "$root/var/tmp" -path "*/quorix-planted.*/quorix" -user 65534 -type l | wc -l)" -eq 1 ] ||
    fail "the planted /var/tmp/quorix was not moved aside"
conffiles=(torvane.conf torvane.rules primetime.txt counternames.map licence-server.allow
    LogMessages/agent.mess LogMessages/configuration.mess LogMessages/torvane.mess)
resources=/etc/quorix/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Quorix/Resources
for file in "${conffiles[@]}"; do expect "/etc/quorix/$file" f root 644; done
registered=$(query '${Conffiles}')
for file in "${conffiles[@]/#//etc/quorix/}" "$resources/ConfigurationDir" \
    "$resources/InstallDir" "$resources/StartupLogDir" \
    /etc/xdg/autostart/quorix-session-agent.desktop; do
    grep -q "^ $file " <<<"$registered" || fail "$file is not a conffile"
done
for value in "ConfigurationDir /etc/quorix" "InstallDir /opt/quorix" \
    "StartupLogDir /var/log/quorix"; do
    read -r name data <<<"$value"
    expect "$resources/$name" f root 644
    [ "$(cat "$root$resources/$name" 2>/dev/null)" = "$(printf 'REG_SZ\n%s' "$data")" ] ||
        fail "the registry value $name is not REG_SZ $data"
done
units=(torvane.service torvane.timer perfctrd.service quorix-core-agent.service
    quorix-licence-server.service)
for unit in "${units[@]}"; do expect "/lib/systemd/system/$unit" f root 644; done
expect /usr/lib/systemd/user/quorix-session-agent.service f root 644
expect /etc/xdg/autostart/quorix-session-agent.desktop f root 644
expect /usr/lib/tmpfiles.d/torvane.conf f root 644
grep -qx 'Exec=/opt/quorix/bin/quorix-session-agent' \
    "$root/etc/xdg/autostart/quorix-session-agent.desktop" ||
    fail "the autostart entry does not start the installed session agent"
expect_link /etc/systemd/system/timers.target.wants/torvane.timer /lib/systemd/system/torvane.timer
for unit in perfctrd.service quorix-core-agent.service; do
    expect_link "/etc/systemd/system/multi-user.target.wants/$unit" "/lib/systemd/system/$unit"
done
expect_link /etc/systemd/user/graphical-session.target.wants/quorix-session-agent.service \
    /usr/lib/systemd/user/quorix-session-agent.service
expect_absent /etc/systemd/system/multi-user.target.wants/quorix-licence-server.service
for page in man1/disabler.1 man1/quorix-session-agent.1 man5/torvane.conf.5 man8/torvane.8 \
    man8/exec.8 man8/perfctrd.8 man8/quorix-core-agent.8 man8/quorix-licence-server.8 \
    man8/torvane-report.8; do
    expect "/usr/share/man/$page.gz" f root 644
    warnings=$(zcat "$root/usr/share/man/$page.gz" | groff -man -Tutf8 -ww -z 2>&1 || echo failed)
    [ -z "$warnings" ] || fail "$page does not render cleanly: $warnings"
done

# Every unit as installed, with the programs where its ExecStart names them: /opt of a mount
# namespace of its own shows the root's /opt/quorix.
verify_units='
    root=$1
    mount -t tmpfs tmpfs /opt && mkdir /opt/quorix && mount --bind "$root/opt/quorix" /opt/quorix ||
        exit 1
    cd "$root/lib/systemd/system" && systemd-analyze verify --man=no torvane.service \
        torvane.timer perfctrd.service quorix-core-agent.service quorix-licence-server.service ||
        exit 1
    XDG_RUNTIME_DIR=$(mktemp -d) && export XDG_RUNTIME_DIR || exit 1
    cd "$root/usr/lib/systemd/user" &&
        systemd-analyze verify --user --man=no quorix-session-agent.service
    status=$?
    rm -rf "$XDG_RUNTIME_DIR"
    exit $status'
say "systemd-analyze verify over the installed units"
verified=$(timeout --kill-after=10 120 unshare --mount --propagation private \
    sh -c "$verify_units" verify "$root" 2>&1) || fail "systemd-analyze verify fails: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify reports: $verified"

# --- the monitor in the root, as its unit runs it ----------------------------------------------
if [ "$chrooted" = yes ]; then
    mount -t proc proc "$root/proc"
    say "torvane --check against the installed samples"
    checked=0
    timeout --kill-after=10 60 chroot "$root" /opt/quorix/bin/torvane --check \
        >"$work/check.out" 2>&1 || checked=$?
    [ "$checked" -eq 0 ] || fail "torvane --check exits $checked: $(tail -5 "$work/check.out")"
    # Its summary names the sample rules' applications.
    grep -qw cad "$work/check.out" && grep -qw viewer "$work/check.out" ||
        fail "torvane --check names no application of the sample rules:" \
            "$(tail -5 "$work/check.out")"

    command=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/torvane.service")
    say "one run of the torvane unit's command: $command"
    ran=0
    # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
    timeout --kill-after=10 120 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        $command >"$work/run.out" 2>&1 || ran=$?
    unmount_proc
    [ "$ran" -eq 0 ] || fail "the unit's command exits $ran: $(tail -5 "$work/run.out")"
    expect /var/lib/quorix/cold.status f root 644
    expect /var/log/quorix/freeze d root 755
    [ -s "$root/var/log/quorix/TorvaneDebugLog.log" ] ||
        fail "the run wrote no debug log /var/log/quorix/TorvaneDebugLog.log"
else
    echo "FALLBACK: torvane --check and the unit's command not run (no root to chroot into)"
fi

# --- upgrade over an edited conffile and an admin's disable ------------------------------------
echo '# edited by the site' >>"$root/etc/quorix/torvane.rules"
edited=$(sha256sum <"$root/etc/quorix/torvane.rules")
# What `systemctl disable perfctrd` does.
rm "$root/etc/systemd/system/multi-user.target.wants/perfctrd.service"
step 180 "upgrading to $(basename "$upgrade")" install_package "$upgrade"
installed=$(query '${Version}')
[ "$installed" = "$version.1" ] || fail "version $installed installed, not $version.1"
[ "$(sha256sum <"$root/etc/quorix/torvane.rules")" = "$edited" ] ||
    fail "the upgrade replaced the edited /etc/quorix/torvane.rules"
expect_absent /etc/systemd/system/multi-user.target.wants/perfctrd.service
expect_link /etc/systemd/system/timers.target.wants/torvane.timer /lib/systemd/system/torvane.timer
expect /var/tmp/quorix d root 1777
[ "$chrooted" = no ] || expect /var/lib/quorix/cold.status f root 644

# --- purge ----------------------------------------------------------------------------------------
# The site's own files stay; what the programs wrote goes.
echo 'site notes' >"$root/etc/quorix/site-notes.txt"
printf 'REG_DWORD\n2\n' >"$root$resources/StartupDebugLevel"
printf 'REG_SZ\n7\n' >"$root$resources/TorvaneLogCounter"
printf 'REG_SZ\n20261213T101010\n' >"$root$resources/TorvaneLogOpened"
step 180 "purging the package" dpkg_in_root --purge torvane
snapshot >"$work/after"
left=$(comm -13 "$work/before" "$work/after")
expected=$(printf '%s\n' ./etc/quorix ./etc/quorix/registry \
    ./etc/quorix/registry/HKEY_LOCAL_MACHINE \
    ./etc/quorix/registry/HKEY_LOCAL_MACHINE/SOFTWARE \
    ./etc/quorix/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Quorix ".$resources" \
    ".$resources/StartupDebugLevel" ./etc/quorix/site-notes.txt | sort)
[ "$left" = "$expected" ] || fail "after the purge the root differs from before the install:
$(diff <(echo "$expected") <(echo "$left") | sed -n 's/^[<>]/&/p')"
expect_absent /var/tmp/quorix /var/log/quorix /var/lib/quorix /run/quorix \
    "$resources/TorvaneLogOpened"
gone=$(comm -23 "$work/before" "$work/after")
[ -z "$gone" ] || fail "the purge removed what was there before: $gone"

say "done"
if [ ${#failures[@]} -gt 0 ]; then
    echo "${#failures[@]} check(s) failed"
    exit 1
fi
if [ "$chrooted" = yes ]; then
    echo "the package installs, runs, upgrades and purges as it should"
else
    echo "FALLBACK: the package installs, upgrades and purges as it should; it was not run"
fi
