/*
 * Copies the view because OutputDebugStringA needs a NUL-terminated string, which a string_view
 * does not guarantee.
 */
#include "base/kernel_log.hpp"

#include <windows.h>

#include <string>

namespace qv::kernel {

void debugger_output(std::string_view text) {
    const std::string line(text);
    OutputDebugStringA(line.c_str());
}

}  // namespace qv::kernel
