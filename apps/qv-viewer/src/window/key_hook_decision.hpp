#pragma once
// What the low-level keyboard hook does with one key, decided without Win32
// so the whole table runs anywhere: let it through, swallow it, or forward it
// to the host (and swallow it locally), with the busy notice to show.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::viewer {

inline constexpr std::uint16_t vk_v = 0x56;
inline constexpr std::uint16_t vk_insert = 0x2D;
// Modifiers as generic and as left/right codes (low-level hooks report the
// latter; injected keys may carry the former).
inline constexpr std::uint16_t vk_shift = 0x10;
inline constexpr std::uint16_t vk_control = 0x11;
inline constexpr std::uint16_t vk_menu = 0x12;
inline constexpr std::uint16_t vk_lshift = 0xA0;
inline constexpr std::uint16_t vk_rshift = 0xA1;
inline constexpr std::uint16_t vk_lcontrol = 0xA2;
inline constexpr std::uint16_t vk_rcontrol = 0xA3;
inline constexpr std::uint16_t vk_lmenu = 0xA4;
inline constexpr std::uint16_t vk_rmenu = 0xA5;

// A busy notice is shown again only after this long.
inline constexpr std::chrono::milliseconds busy_notice_interval{1200};

using HookClock = std::chrono::steady_clock;

struct KeyHookInput {
    bool action = true;      // the hook code is HC_ACTION
    bool foreground = true;  // the picture window is the foreground window
    bool injected = false;   // LLKHF_INJECTED
    bool extended = false;   // LLKHF_EXTENDED
    bool released = false;   // WM_KEYUP or WM_SYSKEYUP
    std::uint16_t vk = 0;
    bool forward_injected = false;  // QV_FORWARD_INJECTED
    // Modifier state: down in the viewer's own held keys (keys this hook
    // swallowed never reach the system's key state) or in the key state.
    bool alt_down = false;
    bool ctrl_down = false;
    bool shift_down = false;
    bool request_shown = false;  // a toast with buttons is on screen
    // The clipboard-file sender's progress.
    bool send_in_progress = false;
    bool paste_swallowed = false;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_total = 0;
    std::optional<HookClock::time_point> last_busy_notice;
    HookClock::time_point now{};
};

enum class KeyHookAction : std::uint8_t {
    Pass,     // let it through to the local system
    Swallow,  // nobody gets it
    Forward,  // track it, queue it for the host, and swallow it locally
};

struct BusyNotice {
    std::string title;
    std::string body;
    bool operator==(const BusyNotice&) const = default;
};

struct KeyHookDecision {
    KeyHookAction action = KeyHookAction::Pass;
    // The new value of `paste_swallowed`, when it changes.
    std::optional<bool> paste_swallowed;
    // Shown (and `last_busy_notice` set to `now`) when present.
    std::optional<BusyNotice> notice;
};

KeyHookDecision decide_key_hook(const KeyHookInput& input);

// "{}%（{} / {}），传完会提示": the percentage never shows 100 and a zero
// total shows 0; the product saturates instead of wrapping.
std::string busy_notice_body(std::uint64_t bytes_sent, std::uint64_t bytes_total);

// Whether the held-key list counts one of the three codes of a modifier.
bool is_ctrl(std::uint16_t vk);
bool is_alt(std::uint16_t vk);
bool is_shift(std::uint16_t vk);

}  // namespace qv::viewer
