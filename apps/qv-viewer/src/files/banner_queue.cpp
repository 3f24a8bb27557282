/*
 * Passes one answer from the banner's thread to the coroutine that asked, and keeps the questions
 * waiting their turn. Both ends share a DecisionSlot: send or release takes it out of Waiting
 * under its mutex and wakes the coroutine, while wait_for_decision closes it when no answer came
 * in time. Whichever side changes the state first wins, and the other finds nothing left to do.
 * BannerQueue has its own mutex, taken before a slot's mutex when both are needed.
 */
#include "files/banner_queue.hpp"
#include "qv/core/race.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::viewer {

std::string_view decision_name(BannerDecision decision) {
    switch (decision) {
    case BannerDecision::Accept: return "Accept";
    case BannerDecision::Ignore: return "Ignore";
    case BannerDecision::Timeout: return "Timeout";
    }
    // Reached only by a value outside the three enumerators, such as one cast from 7.
    return "Timeout";
}

// `state` leaves Waiting once and never goes back; `value` counts only in Answered. Read and write
// the fields with `mutex` held.
class DecisionSlot {
public:
    enum class State : std::uint8_t { Waiting, Answered, Closed };

    std::mutex mutex;
    State state = State::Waiting;
    BannerDecision value = BannerDecision::Timeout;
    // Set by the waiting question while it waits; called under `mutex`.
    std::function<void()> wake;
};

std::shared_ptr<DecisionSlot> make_decision_slot() { return std::make_shared<DecisionSlot>(); }

DecisionSender& DecisionSender::operator=(DecisionSender&& other) noexcept {
    if (this != &other) {
        // The slot held so far is given up first, so its question is woken now instead of sitting
        // out its limit.
        release();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

DecisionSender::~DecisionSender() { release(); }

void DecisionSender::release() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    if (slot_->state == DecisionSlot::State::Waiting) {
        slot_->state = DecisionSlot::State::Closed;
        if (slot_->wake) slot_->wake();
    }
    slot_.reset();
}

bool DecisionSender::awaited() const {
    if (!slot_) return false;
    std::lock_guard lock(slot_->mutex);
    return slot_->state == DecisionSlot::State::Waiting;
}

void DecisionSender::send(BannerDecision decision) {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        // The first send wins: after Accept, or after the question has closed the slot, the state
        // is no longer Waiting and this decision is dropped.
        if (slot_->state == DecisionSlot::State::Waiting) {
            slot_->state = DecisionSlot::State::Answered;
            slot_->value = decision;
            if (slot_->wake) slot_->wake();
        }
    }
    // Done after the lock's scope, since dropping the last reference destroys the slot together
    // with its mutex.
    slot_.reset();
}

asio::awaitable<BannerDecision> wait_for_decision(std::shared_ptr<DecisionSlot> slot,
                                                  std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    using Wake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    const auto executor = co_await asio::this_coro::executor;
    // Room for one signal, so a wake that fires before the receive below has started is kept. The
    // channel is the concurrent kind because the sender may run on another thread.
    Wake woken(executor, 1);
    {
        std::lock_guard lock(slot->mutex);
        // An answer or a release may come before the wait begins. No one would call `wake` for it
        // any more, so the coroutine then signals itself instead of waiting for the timer.
        if (slot->state == DecisionSlot::State::Waiting) {
            slot->wake = [&woken] { (void)woken.try_send(asio::error_code{}, true); };
        } else {
            (void)woken.try_send(asio::error_code{}, true);
        }
    }
    asio::steady_timer timer(executor, limit);
    asio::error_code ignored;
    auto waking = woken.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    auto expiring = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Which side won is not looked at; the slot's state decides below. An answer stored just as
    // the timer fires is therefore still returned.
    auto racing = race_on_strand(std::move(waking) || std::move(expiring));
    (void)co_await std::move(racing);
    // The wake callback refers to this frame: it goes before the frame does.
    std::lock_guard lock(slot->mutex);
    slot->wake = nullptr;
    if (slot->state == DecisionSlot::State::Answered) co_return slot->value;
    slot->state = DecisionSlot::State::Closed;
    co_return BannerDecision::Timeout;
}

// `under_lock` must not call back into this queue, as the mutex is not recursive. The length
// counts the new request: the first push into an empty queue reports 1.
void BannerQueue::push(BannerRequest request, const std::function<void(std::size_t length)>& under_lock) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (under_lock) under_lock(requests_.size());
}

std::optional<BannerRequest> BannerQueue::pop_awaited() {
    std::deque<BannerRequest> expired;  // released outside the lock
    std::optional<BannerRequest> next;
    {
        std::lock_guard lock(mutex_);
        // With A given up, B and C waiting, A moves to `expired`, B is returned, and C stays
        // queued unchecked.
        while (!requests_.empty()) {
            BannerRequest front = std::move(requests_.front());
            requests_.pop_front();
            if (front.sender.awaited()) {
                next = std::move(front);
                break;
            }
            expired.push_back(std::move(front));
        }
    }
    return next;
}

void BannerQueue::clear() {
    std::deque<BannerRequest> dropped;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the senders are destroyed after the unlock; each destructor locks
        // its own slot and may wake a question.
        dropped.swap(requests_);
    }
}

std::size_t BannerQueue::size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

BannerQueue& banner_queue() {
    static BannerQueue queue;
    return queue;
}

}  // namespace qv::viewer
