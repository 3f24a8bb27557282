// Types on the peer machine of an end-to-end test as another program of that
// machine would (an on-screen keyboard, a password manager's auto-type): it
// brings the viewer's picture window to the front and presses K through
// SendInput as often as its only argument says, then prints "typed: <n>", or
// "typed: no picture window" when none came within a minute.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

HWND picture_window() {
    for (int i = 0; i < 600; ++i) {
        const HWND window = FindWindowW(L"QuillvaneViewerWindow", nullptr);
        if (window != nullptr && IsWindowVisible(window) != FALSE) return window;
        Sleep(100);
    }
    return nullptr;
}

bool bring_to_front(HWND window) {
    for (int i = 0; i < 50; ++i) {
        SetForegroundWindow(window);
        if (GetForegroundWindow() == window) return true;
        Sleep(100);
    }
    return false;
}

bool press(WORD vk, bool release) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = release ? KEYEVENTF_KEYUP : 0;
    return SendInput(1, &input, sizeof(INPUT)) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    const HWND window = picture_window();
    if (window == nullptr || !bring_to_front(window)) {
        std::printf("typed: no picture window\n");
        return 1;
    }
    int typed = 0;
    for (int i = 0; i < count; ++i) {
        if (GetForegroundWindow() != window) bring_to_front(window);
        if (press('K', false)) {
            Sleep(80);
            if (press('K', true)) ++typed;
        }
        Sleep(250);
    }
    std::printf("typed: %d\n", typed);
    return 0;
}
