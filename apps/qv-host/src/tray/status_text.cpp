#include "tray/status_text.hpp"

#include <fmt/format.h>

#include "qv/auth/cred.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/code.hpp"

namespace qv::host {

std::string format_duration(std::uint64_t seconds) {
    if (seconds < 60) return fmt::format("{} 秒", seconds);
    if (seconds < 3600) return fmt::format("{} 分 {} 秒", seconds / 60, seconds % 60);
    return fmt::format("{} 小时 {} 分", seconds / 3600, seconds % 3600 / 60);
}

std::string current_code_text(const CodeState* code_state) {
    if (code_state == nullptr) return "(未知)";
    return proto::code_to_string(code_state->get());
}

std::string fingerprint_card_text(std::string_view fingerprint) {
    const std::size_t first = fingerprint.find('-');
    const std::size_t second = first == std::string_view::npos ? first : fingerprint.find('-', first + 1);
    if (second == std::string_view::npos) return std::string(fingerprint);
    return fmt::format("{}\r\n{}", fingerprint.substr(0, second + 1), fingerprint.substr(second + 1));
}

std::string password_status_text(const std::optional<std::string>& shown_password,
                                 const std::optional<fs::path>& credential_path, bool connected) {
    if (shown_password) {
        if (connected) return "访问密码：******（控制端连接中，暂不显示明文）";
        return fmt::format("访问密码：{}（重启后不再显示，请先记下）", *shown_password);
    }
    std::string state;
    if (!credential_path) {
        state = "(未知)";
    } else {
        auto loaded = auth::load_credential(*credential_path);
        if (!loaded) {
            state = fmt::format("文件异常，所有连接都会被拒绝：{}", auth::display_cred_error(loaded.error()));
        } else if (!*loaded) {
            state = "未设置（将拒绝所有连接，请在托盘里生成）";
        } else {
            state = "已设置（忘记可重新生成）";
        }
    }
    return fmt::format("访问密码：{}", state);
}

std::string connection_status_text(const std::optional<ControllerRecord>& controller,
                                   std::chrono::steady_clock::time_point now) {
    if (!controller) return "当前连接：无（等待控制端用连接码接入）";
    const auto elapsed =
        now > controller->since ? std::chrono::duration_cast<std::chrono::seconds>(now - controller->since).count() : 0;
    return fmt::format("当前连接：{}　已连接 {}", controller->peer,
                       format_duration(static_cast<std::uint64_t>(elapsed)));
}

std::u16string copy_to_wide_field(std::string_view text, std::size_t capacity) {
    std::u16string wide = utf8_to_utf16(text);
    const std::size_t room = capacity == 0 ? 0 : capacity - 1;
    if (wide.size() > room) {
        wide.resize(room);
        if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    }
    wide.resize(std::min(capacity, wide.size() + 1), u'\0');
    return wide;
}

}  // namespace qv::host
