#include "qv/testing/environment.hpp"

#include <cstdlib>
#include <utility>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::wstring wide_name = utf8_to_wide(name);
    const std::wstring wide_value = value ? utf8_to_wide(*value) : std::wstring();
    // The C runtime keeps its own copies, read by getenv and _wgetenv. Its
    // wide setter, unlike the narrow one, does not pass the value through
    // the ANSI code page on its way to the process environment.
    _wputenv_s(wide_name.c_str(), value ? wide_value.c_str() : L"");
    SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
#else
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
#endif
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(env_var(name_.c_str())) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

}  // namespace qv::testing
