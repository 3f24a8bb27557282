#include "main/preferences_shared.hpp"

#include <limits>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::viewer {

std::atomic<std::uint8_t> current_plan{2};
std::atomic<std::uint8_t> current_priority{1};
std::atomic<bool> ask_before_clip_files{false};
std::atomic<bool> plan_chosen{false};
std::atomic<bool> priority_chosen{false};

MenuCommand plan_command(std::uint8_t plan) {
    switch (plan) {
        case 0: return menu_plan_high;
        case 1: return menu_plan_low;
        case 3: return menu_plan_highfps;
        default: return menu_plan_std1080;
    }
}

MenuCommand priority_command(std::uint8_t priority) {
    return priority == 0 ? menu_priority_sharpen : menu_priority_smooth;
}

std::optional<std::uint8_t> plan_of_command(MenuCommand id) {
    switch (id) {
        case menu_plan_high: return 0;
        case menu_plan_low: return 1;
        case menu_plan_std1080: return 2;
        case menu_plan_highfps: return 3;
        default: return std::nullopt;
    }
}

std::optional<std::uint8_t> priority_of_command(MenuCommand id) {
    if (id == menu_priority_smooth) return 1;
    if (id == menu_priority_sharpen) return 0;
    return std::nullopt;
}

// The channel belongs to its runtime: once the reader is gone (its runtime
// may be gone with it) the channel is never touched again.
class MenuCommandQueue {
public:
    explicit MenuCommandQueue(const asio::any_io_executor& executor)
        : channel_(executor, std::numeric_limits<std::size_t>::max()) {}

    bool push(MenuCommand id) {
        std::lock_guard lock(mutex_);
        return reader_ && channel_.try_send(asio::error_code{}, id);
    }
    void close() {
        std::lock_guard lock(mutex_);
        if (reader_) channel_.close();
    }
    void reader_gone() {
        std::lock_guard lock(mutex_);
        reader_ = false;
    }

    asio::awaitable<std::optional<MenuCommand>> next() {
        auto receiving = channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        auto [error, id] = co_await std::move(receiving);
        if (error) co_return std::nullopt;
        co_return id;
    }

private:
    std::mutex mutex_;
    bool reader_ = true;
    asio::experimental::concurrent_channel<void(asio::error_code, MenuCommand)> channel_;
};

bool MenuCommandSender::send(MenuCommand id) const { return queue_ && queue_->push(id); }

void MenuCommandSender::close() const {
    if (queue_) queue_->close();
}

MenuCommandReceiver& MenuCommandReceiver::operator=(MenuCommandReceiver&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->reader_gone();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

MenuCommandReceiver::~MenuCommandReceiver() {
    if (queue_) queue_->reader_gone();
}

asio::awaitable<std::optional<MenuCommand>> MenuCommandReceiver::next() { return queue_->next(); }

MenuCommandChannel make_menu_command_queue(const asio::any_io_executor& executor) {
    auto queue = std::make_shared<MenuCommandQueue>(executor);
    return MenuCommandChannel{MenuCommandSender(queue), MenuCommandReceiver(queue)};
}

namespace {

struct SenderCell {
    std::mutex mutex;
    std::optional<MenuCommandSender> sender;
};

SenderCell& menu_command_sender() {
    static SenderCell cell;
    return cell;
}

}  // namespace

void publish_menu_command_sender(MenuCommandSender sender) {
    std::optional<MenuCommandSender> replaced;
    {
        SenderCell& cell = menu_command_sender();
        std::lock_guard lock(cell.mutex);
        replaced = std::exchange(cell.sender, std::move(sender));
    }
    if (replaced) replaced->close();
}

bool apply_preference_choice(MenuCommand id) {
    if (const auto plan = plan_of_command(id)) {
        current_plan.store(*plan);
        plan_chosen.store(true);
    } else if (const auto priority = priority_of_command(id)) {
        current_priority.store(*priority);
        priority_chosen.store(true);
    } else if (id == menu_ask_clip_files) {
        bool ask = ask_before_clip_files.load();
        while (!ask_before_clip_files.compare_exchange_weak(ask, !ask)) {
        }
    } else {
        return false;
    }
    post_pref_command(id);
    return true;
}

void post_pref_command(MenuCommand id) {
    SenderCell& cell = menu_command_sender();
    std::lock_guard lock(cell.mutex);
    if (cell.sender) (void)cell.sender->send(id);
}

}  // namespace qv::viewer
