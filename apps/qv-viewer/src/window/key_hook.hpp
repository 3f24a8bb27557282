#pragma once
// The keyboard hook's work on the viewer's process-wide state: it gathers
// the cells the decision needs, decides, and acts (held keys, the input
// queue, the paste guard, the busy notice). Win32 only maps the hook's
// record onto `KeyHookFacts` and the action onto its return value.
#include <functional>

#include "window/key_hook_decision.hpp"

namespace qv::viewer {

// What the hook saw of one key, and the system's key state of the modifiers.
struct KeyHookFacts {
    bool action = true;
    bool foreground = true;
    bool injected = false;
    bool extended = false;
    bool released = false;
    std::uint16_t vk = 0;
    bool forward_injected = false;
    bool async_alt = false;
    bool async_ctrl = false;
    bool async_shift = false;
};

// Decides and acts; `show_notice` shows a busy notice (the toast service).
// Runs on the window thread.
KeyHookAction handle_hook_key(const KeyHookFacts& facts, HookClock::time_point now,
                              const std::function<void(const BusyNotice&)>& show_notice);

// When the hook last showed the busy notice (kept for the process).
void reset_last_busy_notice();

}  // namespace qv::viewer
