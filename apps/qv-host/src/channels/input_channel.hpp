#pragma once
// The host's side of the input stream ("QVI1"): the viewer's keyboard and
// mouse, decoded and handed to the media kernel's injector. Keys and buttons
// pressed through the stream are tracked so that none stays down once the
// stream is gone, however it goes.
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/output.hpp"
#include "channels/mouse_mapping.hpp"
#include "qv/core/bytes.hpp"
#include "qv/media_kernel.h"
#include "qv/proto/input_record.hpp"
#include "streams/stream_dispatch.hpp"

namespace qv::host {

inline constexpr std::size_t input_chunk_size = 32'768;
// The elevated-foreground check runs on the stream's first chunk and then
// each time this many more records have been applied.
inline constexpr std::uint64_t elevation_check_every = 20;

// What the channel asks of the desktop beyond the kernel. Unless told
// otherwise nothing runs elevated and the virtual screen starts at 0, 0.
struct InputDesktop {
    std::function<bool()> host_elevated;
    // winui::foreground_not_elevated, foreground_elevated or foreground_unknown.
    std::function<std::uint8_t()> foreground_elevated;
    // Shows the "this window gets no input" toast, whose accept restarts the host elevated.
    std::function<void()> warn_elevated_foreground;
    std::function<ScreenOrigin()> screen_origin;
};

struct HeldKey {
    std::uint16_t vk = 0;
    bool extended = false;
    bool operator==(const HeldKey&) const = default;
};

// One input stream's state, applying records through the kernel.
class InputChannelState {
public:
    InputChannelState(MediaKernel* kernel, ScreenOrigin origin, std::uint32_t screen_width,
                      std::uint32_t screen_height);

    void apply(const proto::InputRecord& record);
    // Applies the whole records at the front of `pending` and removes them;
    // at an invalid record, why (nothing after it is applied or removed).
    std::optional<proto::InvalidInput> apply_records(Bytes& pending);
    // Lifts every key and button still held through this stream (logging a
    // warning when there were any); nothing when none are.
    void release_held();

    // In the order they were pressed.
    std::vector<HeldKey> held_keys() const;
    std::uint8_t held_buttons() const { return held_buttons_; }
    std::uint64_t injected() const { return injected_; }

private:
    MediaKernel* kernel_;
    ScreenOrigin origin_;
    std::uint32_t screen_width_;
    std::uint32_t screen_height_;
    // One entry per vk, found without a search: a peer may press every vk
    // there is, and each press and release must cost the same however many are held.
    struct PressedKey {
        bool extended = false;
        std::uint64_t pressed = 0;  // the press's number, for the release order
    };
    std::unordered_map<std::uint16_t, PressedKey> held_keys_;
    std::uint64_t presses_ = 0;
    std::uint8_t held_buttons_ = 0;  // 1 left, 2 right, 4 middle
    std::uint64_t injected_ = 0;
};

// Key-up for Shift, Ctrl and Alt (both sides and neutral), then the two
// Windows keys: a new stream starts from no modifier held.
void release_modifiers(MediaKernel* kernel);

// Runs the channel until the stream ends, fails or carries an invalid record.
asio::awaitable<void> input_channel(ChannelStream channel, InputDesktop desktop, HostOutput output);

}  // namespace qv::host
