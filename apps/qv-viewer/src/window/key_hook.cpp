#include "window/key_hook.hpp"

#include <mutex>
#include <optional>

#include "window/hook_cells.hpp"
#include "window/input_events.hpp"

namespace qv::viewer {

namespace {

struct LastBusyNotice {
    std::mutex mutex;
    std::optional<HookClock::time_point> at;
};

LastBusyNotice& last_busy_notice() {
    static LastBusyNotice cell;
    return cell;
}

bool modifier_held(bool (*is_modifier)(std::uint16_t)) {
    for (const HeldKey& key : held_keys_snapshot()) {
        if (is_modifier(key.vk)) return true;
    }
    return false;
}

}  // namespace

void reset_last_busy_notice() {
    auto& cell = last_busy_notice();
    std::lock_guard lock(cell.mutex);
    cell.at.reset();
}

KeyHookAction handle_hook_key(const KeyHookFacts& facts, HookClock::time_point now,
                              const std::function<void(const BusyNotice&)>& show_notice) {
    KeyHookInput input;
    input.action = facts.action;
    input.foreground = facts.foreground;
    input.injected = facts.injected;
    input.extended = facts.extended;
    input.released = facts.released;
    input.vk = facts.vk;
    input.forward_injected = facts.forward_injected;
    // Modifiers this hook swallowed never reach the system's key state: the
    // viewer's own list knows them.
    input.alt_down = facts.async_alt || modifier_held(&is_alt);
    input.ctrl_down = facts.async_ctrl || modifier_held(&is_ctrl);
    input.shift_down = facts.async_shift || modifier_held(&is_shift);
    input.request_shown = toast_request_shown.load();
    input.send_in_progress = clip_send_progress.in_progress.load();
    input.paste_swallowed = clip_send_progress.paste_swallowed.load();
    input.bytes_sent = clip_send_progress.bytes_sent.load();
    input.bytes_total = clip_send_progress.bytes_total.load();
    input.now = now;
    {
        auto& cell = last_busy_notice();
        std::lock_guard lock(cell.mutex);
        input.last_busy_notice = cell.at;
    }

    const KeyHookDecision decision = decide_key_hook(input);
    if (decision.paste_swallowed) clip_send_progress.paste_swallowed.store(*decision.paste_swallowed);
    if (decision.notice) {
        {
            auto& cell = last_busy_notice();
            std::lock_guard lock(cell.mutex);
            cell.at = now;
        }
        show_notice(*decision.notice);
    }
    switch (decision.action) {
    // A key let through reaches the focused window, whose procedure forwards
    // it when that is the picture window (an injected key is sent once, so).
    case KeyHookAction::Pass:
    case KeyHookAction::Swallow: break;
    case KeyHookAction::Forward:
        track_key_state(facts.vk, facts.extended, facts.released);
        push_input_event(UiInputEvent::key(facts.extended, facts.released, facts.vk));
        break;
    }
    return decision.action;
}

}  // namespace qv::viewer
