#pragma once
// The tray menu's commands on the code and the password. They run on the
// tray thread; what they need of the desktop (toasts, the clipboard, the
// prompt, the main window) is handed in, so they read the same everywhere.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray_context.hpp"

namespace qv::host {

struct TrayDesk {
    std::function<void(std::string_view title, std::string_view body)> notify;
    std::function<bool(std::string_view text)> set_clipboard_text;
    std::function<void()> refresh_main_window;
    std::function<std::optional<std::string>(std::string_view title, std::string_view label, bool password)> prompt;
    // Whether a controller is connected now: the screen and the clipboard
    // then reach the controller.
    std::function<bool()> connected;
};

void copy_code(const TrayContext* context, const TrayDesk& desk);
void copy_fingerprint(const TrayContext* context, const TrayDesk& desk);
void change_code(const TrayContext* context, const TrayDesk& desk);
void set_password_from_tray(const TrayContext* context, const TrayDesk& desk);
void generate_new_password(const TrayContext* context, const TrayDesk& desk);
void copy_password(const TrayDesk& desk);


// One entry of the tray's popup menu.
struct TrayMenuItem {
    std::string text;  // empty for a separator
    unsigned id = 0;
    bool checked = false;
    bool separator() const { return text.empty(); }
};

enum TrayCommand : unsigned {
    cmd_show = 1,
    cmd_exit = 2,
    cmd_set_password = 3,
    cmd_copy_fingerprint = 5,
    cmd_copy_code = 6,
    cmd_change_code = 7,
    cmd_autostart = 8,
    cmd_view_log = 9,
    cmd_restart_elevated = 10,
    cmd_compact = 11,
    cmd_generate_password = 12,
    cmd_copy_password = 13,
};

// The menu as it is built on a right click.
std::vector<TrayMenuItem> tray_menu_items(bool elevated, bool autostart_installed, bool compact);

}  // namespace qv::host
