#pragma once
// What the tray menu's Windows tests share: waiting for the window thread,
// finding and reading the open popup menu, driving it by keys, where
// pictures go, the menu command queue a session would read, and a fixture
// base with the menu's values reset and settings.ini in a folder of its own.
#include <windows.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "prefs/preferences_shared.hpp"
#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::viewer::tray_test {

using namespace std::chrono_literals;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The visible popup menu's window, if one is open.
inline HWND shown_menu() {
    HWND found = FindWindowW(L"#32768", nullptr);
    return found != nullptr && IsWindowVisible(found) ? found : nullptr;
}

inline HMENU menu_of(HWND menu_window) { return reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0)); }

// A file under `folder` beside the test program.
inline std::filesystem::path picture_path(const char* folder, const char* name) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, n)).parent_path() / folder / name;
}

// What the open menu holds: each item's text with " ✓" when checked, the
// quality submenu's items indented.
inline std::vector<std::string> read_menu(HMENU menu, const std::string& indent = "") {
    std::vector<std::string> lines;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        if (state & MF_SEPARATOR) {
            lines.push_back(indent + "---");
            continue;
        }
        wchar_t text[128] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        std::string line = indent + wide_to_utf8(text);
        if (state & MF_CHECKED) line += " ✓";
        lines.push_back(line);
        if (HMENU sub = GetSubMenu(menu, i)) {
            for (auto& inner : read_menu(sub, indent + "  ")) lines.push_back(std::move(inner));
        }
    }
    return lines;
}

inline void press(HWND menu_window, WPARAM key) {
    PostMessageW(menu_window, WM_KEYDOWN, key, 0);
    PostMessageW(menu_window, WM_KEYUP, key, 0xC0000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The session's end of the menu commands, published for the test's life.
// One reader collects the ids as they come.
class MenuQueue {
public:
    MenuQueue() : channel_(make_menu_command_queue(io_.get_executor())) {
        publish_menu_command_sender(channel_.sender);
        asio::co_spawn(io_, drain(), asio::detached);
    }
    ~MenuQueue() { publish_menu_command_sender(MenuCommandSender(nullptr)); }
    MenuQueue(const MenuQueue&) = delete;
    MenuQueue& operator=(const MenuQueue&) = delete;

    // The ids queued since the last call.
    std::vector<MenuCommand> queued() {
        io_.run_for(300ms);
        io_.restart();
        return std::exchange(ids_, {});
    }

private:
    asio::awaitable<void> drain() {
        for (;;) {
            auto taking = channel_.receiver.next();
            auto id = co_await std::move(taking);
            if (!id) co_return;
            ids_.push_back(*id);
        }
    }

    std::vector<MenuCommand> ids_;
    asio::io_context io_;
    MenuCommandChannel channel_;
};

// The menu's values as a first session has them, and the application-data
// folder (where settings.ini goes) a fresh one of the test's own.
class TrayTest : public ::testing::Test {
protected:
    TrayTest() {
        qv::testing::set_env("APPDATA", qv::path_text(appdata_.path));
        current_plan = 2;
        current_priority = 1;
        ask_before_clip_files = false;
    }

    qv::testing::TempFolder appdata_;
    MenuQueue menu_queue_;
};

}  // namespace qv::viewer::tray_test
