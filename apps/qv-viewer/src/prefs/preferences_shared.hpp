#pragma once
// The menu's commands and the preference values the viewer keeps for the
// whole process: the tray menu (window thread) writes them and posts command
// ids, each session's preference task takes the ids and tells the host. They
// outlive sessions, so a reconnection keeps the user's last choice.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace qv::viewer {

// Menu command ids, as WM_COMMAND carries them.
using MenuCommand = std::uint64_t;
inline constexpr MenuCommand menu_plan_high = 101;  // plan 0
inline constexpr MenuCommand menu_plan_low = 102;   // plan 1
inline constexpr MenuCommand menu_toggle_window = 103;
inline constexpr MenuCommand menu_quit = 104;
inline constexpr MenuCommand menu_nothing = 105;
inline constexpr MenuCommand menu_ask_clip_files = 106;  // toggle
inline constexpr MenuCommand menu_plan_std1080 = 107;    // plan 2
inline constexpr MenuCommand menu_priority_smooth = 108;
inline constexpr MenuCommand menu_priority_sharpen = 109;
inline constexpr MenuCommand menu_compact_toasts = 110;  // toggle
inline constexpr MenuCommand menu_plan_highfps = 111;    // plan 3

// Plan 0-3 to its id (other values: plan 2's); priority 0 sharpen, 1 smooth.
MenuCommand plan_command(std::uint8_t plan);
MenuCommand priority_command(std::uint8_t priority);
// The plan or priority a command chooses; nothing for other commands.
std::optional<std::uint8_t> plan_of_command(MenuCommand id);
std::optional<std::uint8_t> priority_of_command(MenuCommand id);

// Process-wide choices, single atomic bytes shared by the window thread, the
// sessions and the preference tasks.
extern std::atomic<std::uint8_t> current_plan;      // 0-3; 2 at start
extern std::atomic<std::uint8_t> current_priority;  // 0 sharpen, 1 smooth; 1 at start
extern std::atomic<bool> ask_before_clip_files;     // false at start
// Raised once the user chose a plan or a priority in the menu: every later
// session sends that choice to the host again.
extern std::atomic<bool> plan_chosen;
extern std::atomic<bool> priority_chosen;

// A menu choice on the window thread: stores the new value at once (the next
// menu shows it checked) and queues the id for the preference task. Plans,
// priorities and the clipboard-file toggle; false for any other id.
bool apply_preference_choice(MenuCommand id);

// The unbounded queue of command ids from the menu to one preference task.
class MenuCommandQueue;

class MenuCommandSender {
public:
    explicit MenuCommandSender(std::shared_ptr<MenuCommandQueue> queue) : queue_(std::move(queue)) {}
    // Never waits; false once the queue is closed.
    bool send(MenuCommand id) const;
    void close() const;

private:
    std::shared_ptr<MenuCommandQueue> queue_;
};

// The reading end. It owns what wakes it, so nothing of its runtime is left
// in the shared queue once it is gone (its task ended or its runtime was
// destroyed); the queue then takes no more ids.
class MenuCommandReceiver {
public:
    MenuCommandReceiver(std::shared_ptr<MenuCommandQueue> queue, const asio::any_io_executor& executor);
    MenuCommandReceiver(MenuCommandReceiver&& other) noexcept;
    MenuCommandReceiver& operator=(MenuCommandReceiver&&) = delete;
    MenuCommandReceiver(const MenuCommandReceiver&) = delete;
    MenuCommandReceiver& operator=(const MenuCommandReceiver&) = delete;
    ~MenuCommandReceiver();

    // The next id; nothing once the queue is closed (ids still queued then
    // belong to a session that is over).
    asio::awaitable<std::optional<MenuCommand>> next();

    class Wake;

private:
    std::shared_ptr<MenuCommandQueue> queue_;
    std::unique_ptr<Wake> wake_;
};

struct MenuCommandChannel {
    MenuCommandSender sender;
    MenuCommandReceiver receiver;
};

// A new queue whose receiver completes on `executor`.
MenuCommandChannel make_menu_command_queue(const asio::any_io_executor& executor);

// Puts `sender` into `menu_command_sender`, closing the queue of the sender
// it replaces (whose preference task then ends). Nothing empties the cell.
void publish_menu_command_sender(MenuCommandSender sender);

// Queues the id for the current preference task; dropped when there is none
// or its queue is closed. Any thread; never waits.
void post_pref_command(MenuCommand id);

}  // namespace qv::viewer
