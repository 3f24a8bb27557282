#include "qv/testing/program_end.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace qv::testing {

std::string status_text(DWORD status) {
    char text[48];
    std::snprintf(text, sizeof(text), "%lu (0x%lX)", static_cast<unsigned long>(status),
                  static_cast<unsigned long>(status));
    return text;
}

std::string crash_line(std::string_view name, DWORD status) {
    if (status == 3) {
        return "[crash] " + std::string(name) + " ended with status 3, as abort() ends a program under Wine\n";
    }
    if (status >= 0x80000000u) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(status));
        return "[crash] " + std::string(name) + " ended with status " + code + ", an exception's code\n";
    }
    return "";
}

void report_crash(std::string_view name, DWORD status) {
    const auto line = crash_line(name, status);
    if (line.empty()) return;
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void hold_program_end(HANDLE process, bool status_read, std::string_view name,
                      const std::function<std::string()>& last_words) {
    if (process == nullptr) return;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 10000);
        // A test that failed already may leave its programs to this.
        if (::testing::Test::HasFailure()) return;
        ADD_FAILURE() << name << " was still running when the test ended (now ended by force)\n" << last_words();
        return;
    }
    if (status_read) return;
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    ADD_FAILURE() << crash_line(name, status) << name << " had already ended, with status " << status_text(status)
                  << ", when the test came to end it\n"
                  << last_words();
}

}  // namespace qv::testing
