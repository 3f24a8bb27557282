#!/usr/bin/env bash
# Runs one Windows program as the other machine of an end-to-end test: in a
# Wine prefix and on an X display of its own, so that it has a clipboard and a
# desktop of its own. Meant to be started by a test that itself runs under
# scripts/wine-run (Wine starts Unix programs too): the peer's prefix is the
# test's with "-peer" appended, its display the number after the test's.
# Its command line comes one argument a line from the file named by the only
# argument (UTF-8, whatever the test's locale would make of it on the way), the
# program first. Wine hands a Unix program no pipes of a Windows parent: the
# output goes to that file's name with ".out" for ".args", and a last line
# "peer: exit <code>" tells the program has ended (after three minutes at the
# latest, then with 124) and how: a program that crashed ends non-zero.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
test_display=${DISPLAY:?}
test_display=${test_display#:}
export QV_WINEPREFIX="${WINEPREFIX:?}-peer"
export QV_XVFB_DISPLAY=$((${test_display%%.*} + 1))
unset DISPLAY WINEPREFIX
export LC_ALL=C.UTF-8
mapfile -t command <"${1:?}"
exec >"${1%.args}.out" 2>&1
code=0
timeout 180 "$here/../../../../scripts/wine-run" "${command[@]}" || code=$?
echo "peer: exit $code"
