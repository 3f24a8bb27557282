#!/usr/bin/env bash
# scripts/demo run to its end in a small fixture clone, with stand-ins for
# Wine (scripts/wine-run playing the pinned qv-host.exe and qv-viewer.exe),
# the signalling server, the X servers and the picture tools:
#   - a viewer that fails fails the demo, with the viewer's own words, and a
#     host or viewer that fails at once does so at once, with its exit status;
#   - a host that ends before the demo ends it, or ends non-zero when the demo
#     closes it, fails the demo with its exit status and words;
#   - a TERM during the build ends the build, and one while the viewer shows
#     ends the demo at once (not after its wait) and stops the demo's displays
#     and Wine servers;
#   - a display whose X lock another user's live process holds is not taken;
#   - the viewer connects by the code the host showed, and the server is
#     ended with SIGTERM; one that then ends otherwise than with 0, or ends
#     before it listens, fails the demo with its words;
#   - a demo that passes hands QV_CACHE on to what it runs and signals no
#     process that has taken the number of a program
#     it waited for long before (in a PID namespace, where the number can be
#     chosen).
#   demo_runs.sh <source root>
set -uo pipefail
root=${1:?usage: demo_runs.sh <source root>}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
# The stand-ins end by themselves once their run's folder is gone (within a
# minute at the latest): nothing here signals a process but a demo that is
# still this script's child (qv_still_ours).
trap 'rm -rf "$work"' EXIT
source "$here/../../scripts/lib/processes.bash"
failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; shift; [ $# -eq 0 ] || cat "$@" | sed 's/^/    /'; failures=$((failures + 1)); }

stand_in() { # folder, name, body
  mkdir -p "$1"
  printf '#!/usr/bin/env bash\n%s\n' "$3" >"$1/$2"
  chmod +x "$1/$2"
}
bin=$work/bin
stand_in "$bin" xdpyinfo '[ -e "$DEMO_DIR/x${2#:}" ]'
stand_in "$bin" Xvfb 'echo $$ >>"$DEMO_DIR/xvfb-pids"
touch "$DEMO_DIR/x${1#:}"
for _ in $(seq 600); do [ -d "$DEMO_DIR" ] || exit 0; sleep 0.1; done'
# As Wine's, "wineserver -k" ends the programs of its prefix.
stand_in "$bin" wineserver 'echo "$* $WINEPREFIX" >>"$DEMO_DIR/wineserver"
[ "$1" != -k ] || touch "$WINEPREFIX/.ended"'
for tool in convert display import; do stand_in "$bin" "$tool" 'exit 0'; done
# The server's port is taken once the server stand-in says so.
stand_in "$bin" ss '[ -e "$DEMO_DIR/listening" ] && echo "LISTEN 0 4096 127.0.0.1:47900 0.0.0.0:*"; exit 0'

# Each run in a clone of its own, in its run folder, whose removal ends
# what a run left behind.
clone=$work/clone
mkdir -p "$clone/scripts" "$clone/dist/windows"
cp -r "$root/scripts/demo" "$root/scripts/lib" "$clone/scripts/"
stand_in "$clone/scripts" setup 'echo "$DEMO_DIR/deps"'
stand_in "$clone/scripts" build 'echo $$ >"$DEMO_DIR/building"
for _ in $(seq 600); do [ -d "$DEMO_DIR" ] || exit 0; sleep 0.1; done'
# The native server and the pinned pair, built for the certificate its
# --new-cert makes (whose pin it prints last).
pin=0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0
stand_in "$clone/build/native/apps/qv-signal-server" qv-signal-server '
if [ "$1" = --new-cert ]; then
  mkdir -p "$2" && touch "$2/server.pem" "$2/server.key"
  echo "'"$pin"'"
  exit 0
fi
echo "$*" >"$DEMO_DIR/server-args"
if [ "${DEMO_SERVER:-}" = fails ]; then
  echo "bind 127.0.0.1:47900: address in use" >&2
  exit 1
fi
trap "echo TERM >\"\$DEMO_DIR/server-termed\"; exit ${DEMO_SERVER_TERM_STATUS:-0}" TERM
touch "$DEMO_DIR/listening"
for _ in $(seq 600); do [ -d "$DEMO_DIR" ] || exit 0; sleep 0.1; done'
mkdir -p "$clone/build/windows/tests/pinned"
stand_in "$clone/build/windows/tests/pinned" qv-viewer-pinned.exe 'exit 0'
stand_in "$clone/build/windows/tests/pinned" qv-host-pinned.exe 'exit 0'
echo "$pin" >"$clone/build/windows/tests/pinned/pin.txt"
# The programs by their arguments. The windowed viewer notes its number (that
# of the demo's background job running it); the host says that the viewer
# left only once that job has ended, after giving its number to a foreign
# process when DEMO_TAKE_NUMBER is set.
stand_in "$clone/scripts" wine-run '
mkdir -p "$QV_WINEPREFIX"
echo "${QV_CACHE-(not set)}" >"$DEMO_DIR/cache"
stay_until() { # file
  for _ in $(seq 600); do
    [ -d "$DEMO_DIR" ] && [ ! -e "$QV_WINEPREFIX/.ended" ] || exit 0
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  exit 1
}
case "$*" in
  *--listen*)
    if [ "${DEMO_FAILS_AT_ONCE:-}" = host ]; then
      echo "无法监听端口" >&2
      exit 4
    fi
    echo "连接码：K7MQ-2WX-9PZ（K7MQ2WX9PZ；新生成）"
    echo "信令已连接：127.0.0.1:47900（连接码 K7MQ2WX9PZ），等待对端上线 …"
    echo "本次会话结束"
    if [ "${DEMO_HOST_DIES:-}" = viewing ]; then
      stay_until "$DEMO_DIR/viewing"
      echo "wine: Unhandled page fault on read access to 0000000000000000" >&2
      exit 5
    fi
    stay_until "$DEMO_DIR/viewer-job"
    job=$(cat "$DEMO_DIR/viewer-job")
    for _ in $(seq 600); do [ -e "/proc/$job" ] || break; sleep 0.1; done
    if [ -n "${DEMO_TAKE_NUMBER:-}" ]; then
      "$DEMO_TAKE_NUMBER" "$job" 120 >"$DEMO_DIR/foreign" || echo "the number $job was not taken" >"$DEMO_DIR/fixture-failed"
    fi
    echo "控制端断开"
    if [ "${DEMO_HOST_DIES:-}" = after ]; then
      echo "被控端退出" >&2
      exit 0
    fi
    # Until it is closed as its user closes it (its windows get WM_CLOSE).
    stay_until "$QV_WINEPREFIX/.closed"
    if [ -n "${DEMO_HOST_CLOSES_WITH:-}" ]; then
      echo "关闭时出错" >&2
      exit "$DEMO_HOST_CLOSES_WITH"
    fi ;;
  "taskkill.exe /im qv-host-pinned.exe")
    touch "$QV_WINEPREFIX/.closed"
    echo "SUCCESS: Close message sent to top-level windows of process qv-host.exe" ;;
  *--code\ K7MQ-2WX-9PZ\ --window*)
    if [ "${DEMO_FAILS_AT_ONCE:-}" = viewer ]; then
      echo "找不到被控端" >&2
      exit 5
    fi
    echo "$PPID" >"$DEMO_DIR/viewer-job"
    echo "已连接：127.0.0.1"
    echo "媒体内核就绪"
    touch "$DEMO_DIR/viewing"
    sleep 1
    if [ -n "${DEMO_VIEWER_FAILS:-}" ]; then
      echo "连接已断开：被控端没有回应" >&2
      exit 3
    fi ;;
esac
exit 0'

run_dir() { # name
  mkdir -p "$work/$1"
  echo "$work/$1"
}
# Sets `command` to run the demo with run folder $1, further variables after.
demo_command() {
  local dir=$1
  shift
  cp -r "$clone" "$dir/clone"
  command=(env -i HOME="$work/home" PATH="$bin:/usr/bin:/bin" DEMO_DIR="$dir" QV_LOCK_DIR="$work/locks"
    QV_DEMO_SKIP_BUILD=1 QV_DEMO_SECONDS=1 QV_DEMO_DISPLAY=4990 "$@" "$BASH" "$dir/clone/scripts/demo")
}
# The demo's displays and Wine servers are stopped.
check_stopped() { # run folder, how the demo ended
  local dir=$1 pid alive=""
  sleep 0.5
  for pid in $(cat "$dir/xvfb-pids" 2>/dev/null); do
    if grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null; then alive+=" $pid"; fi
  done
  if [ ! -s "$dir/xvfb-pids" ]; then
    fail "fixture: the demo started no display ($2)" "$dir/out"
  elif [ -n "$alive" ]; then
    fail "the demo's displays are left running after its $2 end:$alive" "$dir/out"
  elif [ "$(grep -c -- '^-k .*/clone/build/demo/wine-\(viewer\|host\)$' "$dir/wineserver" 2>/dev/null)" != 2 ]; then
    fail "the demo did not stop the Wine servers of its two prefixes after its $2 end" "$dir/out"
  else
    pass "a demo's $2 end stops its displays and both Wine servers"
  fi
}

# --- a viewer that fails ------------------------------------------------------
dir=$(run_dir viewer-fails)
demo_command "$dir" DEMO_VIEWER_FAILS=1
rc=0
"${command[@]}" >"$dir/out" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] && grep -q "the viewer failed (exit 3)" "$dir/out" &&
   grep -q "连接已断开：被控端没有回应" "$dir/out"; then
  pass "a viewer that fails fails the demo, with its own words"
else
  fail "a failed viewer: the demo ended with $rc" "$dir/out"
fi
rm -rf "$dir"

# --- a host or viewer that fails at once ---------------------------------------
# Said at once (the demo waits up to 120 s for the host, 60 s for the viewer,
# to say that it is ready), with the program's exit status and words.
for program in "host:qv-host.exe:4:无法监听端口" "viewer:the viewer:5:找不到被控端"; do
  IFS=: read -r which name status words <<<"$program"
  dir=$(run_dir "fails-at-once-$which")
  demo_command "$dir" DEMO_FAILS_AT_ONCE="$which"
  rc=0
  timeout 50 "${command[@]}" >"$dir/out" 2>&1 || rc=$?
  if [ "$rc" = 1 ] && grep -q "demo: $name ended (exit $status)" "$dir/out" && grep -q "$words" "$dir/out"; then
    pass "a $which that fails at once fails the demo at once, with its exit status and words"
  else
    fail "a $which that fails at once: the demo ended with $rc (124: not within 50 s)" "$dir/out"
  fi
  rm -rf "$dir"
done

# --- a host or server that ends before the demo ends it, or badly when it does
# Said with its exit status and words: a host that dies while the viewer
# shows (as a crash under Wine does) at once, not after the demo's wait for
# the viewer's leaving; one that ends by itself once the viewer left; one that
# ends non-zero when the demo closes it as its user would; a server that
# cannot listen, and one that ends non-zero on SIGTERM.
for end_case in "DEMO_HOST_DIES=viewing:qv-host.exe ended (exit 5) before it said \"控制端断开\":Unhandled page fault" \
  "DEMO_HOST_DIES=after:qv-host.exe ended by itself (exit 0) before the demo ended it:被控端退出" \
  "DEMO_HOST_CLOSES_WITH=3:qv-host.exe ended with exit 3 when closed:关闭时出错" \
  "DEMO_SERVER=fails:qv-signal-server ended (exit 1) before it listened:address in use" \
  "DEMO_SERVER_TERM_STATUS=3:qv-signal-server ended with exit 3 on SIGTERM:"; do
  IFS=: read -r setting message words <<<"$end_case"
  dir=$(run_dir "ends-${setting//=/-}")
  demo_command "$dir" "$setting"
  rc=0
  started=$SECONDS
  timeout 50 "${command[@]}" >"$dir/out" 2>&1 || rc=$?
  if [ "$rc" = 1 ] && grep -qF "demo: $message" "$dir/out" && grep -qF "$words" "$dir/out" &&
     [ $((SECONDS - started)) -lt 25 ]; then
    pass "a demo with $setting fails, with the program's exit status and words"
  else
    fail "a demo with $setting: it ended with $rc after $((SECONDS - started)) s (124: not within 50 s)" "$dir/out"
  fi
  rm -rf "$dir"
done

# --- a TERM during the build, and while the viewer shows ----------------------
for phase in build viewer; do
  dir=$(run_dir "term-$phase")
  if [ "$phase" = build ]; then
    demo_command "$dir" QV_DEMO_SKIP_BUILD=0
  else
    # While the viewer shows, the demo waits 60 s before its screenshot.
    demo_command "$dir" QV_DEMO_SECONDS=64
  fi
  reached() {
    if [ "$phase" = build ]; then [ -e "$dir/building" ]; else pgrep -P "$demo" -fx "sleep 60" >/dev/null; fi
  }
  "${command[@]}" >"$dir/out" 2>&1 &
  demo=$!
  for _ in $(seq 300); do reached && break; sleep 0.1; done
  if ! reached; then
    if qv_still_ours "$demo"; then kill -TERM "$demo"; fi
    wait "$demo"
    fail "fixture: the demo did not reach its $phase" "$dir/out"
    rm -rf "$dir"
    continue
  fi
  if qv_still_ours "$demo"; then kill -TERM "$demo"; fi
  termed=$SECONDS
  wait "$demo"
  if [ "$phase" = viewer ]; then
    # (However loaded the machine, far less than the 60 s of its wait.)
    if [ $((SECONDS - termed)) -lt 30 ]; then
      pass "a TERM while the viewer shows ends the demo at once"
    else
      fail "a TERM while the viewer shows ended the demo only after $((SECONDS - termed)) s" "$dir/out"
    fi
    check_stopped "$dir" "TERM (while the viewer shows)"
    rm -rf "$dir"
    continue
  fi
  build=$(cat "$dir/building")
  for _ in $(seq 30); do grep -q scripts/build "/proc/$build/cmdline" 2>/dev/null || break; sleep 0.1; done
  if grep -q scripts/build "/proc/$build/cmdline" 2>/dev/null; then
    fail "a TERM during the demo's build left the build running" "$dir/out"
  else
    pass "a TERM during the demo's build ends the build"
  fi
  rm -rf "$dir"
done

# --- a demo that passes ------------------------------------------------------
dir=$(run_dir passes)
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  demo_command "$dir" DEMO_TAKE_NUMBER="$here/take_number.sh"
  # The namespace's first process looks on: when it ends, so does everything in there.
  unshare --pid --fork --mount-proc "$BASH" -c '
    dir=$1; shift
    "$@" >"$dir/out" 2>&1
    echo $? >"$dir/rc"
    foreign=$(cat "$dir/foreign" 2>/dev/null)
    if [ -n "$foreign" ] && kill -0 "$foreign" 2>/dev/null; then echo alive; else echo gone; fi >"$dir/foreign-state"
  ' _ "$dir" "${command[@]}"
  if [ -e "$dir/fixture-failed" ] || [ ! -s "$dir/foreign" ]; then
    fail "fixture: a foreign process under the viewer's old number" "$dir/fixture-failed" "$dir/out"
  elif [ "$(cat "$dir/foreign-state")" = alive ]; then
    pass "the demo's end leaves alone a foreign process under the number of the viewer it waited for"
  else
    fail "the demo's end signalled a foreign process that had the viewer's old number" "$dir/out"
  fi
else
  echo "skip the foreign process under the viewer's number: no PID namespace here (unshare --pid)"
  demo_command "$dir"
  "${command[@]}" >"$dir/out" 2>&1
  echo $? >"$dir/rc"
fi
if [ "$(cat "$dir/rc")" = 0 ] && grep -q "^已连接：127.0.0.1" "$dir/out"; then
  pass "a demo that passes prints the session report"
else
  fail "a demo that should pass ended with $(cat "$dir/rc")" "$dir/out"
fi
if [ "$(cat "$dir/server-termed" 2>/dev/null)" = TERM ] &&
   grep -q -- "--listen 127.0.0.1:47900" "$dir/server-args" 2>/dev/null; then
  pass "a demo that passes ran the server on 127.0.0.1:47900 and ended it with SIGTERM"
else
  fail "the server was not run on 127.0.0.1:47900 and ended with SIGTERM ($(cat "$dir/server-args" 2>/dev/null))" \
    "$dir/out"
fi
if [ "$(cat "$dir/cache" 2>/dev/null)" = /var/cache/quillvane ]; then
  pass "what the demo runs finds the cache where scripts/build does"
else
  fail "what the demo runs was given the cache \"$(cat "$dir/cache" 2>/dev/null)\""
fi

# --- a display another user's X server holds ----------------------------------
# kill -0 on its holder fails ("Operation not permitted") as on a process that
# is gone: the demo, as another user, must still count the display as taken.
if "$here/other_users_display.sh" --usable "$work"; then
  chmod 755 "$work"
  chmod -R go+rX "$bin"
  dir=$(run_dir other-user)
  demo_command "$dir" QV_DEMO_DISPLAY= QV_LOCK_DIR="$dir/locks"
  chown -R 65533:65533 "$dir"
  "$here/other_users_display.sh" "$work" 90 -- "${command[@]}" >"$dir/out" 2>&1
  if [ -e "$dir/x92" ] && [ ! -e "$dir/x90" ]; then
    pass "the demo skips a display whose X lock another user's live process holds"
  else
    fail "the demo took displays $(cd "$dir" && ls -d x[0-9]* 2>/dev/null | tr '\n' ' ')(display 90 is held)" "$dir/out"
  fi
else
  echo "skip a display another user's process holds: needs root, setpriv, PID namespaces and a TMPDIR others can reach"
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) of scripts/demo failed"; exit 1; }
echo "all cases of scripts/demo passed"
