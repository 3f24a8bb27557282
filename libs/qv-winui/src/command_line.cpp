#include "qv/winui/command_line.hpp"

namespace qv::winui {

std::string quote_windows_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string windows_command_line(std::span<const std::string> arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (&argument != &arguments.front()) line += ' ';
        line += quote_windows_argument(argument);
    }
    return line;
}

}  // namespace qv::winui
