#include "core/shared_password.hpp"

#include "qv/auth/cred.hpp"
#include "qv/core/utf.hpp"

namespace qv::viewer {

std::optional<std::string> dialog_run_password(std::string_view typed, const std::optional<std::string>& configured) {
    if (!trim_white_space(typed).empty()) return std::string(typed);
    return configured;
}

fs::path last_code_path() { return auth::default_auth_path().parent_path() / "last-code.txt"; }

std::string read_dialog_prefill(const fs::path& last_code_file) {
    const auto text = read_file(last_code_file);
    if (!text || !is_valid_utf8(*text)) return {};
    return std::string(trim_white_space(*text));
}

}  // namespace qv::viewer
