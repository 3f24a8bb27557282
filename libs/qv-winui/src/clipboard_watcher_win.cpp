#include <windows.h>

#include <future>
#include <utility>

#include "qv/winui/clipboard_watcher.hpp"
#include "qv/winui/thread_name.hpp"


namespace qv::winui {
namespace {

const wchar_t* const watcher_class = L"QuillvaneClipboardWatcher";

// The application's callback lives in the watcher thread's own frame, from
// before its window exists until its message loop has ended; the window
// reaches it through its user data. Not a thread_local: MinGW's emulated TLS
// frees such storage before the thread-exit destructor runs.
ClipboardCallback* callback_of(HWND window) {
    return reinterpret_cast<ClipboardCallback*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK clipboard_watcher_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return DefWindowProcW(window, message, wparam, lparam);
    }
    case WM_CLIPBOARDUPDATE:
        if (ClipboardCallback* callback = callback_of(window); callback != nullptr && *callback) (*callback)();
        return 0;
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_DESTROY:
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        PostQuitMessage(0);
        return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

void clipboard_watcher_thread(ClipboardCallback callback, std::promise<HWND> reply) {
    name_this_thread(L"qv-clip-watch");

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = clipboard_watcher_wndproc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = watcher_class;
    RegisterClassW(&window_class);  // a second watcher finds it registered already
    const HWND window = CreateWindowExW(0, watcher_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), &callback);
    if (window == nullptr) return;  // the dropped promise tells the starter
    AddClipboardFormatListener(window);
    reply.set_value(window);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    RemoveClipboardFormatListener(window);
}

}  // namespace

ClipboardWatcher::ClipboardWatcher(void* window, std::thread thread) : window_(window), thread_(std::move(thread)) {}

ClipboardWatcher::ClipboardWatcher(ClipboardWatcher&& other) noexcept
    : window_(std::exchange(other.window_, nullptr)), thread_(std::move(other.thread_)) {}

ClipboardWatcher& ClipboardWatcher::operator=(ClipboardWatcher&& other) noexcept {
    if (this != &other) {
        stop();
        window_ = std::exchange(other.window_, nullptr);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ClipboardWatcher::~ClipboardWatcher() { stop(); }

void ClipboardWatcher::stop() {
    if (!thread_.joinable()) return;
    PostMessageW(static_cast<HWND>(window_), WM_CLOSE, 0, 0);
    thread_.join();
    window_ = nullptr;
}

std::optional<ClipboardWatcher> start_clipboard_watcher(ClipboardCallback callback) {
    std::promise<HWND> reply;
    std::future<HWND> window = reply.get_future();
    std::thread thread;
    try {
        thread = std::thread(clipboard_watcher_thread, std::move(callback), std::move(reply));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    try {
        return ClipboardWatcher(window.get(), std::move(thread));
    } catch (const std::future_error&) {
        thread.join();  // ended without a window
        return std::nullopt;
    }
}

void stop_clipboard_watcher(ClipboardWatcher watcher) { (void)watcher; }

}  // namespace qv::winui
