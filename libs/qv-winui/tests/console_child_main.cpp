// A GUI program for the console and elevation tests.
//   print <marker>: attaches to the parent's console and prints the marker
//     through printf, std::cout, stderr and std::cerr, then a UTF-8 line
//     straight to descriptors 1 and 2. Exit code: 1 when a
//     console was usable, plus 2 when any print failed, plus 4 when a second
//     attachment after a successful one answered false.
//   window: shows a window, brings it to the front and runs until it is closed
//     (ends with 9 when it cannot make the window).
//   exit <code>: ends at once with that exit code (stands in for an elevated copy).
//   sleep <ms>: ends with code 0 after that many milliseconds (a copy that is slow to end).
#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/console.hpp"

namespace {

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    const qv::win::unique_local owned(list);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back(qv::wide_to_utf8(list[i]));
    return result;
}

int print_mode(const std::string& marker) {
    const bool attached = qv::winui::attach_parent_console();
    bool ok = true;
    ok &= std::printf("printf %s\n", marker.c_str()) > 0;
    std::cout << "cout " << marker << std::endl;
    ok &= static_cast<bool>(std::cout);
    ok &= std::fprintf(stderr, "stderr %s\n", marker.c_str()) > 0;
    std::cerr << "cerr " << marker << std::endl;
    ok &= static_cast<bool>(std::cerr);
    ok &= std::fflush(stdout) == 0 && std::fflush(stderr) == 0;
    // Whole UTF-8 lines straight to the descriptors.
    for (int fd : {1, 2}) {
        const std::string line = "fd" + std::to_string(fd) + " " + marker + " 你好\n";
        ok &= _write(fd, line.data(), static_cast<unsigned>(line.size())) == static_cast<int>(line.size());
    }
    // Once a console was found, later calls answer at once.
    const bool again = !attached || qv::winui::attach_parent_console();
    return (attached ? 1 : 0) | (ok ? 0 : 2) | (again ? 0 : 4);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int window_mode() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QvWinuiForegroundChild";
    RegisterClassW(&window_class);
    const HWND window =
        CreateWindowExW(0, window_class.lpszClassName, L"qv-winui foreground child", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                        10, 10, 200, 100, nullptr, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) return 9;  // not 3, which the crash rule reads as abort()
    SetForegroundWindow(window);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const auto args = arguments();
    if (args.size() >= 3 && args[1] == "print") return print_mode(args[2]);
    if (args.size() >= 2 && args[1] == "window") return window_mode();
    if (args.size() >= 3 && args[1] == "exit") return std::stoi(args[2]);
    if (args.size() >= 3 && args[1] == "sleep") {
        Sleep(static_cast<DWORD>(std::stoul(args[2])));
        return 0;
    }
    return 100;
}
