#include "base/kernel_log.hpp"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::kernel {
namespace {

bool variable_exists(const char* name) {
    char value[2];
    SetLastError(ERROR_SUCCESS);
    return GetEnvironmentVariableA(name, value, sizeof value) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace

void debugger_output(std::string_view text) {
    const std::string line(text);
    OutputDebugStringA(line.c_str());
}

void dec_log(const char* format, ...) {
    static const bool to_stderr = variable_exists("QV_DEC_LOG");
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    OutputDebugStringA(line);
    OutputDebugStringA("\n");
    if (to_stderr) {
        std::fflush(stdout);
        std::fprintf(stderr, "[dec] %s\n", line);
        std::fflush(stderr);
    }
}

void enc_log(std::string_view text) {
    static const std::wstring log_file = [] {
        wchar_t value[MAX_PATH] = {};
        const DWORD length = GetEnvironmentVariableW(L"QV_ENC_LOG", value, MAX_PATH);
        return length > 0 && length < MAX_PATH ? std::wstring(value, length) : std::wstring();
    }();
    const std::string line(text.substr(0, 511));
    OutputDebugStringA(line.c_str());
    OutputDebugStringA("\n");
    std::fprintf(stderr, "[enc] %s\n", line.c_str());
    std::fflush(stderr);
    if (log_file.empty()) return;
    // Opened and closed for every line, so the file can be read or moved meanwhile.
    std::ofstream file(std::filesystem::path(log_file), std::ios::binary | std::ios::app);
    if (file) file << "[enc] " << line << "\n";
}

bool wgc_trace_enabled() {
    static const bool enabled = [] {
        char value[8] = {};
        // A longer value does not fit and returns the size it would need.
        const DWORD length = GetEnvironmentVariableA("QV_WGC_TRACE", value, sizeof value);
        return length >= 1 && length <= 7 && value[0] == '1';
    }();
    return enabled;
}

void wgc_trace(const char* format, ...) {
    if (!wgc_trace_enabled()) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

}  // namespace qv::kernel
