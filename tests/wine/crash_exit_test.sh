#!/usr/bin/env bash
# A Windows program that crashes must end with a non-zero status when it runs
# through scripts/wine-run, as every Windows test does, each time and on
# whichever thread it crashes: on its main thread, on a std::thread, on a
# thread of an asio thread pool, and in a destructor run as a std::thread ends. Wine's line that says where it faulted
# must stay in the output, also when the program that crashed is one that the
# program run here started with its output on a pipe, as the test harness
# starts the programs under test: the tests' crash expression sees a started
# program's crash only on that line. A clean run must end with 0, so the
# statuses are the crashes' own.
#   crash_exit_test.sh <wine-run> <qv-crash-on-purpose.exe> [<runs of each way>]
set -uo pipefail
wine_run=${1:?usage: crash_exit_test.sh <wine-run> <qv-crash-on-purpose.exe> [<runs>]}
crasher=${2:?usage: crash_exit_test.sh <wine-run> <qv-crash-on-purpose.exe> [<runs>]}
runs=${3:-20}
output=$(mktemp)
trap 'rm -f "$output"' EXIT
fault_line='Unhandled page fault .* at address [0-9A-Fa-f]+ \(thread [0-9A-Fa-f]+\)'
failures=0

# One run. A crash that does not end the program within a minute waits on
# something (status 124). The clean run comes first and has no limit of its
# own (ctest's): it may prepare the prefix, or wait while another test does.
run() { # way
  if [ "$1" = none ]; then
    "$wine_run" "$crasher" none </dev/null >"$output" 2>&1
  else
    timeout -k 10 60 "$wine_run" "$crasher" "$1" </dev/null >"$output" 2>&1
  fi
}
show_output() {
  sed 's/^/    /' "$output" | head -n 20
}
# The first failed run of a way, with what it printed; the way's line counts the others.
tell() { # message
  if [ "$told" = 0 ]; then echo "FAIL $1:"; show_output; fi
  told=1
}

rc=0
run none || rc=$?
if [ "$rc" -ne 0 ] || ! grep -q "crash-on-purpose: none: no crash" "$output"; then
  echo "FAIL a run without a crash ended with status $rc:"
  show_output
  exit 1
fi
echo "ok   a run without a crash ends with 0"

for way in main-thread second-thread pool-thread thread-exit child; do
  statuses=()
  passed=0
  told=0
  for _ in $(seq "$runs"); do
    rc=0
    run "$way" || rc=$?
    statuses+=("$rc")
    if [ "$rc" -eq 0 ]; then
      tell "a crash ($way) ended with status 0"
    elif [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      tell "a crash ($way) did not end within 60 s (the rest of its runs are left out)"
      break
    elif ! grep -qE "$fault_line" "$output"; then
      tell "a crash ($way) ended with status $rc, but the output does not say where it faulted"
    else
      passed=$((passed + 1))
    fi
  done
  if [ "$passed" -eq "$runs" ]; then
    echo "ok   a crash ($way): $runs of $runs runs ended non-zero and said where it faulted (statuses ${statuses[*]})"
  else
    echo "FAIL a crash ($way): $passed of $runs runs ended non-zero and said where it faulted (statuses ${statuses[*]})"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
