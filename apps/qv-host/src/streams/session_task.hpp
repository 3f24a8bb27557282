#pragma once
// A task of a session that the session can abort and wait for: aborting
// cancels whatever the task awaits, and the wait tells when the task has
// really ended, so that nothing it calls runs after the session moves on.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>

namespace qv::host {

class SessionTask {
public:
    SessionTask() = default;
    // Starts `body` on a strand of its own on `executor`.
    static SessionTask spawn(const asio::any_io_executor& executor, asio::awaitable<void> body);

    bool valid() const { return state_ != nullptr; }
    bool finished() const;
    // Asks the task to stop at its next wait; returns at once.
    void abort() const;
    // True once the task has ended, false when `limit` passed first.
    asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) const;
    // Aborts and waits until the task has ended.
    asio::awaitable<void> abort_and_wait() const;

private:
    struct State {
        explicit State(const asio::any_io_executor& executor) : strand(executor), ended(executor, 1) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> done{false};
        asio::experimental::concurrent_channel<void(asio::error_code, bool)> ended;
    };
    // The race behind wait_for; it must run on a strand.
    static asio::awaitable<bool> ended_within(std::shared_ptr<State> state, std::chrono::milliseconds limit);
    std::shared_ptr<State> state_;
};

// Tasks that end together: dropping the set aborts every member still running.
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet();

    void add(SessionTask task) { tasks_.push_back(std::move(task)); }
    // Forgets the members that have ended.
    void remove_finished();
    // Waits until every member has ended. Once the caller itself is aborted,
    // the members are aborted too; until then they end on their own. A caller
    // that may already be aborted turns off `throw_if_cancelled` first, or
    // the wait would never start.
    asio::awaitable<void> wait_all() const;
    std::size_t size() const { return tasks_.size(); }

private:
    std::vector<SessionTask> tasks_;
};

}  // namespace qv::host
