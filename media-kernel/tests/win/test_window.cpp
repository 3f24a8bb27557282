#include "test_window.hpp"

#include <thread>

#include "qv/core/win/unique_handle.hpp"

namespace qv::kernel::test {
namespace {

constexpr wchar_t class_name[] = L"QuillvaneKernelTestWindow";

COLORREF to_colorref(Colour c) { return RGB(c.r, c.g, c.b); }

Colour from_colorref(COLORREF c) {
    return {static_cast<std::uint8_t>(GetRValue(c)), static_cast<std::uint8_t>(GetGValue(c)),
            static_cast<std::uint8_t>(GetBValue(c))};
}

}  // namespace

LRESULT CALLBACK TestWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        RECT client;
        GetClientRect(hwnd, &client);
        RECT left = client;
        left.right = client.right / 2;
        RECT right = client;
        right.left = left.right;
        const qv::win::unique_brush left_brush(CreateSolidBrush(to_colorref(self->left_)));
        const qv::win::unique_brush right_brush(CreateSolidBrush(to_colorref(self->right_)));
        FillRect(dc, &left, left_brush.get());
        FillRect(dc, &right, right_brush.get());
        EndPaint(hwnd, &paint);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        if (self != nullptr) self->keys_.push_back({message, wparam});
        return 0;
    default: return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

TestWindow::TestWindow(int x, int y, int width, int height, Colour left, Colour right) : left_(left), right_(right) {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = class_name;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    window_.reset(CreateWindowExW(WS_EX_TOPMOST, class_name, L"kernel test", WS_POPUP | WS_VISIBLE, x, y, width, height,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), this));
    bring_to_front();
    UpdateWindow(window_.get());
    pump_for(std::chrono::milliseconds(300));
}

TestWindow::~TestWindow() {
    window_.reset();
    pump_for(std::chrono::milliseconds(50));
}

void TestWindow::set_colours(Colour left, Colour right) {
    left_ = left;
    right_ = right;
    InvalidateRect(window_.get(), nullptr, FALSE);
    UpdateWindow(window_.get());
    GdiFlush();
    pump_for(std::chrono::milliseconds(100));
}

void TestWindow::bring_to_front() {
    SetWindowPos(window_.get(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(window_.get());
    SetActiveWindow(window_.get());
    SetFocus(window_.get());
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    pump_until([&] { return std::chrono::steady_clock::now() > end; }, duration + std::chrono::seconds(1));
}

Colour screen_pixel(int x, int y) {
    const qv::win::WindowDc screen(nullptr);
    return from_colorref(GetPixel(screen.get(), x, y));
}

Colour client_pixel(HWND hwnd, int x, int y) {
    const qv::win::WindowDc client(hwnd);
    return from_colorref(GetPixel(client.get(), x, y));
}

}  // namespace qv::kernel::test
