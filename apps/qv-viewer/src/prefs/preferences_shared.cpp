#include "prefs/preferences_shared.hpp"

#include <deque>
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

class MenuCommandReceiver::Wake {
public:
    explicit Wake(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

// Plain shared state: the reader's wake-up is reachable from here only while
// the reader lives.
class MenuCommandQueue {
public:
    bool push(MenuCommand id) {
        std::lock_guard lock(mutex_);
        if (!open_ || wake_ == nullptr) return false;
        ids_.push_back(id);
        (void)wake_->channel.try_send(asio::error_code{}, true);  // already signalled: the reader drains them all
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
        if (wake_ != nullptr) (void)wake_->channel.try_send(asio::error_code{}, true);
    }
    void attach(MenuCommandReceiver::Wake* wake) {
        std::lock_guard lock(mutex_);
        wake_ = wake;
    }
    void reader_gone() {
        std::lock_guard lock(mutex_);
        wake_ = nullptr;
        open_ = false;
        ids_.clear();
    }
    // An id, or nothing with whether the queue is still open.
    std::optional<MenuCommand> take(bool& open) {
        std::lock_guard lock(mutex_);
        open = open_;
        if (!open_ || ids_.empty()) return std::nullopt;
        const MenuCommand id = ids_.front();
        ids_.pop_front();
        return id;
    }

private:
    std::mutex mutex_;
    std::deque<MenuCommand> ids_;
    bool open_ = true;
    MenuCommandReceiver::Wake* wake_ = nullptr;
};

bool MenuCommandSender::send(MenuCommand id) const { return queue_ && queue_->push(id); }

void MenuCommandSender::close() const {
    if (queue_) queue_->close();
}

MenuCommandReceiver::MenuCommandReceiver(std::shared_ptr<MenuCommandQueue> queue, const asio::any_io_executor& executor)
    : queue_(std::move(queue)), wake_(std::make_unique<Wake>(executor)) {
    queue_->attach(wake_.get());
}

MenuCommandReceiver::MenuCommandReceiver(MenuCommandReceiver&& other) noexcept
    : queue_(std::move(other.queue_)), wake_(std::move(other.wake_)) {}

MenuCommandReceiver::~MenuCommandReceiver() {
    if (queue_) queue_->reader_gone();
}

asio::awaitable<std::optional<MenuCommand>> MenuCommandReceiver::next() {
    for (;;) {
        bool open = false;
        if (const auto id = queue_->take(open)) co_return id;
        if (!open) co_return std::nullopt;
        auto waking = wake_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waking);
    }
}

MenuCommandChannel make_menu_command_queue(const asio::any_io_executor& executor) {
    auto queue = std::make_shared<MenuCommandQueue>();
    return MenuCommandChannel{MenuCommandSender(queue), MenuCommandReceiver(queue, executor)};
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
