# Sourced by scripts/test: a preset's tests run by ctest, with a second run
# for failed programs labelled `timing` (deadlines a loaded machine can miss;
# see TIMING_SENSITIVE in cmake/QvTargets.cmake). A program whose first run
# crashed gets none: a crash is a fault however its second run goes. Nor
# does any run when a program not labelled `timing` failed: that failure
# fails the step at once.

source "$(dirname "${BASH_SOURCE[0]}")/crash.bash"

# The output of a test in ctest's LastTest.log, between "Output:" and
# "<end of output>". The name comes in the environment, where awk takes it as
# it is (awk -v would read its backslashes as escapes).
qv_test_output() { # name, LastTest.log
  qv_test_name=$1 awk '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); state = ($0 == ENVIRON["qv_test_name"]); next }
    state == 1 && /^Output:$/ { state = 2; getline; next }
    state == 2 {
      end = index($0, "<end of output>")
      print end ? substr($0, 1, end - 1) : $0
      if (end) exit
    }' "$2"
}

# How a failed program crashed, or nothing when it did not: ctest's word for
# a signal that ended it (anything but a failure or a timeout: "SEGFAULT",
# "Subprocess aborted", "NUMERICAL", ...), with the first line of its output
# in ctest's LastTest.log that shows a crash, if any (a test's watchdog names
# the hung test so); else that line alone (lib/crash.bash: also when a
# launcher or a script stood between, and abort's status 3 under Wine, which
# scripts/wine-run marks).
qv_test_crash() { # name, ctest's reason, LastTest.log
  local line=""
  [ ! -f "$3" ] || line=$(qv_crash_line <(qv_test_output "$1" "$3")) || true
  case $2 in
    Failed | Timeout | "Not Run" | Disabled) [ -z "$line" ] || echo "$line" ;;
    *) echo "ended by a signal ($2)${line:+: $line}" ;;
  esac
}

# A test's name as a ctest regular expression that matches it alone.
qv_test_name_pattern() { # name
  local name=$1 out="" char i
  for ((i = 0; i < ${#name}; i++)); do
    char=${name:i:1}
    case $char in
      [][\\^\$.\|?*+\(\)]) out+="\\$char" ;;
      *) out+=$char ;;
    esac
  done
  printf '%s' "$out"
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
  if [ ${#failed[@]} = 0 ]; then
    echo "==== $preset: ctest failed, naming no test that failed"
    return 1
  fi
  local timing retry=() untimed=()
  timing=$(ctest --preset "$preset" -N -L timing | sed -n 's/^ *Test *#[0-9]*: //p')
  for name in "${failed[@]}"; do
    if grep -qxF -- "$name" <<<"$timing"; then retry+=("$name"); else untimed+=("$name"); fi
  done
  if [ ${#untimed[@]} -gt 0 ]; then
    printf -v name ', %s' "${untimed[@]}"
    echo "==== $preset: failed, not timing-sensitive, no second run: ${name#, }"
    return 1
  fi
  [ "$crashed" = 0 ] || return 1
  # By name: ctest's --rerun-failed would take every failed test, whatever -L says.
  local pattern=""
  for name in "${retry[@]}"; do pattern+="|$(qv_test_name_pattern "$name")"; done
  echo "==== $preset: second run of the failed timing-sensitive tests: ${retry[*]}"
  ctest --preset "$preset" -j "$jobs" "$@" -R "^(${pattern#|})\$" && return 0
  echo "==== $preset: failed its second run too: ${retry[*]}"
  return 1
}
