#include "qv/winui/firewall.hpp"

#include <vector>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/log_file.hpp"

namespace qv::winui {

std::filesystem::path firewall_marker_path() { return app_data_folder() / "fw-rule.txt"; }

Result<void> ensure_firewall_rule(const std::filesystem::path& program, const std::filesystem::path& marker,
                                  const NetshRunner& run_netsh) {
    const std::string program_text = path_text(program);
    if (const auto remembered = read_file(marker); remembered && trim_white_space(*remembered) == program_text) {
        return {};
    }
    const std::string name = "name=" + std::string(firewall_rule_name);
    // There may be no rule to delete; only the add decides.
    (void)run_netsh(std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", name});
    const std::vector<std::string> add{"advfirewall", "firewall",   "add",          "rule",
                                       name,          "dir=in",     "action=allow", "program=" + program_text,
                                       "enable=yes",  "profile=any"};
    if (!run_netsh(add)) return fail(std::string(firewall_error_text));
    // A marker that cannot be written only makes the next start run netsh again.
    (void)create_folders(marker.parent_path());
    (void)write_file_replacing(marker, program_text);
    return {};
}

}  // namespace qv::winui
