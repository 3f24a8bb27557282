#include "window/input_events.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/core/command_line.hpp"

namespace qv::viewer {

class InputEventQueue {
public:
    explicit InputEventQueue(const asio::any_io_executor& executor)
        : channel_(executor, std::numeric_limits<std::size_t>::max()) {}

    bool push(const UiInputEvent& event) { return channel_.try_send(asio::error_code{}, event); }
    void close() { channel_.close(); }

    asio::awaitable<std::optional<UiInputEvent>> next() {
        auto receiving = channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        auto [error, event] = co_await std::move(receiving);
        if (error) co_return std::nullopt;
        co_return event;
    }

private:
    asio::experimental::concurrent_channel<void(asio::error_code, UiInputEvent)> channel_;
};

UiInputEvent UiInputEvent::moved(std::int32_t x, std::int32_t y, std::uint32_t client_width,
                                 std::uint32_t client_height) {
    UiInputEvent event;
    event.kind = UiInputKind::Move;
    event.x = x;
    event.y = y;
    event.client_width = client_width;
    event.client_height = client_height;
    return event;
}

UiInputEvent UiInputEvent::mouse_button(bool down, std::uint32_t button) {
    UiInputEvent event;
    event.kind = UiInputKind::Button;
    event.down = down;
    event.button = button;
    return event;
}

UiInputEvent UiInputEvent::wheel(std::int16_t delta) {
    UiInputEvent event;
    event.kind = UiInputKind::Wheel;
    event.delta = delta;
    return event;
}

UiInputEvent UiInputEvent::key(bool extended, bool released, std::uint16_t vk) {
    UiInputEvent event;
    event.kind = UiInputKind::Key;
    event.flags = static_cast<std::uint8_t>((extended ? key_flag_extended : 0) | (released ? key_flag_released : 0));
    event.vk = vk;
    return event;
}

InputEventSender& InputEventSender::operator=(InputEventSender&& other) noexcept {
    if (this != &other) {
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

bool InputEventSender::send(const UiInputEvent& event) const {
    const auto queue = queue_.lock();
    return queue && queue->push(event);
}

void InputEventSender::close() {
    if (const auto queue = queue_.lock()) queue->close();
    queue_.reset();
}

asio::awaitable<std::optional<UiInputEvent>> InputEventReceiver::next() { return queue_->next(); }

void InputEventReceiver::close() { queue_->close(); }

InputEventChannel make_input_queue(const asio::any_io_executor& executor) {
    auto queue = std::make_shared<InputEventQueue>(executor);
    return InputEventChannel{InputEventSender(queue), InputEventReceiver(queue)};
}

namespace {

// Each process-wide value has a lock of its own and no function holds two.
struct SenderCell {
    std::mutex mutex;
    std::optional<InputEventSender> sender;
};

SenderCell& input_queue_sender() {
    static SenderCell cell;
    return cell;
}

struct HeldKeys {
    std::mutex mutex;
    std::vector<HeldKey> keys;
};

HeldKeys& held_keys() {
    static HeldKeys list;
    return list;
}

struct HeldButtons {
    std::mutex mutex;
    std::uint8_t mask = 0;
};

HeldButtons& held_buttons() {
    static HeldButtons buttons;
    return buttons;
}

}  // namespace

void publish_input_sender(InputEventSender sender) {
    auto& cell = input_queue_sender();
    std::optional<InputEventSender> previous;
    {
        std::lock_guard lock(cell.mutex);
        previous = std::exchange(cell.sender, std::move(sender));
    }
    // `previous` closes the earlier session's queue as it goes.
}

void push_input_event(const UiInputEvent& event) {
    auto& cell = input_queue_sender();
    std::lock_guard lock(cell.mutex);
    if (cell.sender) (void)cell.sender->send(event);
}

void track_key_state(std::uint16_t vk, bool extended, bool released) {
    auto& list = held_keys();
    std::lock_guard lock(list.mutex);
    if (released) {
        std::erase_if(list.keys, [vk](const HeldKey& key) { return key.vk == vk; });
        return;
    }
    for (const HeldKey& key : list.keys) {
        if (key.vk == vk) return;
    }
    list.keys.push_back(HeldKey{vk, extended});
}

std::vector<HeldKey> held_keys_snapshot() {
    auto& list = held_keys();
    std::lock_guard lock(list.mutex);
    return list.keys;
}

bool is_key_held(std::uint16_t vk) {
    auto& list = held_keys();
    std::lock_guard lock(list.mutex);
    for (const HeldKey& key : list.keys) {
        if (key.vk == vk) return true;
    }
    return false;
}

std::vector<HeldKey> take_held_keys_if(const std::function<bool(const HeldKey&)>& released) {
    std::vector<HeldKey> taken;
    auto& list = held_keys();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.keys, [&](const HeldKey& key) {
        if (!released(key)) return false;
        taken.push_back(key);
        return true;
    });
    return taken;
}

void set_button_held(std::uint8_t bit, bool down) {
    auto& buttons = held_buttons();
    std::lock_guard lock(buttons.mutex);
    if (down) {
        buttons.mask = static_cast<std::uint8_t>(buttons.mask | bit);
    } else {
        buttons.mask = static_cast<std::uint8_t>(buttons.mask & ~bit);
    }
}

std::uint8_t held_buttons_mask() {
    auto& buttons = held_buttons();
    std::lock_guard lock(buttons.mutex);
    return buttons.mask;
}

std::uint8_t take_held_buttons_if(const std::function<bool(std::uint8_t bit)>& released) {
    std::uint8_t taken = 0;
    auto& buttons = held_buttons();
    std::lock_guard lock(buttons.mutex);
    for (const std::uint8_t bit : {button_bit_left, button_bit_right, button_bit_middle}) {
        if ((buttons.mask & bit) != 0 && released(bit)) taken = static_cast<std::uint8_t>(taken | bit);
    }
    buttons.mask = static_cast<std::uint8_t>(buttons.mask & ~taken);
    return taken;
}

void push_button_releases(std::uint8_t mask) {
    if ((mask & button_bit_left) != 0) push_input_event(UiInputEvent::mouse_button(false, button_left));
    if ((mask & button_bit_right) != 0) push_input_event(UiInputEvent::mouse_button(false, button_right));
    if ((mask & button_bit_middle) != 0) push_input_event(UiInputEvent::mouse_button(false, button_middle));
}

void release_mouse_buttons() {
    std::uint8_t mask = 0;
    {
        auto& buttons = held_buttons();
        std::lock_guard lock(buttons.mutex);
        mask = std::exchange(buttons.mask, std::uint8_t{0});
    }
    push_button_releases(mask);
}

void release_held_input() {
    std::vector<HeldKey> keys;
    {
        auto& list = held_keys();
        std::lock_guard lock(list.mutex);
        keys = std::exchange(list.keys, {});
    }
    for (const HeldKey& key : keys) push_input_event(UiInputEvent::key(key.extended, true, key.vk));
    release_mouse_buttons();
}

const ViewerEnvFlags& viewer_env_flags() {
    static const ViewerEnvFlags flags{
        .forward_injected = cli::env_switch("QV_FORWARD_INJECTED"),
        .trace_repaint = cli::env_switch("QV_TRACE_REPAINT"),
        .trace_banner = cli::env_switch("QV_TRACE_BANNER"),
    };
    return flags;
}

}  // namespace qv::viewer
