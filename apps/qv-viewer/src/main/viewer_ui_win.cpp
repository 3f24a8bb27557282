#include "main/viewer_ui_win.hpp"

#include "qv/winui/prompt.hpp"
#include "qv/winui/warn_box.hpp"
#include "ui/first_connection_notice.hpp"
#include "ui/password_prompt.hpp"

namespace qv::viewer {

SessionUi session_ui_win() {
    SessionUi ui;
    ui.password_prompt = [](bool no_prompt, SharedPassword& shared) {
        return password_prompt_task(no_prompt, shared, winui::prompt_text);
    };
    ui.first_sight_notice = [](const std::string& text) { first_connection_notice_task(text, winui::info_box); };
    ui.confirm_box = [](std::string_view caption, std::string_view text) { return winui::confirm_box(caption, text); };
    return ui;
}

}  // namespace qv::viewer
