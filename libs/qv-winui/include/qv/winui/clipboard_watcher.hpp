#pragma once
// Windows only: a thread ("qv-clip-watch") whose message-only window hears of
// every change to the clipboard, this program's own writes included.
#include <functional>
#include <optional>
#include <thread>

namespace qv::winui {

// Called on the watcher thread, one call at a time, with no data: it reads
// the clipboard itself. Further notices wait while it runs.
using ClipboardCallback = std::move_only_function<void()>;

// A running watcher. Releasing it closes the window and waits for the thread
// to end, including a callback that is running at that moment.
class ClipboardWatcher {
public:
    ClipboardWatcher(void* window, std::thread thread);
    ClipboardWatcher(ClipboardWatcher&& other) noexcept;
    ClipboardWatcher& operator=(ClipboardWatcher&& other) noexcept;
    ~ClipboardWatcher();

private:
    void stop();

    void* window_ = nullptr;  // HWND
    std::thread thread_;
};

// Starts the watcher thread and waits until it has its window; nothing when
// no window could be made or the thread could not start.
std::optional<ClipboardWatcher> start_clipboard_watcher(ClipboardCallback callback);

// The same as releasing the watcher.
void stop_clipboard_watcher(ClipboardWatcher watcher);

}  // namespace qv::winui
