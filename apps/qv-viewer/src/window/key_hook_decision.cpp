#include "window/key_hook_decision.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "window/size_label.hpp"

namespace qv::viewer {

bool is_ctrl(std::uint16_t vk) { return vk == vk_control || vk == vk_lcontrol || vk == vk_rcontrol; }
bool is_alt(std::uint16_t vk) { return vk == vk_menu || vk == vk_lmenu || vk == vk_rmenu; }
bool is_shift(std::uint16_t vk) { return vk == vk_shift || vk == vk_lshift || vk == vk_rshift; }

std::string busy_notice_body(std::uint64_t bytes_sent, std::uint64_t bytes_total) {
    std::uint64_t percent = 0;
    if (bytes_total != 0) {
        constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t scaled = bytes_sent > most / 100 ? most : bytes_sent * 100;
        percent = std::min<std::uint64_t>(99, scaled / bytes_total);
    }
    return fmt::format("{}%（{} / {}），传完会提示", percent, size_label(bytes_sent), size_label(bytes_total));
}

KeyHookDecision decide_key_hook(const KeyHookInput& input) {
    KeyHookDecision decision;
    if (!input.action || !input.foreground) return decision;
    if (input.injected && !input.forward_injected) return decision;

    // Alt+V belongs to a toast that asks; its own hook confirms it.
    if (input.vk == vk_v && !input.released && input.request_shown && input.alt_down) {
        decision.action = KeyHookAction::Swallow;
        return decision;
    }

    // A paste on the host while clipboard files are still on their way would
    // paste the old clipboard: keep it, and say why.
    if (input.send_in_progress) {
        const bool paste_key = input.vk == vk_v || input.vk == vk_insert;
        const bool paste_press =
            !input.released && ((input.vk == vk_v && input.ctrl_down) || (input.vk == vk_insert && input.shift_down));
        if (paste_press) {
            decision.action = KeyHookAction::Swallow;
            decision.paste_swallowed = true;
            if (!input.last_busy_notice || input.now - *input.last_busy_notice >= busy_notice_interval) {
                decision.notice = BusyNotice{"文件还在传输", busy_notice_body(input.bytes_sent, input.bytes_total)};
            }
            return decision;
        }
        if (paste_key && input.released && input.paste_swallowed) {
            decision.action = KeyHookAction::Swallow;
            decision.paste_swallowed = false;
            return decision;
        }
    }

    decision.action = KeyHookAction::Forward;
    return decision;
}

}  // namespace qv::viewer
