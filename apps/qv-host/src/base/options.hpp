#pragma once
// The host's command line: exact, case-sensitive names; a value option takes
// the next argument. The readers give nothing for a value that does not
// read; start-up has refused or named such values before it reads them
// (main/option_checks.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/command_line.hpp"

namespace qv::host {

using Args = std::vector<std::string>;
using ArgSpan = cli::ArgSpan;
using cli::arg_value;
using cli::flag_present;

// Ports and rates the host starts with when the command line names none.
inline constexpr std::uint32_t default_listen_port = 47777;
inline constexpr std::uint32_t default_capture_fps = 35;
// Below this the encoder cannot make a usable picture.
inline constexpr std::uint32_t minimum_kbps = 100;
// Above this the encoders' rates in bit/s (the peak half as much again)
// would not fit their 32-bit fields.
inline constexpr std::uint32_t maximum_kbps = 1'000'000;
// Frame rates the capture paces by; 0 would be no pictures at all.
inline constexpr std::uint32_t maximum_capture_fps = 1000;

inline constexpr const char* signal_variable = "QV_SIGNAL";

// arg_value read as an unsigned decimal: an optional "+", then digits, within 32 bits.
std::optional<std::uint32_t> arg_u32(ArgSpan args, std::string_view name);

// The value of every "--send-file" that has one, in order, starting at `from`.
// The walk resumes right after the option, so a value that itself reads
// "--send-file" counts as an option too.
std::vector<std::string> find_send_file_args(ArgSpan args, std::size_t from = 0);

// now + seconds when given and not 0; otherwise no limit.
std::optional<std::chrono::steady_clock::time_point> deadline_from_secs(std::optional<std::uint32_t> seconds,
                                                                        std::chrono::steady_clock::time_point now);

// The --server value when given, else QV_SIGNAL trimmed (an empty value, or
// one that is not valid Unicode, counts as unset: the build's server, if any,
// is used).
std::optional<std::string> server_from_env(std::optional<std::string> given);

// The given server, else the build's built-in signalling server (empty when
// the build names none), as the viewer names it.
std::string default_server(const std::optional<std::string>& server);

// The arguments after the program path.
Args arguments_after_program(ArgSpan args);

}  // namespace qv::host
