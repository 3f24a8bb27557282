#pragma once
// What the picture window saw of its user's keyboard and mouse, on its way to
// the session's input task: the event record, the process-wide queue cell the
// window thread pushes into, and the lists of keys and buttons still held,
// which a focus loss or the input task's sweep turns into releases. All of it
// outlives sessions: a reconnected session takes over the same window input.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace qv::viewer {

enum class UiInputKind : std::uint8_t { Move = 0, Button = 1, Wheel = 2, Key = 3 };

// Mouse buttons as events name them, and their bits in `held_buttons`.
inline constexpr std::uint32_t button_left = 1;
inline constexpr std::uint32_t button_right = 2;
inline constexpr std::uint32_t button_middle = 3;
inline constexpr std::uint8_t button_bit_left = 1;
inline constexpr std::uint8_t button_bit_right = 2;
inline constexpr std::uint8_t button_bit_middle = 4;

// Key event flags.
inline constexpr std::uint8_t key_flag_extended = 1;
inline constexpr std::uint8_t key_flag_released = 2;

// One observed input; `kind` says which fields count.
struct UiInputEvent {
    UiInputKind kind = UiInputKind::Move;
    // Move: client coordinates of the picture window and its client size.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t client_width = 0;
    std::uint32_t client_height = 0;
    // Button.
    bool down = false;
    std::uint32_t button = 0;
    // Wheel: the wheel amount of the message.
    std::int16_t delta = 0;
    // Key: extended and released bits, and the virtual key.
    std::uint8_t flags = 0;
    std::uint16_t vk = 0;

    static UiInputEvent moved(std::int32_t x, std::int32_t y, std::uint32_t client_width, std::uint32_t client_height);
    static UiInputEvent mouse_button(bool down, std::uint32_t button);
    static UiInputEvent wheel(std::int16_t delta);
    static UiInputEvent key(bool extended, bool released, std::uint16_t vk);

    bool extended() const { return (flags & key_flag_extended) != 0; }
    bool released() const { return (flags & key_flag_released) != 0; }
    bool operator==(const UiInputEvent&) const = default;
};

// The unbounded queue between the window thread (many producers) and one
// input task. It closes when its sender goes: replaced by a later session's,
// or never published at all. The receiver owns it: the queue lives on its
// task's runtime and must go with the receiver, before that runtime, while
// the published sender (a process-wide value) may outlive both.
class InputEventQueue;

class InputEventSender {
public:
    explicit InputEventSender(std::weak_ptr<InputEventQueue> queue) : queue_(std::move(queue)) {}
    InputEventSender(InputEventSender&& other) noexcept = default;
    InputEventSender& operator=(InputEventSender&& other) noexcept;
    InputEventSender(const InputEventSender&) = delete;
    InputEventSender& operator=(const InputEventSender&) = delete;
    ~InputEventSender() { close(); }

    // Never waits; false when the receiving task is gone.
    bool send(const UiInputEvent& event) const;
    void close();

private:
    std::weak_ptr<InputEventQueue> queue_;
};

class InputEventReceiver {
public:
    explicit InputEventReceiver(std::shared_ptr<InputEventQueue> queue) : queue_(std::move(queue)) {}
    // The next event; nothing once no sender is left (events still queued
    // then belong to a session whose window input moved on).
    asio::awaitable<std::optional<UiInputEvent>> next();
    // Closes the queue from the receiving side, so later sends fail at once.
    void close();

private:
    std::shared_ptr<InputEventQueue> queue_;
};

struct InputEventChannel {
    InputEventSender sender;
    InputEventReceiver receiver;
};

// A new queue whose receiver completes on `executor`.
InputEventChannel make_input_queue(const asio::any_io_executor& executor);

// Stores `sender` in the process-wide `input_queue_sender`, replacing (and so
// closing) the sender of an earlier session. Nothing ever empties the cell.
void publish_input_sender(InputEventSender sender);

// Hands one event to the published sender; dropped without one or when its
// task has ended. Never waits for the consumer.
void push_input_event(const UiInputEvent& event);

// A key the viewer saw pressed and not yet released.
struct HeldKey {
    std::uint16_t vk = 0;
    bool extended = false;
    bool operator==(const HeldKey&) const = default;
};

// Keeps `held_keys`: a press appends unless the key is already listed (auto
// repeat), a release removes every entry of the key.
void track_key_state(std::uint16_t vk, bool extended, bool released);
// A copy of `held_keys`, in the order of pressing.
std::vector<HeldKey> held_keys_snapshot();
// Whether `vk` is listed in `held_keys`.
bool is_key_held(std::uint16_t vk);
// Takes the entries for which `released` says true out of `held_keys` and
// returns them in list order; the predicate runs under the lock, so it must
// be short (a key-state query).
std::vector<HeldKey> take_held_keys_if(const std::function<bool(const HeldKey&)>& released);

// Sets or clears one bit of `held_buttons`.
void set_button_held(std::uint8_t bit, bool down);
std::uint8_t held_buttons_mask();
// Clears the bits for which `released` says true and returns those bits; the
// predicate runs under the lock.
std::uint8_t take_held_buttons_if(const std::function<bool(std::uint8_t bit)>& released);
// Pushes an up event for each button bit in `mask`: left, right, middle.
void push_button_releases(std::uint8_t mask);

// Queues a release for every held button and empties `held_buttons`.
void release_mouse_buttons();
// The focus is gone: every held key is released in the order of pressing,
// then every held button, so nothing stays down on the host.
void release_held_input();

// The viewer's environment switches, each read once on first use: set at
// all (even empty) counts as on.
struct ViewerEnvFlags {
    bool forward_injected = false;  // QV_FORWARD_INJECTED
    bool trace_repaint = false;     // QV_TRACE_REPAINT
    bool trace_banner = false;      // QV_TRACE_BANNER
};
const ViewerEnvFlags& viewer_env_flags();

}  // namespace qv::viewer
