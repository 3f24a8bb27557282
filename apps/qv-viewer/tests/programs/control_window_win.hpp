#pragma once
// The host side's target of remote control in the end-to-end tests: a
// top-level window with a push button and an edit box that has the keyboard
// focus. It records what reached it: the edit's text, the button's clicks and
// the edit's key messages with the time each arrived.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv/core/win/unique_handle.hpp"

namespace qv::testing {

class ControlWindow {
public:
    struct KeyMessage {
        UINT message;  // WM_KEYDOWN or WM_KEYUP (system variants folded in)
        WPARAM virtual_key;
        std::chrono::steady_clock::time_point at;
    };

    // Placed at `area` (screen pixels), topmost, with the focus in the edit box.
    explicit ControlWindow(RECT area);
    ControlWindow(const ControlWindow&) = delete;
    ControlWindow& operator=(const ControlWindow&) = delete;
    ~ControlWindow();

    HWND hwnd() const { return window_.get(); }
    // The button's rectangle on screen.
    RECT button_on_screen() const;
    std::wstring text() const;
    int clicks() const { return clicks_; }
    const std::vector<KeyMessage>& keys() const { return keys_; }
    // Brings the window to the front and the focus back to the edit box.
    void take_focus();

private:
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK edit_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    win::unique_window window_;
    HWND button_ = nullptr;
    HWND edit_ = nullptr;
    WNDPROC edit_default_ = nullptr;
    int clicks_ = 0;
    std::vector<KeyMessage> keys_;
};

}  // namespace qv::testing
