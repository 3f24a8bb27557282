#include "channels/input_channel.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "qv/core/log.hpp"
#include "qv/winui/elevation.hpp"

namespace qv::host {
namespace {

// The three buttons: the held-mask bit, and the kernel's down and up flags.
struct ButtonBits {
    std::uint8_t held;
    std::int32_t down;
    std::int32_t up;
};
constexpr std::array<ButtonBits, 3> button_bits{{{1, 1, 2}, {2, 4, 8}, {4, 16, 32}}};

}  // namespace

InputChannelState::InputChannelState(MediaKernel* kernel, ScreenOrigin origin, std::uint32_t screen_width,
                                     std::uint32_t screen_height)
    : kernel_(kernel), origin_(origin), screen_width_(screen_width), screen_height_(screen_height) {}

void InputChannelState::apply(const proto::InputRecord& record) {
    // Injection results are not looked at: the kernel queues the event or refuses it.
    if (const auto* move = std::get_if<proto::MousePosition>(&record)) {
        const ScreenPixel pixel = map_mouse_position(*move, origin_, screen_width_, screen_height_);
        (void)inject_mouse(kernel_, pixel.x, pixel.y, 0, 0);
    } else if (const auto* button = std::get_if<proto::MouseButton>(&record)) {
        const ButtonBits& bits = button_bits[button->button - 1];
        if (button->down) {
            held_buttons_ |= bits.held;
        } else {
            held_buttons_ &= static_cast<std::uint8_t>(~bits.held);
        }
        (void)inject_mouse(kernel_, 0, 0, 0, button->down ? bits.down : bits.up);
    } else if (const auto* wheel = std::get_if<proto::Wheel>(&record)) {
        (void)inject_wheel(kernel_, 0, wheel->delta);
    } else if (const auto* key = std::get_if<proto::KeyRecord>(&record)) {
        if ((key->flags & proto::key_flag_released) != 0) {
            held_keys_.erase(key->vk);
        } else if (!held_keys_.contains(key->vk)) {
            held_keys_.emplace(key->vk, PressedKey{(key->flags & proto::key_flag_extended) != 0, presses_++});
        }
        (void)inject_key(kernel_, key->vk, key->flags);
    }
    ++injected_;
}

std::optional<proto::InvalidInput> InputChannelState::apply_records(Bytes& pending) {
    std::size_t offset = 0;
    std::optional<proto::InvalidInput> invalid;
    for (;;) {
        auto parsed = proto::decode_input_record(std::span(pending).subspan(offset));
        if (auto* decoded = std::get_if<proto::DecodedInput>(&parsed)) {
            apply(decoded->record);
            offset += decoded->consumed;
            continue;
        }
        if (auto* bad = std::get_if<proto::InvalidInput>(&parsed)) invalid = *bad;
        break;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return invalid;
}

std::vector<HeldKey> InputChannelState::held_keys() const {
    std::vector<std::pair<std::uint64_t, HeldKey>> by_press;
    by_press.reserve(held_keys_.size());
    for (const auto& [vk, key] : held_keys_) by_press.emplace_back(key.pressed, HeldKey{vk, key.extended});
    std::ranges::sort(by_press, {}, &std::pair<std::uint64_t, HeldKey>::first);
    std::vector<HeldKey> keys;
    keys.reserve(by_press.size());
    for (const auto& entry : by_press) keys.push_back(entry.second);
    return keys;
}

void InputChannelState::release_held() {
    if (held_keys_.empty() && held_buttons_ == 0) return;
    log::event(log::Level::Warn, log_targets::channels, "会话结束时仍有未抬起的键，补发释放事件",
               {{"keys", held_keys_.size()}, {"buttons", held_buttons_}});
    for (const HeldKey& key : held_keys()) {
        (void)inject_key(kernel_, key.vk, proto::key_flag_released | (key.extended ? proto::key_flag_extended : 0));
    }
    held_keys_.clear();
    for (const ButtonBits& bits : button_bits) {
        if ((held_buttons_ & bits.held) != 0) (void)inject_mouse(kernel_, 0, 0, 0, bits.up);
    }
    held_buttons_ = 0;
}

void release_modifiers(MediaKernel* kernel) {
    for (const std::int32_t vk : {16, 160, 161, 17, 162, 163, 18, 164, 165}) (void)inject_key(kernel, vk, 2);
    for (const std::int32_t vk : {91, 92}) (void)inject_key(kernel, vk, 3);
}

namespace {

// Lifts what is still held when the channel's frame goes, also when the
// session aborts the channel in the middle of a wait.
class HeldInputGuard {
public:
    explicit HeldInputGuard(InputChannelState& state) : state_(state) {}
    HeldInputGuard(const HeldInputGuard&) = delete;
    HeldInputGuard& operator=(const HeldInputGuard&) = delete;
    ~HeldInputGuard() { state_.release_held(); }

private:
    InputChannelState& state_;
};

// Input sent by an unelevated host never reaches an elevated window: tell the
// user once per stream when the window in front may be one.
bool warn_if_foreground_elevated(const InputDesktop& desktop) {
    if (desktop.host_elevated && desktop.host_elevated()) return false;
    if (!desktop.foreground_elevated || desktop.foreground_elevated() == winui::foreground_not_elevated) return false;
    if (desktop.warn_elevated_foreground) desktop.warn_elevated_foreground();
    return true;
}

}  // namespace

asio::awaitable<void> input_channel(ChannelStream channel, InputDesktop desktop, HostOutput output) {
    output.print("输入通道已建立");
    MediaKernel* const kernel = channel.kernel.get();
    release_modifiers(kernel);
    const ScreenOrigin origin = desktop.screen_origin ? desktop.screen_origin() : ScreenOrigin{};
    InputChannelState state(kernel, origin, channel.screen_width, channel.screen_height);
    const HeldInputGuard releasing(state);

    Bytes pending;
    std::array<std::uint8_t, input_chunk_size> chunk{};
    bool elevation_warned = false;
    bool first_chunk = true;
    for (;;) {
        auto reading = channel.stream.read_some(chunk);
        auto got = co_await std::move(reading);
        if (!got || *got == 0) break;
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));

        const std::uint64_t before = state.injected();
        const auto invalid = state.apply_records(pending);

        // Checked when the chunk carried the count over a multiple of 20, not
        // only when it happens to end on one.
        const bool boundary_crossed = state.injected() / elevation_check_every != before / elevation_check_every;
        if (!elevation_warned && (first_chunk || boundary_crossed))
            elevation_warned = warn_if_foreground_elevated(desktop);
        first_chunk = false;

        if (invalid) {
            // Without framing there is no next record to find: skipping bytes
            // would turn coordinates into key presses.
            log::warn(log_targets::channels, "输入记录非法（{}），关闭输入通道", invalid->reason());
            break;
        }
    }

    state.release_held();
    auto finishing = channel.stream.finish();
    (void)co_await std::move(finishing);
    output.print(fmt::format("输入通道关闭（累计注入 {} 条）", state.injected()));
}

}  // namespace qv::host
