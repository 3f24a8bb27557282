#pragma once
// Process-wide cells the keyboard hook reads and other parts of the viewer
// write: whether a toast with buttons is on screen (the toasts) and how far
// the clipboard-file sender is (its sender). Plain atomics: the hook runs
// under the system's time limit for low-level hooks and must never wait.
#include <atomic>
#include <cstdint>

namespace qv::viewer {

// True while a toast with buttons is on screen; Alt+V then belongs to it.
extern std::atomic<bool> toast_request_shown;

struct ClipSendProgress {
    // A clipboard-file batch is on its way to the host: a paste there would
    // still get the old clipboard.
    std::atomic<bool> in_progress{false};
    // The hook swallowed a paste press and owes the matching release; the
    // sender clears it with `in_progress` when its last transfer ends.
    std::atomic<bool> paste_swallowed{false};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_total{0};
};

extern ClipSendProgress clip_send_progress;

}  // namespace qv::viewer
