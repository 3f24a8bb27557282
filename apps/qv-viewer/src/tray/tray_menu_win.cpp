/*
 * Turns clicks on the notification icon into a window toggle or a popup menu, and carries out the
 * command chosen there. The menu is built from the current settings, shown, and destroyed on
 * return. The choice comes back separately as WM_COMMAND, so on_menu_command relies on nothing
 * kept from the menu.
 */
#include <windows.h>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/settings.hpp"
#include "qv/winui/toast.hpp"
#include "tray/tray_menu.hpp"

namespace qv::viewer {

void toggle_window(void* window) {
    const HWND hwnd = static_cast<HWND>(window);
    // A minimised window still counts as visible here, so it gets hidden.
    if (IsWindowVisible(hwnd)) {
        ShowWindow(hwnd, SW_HIDE);
        return;
    }
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
}

void show_tray_menu(void* window) {
    const HWND hwnd = static_cast<HWND>(window);
    const bool compact = winui::settings_get_bool("toast_compact", false);
    const auto entries =
        tray_menu_entries(IsWindowVisible(hwnd) != FALSE, current_plan.load(), ask_before_clip_files.load(), compact);
    win::unique_menu menu(CreatePopupMenu());
    if (!menu) return;
    win::unique_menu submenu;  // owned here until it is attached to the menu
    std::wstring submenu_title;
    bool inside_submenu = false;
    for (const TrayMenuEntry& entry : entries) {
        using Kind = TrayMenuEntry::Kind;
        // The submenu is filled first and attached only at its end entry, so its title is kept
        // until then.
        if (entry.kind == Kind::SubmenuStart) {
            submenu.reset(CreatePopupMenu());
            submenu_title = utf8_to_wide(entry.text);
            inside_submenu = true;
            continue;
        }
        if (entry.kind == Kind::SubmenuEnd) {
            // A submenu that could not be made is left out, with its items.
            if (submenu &&
                AppendMenuW(menu.get(), MF_POPUP, reinterpret_cast<UINT_PTR>(submenu.get()), submenu_title.c_str())) {
                (void)submenu.release();  // destroyed with the menu now
            }
            // Does nothing after a successful attach, since ownership was released; after a failed
            // one it destroys the submenu.
            submenu.reset();
            inside_submenu = false;
            continue;
        }
        // Without this, items of a submenu that could not be created would go to a null menu.
        if (inside_submenu && !submenu) continue;
        const HMENU target = inside_submenu ? submenu.get() : menu.get();
        if (entry.kind == Kind::Separator) {
            AppendMenuW(target, MF_SEPARATOR, 0, nullptr);
        } else {
            AppendMenuW(target, MF_STRING | (entry.checked ? MF_CHECKED : MF_UNCHECKED),
                        static_cast<UINT_PTR>(entry.id), utf8_to_wide(entry.text).c_str());
        }
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    // The owner must be in the foreground before the menu opens, or a click elsewhere would not
    // close it.
    SetForegroundWindow(hwnd);
    // Blocks until the menu closes. Without TPM_RETURNCMD the choice is sent to hwnd as
    // WM_COMMAND.
    TrackPopupMenu(menu.get(), TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, hwnd, nullptr);
    // Lets the menu close when the user clicks elsewhere.
    PostMessageW(hwnd, WM_NULL, 0, 0);
}

long long on_tray_notify(void* window, std::uint32_t mouse_message) {
    switch (mouse_message) {
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK: toggle_window(window); break;
    case WM_RBUTTONUP: show_tray_menu(window); break;
    default: break;
    }
    return 0;
}

long long on_menu_command(void* window, std::uint32_t command) {
    switch (menu_command_action(command)) {
    case MenuAction::ToggleWindow: toggle_window(window); break;
    // Posts WM_QUIT to the calling thread's queue, so this must run on the thread whose message
    // loop is to end.
    case MenuAction::Quit: PostQuitMessage(0); break;
    case MenuAction::ToggleCompactToasts: {
        // Read before storing, because the notice is worded from the old state and, on failure,
        // the error text.
        const bool was_compact = winui::settings_get_bool("toast_compact", false);
        const Result<void> stored = winui::set_toast_compact(!was_compact);
        winui::notify("提示气泡", winui::compact_toggle_notice(was_compact, stored ? "" : stored.error().display()));
        break;
    }
    case MenuAction::None: break;
    }
    return 0;
}

}  // namespace qv::viewer
