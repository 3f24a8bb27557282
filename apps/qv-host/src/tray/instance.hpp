#pragma once
// One host per log-on session (a named mutex, and a take-over that closes the
// running host), the elevated restart and the firewall thread. Everything
// but the two portable helpers at the top is Windows only (instance_win.cpp).
#include "../main/options.hpp"
#include "qv/core/error.hpp"

namespace qv::host {

// False only when settings.ini says elevate=no.
bool elevation_allowed();

// The arguments of an elevated copy: without any --takeover, then one
// --takeover at the end, so the copy waits for this instance's mutex.
Args elevated_relaunch_args(ArgSpan arguments_after_program);

// Creates "Local\Quillvane2Host" owned: false when it already existed; true
// (as if alone) when it cannot be created at all.
bool create_instance_mutex();
// True when the mutex already exists.
bool instance_running();
// Owns the mutex, asking the running host's tray window to close every
// 500 ms, for about 30 s; false when it was not given up in time.
bool take_over_instance();
// Starts this program again through the elevation prompt; true when started.
bool relaunch_host_elevated(const Args& arguments_after_program);
// The tray's "restart as administrator" (also the body of the qv-elevate thread).
void restart_elevated();
// The unnamed, detached thread that makes sure the firewall lets this program in.
Result<void> start_firewall_thread();

}  // namespace qv::host
