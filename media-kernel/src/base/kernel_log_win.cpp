#include "base/kernel_log.hpp"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/kernel_switches.hpp"
#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"

namespace qv::kernel {

void debugger_output(std::string_view text) {
    const std::string line(text);
    OutputDebugStringA(line.c_str());
}

void dec_log(const char* format, ...) {
    static const bool to_stderr = dec_log_requested();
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
    static const std::optional<std::filesystem::path> log_file = enc_log_path();
    static std::atomic<bool> failure_said = false;
    const std::string line(text.substr(0, 511));
    OutputDebugStringA(line.c_str());
    OutputDebugStringA("\n");
    std::fprintf(stderr, "[enc] %s\n", line.c_str());
    std::fflush(stderr);
    if (!log_file) return;
    // Opened and closed for every line, so the file can be read or moved meanwhile.
    std::ofstream file(*log_file, std::ios::binary | std::ios::app);
    if (file) file << "[enc] " << line << "\n";
    if (file || failure_said.exchange(true)) return;
    const std::string note = cli::env_value_note("QV_ENC_LOG", path_text(*log_file), "指的文件写不进去",
                                                 "编码日志只写到标准错误");
    std::fprintf(stderr, "[enc] %s\n", note.c_str());
    std::fflush(stderr);
}

bool wgc_trace_enabled() {
    static const bool enabled = wgc_trace_requested();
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
