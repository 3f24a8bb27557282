#include "streams/session_task.hpp"

#include <algorithm>
#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/core/race.hpp"

namespace qv::host {

SessionTask SessionTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    SessionTask task;
    task.state_ = std::make_shared<State>(executor);
    auto state = task.state_;
    // The completion keeps the state (and so the signal bound to the task) alive.
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                       state->done.store(true);
                       (void)state->ended.try_send(asio::error_code{}, true);
                   }));
    return task;
}

bool SessionTask::finished() const { return state_ == nullptr || state_->done.load(); }

void SessionTask::abort() const {
    if (finished()) return;
    // The signal belongs to the task's strand: emitting it anywhere else
    // would race with the task installing its next wait.
    asio::post(state_->strand, [state = state_] {
        if (!state->done.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<bool> SessionTask::wait_for(std::chrono::milliseconds limit) const {
    if (finished()) co_return true;
    // The session calls this from the thread pool, where the race could
    // write into the session's cancellation slot after the session has ended
    // and freed it (see race_on_strand).
    auto racing = race_on_strand(ended_within(state_, limit));
    const bool ended = co_await std::move(racing);
    co_return ended || finished();
}

asio::awaitable<bool> SessionTask::ended_within(std::shared_ptr<State> state, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto ending = state->ended.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto timing = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto racing = std::move(ending) || std::move(timing);
    auto first = co_await std::move(racing);
    if (first.index() != 0) co_return false;
    // Let a later wait see the end too.
    (void)state->ended.try_send(asio::error_code{}, true);
    co_return true;
}

asio::awaitable<void> SessionTask::abort_and_wait() const {
    abort();
    // Cancellation reaches a task at its next wait, which every session task
    // reaches quickly; the wait repeats in case the abort arrived just as
    // the task entered a wait of its own making.
    while (!finished()) {
        auto waiting = wait_for(std::chrono::milliseconds(100));
        const bool ended = co_await std::move(waiting);
        if (!ended) abort();
    }
}

TaskSet::~TaskSet() {
    for (const auto& task : tasks_) task.abort();
}

asio::awaitable<void> TaskSet::wait_all() const {
    for (const SessionTask& task : tasks_) {
        while (!task.finished()) {
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) task.abort();
            auto waiting = task.wait_for(std::chrono::milliseconds(100));
            (void)co_await std::move(waiting);
        }
    }
}

void TaskSet::remove_finished() {
    std::erase_if(tasks_, [](const SessionTask& task) { return task.finished(); });
}

}  // namespace qv::host
