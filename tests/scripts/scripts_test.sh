#!/usr/bin/env bash
# What scripts/wine-run and scripts/check-shipped say when something is wrong,
# each case with a small fixture: wine-run with a tool missing from PATH, with
# an Xvfb that ends at once or never answers, and with a display whose lock a
# live process holds (the lock must stay); check-shipped on folders that lack a
# program, the encoder DLL or a DLL a program loads, or that carry debug
# sections, and on a complete folder (which must pass).
#   scripts_test.sh <source root>
set -uo pipefail
root=${1:?usage: scripts_test.sh <source root>}
work=$(mktemp -d)
holder_pid=""
held_lock=""
cleanup() {
  [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null
  [ -z "$held_lock" ] || rm -f "$held_lock"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

# expect <case> <exit: 0 or "fail"> <text the output must hold> <command...>
expect() {
  local name=$1 want=$2 text=$3 rc=0 output
  shift 3
  output=$("$@" 2>&1) || rc=$?
  if { [ "$want" = 0 ] && [ "$rc" -ne 0 ]; } || { [ "$want" = fail ] && [ "$rc" -eq 0 ]; }; then
    echo "FAIL $name: exit $rc, wanted $want; output:"; echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  elif ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL $name: output lacks \"$text\":"; echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# --- scripts/wine-run --------------------------------------------------------
fake_tool() { # folder, name, body
  mkdir -p "$1"
  printf '#!/bin/sh\n%s\n' "$3" >"$1/$2"
  chmod +x "$1/$2"
}
wine_run() { # PATH, further variables... -- arguments
  local path=$1
  shift
  env -i HOME="$work/home" PATH="$path" XDG_RUNTIME_DIR="$work/run" QV_WINEPREFIX="$work/prefix" \
    QV_WIN_DEPS="$work/deps" "$@" "$BASH" "$root/scripts/wine-run" notepad.exe
}
mkdir -p "$work/run" "$work/home" "$work/deps"
# Wine's tools only record that they were reached, and fail.
for tool in wine wineserver wineboot; do fake_tool "$work/all" "$tool" "echo $tool >>'$work/reached'; exit 99"; done
fake_tool "$work/all" xdpyinfo 'exit 1'
fake_tool "$work/all" Xvfb 'exit 1'

# A tool missing from PATH is named, each one that is.
mkdir -p "$work/no-xvfb" "$work/only-xvfb"
for tool in wine wineserver wineboot xdpyinfo; do ln -s "$work/all/$tool" "$work/no-xvfb/$tool"; done
ln -s "$work/all/Xvfb" "$work/only-xvfb/Xvfb"
expect "wine-run names a missing Xvfb" fail "not found: Xvfb (" wine_run "$work/no-xvfb"
expect "wine-run names every missing tool" fail "not found: wine wineserver wineboot xdpyinfo (" \
  wine_run "$work/only-xvfb"
# With a display given it needs no Xvfb and goes on to prepare the prefix.
for tool in readlink sed dirname mkdir basename flock; do ln -s "$(command -v "$tool")" "$work/no-xvfb/$tool"; done
expect "wine-run needs no Xvfb with a display given" fail "" wine_run "$work/no-xvfb" DISPLAY=:0
if grep -qx wineboot "$work/reached" 2>/dev/null; then echo "ok   it went on to prepare the prefix"
else echo "FAIL wine-run with a display given did not go on to Wine"; failures=$((failures + 1)); fi

# Displays far from any in use; their X locks are this test's own.
display=$((4700 + RANDOM % 200))
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X$((display + 1))-lock" ]; do display=$((display + 2)); done
path="$work/all:/usr/bin:/bin"
expect "wine-run fails when its Xvfb ends at once" fail "ended at once" \
  wine_run "$path" QV_XVFB_DISPLAY=$display
fake_tool "$work/silent" Xvfb "echo \$\$ >'$work/silent.pid'; exec sleep 30"
expect "wine-run fails when its Xvfb does not answer in time" fail "did not answer within 1 s" \
  wine_run "$work/silent:$path" QV_XVFB_DISPLAY=$display QV_XVFB_WAIT=1
sleep 0.2
if kill -0 "$(cat "$work/silent.pid")" 2>/dev/null || [ -e "$work/run/quillvane-xvfb-$display.pid" ]; then
  echo "FAIL wine-run left the Xvfb that did not answer (or its pid file)"
  failures=$((failures + 1))
  kill "$(cat "$work/silent.pid")" 2>/dev/null
else
  echo "ok   the Xvfb that did not answer is stopped"
fi

# The lock of a display that a live process holds stays where it is.
sleep 60 &
holder_pid=$!
held=$((display + 1))
held_lock=/tmp/.X$held-lock
printf '%10d\n' "$holder_pid" >"$held_lock"
expect "wine-run leaves a live display's lock alone" fail "is held by process $holder_pid" \
  wine_run "$path" QV_XVFB_DISPLAY=$held QV_XVFB_WAIT=1
if [ -f "$held_lock" ]; then echo "ok   the live display's lock is still there"
else echo "FAIL wine-run removed the lock of a live display"; failures=$((failures + 1)); fi

# --- scripts/check-shipped ---------------------------------------------------
pe="$work/pe"
mkdir -p "$pe"
printf 'int dep(void) { return 1; }\n' >"$pe/dep.c"
printf 'int dep(void);\nint main(void) { return dep(); }\n' >"$pe/main.c"
printf 'int main(void) { return 0; }\n' >"$pe/plain.c"
cc=x86_64-w64-mingw32-gcc
$cc -s -shared -o "$pe/libdep.dll" "$pe/dep.c" && $cc -s -o "$pe/uses-dep.exe" "$pe/main.c" "$pe/libdep.dll" &&
  $cc -s -o "$pe/plain.exe" "$pe/plain.c" && $cc -g -o "$pe/debug.exe" "$pe/plain.c" &&
  $cc -s -shared -o "$pe/plain.dll" "$pe/dep.c" || { echo "FAIL cannot build the PE fixtures"; exit 1; }
shipped() { # folder name, then name=fixture pairs
  local folder="$work/shipped-$1" pair
  shift
  mkdir -p "$folder"
  for pair in "$@"; do cp "$pe/${pair#*=}" "$folder/${pair%%=*}"; done
  echo "$folder"
}
complete=(qv-host.exe=uses-dep.exe qv-viewer.exe=plain.exe openh264.dll=plain.dll libdep.dll=libdep.dll)
expect "check-shipped passes a complete folder" 0 "4 files" \
  "$root/scripts/check-shipped" "$(shipped complete "${complete[@]}")"
expect "check-shipped wants qv-viewer.exe" fail "qv-viewer.exe is missing" \
  "$root/scripts/check-shipped" "$(shipped no-viewer "${complete[@]:0:1}" "${complete[@]:2}")"
expect "check-shipped wants qv-host.exe" fail "qv-host.exe is missing" \
  "$root/scripts/check-shipped" "$(shipped no-host "${complete[@]:1}")"
expect "check-shipped wants openh264.dll" fail "openh264.dll is missing" \
  "$root/scripts/check-shipped" "$(shipped no-encoder "${complete[@]:0:2}" "${complete[@]:3}")"
expect "check-shipped wants every DLL a program loads" fail "qv-host.exe needs libdep.dll" \
  "$root/scripts/check-shipped" "$(shipped no-dep "${complete[@]:0:3}")"
expect "check-shipped refuses debug sections" fail "qv-viewer.exe still carries debug sections" \
  "$root/scripts/check-shipped" "$(shipped debug qv-host.exe=uses-dep.exe qv-viewer.exe=debug.exe \
    openh264.dll=plain.dll libdep.dll=libdep.dll)"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
