#pragma once
// One host per log-on session (a named mutex, and a take-over that closes the
// running host), the elevated restart and the firewall thread. Everything
// but the portable helpers at the top is Windows only (instance_win.cpp).
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/options.hpp"
#include "qv/core/error.hpp"
#include "qv/winui/elevation.hpp"

namespace qv::host {

// The class of the tray window: a second instance finds the running host's
// tray by it to ask it to close.
inline constexpr const wchar_t* tray_window_class = L"QuillvaneTray";

// False only when settings.ini says elevate=no.
bool elevation_allowed();

// What asking the system for the instance mutex gave.
enum class MutexAnswer {
    Created,       // made now: no host holds it
    Exists,        // a running host holds it
    AccessDenied,  // it exists, but this process may not open it (a host with other rights made it)
    Failed,        // no mutex at all, for another reason
};

// The Windows error codes the answer depends on (winerror.h's values).
inline constexpr std::uint32_t error_access_denied = 5;
inline constexpr std::uint32_t error_already_exists = 183;

// What a create-or-open of the mutex gave: whether it returned a handle, and
// the thread's last error right after it. Without a handle, access denied
// means the mutex exists but refuses this process; any other error means there
// is none.
MutexAnswer mutex_answer(bool got_handle, std::uint32_t last_error);

// The decisions on that answer. A mutex that exists counts as a running host
// also when it cannot be opened: an elevated host's mutex refuses a caller
// with normal rights. A mutex that cannot be made at all leaves nothing to
// coordinate with, and the host carries on as if alone.
bool owns_instance(MutexAnswer answer);
bool another_host_runs(MutexAnswer answer);

// The take-over of a running host, on the system's calls: `try_to_own` the
// mutex at once, then up to 300 rounds of `wait_a_round` (100 ms) and
// another try, asking the running host to close (`ask_to_close`) in every
// fifth round from the first; true as soon as a try owns it.
struct TakeOverCalls {
    std::function<MutexAnswer()> try_to_own;
    std::function<void()> wait_a_round;
    std::function<void()> ask_to_close;
};
bool take_over(const TakeOverCalls& calls);

// Creates "Local\Quillvane2Host" owned and keeps it; true when this process
// is the instance now (see owns_instance).
bool create_instance_mutex();
// True when another host holds the mutex (see another_host_runs).
bool instance_running();
// take_over with the real mutex and the running host's tray window, for
// about 30 s; false when the mutex was not given up in time.
bool take_over_instance();
// Starts this program again through the elevation prompt, with the
// arguments of elevated_relaunch_args and this process's handed variables;
// true when started.
bool relaunch_host_elevated(const Args& arguments_after_program);
// The same, waiting up to `limit` for the elevated copy to end.
winui::WaitedCopy run_host_elevated_waiting(const Args& arguments_after_program, std::chrono::milliseconds limit);
// The tray's "restart as administrator" (also the body of the qv-elevate
// thread). Once the elevated copy has started, this instance gives up its
// mutex, raises the exit flag and closes its tray through `close_tray`.
void restart_elevated(const std::function<void()>& close_tray);
// The unnamed, detached thread that makes sure the firewall lets this program in.
Result<void> start_firewall_thread();

}  // namespace qv::host
