#pragma once
// Windows command lines: each argument written so that the standard parser
// (CommandLineToArgvW, the C runtime) gives it back unchanged.
#include <span>
#include <string>
#include <string_view>

namespace qv::winui {

// Plain when it holds no white space or quote and is not empty; otherwise in
// double quotes, with backslashes doubled before a quote or the closing quote
// and each quote escaped.
std::string quote_windows_argument(std::string_view argument);

// The arguments quoted and joined by single spaces.
std::string windows_command_line(std::span<const std::string> arguments);

}  // namespace qv::winui
