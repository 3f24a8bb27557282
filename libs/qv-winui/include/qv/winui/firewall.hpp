#pragma once
// The host's inbound firewall rule, added once per program path: fw-rule.txt
// remembers the path the rule was last made for.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qv/core/error.hpp"

namespace qv::winui {

inline constexpr std::string_view firewall_rule_name = "Quillvane 2 被控端";
inline constexpr std::string_view firewall_error_text = "netsh 加规则失败（多半是没有管理员权限）";

// <app data>\fw-rule.txt
std::filesystem::path firewall_marker_path();

// Runs netsh with the arguments; true when it ran and exited with code 0.
using NetshRunner = std::function<bool(std::span<const std::string> arguments)>;

// Does nothing when the marker already names `program` (white space around
// it ignored); otherwise deletes the rule of this name, adds it for
// `program` and, when the add succeeded, remembers the path in the marker.
Result<void> ensure_firewall_rule(const std::filesystem::path& program, const std::filesystem::path& marker,
                                  const NetshRunner& run_netsh);

// Windows only: with firewall_marker_path() and run_netsh.
Result<void> ensure_firewall_rule(const std::filesystem::path& program);

// Windows only: netsh from the system folder (see system_command.hpp).
bool run_netsh(std::span<const std::string> arguments);

}  // namespace qv::winui
