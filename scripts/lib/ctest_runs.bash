# Sourced by scripts/test: a preset's tests run by ctest, with a second run
# for failed programs labelled `timing` (deadlines a loaded machine can miss;
# see TIMING_SENSITIVE in cmake/QvTargets.cmake). A program whose first run
# crashed gets none: a crash is a fault however its second run goes.

# Lines of a program's output that say it crashed: Wine's for an unhandled
# exception (the test prefixes have no post-mortem debugger, so Wine prints
# it for every crash and the program ends with the exception's code, 5 for an
# access violation: ctest records no exit status, this line stands for it),
# and the sanitizers' reports.
qv_crash_lines='Unhandled (page fault|exception|illegal instruction|stack overflow|privileged instruction|division by zero)'
qv_crash_lines+='|==[0-9]+==ERROR: [A-Za-z]+Sanitizer|: runtime error: |WARNING: ThreadSanitizer'

# How a failed program crashed, or nothing when it did not: ctest's word for
# a signal that ended it (anything but a failure or a timeout: "SEGFAULT",
# "Subprocess aborted", "NUMERICAL", ...), else the first crash line of its
# output in ctest's LastTest.log.
qv_test_crash() { # name, ctest's reason, LastTest.log
  case $2 in
    Failed | Timeout | "Not Run" | Disabled) ;;
    *) echo "ended by a signal ($2)"; return ;;
  esac
  [ -f "$3" ] || return 0
  awk -v name="$1" -v pattern="$qv_crash_lines" '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); state = ($0 == name); next }
    state == 1 && /^Output:$/ { state = 2; getline; next }
    state == 2 {
      end = index($0, "<end of output>")
      line = end ? substr($0, 1, end - 1) : $0
      if (line ~ pattern) { print line; exit }
      if (end) state = 0
    }' "$3"
}

run_tests() { # preset, jobs, further ctest arguments (uses $root)
  local preset=$1 jobs=$2
  shift 2
  local temporary="$root/build/$preset/Testing/Temporary"
  mkdir -p "$temporary"
  local first_run="$temporary/qv-first-run.log"
  ctest --preset "$preset" -j "$jobs" --output-log "$first_run" "$@" && return 0
  local failed=() name reason crash crashed=0
  # ctest's summary of the run, "  12 - <name> (<reason>)", and each failed
  # program's output in LastTest.log, read before any other ctest call
  # writes that log again.
  while IFS=$'\t' read -r name reason; do
    crash=$(qv_test_crash "$name" "$reason" "$temporary/LastTest.log")
    if [ -n "$crash" ]; then
      echo "==== $preset: $name crashed, no second run: $crash"
      crashed=1
    fi
    failed+=("$name")
  done < <(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9][0-9]* - \(.*\) (\([^()]*\))$/\1\t\2/p' \
    "$first_run")
  [ "$crashed" = 0 ] || return 1
  local timing others=0 retry=0
  timing=$(ctest --preset "$preset" -N -L timing | sed -n 's/^ *Test *#[0-9]*: //p')
  for name in "${failed[@]}"; do
    if grep -qxF "$name" <<<"$timing"; then retry=1; else others=1; fi
  done
  [ "$retry" = 1 ] || return 1
  echo "==== $preset: second run of the failed timing-sensitive tests"
  ctest --preset "$preset" -j "$jobs" "$@" --rerun-failed -L timing || return 1
  [ "$others" = 0 ]
}
