/*
 * Builds the text that autostart needs and decides whether the program's location allows
 * elevation, without touching the system itself. Arguments are first filtered by autostart_args,
 * then joined into one command line, which schtasks_create_args passes on as a single /tr value.
 * The folder check supplies the choice between a normal and a highest-privilege task.
 */
#include "system/autostart.hpp"

#include <algorithm>
#include <array>

#include "qv/core/utf.hpp"
#include "qv/winui/command_line.hpp"

namespace qv::host {

Args autostart_args(ArgSpan arguments) {
    static constexpr std::array<std::string_view, 6> with_value = {"--fps",       "--monitor",   "--server",
                                                                   "--auth-file", "--code-file", "--identity-file"};
    static constexpr std::array<std::string_view, 3> alone = {"--no-skip", "--new-code", "--no-server"};
    Args kept;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (std::find(with_value.begin(), with_value.end(), argument) != with_value.end()) {
            if (i + 1 < arguments.size()) {
                kept.push_back(argument);
                kept.push_back(arguments[i + 1]);
                // Steps over the value just kept. For "--fps 30 --takeover --no-skip" the loop
                // visits indexes 0, 2 and 3 and keeps "--fps 30 --no-skip".
                ++i;
            }
        } else if (std::find(alone.begin(), alone.end(), argument) != alone.end()) {
            kept.push_back(argument);
        }
    }
    return kept;
}

std::string autostart_command_line(const fs::path& program, ArgSpan kept) {
    std::string line = "\"" + path_text(program) + "\" --autostart";
    for (const auto& argument : kept) {
        if (argument == "--takeover" || argument == "--autostart") continue;
        line += ' ';
        line += winui::quote_windows_argument(argument);
    }
    return line;
}

namespace {

// Brings a path to one spelling for comparison: "C:/Program Files/" becomes "c:\program files".
// Trailing backslashes must go, because the caller expects the separator right after the prefix.
// Only the letters A to Z are lowered.
std::u16string folded(const fs::path& path) {
    std::u16string text = utf8_to_utf16(path_text(path.lexically_normal()));
    for (auto& unit : text) {
        if (unit == u'/') unit = u'\\';
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
    while (!text.empty() && text.back() == u'\\') text.pop_back();
    return text;
}

}  // namespace

bool program_in_protected_folder(const fs::path& program, const std::vector<fs::path>& protected_folders) {
    const std::u16string file = folded(program);
    for (const auto& folder : protected_folders) {
        const std::u16string prefix = folded(folder);
        // A bare "\" folds to nothing, and an empty prefix would match any path that starts with a
        // backslash.
        if (prefix.empty()) continue;
        // The folder itself and everything below it; "C:\Program Files2" is not below "C:\Program Files".
        if (file.size() > prefix.size() && file.starts_with(prefix) && file[prefix.size()] == u'\\') return true;
    }
    return false;
}

Args schtasks_create_args(std::string_view command_line, bool highest_privileges) {
    Args args = {"/create", "/tn",    std::string(autostart_task_name), "/tr", std::string(command_line),
                 "/sc",     "onlogon"};
    if (highest_privileges) {
        args.push_back("/rl");
        args.push_back("HIGHEST");
    }
    // Lets schtasks replace an existing task of the same name instead of asking, so installing
    // again updates the command line.
    args.push_back("/f");
    return args;
}

}  // namespace qv::host
