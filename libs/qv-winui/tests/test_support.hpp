#pragma once
// Temporary folders and environment changes that undo themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::winui::testing {

struct TempFolder {
    fs::path path;
    TempFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = fs::temp_directory_path() /
               path_from_utf8(std::string("qv-winui-测试-") + info->test_suite_name() + "-" + info->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::wstring wide_name = utf8_to_wide(name);
    const std::wstring wide_value = value ? utf8_to_wide(*value) : std::wstring();
    SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
#else
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

// Sets (or, with nothing, removes) a variable for the life of this object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(env_var(name)) {
        set_env(name, value);
    }
    ~ScopedEnv() { set_env(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace qv::winui::testing
