/*
 * Formats decoder, encoder and capture lines and sends each to the outputs its switch allows.
 * Function-local statics hold the switches, so changing the environment after the first call has
 * no effect.
 */
#include "base/kernel_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/appended_lines.hpp"
#include "base/kernel_switches.hpp"

namespace qv::kernel {

void dec_log(const char* format, ...) {
    static const bool to_stderr = dec_log_requested();
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    debugger_output(std::string(line) + "\n");
    if (to_stderr) {
        // Flushing standard output first keeps the two streams in order when both go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "[dec] %s\n", line);
        std::fflush(stderr);
    }
}

void enc_log(std::string_view text) {
    static const std::optional<std::filesystem::path> log_path = enc_log_path();
    // Must follow log_path, whose value decides whether there is a file to append to.
    static std::optional<AppendedLines> log_file =
        log_path ? std::optional<AppendedLines>(std::in_place, "QV_ENC_LOG", *log_path) : std::nullopt;
    // Cuts at 511 characters, the same limit the 512-byte buffers give the other lines.
    const std::string line(text.substr(0, 511));
    debugger_output(line + "\n");
    std::fprintf(stderr, "[enc] %s\n", line.c_str());
    if (log_file) {
        if (const auto note = log_file->append("[enc] " + line)) std::fprintf(stderr, "[enc] %s\n", note->c_str());
    }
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
