#pragma once
// The toast service of both programs (Windows only): small toasts at the top
// right of the screen's work area, shown one at a time by the thread
// "qv-toast". The queue, precedence and geometry are in toast_model.hpp.
#include <optional>
#include <string_view>

#include "qv/core/error.hpp"
#include "qv/winui/toast_model.hpp"

namespace qv::winui {

// Hands a toast to the service, starting it on first use (the first caller
// waits until its window exists). When the service cannot start, a request
// is answered false at once on this thread. Any thread.
void show_toast(ToastRequest request);

// A plain notice of 5 s; line feeds in the body show as " · ". The same title
// and body again within 3 s are not shown again. Any thread.
void notify(std::string_view title, std::string_view body);

// Switches the compact mode, stores `toast_compact`, and lays the toast on
// screen out again. Returns the settings write's result. Any thread.
Result<void> set_toast_compact(bool on);

// What a program may change about its toasts: the viewer places them at its
// picture window (following it while they are shown) and its keyboard hook
// must know when a request is on screen. Either left empty keeps the
// toolkit's behaviour. Set before the first toast; any thread.
struct ToastAnchorHooks {
    // The place of a toast of `width` pixels at `scale`, asked at its
    // presentation and on every animation tick; nothing: the work area's corner.
    std::optional<ToastPlacement> (*placement)(int scale, int width, bool compact) = nullptr;
    // True when a request is presented (before its Alt+V hook goes in), false
    // when a plain notice is presented and when a toast concludes (before the
    // hook goes). Runs on the toast thread.
    void (*request_shown)(bool shown) = nullptr;
};
void set_toast_anchor_hooks(ToastAnchorHooks hooks);

// Appends "line\n" to quillvane-toast-trace.log in the temporary folder
// while QV_TOAST_TRACE is set (looked up on every call); failures ignored.
void toast_trace(std::string_view line);

}  // namespace qv::winui
