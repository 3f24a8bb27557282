#include "main/viewer_ui_win.hpp"

#include "qv/winui/prompt.hpp"
#include "qv/winui/warn_box.hpp"

namespace qv::viewer {

SessionUi session_ui_win() {
    SessionUi ui;
    ui.password_prompt = [](bool no_prompt, const SharedPasswordHolder& shared) -> std::optional<std::string> {
        if (no_prompt) return std::nullopt;
        auto typed = winui::prompt_text("Quillvane 访问密码", "被控端设置了访问密码，请输入后继续（取消则放弃连接）：", true);
        if (!typed) return std::nullopt;
        shared->set(*typed);  // reused by the reconnections of this run
        return typed;
    };
    ui.first_sight_notice = [](const std::string& text) { winui::info_box("第一次连到这台被控端", text); };
    ui.warn_box = [](std::string_view caption, std::string_view text) { winui::warn_box(caption, text); };
    return ui;
}

}  // namespace qv::viewer
