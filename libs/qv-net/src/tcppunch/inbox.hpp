#pragma once
// An unbounded one-reader channel for the short-lived tasks of TCP
// simultaneous open. Everything runs on one strand, so no lock is needed.
// The channel closes when the last sender is gone; items pushed after the
// reader left are dropped (a stream closes as it is destroyed).
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::net::detail {

template <class T>
class Inbox : public std::enable_shared_from_this<Inbox<T>> {
public:
    using Clock = std::chrono::steady_clock;

    explicit Inbox(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Held by each task; the channel closes when every sender is released.
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) { ++inbox_->senders_; }
        Sender(const Sender& other) : Sender(other.inbox_) {}
        Sender& operator=(const Sender&) = delete;
        ~Sender() {
            if (--inbox_->senders_ == 0) inbox_->wake();
        }
        void send(T item) const { inbox_->push(std::move(item)); }

    private:
        std::shared_ptr<Inbox> inbox_;
    };

    Sender sender() { return Sender(this->shared_from_this()); }

    // The next item, or nothing at the deadline or once closed and empty.
    asio::awaitable<std::optional<T>> receive(Clock::time_point deadline) {
        for (;;) {
            if (!items_.empty()) {
                T item = std::move(items_.front());
                items_.pop_front();
                co_return item;
            }
            if (senders_ == 0 || Clock::now() >= deadline) co_return std::nullopt;
            asio::steady_timer timer(executor_, deadline);
            // Cancelling the reader throws out of the wait (or out of the next
            // one): the timer goes then, and the senders must not find it.
            const WaitingTimer waiting(*this, timer);
            asio::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // The reader is done: later items are dropped.
    void close_reading() {
        reading_ = false;
        items_.clear();
    }

private:
    // Names the timer the reader waits on for exactly as long as it lives.
    class WaitingTimer {
    public:
        WaitingTimer(Inbox& inbox, asio::steady_timer& timer) : inbox_(inbox) { inbox_.waiting_timer_ = &timer; }
        WaitingTimer(const WaitingTimer&) = delete;
        WaitingTimer& operator=(const WaitingTimer&) = delete;
        ~WaitingTimer() { inbox_.waiting_timer_ = nullptr; }

    private:
        Inbox& inbox_;
    };

    void push(T item) {
        if (!reading_) return;
        items_.push_back(std::move(item));
        wake();
    }
    void wake() {
        if (waiting_timer_ != nullptr) waiting_timer_->cancel();
    }

    asio::any_io_executor executor_;
    asio::steady_timer* waiting_timer_ = nullptr;
    std::deque<T> items_;
    int senders_ = 0;
    bool reading_ = true;
};

}  // namespace qv::net::detail
