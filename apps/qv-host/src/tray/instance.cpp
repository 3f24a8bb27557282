#include "instance.hpp"

#include <algorithm>

#include "qv/winui/settings.hpp"

namespace qv::host {

bool elevation_allowed() { return winui::settings_get("elevate") != "no"; }

Args elevated_relaunch_args(ArgSpan arguments_after_program) {
    Args args;
    std::copy_if(arguments_after_program.begin(), arguments_after_program.end(), std::back_inserter(args),
                 [](const std::string& argument) { return argument != "--takeover"; });
    args.push_back("--takeover");
    return args;
}

}  // namespace qv::host
