#pragma once
// Starting the helper programs that sit beside the Windows test executable.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qv/core/win/unique_handle.hpp"

namespace qv::winui::testing {

// The folder of the running test executable.
std::filesystem::path test_program_folder();

struct ChildStart {
    std::wstring arguments;      // after the program path
    HANDLE std_input = nullptr;  // with use_std_handles
    HANDLE std_output = nullptr;
    HANDLE std_error = nullptr;
    bool use_std_handles = true;  // STARTF_USESTDHANDLES, so nothing is inherited by chance
    bool inherit_handles = false;
    DWORD creation_flags = 0;
};

// A started child process, held to its end when this is dropped
// (qv/testing/program_end.hpp): the test reads its status with wait().
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const ChildStart& start);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool started() const { return static_cast<bool>(process_); }
    DWORD id() const { return id_; }
    // The exit code, or nothing when it has not ended within the time.
    std::optional<DWORD> wait(DWORD milliseconds = 60000);

private:
    win::unique_handle process_;
    DWORD id_ = 0;
    std::string name_;
    bool status_read_ = false;
};

// Runs the program to its end; nothing when it did not start or end in time.
std::optional<DWORD> run_child(const std::filesystem::path& program, const ChildStart& start);

}  // namespace qv::winui::testing
