# Sourced by the scripts: one definition of a crash, from the list in
# crash-lines.txt beside this file (CMake reads the same list for the Windows
# tests' FAIL_REGULAR_EXPRESSION).
#
# The marker line: whoever starts a program and sees it end by a signal (a
# launcher, a lab script, the C++ test harness), or a Windows program end with
# status 3 (what abort(), a failed assert and std::terminate leave under Wine,
# often without a word; no test program ends with 3 of its own accord), says
# so in a line that begins with "[crash] ", on the output the test's reader
# sees:
#   [crash] host peer ended by signal 11 (SIGSEGV)
#   [crash] qv-host.exe ended with status 3, as abort() ends a program under Wine
# qv_crash_report prints it in this form.

qv_crash_lines_file="$(dirname "${BASH_SOURCE[0]}")/crash-lines.txt"

# The list as one extended regular expression for grep -E.
qv_crash_pattern=$(grep -v -e '^#' -e '^$' "$qv_crash_lines_file" | paste -sd '|')

# Prints the first line of the file that shows a crash and returns 0, or
# prints nothing and returns 1. Bytes, not characters: a program's output may
# be in any encoding; a carriage return at the end is left off.
qv_crash_line() { # file
  local line
  line=$(LC_ALL=C grep -a -m 1 -E -e "$qv_crash_pattern" -- "$1" 2>/dev/null) || return 1
  printf '%s\n' "${line%$'\r'}"
}

# Prints the marker line for a program that ended with the status bash gives
# (status of wait, or $?) and returns 0 when that end is a crash: a signal
# (a status above 128), or, for a Windows program ("windows"), status 3.
# Prints nothing and returns 1 otherwise. A caller that ended the program by
# a signal itself does not ask.
qv_crash_report() { # who, status, [windows]
  local who=$1 status=$2
  if [ "$status" -gt 128 ] && [ "$status" -lt 256 ]; then
    local signal=$((status - 128))
    local name
    name=$(kill -l "$signal" 2>/dev/null) || name=unknown
    echo "[crash] $who ended by signal $signal (SIG${name#SIG})"
    return 0
  fi
  if [ "${3:-}" = windows ] && [ "$status" = 3 ]; then
    echo "[crash] $who ended with status 3, as abort() ends a program under Wine"
    return 0
  fi
  return 1
}
