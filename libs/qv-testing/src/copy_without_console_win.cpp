#include "qv/testing/copy_without_console.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <windows.h>

#include <filesystem>
#include <string>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/child_process.hpp"
#include "qv/testing/environment.hpp"

namespace qv::testing {

namespace {

constexpr const char* copy_marker = "QV_TEST_COPY_WITHOUT_CONSOLE";

std::filesystem::path own_program() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer;
}

}  // namespace

bool in_copy_without_console() {
    if (env_var(copy_marker)) return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path program = own_program();
    if (test == nullptr || program.empty()) {
        ADD_FAILURE() << "no test, or no path of the test program, to start a copy of";
        return false;
    }
    const ScopedEnv marker{copy_marker, "1"};
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    PipedProcess copy(program, utf8_to_wide("--gtest_filter=" + filter), DETACHED_PROCESS);
    if (!copy.started()) {
        ADD_FAILURE() << "the copy without a console did not start: " << copy.start_failure();
        return false;
    }
    const auto code = copy.wait(std::chrono::minutes(5));
    EXPECT_EQ(code, 0u) << "the copy of " << filter << " without a console failed:\n" << copy.out() << copy.err();
    return false;
}

}  // namespace qv::testing
