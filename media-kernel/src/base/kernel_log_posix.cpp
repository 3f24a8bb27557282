#include "base/kernel_log.hpp"

namespace qv::kernel {

// No debugger output natively: the lines that matter also go to standard error.
void debugger_output(std::string_view) {}

}  // namespace qv::kernel
