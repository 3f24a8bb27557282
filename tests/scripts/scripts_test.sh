#!/usr/bin/env bash
# What the scripts say and do when something is wrong, each case with a small
# fixture: wine-run with a tool missing from PATH, with a prefix whose
# preparation fails (Wine's words are shown) or was cut off, with a missing
# folder of Windows libraries, with an Xvfb that ends at once or never answers
# (which must not keep the descriptors it was handed), with a display whose
# lock a live process holds (the lock must stay), also another user's, with
# Wine's tools working (the prefix is marked ready, its Wine server keeps no
# lock; one marked ready whose registry shows Wine's post-mortem debugger set
# back is prepared again), and with a lock folder that is not the user's own, one that lies in
# a folder open to all without the sticky bit (nothing is made there), one
# whose parents it made open to the group (what it made goes again), or a
# lock that stays taken; a system folder as the lock folder (/, /etc,
# /run/lock, ...: refused, never made);
# check-shipped
# on folders that lack a program, the encoder DLL or a DLL a program loads
# (also one that only Wine brings), or that carry debug sections, and on a
# complete folder (which must pass), and on a program that carries the pin of
# the build's test signalling certificate; check-thread-exit on a tree with an
# object nm cannot read, an object, a DLL of the Windows libraries or a
# stripped DLL beside the programs that registers a thread_local's
# destructor, without its libraries' folder, and with an nm whose lines come
# in pieces; build's packaging into a path with a
# space, into a folder named relative to the caller's folder or like an
# option or after "--", with arguments it refuses, into a folder it did not
# fill (whatever its files are called) and into one whose emptying was cut
# off, a build that finds its folders as an earlier build left them, and a
# build while another run holds the clone; setup's check that the built Windows libraries do not load
# libgcc_s, two set-ups at once, and one whose TMPDIR holds a space (apt-get
# must not get it); cross-deps when a source package cannot
# be fetched; a second demo in a clone, which must not build; a lab's end
# after its peers' numbers were given to other processes. Then test_runs.sh,
# how scripts/test shares the machine, and demo_runs.sh, the demo to its end.
# Every lock here lies in the test's own folders (QV_LOCK_DIR), and only the
# test's own children are signalled.
# With --nested-tmpdir, all of it runs in a TMPDIR three folders below a
# fresh one, with spaces in their names, as a user may set it: no path the
# scripts or their fixtures take from it may be split or taken for another.
#   scripts_test.sh <source root> [--nested-tmpdir]
set -uo pipefail
root=${1:?usage: scripts_test.sh <source root> [--nested-tmpdir]}
here=$(cd "$(dirname "$0")" && pwd)
if [ "${2:-}" = --nested-tmpdir ]; then
  outer=$(mktemp -d)
  trap 'rm -rf "$outer"' EXIT
  # Reachable by the other user of the cases that need one, as /tmp is.
  chmod 755 "$outer"
  mkdir -p "$outer/a folder/b folder/c folder"
  rc=0
  TMPDIR="$outer/a folder/b folder/c folder" "$BASH" "$0" "$root" || rc=$?
  exit "$rc"
fi
work=$(mktemp -d)
holder_pid=""
held_lock=""
# A process is signalled only while it is still this script's child: the
# number of one that has ended may belong to anyone (qv_still_ours).
source "$here/../../scripts/lib/processes.bash"
cleanup() {
  if qv_still_ours "$holder_pid"; then kill "$holder_pid" 2>/dev/null; fi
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
  timeout 60 env -i HOME="$work/home" PATH="$path" XDG_RUNTIME_DIR="$work/run" QV_WINEPREFIX="$work/prefix" \
    QV_WIN_DEPS="$work/deps" QV_LOCK_DIR="$work/locks" "$@" "$BASH" "$root/scripts/wine-run" notepad.exe
}
mkdir -p "$work/run" "$work/home" "$work/deps"
# Wine's tools only record that they were reached, and fail, saying so.
for tool in wine wineserver wineboot; do
  fake_tool "$work/all" "$tool" "echo $tool >>'$work/reached'; echo '$tool: stand-in failure' >&2; exit 99"
done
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
for tool in readlink realpath sed dirname mkdir rmdir basename flock rm touch id stat mktemp tail; do
  ln -s "$(command -v "$tool")" "$work/no-xvfb/$tool"
done
expect "wine-run needs no Xvfb with a display given" fail "" wine_run "$work/no-xvfb" DISPLAY=:0
if grep -qx wineboot "$work/reached" 2>/dev/null; then echo "ok   it went on to prepare the prefix"
else echo "FAIL wine-run with a display given did not go on to Wine"; failures=$((failures + 1)); fi
rm -rf "$work/reached" "$work/prefix"
# A prefix that cannot be prepared is told with Wine's own words.
expect "wine-run says why a prefix cannot be prepared" fail "wine: stand-in failure" \
  wine_run "$work/no-xvfb" DISPLAY=:0
rm -rf "$work/reached" "$work/prefix"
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
# (The stand-in ends by itself within 30 s: nothing here signals it.)
if kill -0 "$(cat "$work/silent.pid")" 2>/dev/null || [ -e "$work/locks/xvfb-$display.pid" ]; then
  echo "FAIL wine-run left the Xvfb that did not answer (or its pid file)"
  failures=$((failures + 1))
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
# Another user's: kill -0 on its holder fails ("Operation not permitted") as
# on a process that is gone, and the lock, in /tmp with its sticky bit, cannot
# be removed. Run as another user, with the scripts in a folder of that user.
if "$here/other_users_display.sh" --usable "$work"; then
  chmod 755 "$work"
  chmod -R go+rX "$work/all" "$work/deps"
  mkdir -p "$work/other-user"
  cp -r "$root/scripts/wine-run" "$root/scripts/lib" "$work/other-user/"
  chown -R 65533:65533 "$work/other-user"
  expect "wine-run leaves alone a display that another user's live process holds" fail "is held by process" \
    "$here/other_users_display.sh" "$work" 87 -- timeout 60 env -i HOME="$work/other-user" PATH="$path" \
    QV_WINEPREFIX="$work/other-user/prefix" QV_WIN_DEPS="$work/deps" QV_LOCK_DIR="$work/other-user/locks" \
    QV_XVFB_DISPLAY=87 QV_XVFB_WAIT=1 "$BASH" "$work/other-user/wine-run" notepad.exe
else
  echo "skip a display another user's process holds: needs root, setpriv, PID namespaces and a TMPDIR others can reach"
fi

# --- wine-run: a prefix prepared, and its Wine server ------------------------
# With Wine's tools that work: the server notes the descriptors it was started
# with (a lock of whoever ran wine-run, as ctest hands its own on, or one of
# wine-run's would stay taken as long as the server runs).
# What "wine reg add" writes for AeDebug lands in system.reg, as the Wine
# server saves it (a key's section; a later section overrides an earlier).
cat >"$work/reg-add" <<'REG'
#!/bin/sh
# reg add <key> /v <name> /d <value> /f
case "$3" in
  *AeDebug) printf '%s\n' '[Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug] 1' "\"$5\"=\"$7\"" '' \
    >>"$WINEPREFIX/system.reg" ;;
esac
REG
chmod +x "$work/reg-add"
fake_tool "$work/ok-wine" wine "[ \"\$1\" != reg ] || '$work/reg-add' \"\$@\"; exit 0"
fake_tool "$work/ok-wine" wineboot 'exit 0'
fake_tool "$work/ok-wine" wineserver "[ \"\$1\" = -p60 ] && ls -l /proc/\$\$/fd >'$work/server.fds'; exit 0"
rm -rf "$work/prefix"
expect "wine-run prepares a prefix and runs the program" 0 "" \
  wine_run "$work/ok-wine:/usr/bin:/bin" DISPLAY=:0 5>>"$work/handed.lock"
if [ ! -s "$work/server.fds" ]; then echo "FAIL wine-run did not start the Wine server"; failures=$((failures + 1))
elif grep -q '\.lock' "$work/server.fds"; then
  echo "FAIL the Wine server that wine-run starts keeps a lock:"; sed 's/^/    /' "$work/server.fds"
  failures=$((failures + 1))
else echo "ok   the Wine server that wine-run starts keeps no lock"; fi
if [ -f "$work/prefix/.quillvane-ready-3" ] && [ ! -e "$work/prefix/.quillvane-preparing" ]; then
  echo "ok   a prepared prefix is marked ready, and no longer as being prepared"
else
  echo "FAIL a prepared prefix: $(ls -A "$work/prefix" | tr '\n' ' ')"; failures=$((failures + 1))
fi
# A prefix an older wine-run made and marked ready (with Wine's post-mortem
# debugger, after which a crashed program may end with 0) is prepared again in
# place: the debugger is switched off, the new mark replaces the old one, and
# nothing it holds goes. Once marked, it is not prepared again.
fake_tool "$work/recording-wine" wine "printf '%s|' \"\$@\" >>'$work/wine-calls'; echo >>'$work/wine-calls'
[ \"\$1\" != reg ] || '$work/reg-add' \"\$@\""
ln -s "$work/ok-wine/wineboot" "$work/ok-wine/wineserver" "$work/recording-wine/"
for old_mark in .quillvane-ready .quillvane-ready-2; do
  rm -rf "$work/prefix" "$work/wine-calls"
  mkdir -p "$work/prefix"
  touch "$work/prefix/$old_mark" "$work/prefix/system.reg"
  expect "wine-run brings a prefix marked $old_mark up to date" 0 "" \
    wine_run "$work/recording-wine:/usr/bin:/bin" DISPLAY=:0
  if grep -qF 'AeDebug|/v|Debugger|/d||/f|' "$work/wine-calls" && grep -qF 'AeDebug|/v|Auto|/d|1|/f|' "$work/wine-calls" &&
    [ -f "$work/prefix/.quillvane-ready-3" ] && [ ! -e "$work/prefix/$old_mark" ] && [ -e "$work/prefix/system.reg" ]; then
    echo "ok   its post-mortem debugger is switched off, it is marked anew and keeps what it holds"
  else
    echo "FAIL the prefix marked $old_mark: $(ls -A "$work/prefix" | tr '\n' ' '); Wine was asked:"
    sed 's/^/    /' "$work/wine-calls" 2>/dev/null
    failures=$((failures + 1))
  fi
done
rm -f "$work/wine-calls"
wine_run "$work/recording-wine:/usr/bin:/bin" DISPLAY=:0 >/dev/null 2>&1
if grep -q '^reg|' "$work/wine-calls"; then
  echo "FAIL wine-run prepared again a prefix already up to date"; failures=$((failures + 1))
else echo "ok   a prefix up to date is not prepared again"; fi
# A program that fails without a word (a library it could not load, a kill
# from outside) is named with its status: the test's output is not empty.
fake_tool "$work/silent-wine" wine "[ \"\$1\" = notepad.exe ] && exit 53; exit 0"
ln -s "$work/ok-wine/wineboot" "$work/ok-wine/wineserver" "$work/silent-wine/"
expect "wine-run names a program that failed without a word, with its status" fail \
  "wine-run: notepad.exe ended with status 53" wine_run "$work/silent-wine:/usr/bin:/bin" DISPLAY=:0
# The debugger is read from the registry file before each program: a prefix
# marked ready whose debugger was set back since (by hand, or by a Wine tool)
# is prepared again in place; one as the preparation left it is not. The
# file as Wine writes it, with the key's two values.
for values in '"Auto"="1"|"Debugger"="winedbg --auto %ld %ld"|again' '"Auto"="0"|"Debugger"=""|again' \
  '"Auto"="1"|"Debugger"=""|as it is'; do
  IFS='|' read -r auto debugger want <<<"$values"
  rm -rf "$work/prefix" "$work/wine-calls"
  mkdir -p "$work/prefix"
  touch "$work/prefix/.quillvane-ready-3" "$work/prefix/users-own"
  printf '%s\n' 'WINE REGISTRY Version 2' ';; All keys relative to \\Machine' '' '#arch=win64' '' \
    '[Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug] 1797517648' '#time=1dd8e32be2d056a' \
    "$auto" "$debugger" '' >"$work/prefix/system.reg"
  rc=0
  output=$(wine_run "$work/recording-wine:/usr/bin:/bin" DISPLAY=:0 2>&1) || rc=$?
  if [ "$want" = again ] && [ "$rc" = 0 ] && grep -qF "post-mortem debugger is set again in $work/prefix" <<<"$output" &&
     grep -qF 'AeDebug|/v|Debugger|/d||/f|' "$work/wine-calls" && grep -qF 'AeDebug|/v|Auto|/d|1|/f|' "$work/wine-calls" &&
     [ -f "$work/prefix/.quillvane-ready-3" ] && [ -e "$work/prefix/users-own" ]; then
    echo "ok   a prefix marked ready with $auto $debugger is prepared again, and keeps what it holds"
  elif [ "$want" != again ] && [ "$rc" = 0 ] && ! grep -q '^reg|' "$work/wine-calls"; then
    echo "ok   a prefix marked ready with $auto $debugger is not prepared again"
  else
    echo "FAIL a prefix marked ready with $auto $debugger (wanted: prepared $want; exit $rc):"
    sed 's/^/    /' <<<"$output"; sed 's/^/    Wine was asked: /' "$work/wine-calls" 2>/dev/null
    failures=$((failures + 1))
  fi
done

# --- wine-run: the lock folder -----------------------------------------------
# The user's locks lie in a folder of the user's own, made with mode 0700; a
# folder that is a link, that others may write in, or that another user made
# (perhaps with a link in it to a file of the user's, which a lock opened
# through would empty) is named and refused before anything in it is opened.
rm -rf "$work/locks" "$work/prefix"
wine_run "$work/no-xvfb" DISPLAY=:0 >/dev/null 2>&1
if [ "$(stat -c %a "$work/locks" 2>/dev/null)" = 700 ]; then echo "ok   a missing lock folder is made, mode 0700"
else echo "FAIL wine-run did not make its lock folder with mode 0700"; failures=$((failures + 1)); fi
lock_folder_refused() { # what it is, folder, text
  rm -rf "$work/reached" "$work/prefix"
  expect "wine-run refuses a lock folder that $1" fail "cannot use the lock folder $2: $3" \
    wine_run "$work/no-xvfb" DISPLAY=:0 QV_LOCK_DIR="$2"
  if [ -e "$work/reached" ]; then
    echo "FAIL wine-run went on to Wine with a lock folder that $1"; failures=$((failures + 1))
  fi
}
mkdir -p "$work/real-locks" "$work/open-locks" "$work/others-locks" "$work/open-parent" "$work/sticky-parent"
chmod 1777 "$work/open-locks" "$work/sticky-parent"
chmod 0777 "$work/open-parent"
ln -s "$work/real-locks" "$work/linked-locks"
touch "$work/file-locks"
lock_folder_refused "is a link" "$work/linked-locks" "it is a link"
lock_folder_refused "others may write in" "$work/open-locks" "others may write in it (mode 1777)"
lock_folder_refused "is a file" "$work/file-locks" "it is not a folder"
# Whoever may write in the folder it lies in could put another in its place,
# unless the sticky bit keeps each user's entries to that user (/tmp, /run/lock).
lock_folder_refused "lies in a folder open to all without the sticky bit" "$work/open-parent/locks" \
  "others may write in the folder it lies in ($work/open-parent, mode 777), which has no sticky bit"
if [ -e "$work/open-parent/locks" ]; then
  echo "FAIL wine-run left the lock folder it refused in a folder open to all"; failures=$((failures + 1))
else
  echo "ok   nothing is made in a folder open to all without the sticky bit"
fi
# Missing parents that mkdir makes take the umask's mode: where the group may
# write in them, the folder is refused, and all that was made for it goes.
with_umask() { # mask, command...
  umask "$1"
  shift
  "$@"
}
rm -rf "$work/reached" "$work/prefix"
expect "wine-run refuses a lock folder whose parents it made open to the group" fail \
  "others may write in the folder it lies in ($work/made/by/mkdir, mode 775), which has no sticky bit" \
  with_umask 0002 wine_run "$work/no-xvfb" DISPLAY=:0 QV_LOCK_DIR="$work/made/by/mkdir/locks"
if [ -e "$work/made" ]; then
  echo "FAIL wine-run left what it made for a lock folder it refused: $(find "$work/made" | tr '\n' ' ')"
  failures=$((failures + 1))
else
  echo "ok   what was made for a refused lock folder is gone"
fi
# The system's folders hold its own or every user's files (and root, who
# owns them, passes every other check): never a lock folder, nor made. Asked
# of the lock folder alone, so that nothing is ever locked in one.
lock_folder_of() { # folder
  env -i PATH="$PATH" QV_LOCK_DIR="$1" "$BASH" -c 'source "$1/scripts/lib/locks.bash" && qv_lock_dir test' _ "$root"
}
made_in_var=/var/quillvane-lock-test-$$
# A path that leads from the test's folder back up to the root, however deep
# TMPDIR lies.
up_to_root=$work
up=$(realpath -- "$work")
while [ "$up" != / ]; do up=$(dirname -- "$up"); up_to_root+=/..; done
for system in / /etc /tmp /run/lock /usr/bin "$made_in_var" "$up_to_root"; do
  expect "a system folder is refused as the lock folder: $system" fail \
    "cannot use the lock folder $system: it is a system folder ($(realpath -m "$system"))" lock_folder_of "$system"
done
if [ -e "$made_in_var" ]; then
  echo "FAIL the system folder $made_in_var was made"; failures=$((failures + 1))
  rmdir "$made_in_var"
fi
# A folder of the user's own directly in /tmp is one (the default where
# /run/lock cannot be written).
if [ "$(dirname "$work")" = /tmp ]; then
  rm -rf "$work/reached" "$work/prefix"
  wine_run "$work/no-xvfb" DISPLAY=:0 QV_LOCK_DIR="$work-locks" >/dev/null 2>&1
  if grep -qx wineboot "$work/reached" 2>/dev/null; then echo "ok   wine-run takes a lock folder directly in /tmp"
  else echo "FAIL wine-run refused a lock folder directly in /tmp"; failures=$((failures + 1)); fi
  rm -rf "$work-locks"
fi
rm -rf "$work/reached" "$work/prefix"
wine_run "$work/no-xvfb" DISPLAY=:0 QV_LOCK_DIR="$work/sticky-parent/locks" >/dev/null 2>&1
if grep -qx wineboot "$work/reached" 2>/dev/null; then
  echo "ok   wine-run takes a lock folder in a folder open to all with the sticky bit"
else
  echo "FAIL wine-run refused a lock folder in a folder with the sticky bit"; failures=$((failures + 1))
fi
echo "root's own" >"$work/victim"
ln -s "$work/victim" "$work/others-locks/wineprefix.lock"
if [ "$(id -u)" = 0 ] && chown -h 65534:65534 "$work/others-locks" "$work/others-locks/wineprefix.lock" 2>/dev/null
then
  # Made first by another user, as /run/lock/quillvane-<uid> can be: it is
  # not the user's to remove, so the way out is a folder of the user's own.
  others="it belongs to user 65534 ($(stat -c %U "$work/others-locks")), not to user 0 who runs this; "
  others+="it is another user's, not yours to remove: name a folder of your own with QV_LOCK_DIR"
  lock_folder_refused "another user made" "$work/others-locks" "$others"
  if [ "$(cat "$work/victim")" = "root's own" ]; then echo "ok   the file a planted link names is untouched"
  else echo "FAIL wine-run wrote through a link in another user's lock folder"; failures=$((failures + 1)); fi
else
  echo "skip a lock folder another user made: only root can make one here (chown to 65534)"
fi
# A lock that stays taken: the wait has a limit and says what it waits for.
rm -rf "$work/prefix"
mkdir -p "$work/locks"
exec {held_prefix_lock}>>"$work/locks/wineprefix.lock"
flock "$held_prefix_lock"
expect "wine-run waits for a taken lock a limited time, and says for what" fail \
  "gave up after 1 s waiting for another wine-run preparing a Wine prefix (lock $work/locks/wineprefix.lock" \
  wine_run "$work/no-xvfb" DISPLAY=:0 QV_LOCK_WAIT=1
exec {held_prefix_lock}>&-
# One folder for each user, whatever the environment: a login shell, CI and
# a program that Wine starts see the same slots.
default_lock_dir() { # further variables...
  env -i PATH="$PATH" "$@" "$BASH" -c 'source "$1/scripts/lib/locks.bash" && qv_default_lock_dir' _ "$root"
}
here=$(default_lock_dir HOME=/a XDG_RUNTIME_DIR=/run/user/1 TMPDIR=/x)
there=$(default_lock_dir HOME=/b XDG_RUNTIME_DIR=/c TMPDIR=/y)
if [ -n "$here" ] && [ "$here" = "$there" ] && [[ $here == *"-$(id -u)" ]]; then
  echo "ok   one lock folder for the user whatever the environment ($here)"
else
  echo "FAIL the lock folder depends on the environment, or names no user: \"$here\", \"$there\""
  failures=$((failures + 1))
fi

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
# A program pinned to the build's test signalling certificate is never shipped.
check_shipped_test_pin() {
  local pin=0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0
  echo "$pin" >"$pe/pin.txt"
  printf 'const char pins[] = "%s";\nint main(void) { return pins[0] == 0; }\n' "$pin" >"$pe/pinned.c"
  if ! $cc -s -o "$pe/pinned.exe" "$pe/pinned.c"; then
    echo "FAIL cannot build the pinned fixture"
    failures=$((failures + 1))
    return
  fi
  expect "check-shipped refuses a program pinned to the test certificate" fail \
    "qv-viewer.exe carries the pin of the test signalling certificate" \
    env QV_PINNED_PIN_FILE="$pe/pin.txt" "$root/scripts/check-shipped" \
    "$(shipped pinned qv-host.exe=plain.exe qv-viewer.exe=pinned.exe openh264.dll=plain.dll)"
  expect "check-shipped passes programs without the test pin" 0 "3 files" \
    env QV_PINNED_PIN_FILE="$pe/pin.txt" "$root/scripts/check-shipped" \
    "$(shipped unpinned qv-host.exe=plain.exe qv-viewer.exe=plain.exe openh264.dll=plain.dll)"
}
check_shipped_test_pin

# --- scripts/check-thread-exit -----------------------------------------------
# A Windows build tree in small: an object and a program, and the folder of
# Windows libraries its CMake cache names, holding a stripped DLL and
# libstdc++'s own (where the function lives, so not an offender). Each case
# adds one file to a copy of it.
printf '#include <string>\nthread_local std::string text;\n%s\n' \
  'extern "C" __declspec(dllexport) unsigned long long touch() { text = "x"; return text.size(); }' >"$pe/tls.cpp"
cxx=x86_64-w64-mingw32-g++-posix
libstdcxx=$(x86_64-w64-mingw32-gcc-posix -print-file-name=libstdc++-6.dll)
$cc -c -o "$pe/plain.obj" "$pe/plain.c" && $cxx -c -o "$pe/tls.obj" "$pe/tls.cpp" &&
  $cxx -shared -static-libgcc -static-libstdc++ -o "$pe/tls-static.dll" "$pe/tls.cpp" &&
  $cxx -s -shared -o "$pe/tls-imported.dll" "$pe/tls.cpp" ||
  { echo "FAIL cannot build the thread_local fixtures"; exit 1; }
thread_exit_tree() { # case, then path=fixture pairs (a path under deps/ goes to the libraries' folder)
  local tree="$work/thread-exit-$1" pair
  shift
  mkdir -p "$tree/build/apps" "$tree/deps/bin"
  cp "$pe/plain.obj" "$tree/build/apps/plain.c.obj"
  cp "$pe/debug.exe" "$tree/build/apps/plain.exe"
  cp "$pe/plain.dll" "$tree/deps/bin/libplain.dll"
  cp "$libstdcxx" "$tree/deps/bin/"
  printf 'QV_WIN_DEPS:PATH=%s\n' "$tree/deps" >"$tree/build/CMakeCache.txt"
  for pair in "$@"; do
    case ${pair%%=*} in deps/*) cp "$pe/${pair#*=}" "$tree/${pair%%=*}" ;; *) cp "$pe/${pair#*=}" "$tree/build/${pair%%=*}" ;; esac
  done
  echo "$tree/build"
}
check_thread_exit() { # case, then path=fixture pairs
  "$root/scripts/check-thread-exit" "$(thread_exit_tree "$@")"
}
expect "check-thread-exit passes a tree without thread_local destructors" 0 \
  "without a symbol table, read by their imports only: libplain.dll" check_thread_exit clean
echo "not an object" >"$pe/garbage.obj"
expect "check-thread-exit fails on an object nm cannot read, and names it" fail \
  "cannot read $work/thread-exit-garbage/build/apps/broken.obj:" check_thread_exit garbage apps/broken.obj=garbage.obj
expect "check-thread-exit says why nm cannot read it" fail "broken.obj: file format not recognized" \
  check_thread_exit garbage apps/broken.obj=garbage.obj
expect "check-thread-exit finds an object that registers a destructor" fail \
  "apps/tls.cpp.obj references __cxa_thread_atexit" check_thread_exit object apps/tls.cpp.obj=tls.obj
expect "check-thread-exit reads the DLLs of the Windows libraries" fail \
  "deps/bin/libtls.dll has __cxa_thread_atexit linked in" check_thread_exit library deps/bin/libtls.dll=tls-static.dll
expect "check-thread-exit reads a stripped DLL's imports" fail "apps/tls.dll imports __cxa_thread_atexit" \
  check_thread_exit beside apps/tls.dll=tls-imported.dll
rm "$work/thread-exit-clean/build/CMakeCache.txt"
expect "check-thread-exit wants the folder of Windows libraries" fail "no folder of Windows libraries" \
  env -u QV_WIN_DEPS "$root/scripts/check-thread-exit" "$work/thread-exit-clean/build"
# nm writes its output in blocks, which split lines: an nm that writes each
# line in two pieces, a moment apart. Every offender is still named whole.
fake_tool "$work/split-nm" x86_64-w64-mingw32-nm 'for file; do
  case $file in *.exe) printf "%s:0000000140001000 T " "$file"; sleep 0.2; printf "__cxa_thread_atexit\n" ;; esac
done'
split=$(thread_exit_tree split)
for n in 1 2 3 4 5 6 7 8; do cp "$pe/plain.exe" "$split/apps/program-$n.exe"; done
split_output=$(PATH="$work/split-nm:$PATH" "$root/scripts/check-thread-exit" "$split" 2>&1)
named=$(grep -c '^check-thread-exit: apps/[a-z0-9-]*\.exe has __cxa_thread_atexit linked in$' <<<"$split_output")
if [ "$named" = 9 ]; then
  echo "ok   check-thread-exit names each of 9 programs whole while nm runs in parallel"
else
  echo "FAIL check-thread-exit named $named of 9 programs whole:"; sed 's/^/    /' <<<"$split_output"
  failures=$((failures + 1))
fi

# --- scripts/build --package-only ---------------------------------------------
# A clone (its path with a space) whose Windows build holds the two programs,
# one of them loading a DLL of the Windows libraries.
packaging="$work/a clone"
mkdir -p "$packaging/scripts" "$packaging/build/windows/apps/host" "$work/win deps/bin"
cp "$root/scripts/build" "$root/scripts/check-shipped" "$root/scripts/windows10-dlls.txt" "$packaging/scripts/"
cp "$pe/uses-dep.exe" "$packaging/build/windows/apps/host/qv-host.exe"
cp "$pe/plain.exe" "$packaging/build/windows/apps/host/qv-viewer.exe"
cp "$pe/libdep.dll" "$work/win deps/bin/"
cp "$pe/plain.dll" "$work/win deps/bin/libopenh264-7.dll"
package() { # [--] folder
  QV_WIN_DEPS="$work/win deps" "$packaging/scripts/build" --package-only "$@"
}
expect "packaging into a folder whose path has a space" 0 "4 files in $packaging/build/shipped" \
  package "$packaging/build/shipped"
expect "packaging again into the folder it made" 0 "4 files in $packaging/build/shipped" \
  package "$packaging/build/shipped/"
if [ -e "$packaging/build/shipped/-debug" ]; then
  echo "FAIL a folder named with a slash at its end got its debug folder inside"; failures=$((failures + 1))
fi
# A folder named relative to the caller's folder (not the clone's), one named
# like an option (which rm, mkdir and cp must not take for one), and an empty
# one are filled, and marked as the script's.
mkdir -p "$work/caller/empty"
package_from_caller() { # [--] folder (run in a command substitution: the cd stays there)
  cd "$work/caller" && package "$@"
}
for named in rel/out --help empty; do
  expect "packaging into \"$named\", named from the caller's folder" 0 "4 files in $work/caller/$named (" \
    package_from_caller "$named"
  if [ -f "$work/caller/$named/.quillvane-shipped" ] && [ -f "$work/caller/$named-debug/.quillvane-shipped" ] &&
     [ ! -e "$packaging/$named" ]; then
    echo "ok   both folders of \"$named\" are marked, and nothing is made in the clone"
  else
    echo "FAIL packaging into \"$named\": unmarked folders, or made in the clone"; failures=$((failures + 1))
  fi
done
# An application's folder (one in a Wine prefix's Program Files, say) holds
# programs and DLLs too: their names do not make it the script's.
app="$work/wine prefix/drive_c/Program Files/Tool"
mkdir -p "$app"
echo "tool" >"$app/tool.exe"
echo "plugin" >"$app/plugin.dll"
expect "packaging refuses a folder of the user's programs and DLLs" fail \
  "build: $app is not a folder this script filled (it lacks the mark .quillvane-shipped and holds plugin.dll tool.exe)" \
  package "$app"
if [ "$(cat "$app/tool.exe" "$app/plugin.dll" 2>/dev/null)" = "$(printf 'tool\nplugin')" ] && [ ! -e "$app-debug" ]
then
  echo "ok   the folder keeps the user's programs and DLLs, and nothing is made beside it"
else
  echo "FAIL packaging emptied a folder of the user's programs and DLLs"; failures=$((failures + 1))
fi
# A folder the script did not fill is left as it is, with or without a build.
for with_build in yes no; do
  mkdir -p "$work/notes-$with_build"
  echo "mine" >"$work/notes-$with_build/notes.txt"
  [ "$with_build" = yes ] || mv "$packaging/build/windows/apps" "$packaging/build/windows/apps-gone"
  expect "packaging refuses a folder holding the user's file (build there: $with_build)" fail \
    "$([ "$with_build" = yes ] && echo "it lacks the mark .quillvane-shipped and holds notes.txt)" ||
      echo "qv-host.exe is not in build/windows/apps")" package "$work/notes-$with_build"
  [ "$with_build" = yes ] || mv "$packaging/build/windows/apps-gone" "$packaging/build/windows/apps"
  if [ -f "$work/notes-$with_build/notes.txt" ] && [ ! -e "$work/notes-$with_build-debug" ]; then
    echo "ok   the folder keeps the user's file, and nothing is made beside it"
  else
    echo "FAIL packaging emptied a folder it did not fill, or made its debug folder"; failures=$((failures + 1))
  fi
done

# "--" ends the options: the folder after it is filled, and none is named
# "--". Any other argument is refused with the usage, and nothing is made.
expect "packaging into the folder after \"--\"" 0 "4 files in $work/caller/after-dashes (" \
  package_from_caller -- after-dashes
if [ -e "$work/caller/--" ] || [ -e "$work/caller/---debug" ]; then
  echo "FAIL packaging took \"--\" for the folder"; failures=$((failures + 1))
fi
usage_line="scripts/build --package-only [--] <folder>"
for refused in "named extra" "--" "-- named extra" ""; do
  # shellcheck disable=SC2086 # the words of each case, on purpose
  expect "packaging refuses the arguments \"$refused\" with the usage" fail "$usage_line" \
    package_from_caller $refused
  if [ -e "$work/caller/named" ] || [ -e "$work/caller/--" ] || [ -e "$work/caller/extra" ]; then
    echo "FAIL packaging with the arguments \"$refused\" made a folder"; failures=$((failures + 1))
  fi
  rm -rf "$work/caller/named"* "$work/caller/--"* "$work/caller/extra"*
done
# A run cut off while it empties a folder leaves the folder marked, so the
# next run takes it again. The stand-in rm cannot remove an entry named
# "stuck" and, like the real one, removes everything else it was given first.
fake_tool "$work/stuck-rm" rm 'status=0
for operand; do
  case $operand in -*) continue ;; esac
  find "$operand" ! -name stuck -delete 2>/dev/null
  if [ -e "$operand" ]; then echo "rm: cannot remove $operand" >&2; status=1; fi
done
exit $status'
expect "packaging into a new folder" 0 "4 files in $work/cut-off (" package "$work/cut-off"
touch "$work/cut-off/stuck"
expect "packaging stops at an entry it cannot remove" fail "rm: cannot remove" \
  env PATH="$work/stuck-rm:$PATH" QV_WIN_DEPS="$work/win deps" "$packaging/scripts/build" --package-only "$work/cut-off"
if [ -f "$work/cut-off/.quillvane-shipped" ]; then echo "ok   a folder whose emptying was cut off keeps its mark"
else echo "FAIL a folder whose emptying was cut off lost its mark"; failures=$((failures + 1)); fi
expect "packaging again into the folder whose emptying was cut off" 0 "4 files in $work/cut-off (" \
  package "$work/cut-off"

# --- scripts/build: the clone's run lock --------------------------------------
# scripts/test holds it for its whole run: a build beside it (a demo's, say)
# would run a second ninja in build/windows. It stops before its set-up.
fake_tool "$packaging/scripts" setup "touch '$work/build-setup-ran'"
exec {run_lock}>>"$packaging/build/.test.lock"
flock "$run_lock"
expect "a build is refused while another run uses the clone" fail "another run is using this clone" \
  "$packaging/scripts/build"
exec {run_lock}>&-
if [ -e "$work/build-setup-ran" ]; then
  echo "FAIL the build went on to its set-up beside another run"; failures=$((failures + 1))
fi

# --- scripts/build: the folders an earlier build left in dist/ ----------------
# A build made before the folders were marked left them holding only what
# ships there: they are taken. One holding anything else is not.
fake_tool "$packaging/scripts" setup "[ \"\$1\" != windows-deps-folder ] || echo '$work/win deps'"
fake_tool "$work/cmake" cmake 'exit 0'
for left in "what ships there" "the user's file"; do
  rm -rf "$packaging/dist"
  mkdir -p "$packaging/dist/windows" "$packaging/dist/windows-debug"
  cp "$pe/plain.exe" "$packaging/dist/windows/qv-host.exe"
  touch "$packaging/dist/windows-debug/qv-host.exe.debug"
  if [ "$left" = "what ships there" ]; then
    expect "a build takes dist/ as an earlier build left it" 0 "4 files in $packaging/dist/windows (" \
      env PATH="$work/cmake:$PATH" "$packaging/scripts/build"
  else
    echo "mine" >"$packaging/dist/windows/notes.txt"
    expect "a build refuses dist/windows holding the user's file" fail "holds notes.txt); it is left as it is" \
      env PATH="$work/cmake:$PATH" "$packaging/scripts/build"
  fi
done
# "--" alone is taken; any other argument is refused with the usage, before the set-up.
rm -rf "$packaging/dist"
expect "a build takes \"--\"" 0 "4 files in $packaging/dist/windows (" \
  env PATH="$work/cmake:$PATH" "$packaging/scripts/build" --
rm -f "$work/build-setup-ran"
fake_tool "$packaging/scripts" setup "touch '$work/build-setup-ran'"
expect "a build refuses an argument it does not know, with the usage" fail "usage: scripts/build" \
  env PATH="$work/cmake:$PATH" "$packaging/scripts/build" dist/other
if [ -e "$work/build-setup-ran" ]; then
  echo "FAIL a build with an argument it does not know went on to its set-up"; failures=$((failures + 1))
fi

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
mkdir -p "$1/bin" && cp "%s"/dlls/* "$1/bin/"
' "$clone" >"$clone/scripts/cross-deps"
  chmod +x "$clone/scripts/cross-deps"
  PATH="$work/sources:$PATH" QV_CACHE="$clone/cache" "$clone/scripts/setup" windows-deps
}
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
expect "cross-deps prints apt-get's own words" fail "E: Unable to find a source package for gmp" \
  env PATH="$work/no-sources:$PATH" "$BASH" "$root/scripts/cross-deps" "$work/xdeps/prefix" "$work/xdeps/work"

# --- scripts/setup packages: two at once ---------------------------------------
# Two first runs in different clones: the second waits for the first one's
# apt-get, which, like apt's own lock, refuses a second caller at the same time.
fake_tool "$work/apt" dpkg-query 'exit 1'
fake_tool "$work/apt" ccache 'exit 0'
fake_tool "$work/apt" apt-get "case \" \$* \" in
  *' source '*) echo \"'http://x/gnutls28_1.dsc' gnutls28_1.dsc 1 SHA256:0\"; exit 0 ;;
esac
mkdir '$work/apt-busy' 2>/dev/null || { echo 'E: Could not get lock /var/lib/dpkg/lock-frontend' >&2; exit 100; }
sleep 1
rmdir '$work/apt-busy'"
# Only where it would not write the machine's apt sources (it adds them when missing).
if [ "$(id -u)" = 0 ] && [ -f /etc/apt/sources.list.d/quillvane-src.sources ] &&
   grep -q '^ID=debian' /etc/os-release 2>/dev/null; then
  setup_packages() { # clone
    mkdir -p "$work/$1/scripts"
    cp "$root/scripts/setup" "$work/$1/scripts/"
    PATH="$work/apt:$PATH" QV_CACHE="$work/apt-cache" "$work/$1/scripts/setup" packages >"$work/$1.out" 2>&1
  }
  setup_packages setup-one &
  one=$!
  setup_packages setup-two
  two_rc=$?
  wait "$one"
  one_rc=$?
  if [ "$one_rc" = 0 ] && [ "$two_rc" = 0 ]; then
    echo "ok   two set-ups at once both install"
  else
    echo "FAIL two set-ups at once: exit $one_rc and $two_rc:"; sed 's/^/    /' "$work/setup-one.out" "$work/setup-two.out"
    failures=$((failures + 1))
  fi
  # A TMPDIR holding a space: the packages' own scripts split it (Debian's
  # update-texmf), so apt-get must run with the system's.
  fake_tool "$work/apt-tmpdir" dpkg-query 'exit 1'
  fake_tool "$work/apt-tmpdir" ccache 'exit 0'
  fake_tool "$work/apt-tmpdir" apt-get 'case "${TMPDIR:-}" in
  *" "*) echo "mktemp: too many templates; TMPDIR=$TMPDIR" >&2; exit 100 ;;
esac
case " $* " in
  *" source "*) echo "'"'http://x/gnutls28_1.dsc' gnutls28_1.dsc 1 SHA256:0"'" ;;
esac'
  mkdir -p "$work/setup-tmpdir/scripts" "$work/a tmp folder"
  cp "$root/scripts/setup" "$work/setup-tmpdir/scripts/"
  expect "setup runs apt-get with the system's TMPDIR, not one holding a space" 0 "setup: installing" \
    env PATH="$work/apt-tmpdir:$PATH" QV_CACHE="$work/apt-tmpdir-cache" TMPDIR="$work/a tmp folder" \
    "$work/setup-tmpdir/scripts/setup" packages
else
  echo "skip two set-ups at once and setup under a TMPDIR with a space: needs root on Debian with" \
    "scripts/setup's apt sources in place"
fi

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

# --- the labs' end (tests/natlab/lab.sh) -------------------------------------
# A lab waits for its peers long before it ends: by then a peer's number may
# belong to another process, which the lab's end must leave alone (in a PID
# namespace, where the number can be chosen; its first process looks on).
# The peer is the lab's own (lab_start, lab_wait), as the labs start and wait
# for theirs.
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  mkdir -p "$work/lab"
  unshare --pid --fork --mount-proc "$BASH" -c '
    root=$1 dir=$2 take=$3
    "$BASH" -c "
      source \"\$1/tests/natlab/lab.sh\"
      lab_start waited \"\$2/waited.log\" sleep 0.1
      lab_wait waited >\"\$2/waited.out\" || exit 1
      echo \"\$(lab_pid waited)\" >\"\$2/waited\"
      for _ in \$(seq 100); do [ -e \"\$2/taken\" ] && break; sleep 0.1; done
      lab_end
    " _ "$root" "$dir" &
    lab=$!
    for _ in $(seq 100); do [ -s "$dir/waited" ] && break; sleep 0.1; done
    "$take" "$(cat "$dir/waited")" 60 >"$dir/foreign"
    touch "$dir/taken"
    wait "$lab"
    foreign=$(cat "$dir/foreign")
    if [ -n "$foreign" ] && kill -0 "$foreign" 2>/dev/null; then echo alive; else echo gone; fi >"$dir/state"
  ' _ "$root" "$work/lab" "$(dirname "$0")/take_number.sh"
  if [ ! -s "$work/lab/foreign" ]; then
    echo "FAIL fixture: no foreign process under the lab peer's number"; failures=$((failures + 1))
  elif [ "$(cat "$work/lab/state")" = alive ]; then
    echo "ok   a lab's end leaves alone a foreign process under the number of a peer it waited for"
  else
    echo "FAIL a lab's end signalled a foreign process that had a waited peer's number"; failures=$((failures + 1))
  fi
else
  echo "skip a foreign process under a lab peer's number: no PID namespace here (unshare --pid)"
fi

# --- a lab's leftovers (tests/natlab/lab.sh) ----------------------------------
# A lab that ctest's limit ended leaves its namespaces: the next lab of its
# kind removes those whose lab is gone, and leaves a running lab's alone.
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null && ip netns add "qvz$$a" 2>/dev/null; then
  gone=4194000
  while [ -e "/proc/$gone" ]; do gone=$((gone + 1)); done
  ip netns add "qvz${gone}a"
  ip netns add "qvz${gone}b"
  "$BASH" -c 'source "$1/tests/natlab/lab.sh"; lab_clear_leftovers qvz' _ "$root" >"$work/leftovers.out" 2>&1
  left=$(ip netns list | cut -d' ' -f1 | grep '^qvz' | sort | tr '\n' ' ')
  ip netns del "qvz$$a" 2>/dev/null
  for ns in "qvz${gone}a" "qvz${gone}b"; do ip netns del "$ns" 2>/dev/null; done
  if [ "$left" = "qvz$$a " ]; then
    echo "ok   a lab removes the namespaces of a lab that is gone, and leaves a running lab's"
  else
    echo "FAIL a lab's start left these namespaces of its kind: $left (wanted qvz$$a alone)"
    sed 's/^/    /' "$work/leftovers.out"
    failures=$((failures + 1))
  fi
else
  echo "skip a lab's leftover namespaces: needs root and ip"
fi

# --- a lab ended by a signal (tests/natlab/lab.sh) ----------------------------
# A lab that a signal ends fails with 1 through its EXIT trap, and says which
# signal came: a bare status 1 reads as a lab that failed for no reason.
# Job control, so that the probe's SIGINT is not ignored as a background
# command's is.
set -m
for signal in TERM INT HUP; do
  "$BASH" -c '
    source "$1/tests/natlab/lab.sh"
    trap "echo cleaned up" EXIT
    lab_exit_on_signals "probe lab"
    touch "$2/signal-ready"
    for _ in $(seq 100); do sleep 0.1; done
    echo "the signal did not end it"' _ "$root" "$work" >"$work/signal.out" 2>&1 &
  lab=$!
  for _ in $(seq 100); do [ -e "$work/signal-ready" ] && break; sleep 0.1; done
  kill "-$signal" "$lab"
  rc=0
  wait "$lab" || rc=$?
  rm -f "$work/signal-ready"
  if [ "$rc" = 1 ] && grep -q "^probe lab: ended by SIG$signal from outside the lab" "$work/signal.out" &&
     grep -qx "cleaned up" "$work/signal.out"; then
    echo "ok   a lab ended by SIG$signal says so, cleans up and ends with 1"
  else
    echo "FAIL a lab ended by SIG$signal ended with $rc and said:"
    sed 's/^/    /' "$work/signal.out"
    failures=$((failures + 1))
  fi
done
set +m

"$BASH" "$(dirname "$0")/test_runs.sh" "$root" || failures=$((failures + 1))
"$BASH" "$(dirname "$0")/demo_runs.sh" "$root" || failures=$((failures + 1))

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
