#include "qv/testing/copy_without_console.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <windows.h>

#include <filesystem>
#include <optional>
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

// What is wrong with the copy's run, by its exit code and GoogleTest's
// summary; empty when it ran one test and that test passed.
std::string copy_run_problem(std::optional<DWORD> code, const std::string& out) {
    if (!code) return "did not end within its time";
    if (*code != 0) return "failed (exit code " + std::to_string(*code) + ")";
    if (out.find("[  SKIPPED ]") != std::string::npos) return "skipped its test";
    if (out.find("[  PASSED  ] 1 test.") == std::string::npos) return "ran no test, or more than one";
    return {};
}

}  // namespace

bool is_copy_without_console() { return env_var(copy_marker).has_value(); }

void run_in_copy_without_console(const std::string& test_name) {
    const std::filesystem::path program = own_program();
    if (program.empty()) {
        ADD_FAILURE() << "no path of the test program to start a copy of";
        return;
    }
    const ScopedEnv marker{copy_marker, "1"};
    PipedProcess copy(program, utf8_to_wide("--gtest_filter=" + test_name), DETACHED_PROCESS);
    if (!copy.started()) {
        ADD_FAILURE() << "the copy without a console did not start: " << copy.start_failure();
        return;
    }
    const auto code = copy.wait(std::chrono::minutes(5));
    const std::string problem = copy_run_problem(code, copy.out());
    if (!problem.empty()) {
        ADD_FAILURE() << "the copy of " << test_name << " without a console " << problem << ":\n"
                      << copy.out() << copy.err();
    }
}

bool in_copy_without_console() {
    if (is_copy_without_console()) return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) {
        ADD_FAILURE() << "no test to run in a copy";
        return false;
    }
    run_in_copy_without_console(std::string(test->test_suite_name()) + "." + test->name());
    return false;
}

}  // namespace qv::testing
