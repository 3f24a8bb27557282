#pragma once
// The kernel's own lines. Each switch variable is read once per process.
#include <string_view>

namespace qv::kernel {

// One line to the debugger output (OutputDebugStringA on Windows, nothing
// natively), as given.
void debugger_output(std::string_view text);

// Decoder lines: to the debugger output, and "[dec] " lines on standard error
// when QV_DEC_LOG is on (base/kernel_switches.hpp). printf-style, formatted
// into 512 bytes.
void dec_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Encoder lines: to the debugger output, "[enc] " lines on standard error,
// and appended to the file QV_ENC_LOG names (read once per process); the
// first line that cannot be appended says so once on standard error.
void enc_log(std::string_view line);

// Capture traces, already beginning with "[wgc]": to standard error only when
// QV_WGC_TRACE is on.
bool wgc_trace_enabled();
void wgc_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv::kernel
