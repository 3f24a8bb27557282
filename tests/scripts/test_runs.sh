#!/usr/bin/env bash
# How scripts/test shares the machine, each case with stand-ins for its long
# steps (set-up, cmake, ctest, the packaging) in small fixture clones:
#   - at its end, normal or by a TERM, it signals no process group that is no
#     longer its own, even when a foreign group has taken the number of its
#     background builds (in a PID namespace, where the number can be chosen);
#   - a TERM or Ctrl-C during "setup: packages" ends the set-up too;
#   - two runs whose environments differ (XDG_RUNTIME_DIR) take different
#     slots, and nothing a step starts holds a lock of the run;
#   - a second run in the same clone is refused, and the first still reports
#     its own failure;
#   - a lock folder that is not the user's own is named, not taken for 16
#     taken slots;
#   - a display whose X lock another user's live process holds is not taken;
#   - a failed timing-sensitive program gets a second run, by name, unless its
#     first run crashed, however that shows, or a program not labelled
#     `timing` failed.
# The runs keep their locks in a folder of this test (QV_LOCK_DIR), never in
# the user's own, which real runs use. What the stand-ins start ends by itself
# once its run's folder is gone, or with the PID namespace it runs in: nothing
# is signalled here but this script's own children.
#   test_runs.sh <source root>
set -uo pipefail
root=${1:?usage: test_runs.sh <source root>}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$here/../../scripts/lib/processes.bash"
signal_if_ours() { # signal, process id
  if qv_still_ours "$2"; then kill "-$1" "$2" 2>/dev/null; fi
}
# The body of a stand-in that stays until its run's folder is gone (a minute
# at most), in place of `exec sleep 60`.
stay='for _ in $(seq 600); do [ -d "$FAKE_DIR" ] || exit 0; sleep 0.1; done'

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; shift; [ $# -eq 0 ] || cat "$@" | sed 's/^/    /'; failures=$((failures + 1)); }

# One stand-in for every long step: it records which step it is and the slot
# it got, then runs that step's hook in the run's folder (FAKE_DIR), if any.
standin=$work/standin
cat >"$standin" <<'STANDIN'
#!/usr/bin/env bash
args="$*"
case "$(basename "$0") $args" in
  "setup packages") what=packages ;;
  "setup windows-deps-folder") echo "$QV_CACHE/mingw-standin"; exit 0 ;;
  "setup windows-deps") what=windows-deps ;;
  "build --package-only"*) what=shipped ;;
  "cmake --preset "*) what=${args#--preset }-configure ;;
  "cmake --build --preset "*) what=${args#--build --preset }; what=${what%% *}-build ;;
  "ctest --preset native "*"-LE fuzz"*) what=native-tests ;;
  "ctest --preset native "*"-L fuzz"*) what=fuzz-corpora ;;
  "ctest --preset windows "*) what=windows-tests ;;
  *) what=other ;;
esac
echo "$what display=${QV_XVFB_DISPLAY:-}" >>"$FAKE_DIR/trace"
[ -x "$FAKE_DIR/$what" ] && exec "$FAKE_DIR/$what"
exit 0
STANDIN
chmod +x "$standin"
mkdir -p "$work/bin" "$work/home"
ln -s "$standin" "$work/bin/cmake"
ln -s "$standin" "$work/bin/ctest"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/xdpyinfo"  # no display answers
chmod +x "$work/bin/xdpyinfo"

clone() { # name: a clone holding the real scripts/test and stand-ins for what it runs
  mkdir -p "$work/$1/scripts"
  cp -r "$root/scripts/test" "$root/scripts/lib" "$work/$1/scripts/"
  ln -s "$standin" "$work/$1/scripts/setup"
  ln -s "$standin" "$work/$1/scripts/build"
}
run_dir() { # name: a folder for one run's hooks, trace and output
  mkdir -p "$work/$1"
  : >"$work/$1/trace"
  echo "$work/$1"
}
hook() { # run folder, step, body
  printf '#!/usr/bin/env bash\n%s\n' "$3" >"$1/$2"
  chmod +x "$1/$2"
}
# Sets `command` to run scripts/test of clone $1 with run folder $2, further variables after.
test_command() {
  local clone=$1 dir=$2
  shift 2
  command=(env -i HOME="$work/home" PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" FAKE_DIR="$dir"
    QV_CACHE="$work/cache" QV_JOBS=2 QV_LOCK_DIR="$work/locks" "$@" "$BASH" "$work/$clone/scripts/test")
}
wait_file() { # file, seconds
  local _
  for _ in $(seq 1 $(($2 * 10))); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}
gone_within() { # pid, seconds
  local _
  for _ in $(seq 1 $(($2 * 10))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# --- the exit trap and a number taken over by a foreign group ----------------
# The background builds' stand-in notes their group; the Wine tests' stand-in
# waits until that group has ended, then starts a foreign session (setsid)
# under the same number, which the run's end must leave alone.
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  clone reuse
  for end in normal term; do
    dir=$(run_dir "reuse-$end")
    hook "$dir" windows-deps 'read -r _ _ group _ <<<"$(sed "s/.*) //" /proc/$$/stat)"; echo "$group" >"$FAKE_DIR/group"'
    hook "$dir" windows-tests '
group=$(cat "$FAKE_DIR/group")
while [ -e "/proc/$group" ]; do sleep 0.1; done
# (setsid makes the group a moment after the fork)
foreign_group() { read -r _ _ g _ <<<"$(sed "s/.*) //" "/proc/$(cat "$FAKE_DIR/foreign")/stat")"; echo "$g"; }
# Another process of the run (a wait loop sleeping) may fork between the
# write and ours and take the number: then the foreign process is ended and
# the number asked for again.
for _ in $(seq 1 20); do
  echo $((group - 1)) >/proc/sys/kernel/ns_last_pid
  setsid sleep 300 </dev/null >/dev/null 2>&1 &
  echo $! >"$FAKE_DIR/foreign"
  [ $! = "$group" ] && break
  kill $! 2>/dev/null
  wait $! 2>/dev/null
done
for _ in $(seq 1 50); do [ "$(foreign_group)" = "$group" ] && break; sleep 0.1; done
[ "$(foreign_group)" = "$group" ] || echo "the foreign group did not get $group" >"$FAKE_DIR/setup-failed"
[ '"$end"' = normal ] && exit 0
touch "$FAKE_DIR/ready"
exec sleep 60'
    # In the namespace its first process stays to look: when it ends, so does everything in there.
    test_command reuse "$dir"
    unshare --pid --fork --mount-proc "$BASH" -c '
      dir=$1; shift
      "$@" >"$dir/out" 2>&1 &
      run=$!
      if [ "'"$end"'" = term ]; then
        for _ in $(seq 1 600); do [ -e "$dir/ready" ] && break; sleep 0.1; done
        kill -TERM "$run"
      fi
      wait "$run"
      foreign=$(cat "$dir/foreign" 2>/dev/null)
      if [ -n "$foreign" ] && kill -0 "$foreign" 2>/dev/null; then echo alive; else echo gone; fi >"$dir/foreign-state"
    ' _ "$dir" "${command[@]}"
    if [ -e "$dir/setup-failed" ] || [ ! -s "$dir/foreign-state" ]; then
      fail "fixture: a foreign group under the background's number ($end end)" "$dir/setup-failed" "$dir/out"
    elif [ "$(cat "$dir/foreign-state")" = alive ]; then
      pass "a run's $end end leaves a foreign group under its background's old number alone"
    else
      fail "a run's $end end signalled a foreign group that had its background's old number" "$dir/out"
    fi
  done
else
  echo "skip the foreign-group cases: no PID namespace here (unshare --pid)"
fi

# --- a signal during the first step ------------------------------------------
clone early
for signal in TERM INT; do
  dir=$(run_dir "early-$signal")
  hook "$dir" packages 'echo $$ >"$FAKE_DIR/kept"
'"$stay"
  # With job control on, so that the run does not start with Ctrl-C ignored.
  test_command early "$dir"
  set -m
  "${command[@]}" >"$dir/out" 2>&1 &
  run=$!
  set +m
  if ! wait_file "$dir/kept" 30; then
    fail "fixture: the set-up stand-in did not start ($signal)" "$dir/out"
    signal_if_ours KILL "$run"
    continue
  fi
  signal_if_ours "$signal" "$run"
  wait "$run"
  if gone_within "$(cat "$dir/kept")" 5; then
    pass "a $signal during \"setup: packages\" ends the set-up too"
  else
    fail "a $signal during \"setup: packages\" left the set-up running" "$dir/out"
  fi
done

# --- two runs with different environments -------------------------------------
# Both wait in their native tests until the other has reached its own.
clone slot-a
clone slot-b
runs=()
for name in slot-a slot-b; do
  dir=$(run_dir "$name-run")
  mkdir -p "$work/xdg-$name"
  hook "$dir" native-tests '
ls -l /proc/$$/fd >"$FAKE_DIR/fds"
touch "$FAKE_DIR/ready"
'"$stay"
  test_command "$name" "$dir" XDG_RUNTIME_DIR="$work/xdg-$name"
  set -m
  "${command[@]}" >"$dir/out" 2>&1 &
  runs+=($!)
  set +m
done
a=$work/slot-a-run
b=$work/slot-b-run
if wait_file "$a/ready" 30 && wait_file "$b/ready" 30; then
  slot_a=$(sed -n 's/^native-tests display=//p' "$a/trace")
  slot_b=$(sed -n 's/^native-tests display=//p' "$b/trace")
  if [ -n "$slot_a" ] && [ "$slot_a" != "$slot_b" ]; then
    pass "runs with different XDG_RUNTIME_DIR take different slots (displays $slot_a and $slot_b)"
  else
    fail "runs with different XDG_RUNTIME_DIR took the same slot (display $slot_a)"
  fi
  if grep -q '\.lock' "$a/fds" "$b/fds"; then
    fail "a step holds the run's locks (as would what it starts and leaves running):" "$a/fds"
  else
    pass "a step holds none of the run's locks"
  fi
else
  fail "fixture: the two runs did not both reach their tests" "$a/out" "$b/out"
fi
for run in "${runs[@]}"; do signal_if_ours TERM "$run"; wait "$run"; done

# --- two runs in one clone ----------------------------------------------------
# The first run's Windows libraries fail; it waits in its native build until
# the second has ended, which must not have run in its clone.
clone shared
first=$(run_dir shared-first)
second=$(run_dir shared-second)
hook "$first" windows-deps 'exit 1'
hook "$first" native-build '
for _ in $(seq 1 300); do [ -e "$PWD/build/logs/windows-deps.done" ] && break; sleep 0.1; done
touch "$FAKE_DIR/ready"
for _ in $(seq 1 600); do [ -e "$FAKE_DIR/go" ] && exit 0; sleep 0.1; done
exit 1'
test_command shared "$first"
"${command[@]}" >"$first/out" 2>&1 &
run=$!
if wait_file "$first/ready" 30; then
  second_rc=0
  test_command shared "$second"
  "${command[@]}" >"$second/out" 2>&1 || second_rc=$?
  touch "$first/go"
  first_rc=0
  wait "$run" || first_rc=$?
  if [ "$second_rc" -ne 0 ] && grep -q "another run is using this clone (scripts/test, process" "$second/out"; then
    pass "a second run in the same clone is refused"
  else
    fail "a second run in the same clone was not refused (exit $second_rc)" "$second/out"
  fi
  if [ "$first_rc" -ne 0 ] && grep -q "FAILED: windows: dependencies" "$first/out" &&
     ! grep -q "all builds and test runs passed" "$first/out"; then
    pass "the first run still reports that its Windows libraries failed"
  else
    fail "the first run did not report its own failure (exit $first_rc)" "$first/out"
  fi
else
  fail "fixture: the first run did not reach its native build" "$first/out"
  signal_if_ours TERM "$run"
  wait "$run"
fi

# --- a lock folder that is not the user's own ---------------------------------
# One that others may write in (as a folder open to all users would be): the
# run names it and stops, before it takes anything in it.
clone open-locks
dir=$(run_dir open-locks-run)
mkdir -p "$work/open-lock-folder"
chmod 1777 "$work/open-lock-folder"
test_command open-locks "$dir" QV_LOCK_DIR="$work/open-lock-folder"
rc=0
"${command[@]}" >"$dir/out" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] && grep -q "cannot use the lock folder $work/open-lock-folder: others may write in it" "$dir/out" &&
   [ -z "$(ls -A "$work/open-lock-folder")" ]; then
  pass "a lock folder others may write in is named, and nothing is taken in it"
else
  fail "a lock folder others may write in (exit $rc; it holds: $(ls -A "$work/open-lock-folder" | tr '\n' ' '))" "$dir/out"
fi

# --- a second run for timing-sensitive programs, none after a crash -----------
# run_tests (scripts/lib/ctest_runs.bash) with the real ctest on a small
# project whose programs fail their first run each in its own way and pass
# after ("twice" fails again): a missed deadline gets its second run, by name,
# and a second run that fails fails the step; a crash of any kind fails the
# step at once, named: ctest's word for the signal, or a line of the output
# (scripts/lib/crash-lines.txt), also through the real launcher
# (tests/signal-server/with_server.py), whose server is held to its end too, from a script whose child a signal
# ended, from a real Windows program under scripts/wine-run (abort's silent
# status 3 too), and through the Windows tests' fail expression
# (cmake/QvCrashLines.cmake) when the test's own status passes; and of a test
# whose name holds a backslash (which awk -v would take for an escape), and a
# second run of one whose name holds a regular expression's characters. A
# program not labelled `timing` fails the step at once, named, also beside a
# timing one, which then gets no second run either. A real test program with
# the tests' own main (libs/qv-testing/src/test_main.cpp), natively and under
# Wine, whose test blocks for ever: its watchdog names the test long before
# ctest's limit, and the step fails at once; one whose test is slow but ends
# under its limit passes untouched; one that hangs near the program's limit
# is named too; so are a suite's set-up or teardown and a global environment
# that block, named as such rather than after the test before them; and a
# program that hangs after its tests, in a static object's destructor or in
# one that joins a thread that never ends, in both builds, is named as
# hanging after its tests and fails the step with one run.
project=$work/ctest-project
mkdir -p "$project"
cat >"$project/program.sh" <<'PROGRAM'
#!/usr/bin/env bash
# way, folder[, wine-run, Windows program]: fails its first run in that way,
# passes after ("twice" fails every run); notes each run.
echo run >>"$2/$1.runs"
[ "$(wc -l <"$2/$1.runs")" -gt 1 ] && [ "$1" != twice ] && exit 0
case $1 in
  gtest-*) shift 2; exec "$@" ;;
  deadline | "deadline(again)" | twice | beside-deadline) echo "took 2.4 s, over its 2 s deadline"; exit 1 ;;
  timeout) sleep 5 ;;
  signal | launcher-segv) kill -SEGV $$ ;;
  launcher-server-segv) kill -SEGV "$(pgrep -P "$PPID" -f signal_server.py)"; exit 0 ;;
  abort | launcher-abort) kill -ABRT $$ ;;
  asan | framename) echo "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010"; exit 1 ;;
  lsan) echo "==4242==ERROR: LeakSanitizer: detected memory leaks"; exit 23 ;;
  ubsan) echo "frame.cpp:12:5: runtime error: signed integer overflow"; exit 1 ;;
  wine) echo "wine: Unhandled page fault on write access to 0000000000000000 at address 0000000140001574 (thread 0024), starting debugger..."; exit 5 ;;
  wine-alignment) echo "wine: Unhandled alignment on read access to 0000000000651C31 at address 000000014000157A (thread 0024), starting debugger..."; exit 2 ;;
  glibc-assert) echo "frame_test: frame.c:12: main: Assertion \`frames == 36' failed."; exit 1 ;;
  script-segv) sh -c 'kill -SEGV $$'; exit 1 ;;
  script-abort) sh -c 'kill -ABRT $$'; exit 1 ;;
  windows-child-abort) "$3" "$4" abort; exit 0 ;;
  windows-*) "$3" "$4" "${1#windows-}"; exit ;;
  untimed | beside-untimed) echo "expected 3, got 4"; exit 1 ;;
esac
PROGRAM
chmod +x "$project/program.sh"
# A real Windows program under Wine, when both are here.
windows=""
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  if x86_64-w64-mingw32-g++-posix -std=c++17 -static -O1 -o "$project/crash_ways.exe" "$here/crash_ways.cpp" \
       >"$work/crash_ways.out" 2>&1; then
    windows=1
    # Nothing to load beside it: a folder of Windows libraries of its own.
    mkdir -p "$work/windows-deps/bin"
  else
    fail "fixture: crash_ways.cpp does not build" "$work/crash_ways.out"
  fi
else
  echo "skip the rows of a real Windows program: no MinGW-w64 compiler (posix threads) or no Wine here"
fi
# The watchdog's fixture: the tests' main with the limits a program of
# qv_add_test gets, here 4 s a test in a program ctest gives 60 s, or the
# default limit a test in one it gives 12 s. Natively with the installed
# GoogleTest; for Windows with GoogleTest's sources, as the build does.
watchdog_program() { # compiler, output, per-test seconds, program seconds, further arguments
  local compiler=$1 output=$2 per_test=$3 program=$4
  shift 4
  printf '#include "qv/testing/test_watchdog.hpp"\nconst qv::testing::WatchdogLimits qv::testing::test_watchdog_limits{std::chrono::seconds{%s}, std::chrono::seconds{%s}};\n' \
    "$per_test" "$program" >"$output.limits.cpp"
  local source objects=() platform=posix
  case $compiler in *mingw*) platform=win ;; esac
  for source in "$root/libs/qv-testing/src/test_main.cpp" "$root/libs/qv-testing/src/test_watchdog.cpp" \
                "$root/libs/qv-testing/src/test_watchdog_$platform.cpp" "$here/watchdog_ways_test.cpp" \
                "$output.limits.cpp"; do
    objects+=("$output.$(basename "$source").o")
    $(command -v ccache) "$compiler" -std=c++20 -O1 -I"$root/libs/qv-testing/include" "${includes[@]}" -c \
      -o "${objects[-1]}" "$source" >>"$work/watchdog_ways.out" 2>&1 || return 1
  done
  "$compiler" -o "$output" "${objects[@]}" "$@" >>"$work/watchdog_ways.out" 2>&1
}
gtest_ways=""
includes=()
if watchdog_program g++ "$project/watchdog_ways" 4 60 -lgtest -pthread &&
   watchdog_program g++ "$project/watchdog_ways_late" 120 12 -lgtest -pthread; then
  gtest_ways="gtest-hang gtest-slow gtest-late gtest-repeat gtest-suite-set-up gtest-suite-teardown gtest-environment"
  gtest_ways+=" gtest-after-destructor gtest-after-join"
else
  fail "fixture: the watchdog's test program does not build" "$work/watchdog_ways.out"
fi
gtest=/usr/src/googletest/googletest
if [ -n "$windows" ] && [ -d "$gtest" ]; then
  includes=(-I"$gtest/include")
  if $(command -v ccache) x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -I"$gtest/include" -I"$gtest" -c \
       -o "$project/gtest-all.obj" "$gtest/src/gtest-all.cc" >>"$work/watchdog_ways.out" 2>&1 &&
     watchdog_program x86_64-w64-mingw32-g++-posix "$project/watchdog_ways.exe" 4 60 \
       "$project/gtest-all.obj" -static; then
    gtest_ways+=" gtest-windows-hang gtest-windows-slow gtest-windows-after-destructor gtest-windows-after-join"
  else
    fail "fixture: the watchdog's Windows test program does not build" "$work/watchdog_ways.out"
  fi
fi
{
  echo 'cmake_minimum_required(VERSION 3.20)'
  echo 'project(runs NONE)'
  echo 'enable_testing()'
  echo "include(\"$root/cmake/QvCrashLines.cmake\")"
  program="\${CMAKE_SOURCE_DIR}/program.sh"
  for way in deadline timeout twice signal abort asan lsan ubsan wine wine-alignment glibc-assert \
             launcher-segv launcher-abort launcher-server-segv script-segv script-abort untimed beside-deadline beside-untimed \
             ${windows:+windows-abort windows-assert windows-terminate windows-unimplemented windows-child-abort} \
             $gtest_ways; do
    command="$program $way \${CMAKE_BINARY_DIR}"
    case $way in
      launcher-*) command="/usr/bin/python3 \"$root/tests/signal-server/with_server.py\" -- $command" ;;
      windows-*) command+=" \"$root/scripts/wine-run\" \${CMAKE_SOURCE_DIR}/crash_ways.exe" ;;
      gtest-windows-*) command+=" \"$root/scripts/wine-run\" \${CMAKE_SOURCE_DIR}/watchdog_ways.exe" ;;
      gtest-late | gtest-repeat) command+=" \${CMAKE_SOURCE_DIR}/watchdog_ways_late" ;;
      gtest-*) command+=" \${CMAKE_SOURCE_DIR}/watchdog_ways" ;;
    esac
    case $way in
      *-hang | *-late) command+=" --gtest_filter=Hang.*" ;;
      *-slow) command+=" --gtest_filter=Slow.*" ;;
      *-suite-set-up) command+=" --gtest_filter=HangInSetUp.*" ;;
      *-suite-teardown) command+=" --gtest_filter=HangInTearDown.*" ;;
      *-environment) command+=" --gtest_filter=Environment.*" ;;
      *-after-destructor) command+=" --gtest_filter=HangAfterTests.InAStaticDestructor" ;;
      *-after-join) command+=" --gtest_filter=HangAfterTests.InAStaticObjectJoiningItsThread" ;;
      # Five runs of the slow test outlast the 12 s the program was built
      # for, as a repeat run by hand outlasts ctest's limit.
      *-repeat) command+=" --gtest_filter=Slow.* --gtest_repeat=5" ;;
    esac
    echo "add_test(NAME $way COMMAND $command)"
    case $way in
      untimed | beside-untimed) ;;
      *) echo "set_tests_properties($way PROPERTIES LABELS timing)" ;;
    esac
    case $way in windows-*) echo "qv_wine_crash_expression($way)" ;; esac
  done
  echo "add_test(NAME \"frame\\\\name\" COMMAND $program framename \${CMAKE_BINARY_DIR})"
  echo 'set_tests_properties("frame\\name" PROPERTIES LABELS timing)'
  echo 'add_test(NAME "deadline(again)" COMMAND '"$program"' "deadline(again)" ${CMAKE_BINARY_DIR})'
  echo 'set_tests_properties("deadline(again)" PROPERTIES LABELS timing)'
  echo 'set_tests_properties(timeout PROPERTIES TIMEOUT 1)'
  for way in $gtest_ways; do
    case $way in
      gtest-late) echo "set_tests_properties($way PROPERTIES TIMEOUT 12)" ;;
      gtest-windows-*) echo "set_tests_properties($way PROPERTIES TIMEOUT 60)"; echo "qv_wine_crash_expression($way)" ;;
      *) echo "set_tests_properties($way PROPERTIES TIMEOUT 60)" ;;
    esac
  done
} >"$project/CMakeLists.txt"
cat >"$project/CMakePresets.json" <<'PRESETS'
{ "version": 3,
  "configurePresets": [{ "name": "native", "binaryDir": "${sourceDir}/build/native" }],
  "testPresets": [{ "name": "native", "configurePreset": "native" }] }
PRESETS
if (cd "$project" && cmake --preset native) >"$work/ctest-project.out" 2>&1; then
  # tests (one or more, by name) | wanted: pass or fail | runs of each | text the step's output must hold
  while IFS='|' read -r names want runs_wanted text; do
    [ -n "$windows" ] || [ "${names#windows-}" = "$names" ] || continue
    case " $gtest_ways " in *" $names "*) ;; *) [ "${names#gtest-}" = "$names" ] || continue ;; esac
    pattern=""
    for name in $names; do pattern+="|$(sed 's/[][\\^$.|?*+()]/\\&/g' <<<"$name")"; done
    rc=0
    (cd "$project" && source "$root/scripts/lib/ctest_runs.bash" && root=$project &&
      QV_WIN_DEPS="$work/windows-deps" run_tests native 2 -R "^(${pattern#|})\$") >"$work/run.out" 2>&1 || rc=$?
    runs=""
    for name in $names; do runs+=" $(cat "$project/build/native/${name//\\/}.runs" 2>/dev/null | wc -l)"; done
    runs=${runs# }
    if [ "$want" = pass ] && [ "$rc" = 0 ] && [ "$runs" = "$runs_wanted" ] && grep -qF -- "$text" "$work/run.out"; then
      if [ "$runs_wanted" = 1 ]; then
        pass "a program that passes its first run ($names) passes in one run"
      else
        pass "a timing-sensitive program that fails its first run ($names) passes its second"
      fi
    elif [ "$want" = fail ] && [ "$rc" != 0 ] && [ "$runs" = "$runs_wanted" ] && grep -qF -- "$text" "$work/run.out"; then
      pass "a step where $names failed ($runs_wanted run(s)) fails, named"
    else
      fail "$names: exit $rc after $runs run(s), wanted $want after $runs_wanted with \"$text\"" "$work/run.out"
    fi
  done <<'ROWS'
deadline|pass|2|second run of the failed timing-sensitive tests: deadline
deadline(again)|pass|2|second run of the failed timing-sensitive tests: deadline(again)
gtest-hang|fail|1|gtest-hang crashed, no second run: ended by a signal (Subprocess aborted): [crash] watchdog: Hang.WaitsForAWakeUpThatNeverComes has run 4.
gtest-slow|pass|1|100% tests passed
gtest-repeat|pass|1|100% tests passed
gtest-late|fail|1|gtest-late crashed, no second run: ended by a signal (Subprocess aborted): [crash] watchdog: Hang.WaitsForAWakeUpThatNeverComes has run 7.
gtest-windows-hang|fail|1|gtest-windows-hang crashed, no second run: [crash] watchdog: Hang.WaitsForAWakeUpThatNeverComes has run 4.
gtest-windows-slow|pass|1|100% tests passed
gtest-suite-set-up|fail|1|gtest-suite-set-up crashed, no second run: ended by a signal (Subprocess aborted): [crash] watchdog: HangInSetUp's SetUpTestSuite has run 4.
gtest-suite-teardown|fail|1|gtest-suite-teardown crashed, no second run: ended by a signal (Subprocess aborted): [crash] watchdog: HangInTearDown's TearDownTestSuite (after HangInTearDown.Passes) has run 4.
gtest-environment|fail|1|gtest-environment crashed, no second run: ended by a signal (Subprocess aborted): [crash] watchdog: a global environment's SetUp has run 4.
gtest-after-destructor|fail|1|gtest-after-destructor crashed, no second run: ended by a signal (Subprocess aborted): [crash] watchdog: the program is hanging after its tests: its end (static objects' destructors, the threads they join) has run 4.
gtest-after-join|fail|1|gtest-after-join crashed, no second run: ended by a signal (Subprocess aborted): [crash] watchdog: the program is hanging after its tests: its end (static objects' destructors, the threads they join) has run 4.
gtest-windows-after-destructor|fail|1|gtest-windows-after-destructor crashed, no second run: [crash] watchdog: the program is hanging after its tests: its end (static objects' destructors, the threads they join) has run 4.
gtest-windows-after-join|fail|1|gtest-windows-after-join crashed, no second run: [crash] watchdog: the program is hanging after its tests: its end (static objects' destructors, the threads they join) has run 4.
timeout|pass|2|second run of the failed timing-sensitive tests: timeout
twice|fail|2|native: failed its second run too: twice
signal|fail|1|signal crashed, no second run: ended by a signal (SEGFAULT)
abort|fail|1|abort crashed, no second run: ended by a signal (
asan|fail|1|asan crashed, no second run: ==4242==ERROR: AddressSanitizer: heap-use-after-free
lsan|fail|1|lsan crashed, no second run: ==4242==ERROR: LeakSanitizer: detected memory leaks
ubsan|fail|1|ubsan crashed, no second run: frame.cpp:12:5: runtime error: signed integer overflow
wine|fail|1|wine crashed, no second run: wine: Unhandled page fault on write access
wine-alignment|fail|1|wine-alignment crashed, no second run: wine: Unhandled alignment on read access
glibc-assert|fail|1|glibc-assert crashed, no second run: frame_test: frame.c:12: main: Assertion `frames == 36' failed.
launcher-segv|fail|1|launcher-segv crashed, no second run: ended by a signal (SEGFAULT)
launcher-abort|fail|1|launcher-abort crashed, no second run: ended by a signal (
launcher-server-segv|fail|1|launcher-server-segv crashed, no second run: [crash] signal_server.py ended by signal 11 (SIGSEGV)
script-segv|fail|1|script-segv crashed, no second run: /
script-abort|fail|1|script-abort crashed, no second run: /
frame\name|fail|1|frame\name crashed, no second run: ==4242==ERROR: AddressSanitizer
untimed|fail|1|native: failed, not timing-sensitive, no second run: untimed
beside-deadline beside-untimed|fail|1 1|native: failed, not timing-sensitive, no second run: beside-untimed
windows-abort|fail|1|windows-abort crashed, no second run: [crash] crash_ways.exe ended with status 3, as abort() ends
windows-assert|fail|1|windows-assert crashed, no second run: Assertion failed: frames == 36, file
windows-terminate|fail|1|windows-terminate crashed, no second run: terminate called after throwing an instance of
windows-unimplemented|fail|1|windows-unimplemented crashed, no second run: wine: Unimplemented function KERNEL32.dll.BaseDumpAppcompatCache
windows-child-abort|fail|1|windows-child-abort crashed, no second run: [crash] crash_ways.exe ended with status 3
ROWS
else
  fail "fixture: the ctest project does not configure" "$work/ctest-project.out"
fi

# --- a display another user's X server holds ----------------------------------
# kill -0 on its holder fails ("Operation not permitted") as on a process that
# is gone: the run, as another user, must still count the display as taken.
if "$here/other_users_display.sh" --usable "$work"; then
  chmod 755 "$work"
  chmod -R go+rX "$work/bin" "$standin"
  clone other-user
  dir=$(run_dir other-user-run)
  chown -R 65533:65533 "$work/other-user" "$dir"
  test_command other-user "$dir" QV_LOCK_DIR="$dir/locks"
  "$here/other_users_display.sh" "$work" 190 -- "${command[@]}" >"$dir/out" 2>&1
  display=$(sed -n 's/^native-tests display=//p' "$dir/trace")
  if [ "$display" = 192 ]; then
    pass "a run skips a display whose X lock another user's live process holds"
  else
    fail "a run took display \"$display\", whose X lock another user's live process holds (190)" "$dir/out"
  fi
else
  echo "skip a display another user's process holds: needs root, setpriv, PID namespaces and a TMPDIR others can reach"
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) of scripts/test failed"; exit 1; }
echo "all cases of scripts/test passed"
