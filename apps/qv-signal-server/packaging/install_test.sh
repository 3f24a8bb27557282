#!/bin/bash
# `cmake --install` of a build puts the program and its systemd unit in
# place, and systemd finds nothing to object to in the unit: any word of
# `systemd-analyze verify` (it reports unknown keys and bad values as
# warnings and still exits 0) fails the test.
#   install_test.sh <build folder>
set -u
build=$1
if ! command -v systemd-analyze > /dev/null; then
    echo "skipped: systemd-analyze is not installed, so the unit cannot be checked"
    exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install"; }
rm -f "$prefix.log"
program=$prefix/bin/qv-signal-server
unit=$prefix/lib/systemd/system/qv-signal-server.service
[ -x "$program" ] || fail "no program at $program"
[ -f "$unit" ] || fail "no unit at $unit"
[ -f "$prefix/lib/sysusers.d/qv-signal-server.conf" ] || fail "no sysusers file"
"$program" --version > /dev/null || fail "the installed program does not run"
grep -qx "ExecStart=$program --cert /etc/qv-signal-server/server.pem --key /etc/qv-signal-server/server.key" "$unit" \
    || fail "the unit does not start the installed program: $(grep ExecStart= "$unit")"
grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit" || fail "the unit does not reload by SIGHUP"

said=$(systemd-analyze verify "$unit" 2>&1)
status=$?
[ $status -eq 0 ] && [ -z "$said" ] || fail "systemd-analyze verify (exit $status): $said"
echo "installed and verified: $unit"
