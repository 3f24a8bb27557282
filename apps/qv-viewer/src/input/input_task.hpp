#pragma once
// The session's input channel ("QVI1"): the key script of `--send-keys`, the
// self-test of `--input-test`, then the picture window's events forwarded as
// input records until the window's input moves on to another session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/output.hpp"
#include "input/input_mapping.hpp"
#include "qv/net/quic_connection.hpp"
#include "video/decode_path.hpp"
#include "window/input_events.hpp"

namespace qv::viewer {

inline constexpr std::chrono::milliseconds input_sweep_interval{2000};

// What the input task asks of the local machine.
struct InputEdges {
    // Whether a key or mouse button (VK_LBUTTON 1, VK_RBUTTON 2, VK_MBUTTON
    // 4) is down on this machine now.
    std::function<bool(std::uint16_t vk)> key_down;
    // Whether the picture window's keyboard hook is installed: keys it
    // swallows never show as down, so the key sweep must not run.
    std::function<bool()> hook_installed;
    // Puts a text on this machine's clipboard; may block (it retries while
    // another program holds the clipboard).
    std::function<bool(std::string_view text)> set_clipboard_text;
};

// Windows: GetAsyncKeyState and the toolkit's clipboard, with the hook state
// the caller gives; elsewhere nothing is down and there is no clipboard.
InputEdges system_input_edges(std::function<bool()> hook_installed);

struct InputTaskArgs {
    std::optional<std::string> key_script;
    net::Connection connection;
    InputEventReceiver queue;
    std::shared_ptr<VideoSize> video_size;
    bool input_test = false;
    // A picture window exists and `--input-test` is not given.
    bool forwarding = false;
    InputEdges edges;
    ViewerOutput out;
    std::chrono::milliseconds sweep_interval = input_sweep_interval;
};

asio::awaitable<void> input_task(InputTaskArgs args);

// Writes one key record (flags: extended + 2 x released) with one write;
// true when it was written.
asio::awaitable<bool> send_key_event(ByteStream& stream, std::uint16_t vk, bool extended, bool released);

// The record one window event becomes, or nothing when it stays local.
std::optional<proto::InputRecord> input_record_for(const UiInputEvent& event, InputForwarding& forwarding,
                                                   const VideoSize& video_size);

// One pass of the release sweep: held keys (only without the hook) and held
// buttons no longer down locally are taken out of the held lists and queued
// as releases through `push_input_event`.
void sweep_held_input(const InputEdges& edges);

}  // namespace qv::viewer
