#include "win_test_support.hpp"

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/program_end.hpp"
#include "qv/winui/command_line.hpp"

namespace qv::winui::testing {

std::filesystem::path test_program_folder() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return std::filesystem::path(buffer).parent_path();
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const ChildStart& start)
    : name_(path_text(program.filename())) {
    std::wstring command_line = utf8_to_wide(quote_windows_argument(path_text(program)));
    if (!start.arguments.empty()) command_line += L" " + start.arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (start.use_std_handles) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = start.std_input;
        startup.hStdOutput = start.std_output;
        startup.hStdError = start.std_error;
    }
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, start.inherit_handles,
                       start.creation_flags, nullptr, nullptr, &startup, &info)) {
        const win::unique_handle thread(info.hThread);
        process_.reset(info.hProcess);
        id_ = info.dwProcessId;
    }
}

ChildProcess::~ChildProcess() {
    qv::testing::hold_program_end(process_.get(), status_read_, name_, [] { return std::string(); });
}

std::optional<DWORD> ChildProcess::wait(DWORD milliseconds) {
    if (!process_ || WaitForSingleObject(process_.get(), milliseconds) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    status_read_ = true;
    qv::testing::report_crash(name_, code);
    return code;
}

std::optional<DWORD> run_child(const std::filesystem::path& program, const ChildStart& start) {
    ChildProcess child(program, start);
    return child.wait();
}

}  // namespace qv::winui::testing
