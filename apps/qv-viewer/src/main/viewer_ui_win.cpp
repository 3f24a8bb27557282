#include "main/viewer_ui_win.hpp"

#include "qv/winui/prompt.hpp"
#include "qv/winui/warn_box.hpp"
#include "ui/first_connection_notice.hpp"
#include "ui/password_prompt.hpp"

namespace qv::viewer {

SessionUi session_ui_win() {
    SessionUi ui;
    ui.password_prompt = [](bool no_prompt, SharedPassword& shared, winui::Dismissal& dismissal) {
        return password_prompt_task(no_prompt, shared,
                                    [&dismissal](std::string_view title, std::string_view label, bool masked) {
                                        return winui::dismissible_prompt_text(title, label, masked, dismissal);
                                    });
    };
    ui.first_sight_notice = [](const std::string& text, winui::Dismissal& dismissal) {
        first_connection_notice_task(text, [&dismissal](std::string_view caption, std::string_view body) {
            winui::dismissible_info_box(caption, body, dismissal);
        });
    };
    ui.confirm_box = [](std::string_view caption, std::string_view text, winui::Dismissal& dismissal) {
        return winui::dismissible_confirm_box(caption, text, dismissal);
    };
    return ui;
}

}  // namespace qv::viewer
