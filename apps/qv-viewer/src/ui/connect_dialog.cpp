/*
 * Places the connect dialog and turns its commands into a stored answer, without touching a window
 * itself.
 */
#include "ui/connect_dialog.hpp"

#include <algorithm>

#include "qv/core/utf.hpp"

namespace qv::viewer {

winui::WindowOrigin connect_dialog_origin(int screen_width, int screen_height) {
    // On a 1920 x 1080 screen this gives (1490 / 2, 830 / 3) = (745, 276).
    return {std::max((screen_width - connect_dialog_width) / 2, 0),
            std::max((screen_height - connect_dialog_height) / 3, 0)};
}

std::string connect_field_text(std::u16string_view units) {
    return utf16_to_utf8(units.substr(0, connect_field_max_units));
}

bool ConnectDialogState::on_command(unsigned id, const FieldReader& read_fields) {
    if (id == connect_ok_id) {
        const auto [code, password] = read_fields();
        // The size is taken before the cut: 300 pasted units give 300 here.
        result_ = ConnectAnswer{connect_field_text(code), connect_field_text(password), code.size()};
        done_ = true;
        return true;
    }
    if (id == connect_cancel_id) {
        on_close();
        return true;
    }
    return false;
}

void ConnectDialogState::on_close() { done_ = true; }

}  // namespace qv::viewer
