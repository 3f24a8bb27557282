#include "qv/winui/firewall.hpp"
#include "qv/winui/system_command.hpp"

namespace qv::winui {

bool run_netsh(std::span<const std::string> arguments) { return run_system_command("netsh", arguments); }

Result<void> ensure_firewall_rule(const std::filesystem::path& program) {
    return ensure_firewall_rule(program, firewall_marker_path(), run_netsh);
}

}  // namespace qv::winui
