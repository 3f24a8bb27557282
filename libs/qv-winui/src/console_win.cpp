#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/console.hpp"
#include "qv/winui/log_file.hpp"
#include "qv/winui/program_path.hpp"

namespace qv::winui {
namespace {

std::atomic<bool> attached{false};

DWORD std_handle_id(StdStream which) {
    switch (which) {
    case StdStream::Input: return STD_INPUT_HANDLE;
    case StdStream::Output: return STD_OUTPUT_HANDLE;
    case StdStream::Error: return STD_ERROR_HANDLE;
    }
    return STD_OUTPUT_HANDLE;
}

bool is_valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool is_console_output(HANDLE handle) {
    if (!is_valid(handle) || GetFileType(handle) != FILE_TYPE_CHAR) return false;
    CONSOLE_SCREEN_BUFFER_INFO info;
    return GetConsoleScreenBufferInfo(handle, &info) != 0;
}

HANDLE open_device(std::wstring_view device) {
    const std::wstring name(device);
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A GUI program's C runtime bound descriptors 0 to 2 at start, when there was
// nothing to bind them to; a handle installed later with SetStdHandle is never
// seen by printf or std::cout unless the descriptor is pointed at it too.
void rebind_runtime_stream(StdStream which, HANDLE handle, bool output) {
    win::unique_handle copy;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.put(), 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy.get()), output ? _O_WRONLY : _O_RDONLY);
    if (fd < 0) return;
    copy.release();  // the descriptor owns it now
    const int target = which == StdStream::Input ? 0 : which == StdStream::Output ? 1 : 2;
    if (fd != target) {
        _dup2(fd, target);
        _close(fd);
    }
    FILE* stream = which == StdStream::Input ? stdin : which == StdStream::Output ? stdout : stderr;
    if (_fileno(stream) != target) {
        // Some msvcrt builds (Wine's among them) leave a stream that had
        // nothing at start on descriptor -2, and their freopen refuses such a
        // stream: point it at the descriptor just bound.
        stream->_file = target;
    }
    clearerr(stream);
    // Streams that failed before (nothing was bound) carry their error bits on.
    switch (which) {
    case StdStream::Input:
        std::cin.clear();
        std::wcin.clear();
        break;
    case StdStream::Output:
        std::cout.clear();
        std::wcout.clear();
        break;
    case StdStream::Error:
        std::cerr.clear();
        std::clog.clear();
        std::wcerr.clear();
        std::wclog.clear();
        break;
    }
}

// The handle is kept as the standard handle for the rest of the process.
bool install(StdStream which, HANDLE handle, bool output) {
    if (!SetStdHandle(std_handle_id(which), handle)) return false;
    rebind_runtime_stream(which, handle, output);
    return true;
}

bool usable_device(HANDLE handle, bool output) {
    if (!is_valid(handle)) return false;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN) return false;
    if (type != FILE_TYPE_CHAR) return true;
    if (output) {
        CONSOLE_SCREEN_BUFFER_INFO info;
        return GetConsoleScreenBufferInfo(handle, &info) != 0;
    }
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

void write_diagnostics(const std::string& line) {
    const std::string text = line + "\n";
    std::error_code ignored;
    const fs::path temp = fs::temp_directory_path(ignored);
    if (!temp.empty()) (void)append_to_file(temp / "qv-console.log", text);
    if (const auto program = own_program_path(); program && program->has_parent_path()) {
        (void)append_to_file(program->parent_path() / "qv-console.log", text);
    }
}

}  // namespace

bool std_handle_redirected(StdStream which) {
    const HANDLE current = GetStdHandle(std_handle_id(which));
    if (!is_valid(current)) return false;
    const DWORD type = GetFileType(current);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

bool rebind_std_handle(StdStream which, std::wstring_view device, bool console_usable, bool output) {
    // Redirected by whoever started the program: keep it.
    if (std_handle_redirected(which)) return true;
    // An installed handle stays open for the rest of the process.
    if (console_usable) {
        win::unique_file console(open_device(device));
        if (usable_device(console.get(), output) && install(which, console.get(), output)) {
            console.release();
            return true;
        }
    }
    win::unique_file null_device(open_device(L"NUL"));
    if (!null_device || !install(which, null_device.get(), output)) return false;
    null_device.release();
    return true;
}

bool attach_parent_console() {
    if (attached.load()) return true;

    ConsoleAttachReport report;
    report.attach_ok = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    report.attach_error = report.attach_ok ? 0 : GetLastError();
    report.has_console = report.attach_ok || is_console_output(GetStdHandle(STD_OUTPUT_HANDLE)) ||
                         is_console_output(GetStdHandle(STD_ERROR_HANDLE));

    report.out = rebind_std_handle(StdStream::Output, L"CONOUT$", report.has_console, true);
    report.err = rebind_std_handle(StdStream::Error, L"CONOUT$", report.has_console, true);
    report.inp = rebind_std_handle(StdStream::Input, L"CONIN$", report.has_console, false);

    if (report.has_console) {
        SetConsoleOutputCP(CP_UTF8);
        SetConsoleCP(CP_UTF8);
    }
    if (cli::env_switch(console_debug_variable)) write_diagnostics(console_diagnostic_line(report));
    if (report.has_console) attached.store(true);
    return report.has_console;
}

}  // namespace qv::winui
