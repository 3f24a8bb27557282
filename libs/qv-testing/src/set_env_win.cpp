#include <windows.h>

#include <cstdlib>

#include "qv/core/utf.hpp"
#include "qv/testing/environment.hpp"

namespace qv::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide_name = utf8_to_wide(name);
    const std::wstring wide_value = value ? utf8_to_wide(*value) : std::wstring();
    // The C runtime keeps its own copy, read by _wgetenv; an empty value removes
    // the variable there. The wide call (not the ANSI one) keeps non-ASCII
    // values intact, and the process block is set last so it is exact.
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
    SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
}

}  // namespace qv::testing
