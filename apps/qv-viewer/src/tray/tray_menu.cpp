/*
 * Describes the notification menu as a flat list and sorts a chosen command into preference or
 * window work. The list touches no window, so the caller passes in the current state and turns the
 * entries into a real menu.
 */
#include "tray/tray_menu.hpp"

namespace qv::viewer {

std::vector<TrayMenuEntry> tray_menu_entries(bool window_visible, std::uint8_t plan, bool ask_clip_files,
                                             bool compact_toasts) {
    using Kind = TrayMenuEntry::Kind;
    // Items between SubmenuStart and SubmenuEnd land in the submenu, so the two must stay paired.
    // Plan numbers don't follow menu order: plan 3 checks the second item, and a plan above 3
    // checks none.
    return {
        {Kind::Item, window_visible ? "隐藏画面窗口" : "显示画面窗口", menu_toggle_window, false},
        {Kind::Separator, "", 0, false},
        {Kind::SubmenuStart, "画面清晰度", 0, false},
        {Kind::Item, "1080P 高清（码率 100%，画质优先）", menu_plan_high, plan == 0},
        {Kind::Item, "1080P 高帧率（码率 100%，最高 35 帧）", menu_plan_highfps, plan == 3},
        {Kind::Item, "1080P 标清（分辨率不变，码率约 60%）", menu_plan_std1080, plan == 2},
        {Kind::Item, "720P 标清（降到 720p，码率约 25%）", menu_plan_low, plan == 1},
        {Kind::SubmenuEnd, "", 0, false},
        {Kind::Separator, "", 0, false},
        {Kind::Item, "接收剪贴板文件前先询问", menu_ask_clip_files, ask_clip_files},
        {Kind::Item, "提示气泡：缩小（只留确认提示）", menu_compact_toasts, compact_toasts},
        {Kind::Separator, "", 0, false},
        {Kind::Item, "退出", menu_quit, false},
    };
}

MenuAction menu_command_action(MenuCommand id) {
    // Preferences get the id first; once one takes it, nothing is left for the window.
    if (apply_preference_choice(id)) return MenuAction::None;
    switch (id) {
    case menu_toggle_window: return MenuAction::ToggleWindow;
    case menu_quit: return MenuAction::Quit;
    case menu_compact_toasts: return MenuAction::ToggleCompactToasts;
    default: return MenuAction::None;
    }
}

}  // namespace qv::viewer
