#include <cstdlib>

#include "qv/testing/test_watchdog.hpp"

namespace qv::testing {

// abort() ends the whole process from any thread, also during exit(), and
// whoever started it sees SIGABRT.
void end_program_as_crash() { std::abort(); }

}  // namespace qv::testing
