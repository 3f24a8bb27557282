#!/usr/bin/env bash
# What the scripts say and do when something is wrong, each case with a small
# fixture: wine-run with a tool missing from PATH, with a prefix whose
# preparation was cut off, with a missing folder of Windows libraries, with an Xvfb that ends at once or never answers (which
# must not keep the descriptors it was handed), and with a display whose lock
# a live process holds (the lock must stay); check-shipped on folders that
# lack a program, the encoder DLL or a DLL a program loads (also one that
# only Wine brings), or that carry debug sections, and on a complete folder
# (which must pass); setup's check that the built Windows libraries do not
# load libgcc_s; cross-deps when a source package cannot be fetched; a
# second demo in a clone, which must not build. Then
# test_runs.sh, how scripts/test shares the machine.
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
for tool in readlink sed dirname mkdir basename flock rm touch; do ln -s "$(command -v "$tool")" "$work/no-xvfb/$tool"; done
expect "wine-run needs no Xvfb with a display given" fail "" wine_run "$work/no-xvfb" DISPLAY=:0
if grep -qx wineboot "$work/reached" 2>/dev/null; then echo "ok   it went on to prepare the prefix"
else echo "FAIL wine-run with a display given did not go on to Wine"; failures=$((failures + 1)); fi
rm -f "$work/reached"
# A prefix whose preparation was cut off is built again from nothing; a
# folder that was there before (perhaps the user's own prefix) is never
# marked, so it keeps what it holds however often its preparation fails.
mkdir -p "$work/prefix"
touch "$work/prefix/.quillvane-preparing" "$work/prefix/half-built"
expect "wine-run prepares again a prefix whose preparation was cut off" fail "was cut off; preparing it again" \
  wine_run "$work/no-xvfb" DISPLAY=:0
if [ ! -e "$work/prefix/half-built" ] && grep -qx wineboot "$work/reached"; then echo "ok   the half-built prefix is gone"
else echo "FAIL wine-run kept the half-built prefix"; failures=$((failures + 1)); fi
rm -rf "$work/prefix" "$work/reached"
mkdir -p "$work/prefix"
touch "$work/prefix/users-own"
# The stand-in Wine fails, which cuts the preparation off each time.
wine_run "$work/no-xvfb" DISPLAY=:0 >/dev/null 2>&1
wine_run "$work/no-xvfb" DISPLAY=:0 >/dev/null 2>&1
if [ -e "$work/prefix/users-own" ]; then echo "ok   a prefix that was there before keeps what it holds"
else echo "FAIL wine-run emptied a prefix it had not made"; failures=$((failures + 1)); fi
rm -rf "$work/prefix" "$work/reached"
wine_run "$work/no-xvfb" DISPLAY=:0 >/dev/null 2>&1
if [ -f "$work/prefix/.quillvane-preparing" ]; then echo "ok   a prefix it makes is marked until it is ready"
else echo "FAIL wine-run left a prefix it made without the mark"; failures=$((failures + 1)); fi
rm -rf "$work/prefix" "$work/reached"
expect "wine-run names a missing folder of Windows libraries" fail "no folder $work/no-deps" \
  wine_run "$work/no-xvfb" DISPLAY=:0 QV_WIN_DEPS="$work/no-deps"
if [ -e "$work/reached" ]; then
  echo "FAIL wine-run went on to Wine without its Windows libraries"; failures=$((failures + 1))
fi

# Displays far from any in use; their X locks are this test's own.
display=$((4700 + RANDOM % 200))
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X$((display + 1))-lock" ]; do display=$((display + 2)); done
path="$work/all:/usr/bin:/bin"
expect "wine-run fails when its Xvfb ends at once" fail "ended at once" \
  wine_run "$path" QV_XVFB_DISPLAY=$display
fake_tool "$work/silent" Xvfb "echo \$\$ >'$work/silent.pid'; ls -l /proc/\$\$/fd >'$work/silent.fds'; exec sleep 30"
# Handed a lock of whoever runs it, as ctest hands its descriptors to a test.
expect "wine-run fails when its Xvfb does not answer in time" fail "did not answer within 1 s" \
  wine_run "$work/silent:$path" QV_XVFB_DISPLAY=$display QV_XVFB_WAIT=1 5>"$work/handed.lock"
sleep 0.2
if grep -q '\.lock' "$work/silent.fds"; then
  echo "FAIL the Xvfb that wine-run starts keeps a lock:"; sed 's/^/    /' "$work/silent.fds"
  failures=$((failures + 1))
else
  echo "ok   the Xvfb that wine-run starts keeps no lock"
fi
if kill -0 "$(cat "$work/silent.pid")" 2>/dev/null || [ -e "/run/lock/quillvane/xvfb-$display.pid" ]; then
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
  $cc -s -shared -o "$pe/plain.dll" "$pe/dep.c" &&
  mkdir -p "$pe/msvcp140" "$pe/libgcc" && $cc -s -shared -o "$pe/msvcp140/msvcp140.dll" "$pe/dep.c" &&
  $cc -s -o "$pe/uses-msvcp140.exe" "$pe/main.c" "$pe/msvcp140/msvcp140.dll" &&
  $cc -s -shared -o "$pe/libgcc/libgcc_s_seh-1.dll" "$pe/dep.c" &&
  $cc -s -shared -o "$pe/uses-libgcc.dll" "$pe/main.c" "$pe/libgcc/libgcc_s_seh-1.dll" ||
  { echo "FAIL cannot build the PE fixtures"; exit 1; }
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
# Wine brings msvcp140.dll; a clean Windows 10 does not.
expect "check-shipped wants a DLL that only Wine brings" fail "qv-host.exe needs msvcp140.dll" \
  "$root/scripts/check-shipped" "$(shipped wine-only qv-host.exe=uses-msvcp140.exe "${complete[@]:1}")"
# Media Foundation is not on every Windows 10 (N editions, servers without
# it): a program importing it at load time would not start there.
check_shipped_media_foundation() {
  printf 'long __stdcall MFShutdown(void);\nint main(void) { return MFShutdown() != 0; }\n' >"$pe/mf.c"
  if ! $cc -s -o "$pe/uses-mfplat.exe" "$pe/mf.c" -lmfplat; then
    echo "FAIL cannot build the Media Foundation fixture"
    failures=$((failures + 1))
    return
  fi
  expect "check-shipped refuses a program importing Media Foundation" fail \
    "qv-viewer.exe imports MFPlat.DLL at load time" "$root/scripts/check-shipped" \
    "$(shipped media-foundation qv-host.exe=plain.exe qv-viewer.exe=uses-mfplat.exe openh264.dll=plain.dll)"
}
check_shipped_media_foundation

# --- scripts/setup: the Windows libraries' imports ---------------------------
# A clone whose cross-deps "builds" the DLLs of a fixture, and an apt-get that
# names a source package for every name it is given.
fake_tool "$work/sources" apt-get \
  'shift 3; for p in "$@"; do echo "'"'"'http://x/${p}_1.dsc'"'"' ${p}_1.dsc 1 SHA256:0"; done'
setup_with() { # case, fixture DLLs...: runs setup windows-deps on a cache of its own
  local clone="$work/setup-$1" dll
  shift
  mkdir -p "$clone/scripts" "$clone/dlls"
  cp "$root/scripts/setup" "$clone/scripts/"
  for dll in "$@"; do cp "$dll" "$clone/dlls/"; done
  printf '#!/bin/sh
mkdir -p "$1/bin" && cp %s/dlls/* "$1/bin/"
' "$clone" >"$clone/scripts/cross-deps"
  chmod +x "$clone/scripts/cross-deps"
  PATH="$work/sources:$PATH" QV_CACHE="$clone/cache" "$clone/scripts/setup" windows-deps
}
libstdcxx=$(x86_64-w64-mingw32-gcc-posix -print-file-name=libstdc++-6.dll)
expect "setup refuses a built DLL that loads libgcc_s" fail "uses-libgcc.dll imports libgcc_s_seh-1.dll" \
  setup_with libgcc "$pe/uses-libgcc.dll" "$pe/libdep.dll"
if ls -d "$work/setup-libgcc/cache/mingw-"* >/dev/null 2>&1; then
  echo "FAIL setup kept the Windows libraries whose DLL loads libgcc_s"; failures=$((failures + 1))
fi
expect "setup takes the compiler's own runtime DLLs as they are" 0 "Windows dependencies in" \
  setup_with runtime "$pe/libdep.dll" "$libstdcxx"

# --- scripts/cross-deps: a source package that cannot be fetched ----------
# The failure is named where it happens, not later in a build of the wrong folder.
fake_tool "$work/no-sources" apt-get 'echo "E: Unable to find a source package for $3" >&2; exit 100'
expect "cross-deps stops at a failed apt-get source" fail "apt-get source gmp failed" \
  env PATH="$work/no-sources:$PATH" "$BASH" "$root/scripts/cross-deps" "$work/xdeps/prefix" "$work/xdeps/work"

# --- scripts/demo ------------------------------------------------------------
# A demo is running in the clone (it holds the lock): a second one stops
# before its build, which would empty the first one's dist/windows/.
mkdir -p "$work/demo-clone/scripts" "$work/demo-clone/build"
cp "$root/scripts/demo" "$work/demo-clone/scripts/"
fake_tool "$work/demo-clone/scripts" build "touch '$work/demo-built'"
fake_tool "$work/demo-clone/scripts" setup "echo '$work/deps'"
exec {demo_lock}>"$work/demo-clone/build/demo.lock"
flock -n "$demo_lock"
expect "a second demo in the clone is refused" fail "another scripts/demo is running in this clone" \
  "$work/demo-clone/scripts/demo"
if [ -e "$work/demo-built" ]; then
  echo "FAIL the second demo ran scripts/build before taking its lock"; failures=$((failures + 1))
else
  echo "ok   the second demo did not build"
fi
exec {demo_lock}>&-

"$BASH" "$(dirname "$0")/test_runs.sh" "$root" || failures=$((failures + 1))

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
