/*
 * Turns password text into a usable password or a refusal worded for where it came from, and finds
 * the text the dialog starts with. Both password functions leave the judgement to
 * auth::usable_password and put its detail in the message.
 */
#include "core/shared_password.hpp"

#include <fmt/format.h>

#include "qv/auth/cred.hpp"
#include "qv/core/utf.hpp"

namespace qv::viewer {

Result<std::string> configured_password(std::string_view given, std::string_view source) {
    auto usable = auth::usable_password(given);
    if (!usable) {
        return fail(fmt::format("{} 给的密码不可能对（{}；{}），没有连接被控端", source, usable.error().detail,
                                password_look_text));
    }
    return std::move(*usable);
}

Result<std::optional<std::string>> dialog_run_password(std::string_view typed,
                                                       const std::optional<std::string>& configured) {
    // Blank input passes the configured password on without checking it here. Input that is not
    // blank and is refused does not fall back to it.
    if (trim_white_space(typed).empty()) return configured;
    auto usable = auth::usable_password(typed);
    if (!usable) {
        return fail(fmt::format("输入的密码不可能对（{}；{}），没有连接被控端，请重新输入", usable.error().detail,
                                password_look_text));
    }
    return std::optional<std::string>(std::move(*usable));
}

fs::path last_code_path() { return auth::default_auth_path().parent_path() / "last-code.txt"; }

std::string read_dialog_prefill(const fs::path& last_code_file) {
    const auto text = read_file(last_code_file);
    // The read is tested first, because the text exists only when it succeeded.
    if (!text || !is_valid_utf8(*text)) return {};
    return std::string(trim_white_space(*text));
}

}  // namespace qv::viewer
