# The lines that say a program crashed, the list scripts/test's second-run
# rule reads too (scripts/lib/crash.bash).
set(QV_CRASH_LINES_FILE ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/crash-lines.txt)
file(STRINGS ${QV_CRASH_LINES_FILE} QV_CRASH_EXPRESSION REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_CRASH_LINES_FILE})

# qv_wine_crash_expression(<tests...>): a test run under Wine fails when its
# output shows a crash, whatever its status: Wine says so on the test's own
# error output when any program of the test dies of an unhandled exception
# (the test program, or a program it started: they share that output, also
# one whose end it never waited for), scripts/wine-run and the harness mark
# abort's silent status 3, the C runtime reports a failed assert.
function(qv_wine_crash_expression)
  set_tests_properties(${ARGN} PROPERTIES FAIL_REGULAR_EXPRESSION "${QV_CRASH_EXPRESSION}")
endfunction()
