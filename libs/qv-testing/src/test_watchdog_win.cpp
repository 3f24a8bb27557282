#include <windows.h>

#include "qv/testing/test_watchdog.hpp"

namespace qv::testing {

// Not abort(): the C runtime's abort() and _exit() may wait for the lock its
// exit() holds while static objects are destroyed, the very hang to end.
// Status 3 is abort()'s, which the launchers report as a crash.
void end_program_as_crash() {
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) Sleep(INFINITE);
}

}  // namespace qv::testing
