#pragma once
// The viewer's notification-icon menu: what it shows (built anew on every
// right click from the current choices) and what each command does on the
// picture window's thread. Preferences change at once and go to the session's
// preference task; the rest acts on the window.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prefs/preferences_shared.hpp"

namespace qv::viewer {

struct TrayMenuEntry {
    enum class Kind : std::uint8_t { Item, Separator, SubmenuStart, SubmenuEnd };
    Kind kind = Kind::Item;
    std::string text;  // item or submenu title
    MenuCommand id = 0;
    bool checked = false;
};

// The menu in order; the quality plans sit in the submenu "画面清晰度".
std::vector<TrayMenuEntry> tray_menu_entries(bool window_visible, std::uint8_t plan, bool ask_clip_files,
                                             bool compact_toasts);

// What the window thread does after a command's preference part.
enum class MenuAction : std::uint8_t { None, ToggleWindow, Quit, ToggleCompactToasts };

// Stores and queues a preference choice; says what is left for the window.
MenuAction menu_command_action(MenuCommand id);


// Windows, on the picture window's thread: the notification icon's callback
// (WM_TRAY_NOTIFY with the mouse message in lParam) and WM_COMMAND; both
// return what the window procedure returns. `window` is the picture window.
long long on_tray_notify(void* window, std::uint32_t mouse_message);
long long on_menu_command(void* window, std::uint32_t command);
// Builds and runs the popup menu at the cursor.
void show_tray_menu(void* window);
// Hides a visible window; shows a hidden one and brings it to the front.
void toggle_window(void* window);

}  // namespace qv::viewer
